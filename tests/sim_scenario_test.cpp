// The stand-in's scenario reader: value syntax, the settings it knows, and
// the one message it gives for each way a file can be wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "scenario.h"

namespace {

using qmx27sim::Fault;
using qmx27sim::Interrupt;
using qmx27sim::Op;
using qmx27sim::Pace;
using qmx27sim::ParseScenario;
using qmx27sim::Scenario;

// Parses text that a test expects to be valid. A rejection fails the test with the parser's own
// message, but EXPECT_TRUE does not stop it: the Scenario is returned anyway, and lookups on it
// may then come back empty.
Scenario Parse(const std::string& text) {
    Scenario s;
    std::string error;
    EXPECT_TRUE(ParseScenario(text, "t.scn", s, error)) << error;
    return s;
}

// Counterpart of Parse for text that must be rejected; returns the message for an exact
// comparison. The name handed to the parser is part of that message, which is why the expected
// strings in the tables start with "Scenario /tmp/x.scn".
std::string ErrorOf(const std::string& text) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(ParseScenario(text, "/tmp/x.scn", s, error)) << text;
    return error;
}

// Gives the representation of a double, so that two values can be compared more strictly than with
// ==. For example, 0.0 == -0.0 holds, but their bits differ in the sign. Copying with memcpy
// avoids the undefined behaviour of reading a double through an integer pointer.
std::uint64_t Bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST(ScenarioValues, IntegersAreDecimalOrHexAndFillTheirTypeExactly) {
    // The rows cover both ends of int32 in decimal, and the lower end in hexadecimal as well. The
    // magnitude 2147483648 fits only with a minus sign, so the range check has to take the sign
    // into account: -0x80000000 is accepted, while plain 2147483648 is an error in the table of
    // faults.
    struct Case {
        const char* line;
        std::int32_t expected;
    } cases[] = {
        {"result.Open = 0", 0},
        {"result.Open = -7", -7},
        {"result.Open = +12", 12},
        {"result.Open = 0x5C00", 0x5C00},
        {"result.Open = 0XfF", 255},
        {"result.Open = 2147483647", 2147483647},
        {"result.Open = -2147483648", std::numeric_limits<std::int32_t>::min()},
        {"result.Open = -0x80000000", std::numeric_limits<std::int32_t>::min()},
        {"result.Open = 007", 7},
    };
    for (const Case& c : cases) {
        const Scenario s = Parse(c.line);
        // The optional is dereferenced on the next line, so an absent value has to end the test
        // here.
        ASSERT_TRUE(s.ResultFor(Op::Open, 1).has_value()) << c.line;
        EXPECT_EQ(*s.ResultFor(Op::Open, 1), c.expected) << c.line;
    }
    // The largest value of each unsigned width must get through: 2^16-1, 2^32-1 and, for the seed,
    // 2^64-1. The last does not fit a signed 64-bit integer, so a reader that went through one
    // would lose it.
    EXPECT_EQ(Parse("crate.ConnPort = 65535").conn_port, 65535);
    EXPECT_EQ(Parse("crate.ConnAddr = 0xFFFFFFFF").conn_addr, 0xFFFFFFFFu);
    EXPECT_EQ(Parse("seed = 18446744073709551615").seed, std::numeric_limits<std::uint64_t>::max());
    // A minus sign alone does not put a number out of range for an unsigned setting. -0 is 0 and
    // is accepted, whereas -1 is refused.
    EXPECT_EQ(Parse("config.Base = -0").config_base, std::uint16_t{0});
}

TEST(ScenarioValues, RealsKeepEverySpecialValueBitForBit) {
    // Expected values are compared by their bits. 0x1p-1074 and 4.9e-324 are two spellings of the
    // smallest subnormal, and -0x1.8p1 is -(1.5 * 2) = -3. A reader that flushed subnormals to
    // zero or dropped the sign of -0.0 would fail here.
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        {"0.2", 0.2},
        {"-0.2", -0.2},
        {"100000", 100000.0},
        {"1e300", 1e300},
        {"+2.5E-3", 2.5e-3},
        {"-0.0", -0.0},
        {"0x1p-1074", std::numeric_limits<double>::denorm_min()},
        {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        {"-0x1.8p1", -3.0},
        {"inf", std::numeric_limits<double>::infinity()},
        {"-inf", -std::numeric_limits<double>::infinity()},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
    };
    for (const Case& c : cases) {
        // The first index of freq is the call number, counted from 1, and the second the logical
        // channel, counted from 0. freq.2.3 is therefore found by FreqFor(2, 3).
        const Scenario s = Parse(std::string("freq.2.3 = ") + c.text);
        const double* v = s.FreqFor(2, 3);
        ASSERT_NE(v, nullptr) << c.text;
        EXPECT_EQ(Bits(*v), Bits(c.expected)) << c.text;
    }
    // A NaN compares unequal even to itself, so these values are tested with isnan. The sign of
    // -nan needs signbit, because no comparison shows it.
    const Scenario s = Parse("freq.1.0 = nan\nfreq.1.1 = -nan");
    EXPECT_TRUE(std::isnan(*s.FreqFor(1, 0)));
    EXPECT_TRUE(std::isnan(*s.FreqFor(1, 1)));
    EXPECT_TRUE(std::signbit(*s.FreqFor(1, 1)));
}

TEST(ScenarioValues, TextsTakeEscapesAnyByteAndRepetition) {
    // The raw literals hold the value just as it stands in a file, with quotes and backslashes
    // included. The expected string with a zero byte is built with its length, 4, since
    // construction from a plain pointer would stop at that first zero.
    struct Case {
        const char* value;
        std::string expected;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("")", ""},
        {R"("a\\b\"c")", "a\\b\"c"},
        {R"("\n\r\t")", "\n\r\t"},
        {R"("\x00\x7F\x80\xff")", std::string("\x00\x7F\x80\xFF", 4)},
        {R"("ab" * 3)", "ababab"},
        {R"("ab"*0)", ""},
        {R"("x" * 0x10)", std::string(16, 'x')},
        {R"("# not a comment")", "# not a comment"},
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        const Scenario s = Parse(std::string("ident.SerialNumber = ") + c.value);
        // The enumerator's value is the index into the ident array, so the cast ties the setting's
        // name to its slot.
        EXPECT_EQ(s.ident[static_cast<std::size_t>(qmx27sim::IdentField::SerialNumber)], c.expected)
            << c.value;
    }
    // Three kinds of key in one text: a repeated text, a null with a negative code, and a code in
    // hexadecimal. The index is stored by value, so text.0x10 is found under 16.
    const Scenario s = Parse("text.5 = \"ab\" * 5000\ntext.-3 = null\ntext.0x10 = \"sixteen\"");
    ASSERT_NE(s.TextFor(5), nullptr);
    EXPECT_EQ(s.TextFor(5)->bytes.size(), 10000u);
    // 5000 copies of two bytes make 10000, so the part from 9990 on is the last ten bytes. They
    // must still be whole pairs.
    EXPECT_EQ(s.TextFor(5)->bytes.substr(9990), "ababababab");
    ASSERT_NE(s.TextFor(-3), nullptr);
    // A text set to null is not the same as a text that was not set. The lookup for -3 finds an
    // entry marked is_null, while the lookup for 6, which the file does not mention, gives a null
    // pointer.
    EXPECT_TRUE(s.TextFor(-3)->is_null);
    ASSERT_NE(s.TextFor(16), nullptr);
    EXPECT_EQ(s.TextFor(16)->bytes, "sixteen");
    EXPECT_EQ(s.TextFor(6), nullptr);
}

TEST(ScenarioFile, LayoutCommentsAndWhitespaceAreIgnored) {
    // Covers a byte-order mark, CR LF mixed with LF, tabs around the key and the equals sign, no
    // blanks at all, and a last line without a line end. Blanks inside quotes belong to the value
    // and must survive.
    const Scenario s = Parse(
        "\xEF\xBB\xBF# a comment\r\n"
        "\r\n"
        "   # indented comment\n"
        "\t pace\t=\tinstant \r\n"
        "crate.CrateId=\"  padded  \"\n"
        "log = \"/tmp/some where.log\"");
    EXPECT_EQ(s.pace, Pace::Instant);
    EXPECT_EQ(s.crate_id, "  padded  ");
    EXPECT_EQ(s.log_path, "/tmp/some where.log");
    EXPECT_EQ(s.log_line, 6);
}

TEST(ScenarioFile, EmptyFileLeavesTheHealthyDefaults) {
    const Scenario s = Parse("");
    EXPECT_EQ(s.pace, Pace::Real);
    EXPECT_FALSE(s.log_path.has_value());
    EXPECT_EQ(s.conn_addr, 0xC0A80105u);
    EXPECT_EQ(s.conn_port, 5025);
    EXPECT_EQ(s.crate_id, "CRATE-01");
    EXPECT_EQ(s.slot, 5);
    // Visits the operations by number, which relies on the values of Op running from 0 to kOpCount
    // - 1 without a gap. An operation without a setting must give an empty result, not 0, because
    // 0 is itself a result that a file can set.
    for (std::size_t op = 0; op < qmx27sim::kOpCount; ++op) {
        EXPECT_FALSE(s.ResultFor(static_cast<Op>(op), 1).has_value());
        EXPECT_EQ(s.FaultFor(static_cast<Op>(op), 1), Fault::None);
    }
    EXPECT_FALSE(s.RecvFor(1).has_value());
}

TEST(ScenarioSettings, NthCallOverridesEveryCall) {
    const Scenario s = Parse(
        "result.Config = 9\nresult.Config.2 = 0\nresult.Stop.3 = -4\n"
        "recv = -1\nrecv.2 = 65\n"
        "fault.Recv.4 = SIGFPE\nfault.GetErrorString = SIGSEGV\nfault.GetErrorString.1 = SIGFPE\n"
        "fault.Stop = SIGABRT\nfault.Close.2 = exit\n"
        "raise.Recv = SIGTERM\nraise.Recv.2 = SIGINT\nraise.Close.1 = SIGHUP");
    EXPECT_EQ(s.ResultFor(Op::Config, 1), 9);
    EXPECT_EQ(s.ResultFor(Op::Config, 2), 0);
    EXPECT_EQ(s.ResultFor(Op::Config, 3), 9);
    EXPECT_FALSE(s.ResultFor(Op::Stop, 2).has_value());
    EXPECT_EQ(s.ResultFor(Op::Stop, 3), -4);
    EXPECT_EQ(s.RecvFor(1), -1);
    EXPECT_EQ(s.RecvFor(2), 65);
    EXPECT_EQ(s.FaultFor(Op::Recv, 3), Fault::None);
    EXPECT_EQ(s.FaultFor(Op::Recv, 4), Fault::Fpe);
    EXPECT_EQ(s.FaultFor(Op::GetErrorString, 1), Fault::Fpe);
    EXPECT_EQ(s.FaultFor(Op::GetErrorString, 2), Fault::Segv);
    EXPECT_EQ(s.FaultFor(Op::Stop, 1), Fault::Abort);
    EXPECT_EQ(s.FaultFor(Op::Close, 1), Fault::None);
    EXPECT_EQ(s.FaultFor(Op::Close, 2), Fault::Exit);
    EXPECT_EQ(s.InterruptFor(Op::Recv, 1), Interrupt::Term);
    EXPECT_EQ(s.InterruptFor(Op::Recv, 2), Interrupt::Int);
    EXPECT_EQ(s.InterruptFor(Op::Close, 1), Interrupt::Hup);
    EXPECT_EQ(s.InterruptFor(Op::Close, 2), Interrupt::None);
    EXPECT_EQ(s.InterruptFor(Op::Init, 1), Interrupt::None);
}

TEST(ScenarioSettings, EverySettingReachesItsField) {
    const Scenario s = Parse(
        "ident.ModuleName = \"M\"\nident.SerialNumber = \"S\"\nident.FirmwareVersion = \"V\"\n"
        "ident.FirmwareDate = \"D\"\nident.FPGA_Version = \"F\"\n"
        "crate.ConnAddr = 0x7F000001\ncrate.ConnPort = 1\ncrate.CrateId = \"LAB-7\"\ncrate.Slot = "
        "-2\n"
        "config.Fs = -0.0\nconfig.Base = 65535\nconfig.AcqTime = -1\nconfig.TbaseQnt = 7\n"
        "config.LChannelCount = 2147483647\n"
        "signal.8.frequency = 12.5\nsignal.8.amplitude = 2\nsignal.8.offset = -1.5\nsignal.8.noise "
        "= 0\n"
        "seed = 42\npace = real\n");
    // These checks use plain indexes, so they also pin the order of the ident array: module name,
    // serial number, firmware version, firmware date, FPGA version. Reordering IdentField breaks
    // them even if the parser still matches names to enumerators.
    EXPECT_EQ(s.ident[0], "M");
    EXPECT_EQ(s.ident[1], "S");
    EXPECT_EQ(s.ident[2], "V");
    EXPECT_EQ(s.ident[3], "D");
    EXPECT_EQ(s.ident[4], "F");
    EXPECT_EQ(s.conn_addr, 0x7F000001u);
    EXPECT_EQ(s.conn_port, 1);
    EXPECT_EQ(s.crate_id, "LAB-7");
    EXPECT_EQ(s.slot, -2);
    ASSERT_TRUE(s.config_fs.has_value());
    // An ordinary comparison would also accept +0.0, so the sign is checked through the bits.
    EXPECT_EQ(Bits(*s.config_fs), Bits(-0.0));
    EXPECT_EQ(s.config_base, std::uint16_t{65535});
    EXPECT_EQ(s.config_acq_time, -1);
    EXPECT_EQ(s.config_tbase_qnt, 7);
    EXPECT_EQ(s.config_lchannel_count, 2147483647);
    // Inputs are numbered 1 to 8 in the file and stored from index 0, so signal.8 lands in
    // signals[7].
    EXPECT_EQ(s.signals[7].frequency, 12.5);
    EXPECT_EQ(s.signals[7].amplitude, 2.0);
    EXPECT_EQ(s.signals[7].offset, -1.5);
    EXPECT_EQ(s.signals[7].noise, 0.0);
    // The neighbouring input must keep its default, which would catch an index that is off by one.
    // Comparing with a fresh Scenario keeps this true if the default frequency is changed.
    EXPECT_EQ(s.signals[6].frequency, Scenario{}.signals[6].frequency);
    EXPECT_EQ(s.seed, 42u);
    EXPECT_EQ(s.pace, Pace::Real);
}

TEST(ScenarioErrors, EachFaultIsNamedWithFileAndLine) {
    struct Case {
        std::string text;
        std::string message;  // after "Scenario /tmp/x.scn line "
    } cases[] = {
        {"pace = instant\n\nfoo.bar = 1", "3: unknown setting \"foo.bar\""},
        {"Pace = instant", "1: unknown setting \"Pace\""},
        {"result.Open.1.2 = 1", "1: unknown setting \"result.Open.1.2\""},
        {"ident.Name = \"x\"", "1: unknown setting \"ident.Name\""},
        {"just words", "1: expected \"key = value\", not \"just words\""},
        {" = 5", "1: missing setting name before \"=\""},
        {"seed =", "1: seed: missing value"},
        {"result.Open = 1\nresult.Open = 2",
         "2: duplicate setting \"result.Open\" (first set on line 1)"},
        {"text.16 = null\ntext.0x10 = null",
         "2: duplicate setting \"text.0x10\" (first set on line 1)"},
        {"result.Open = abc",
         "1: result.Open: \"abc\" is not an integer (decimal, or hexadecimal with 0x)"},
        {"result.Open = 1.5",
         "1: result.Open: \"1.5\" is not an integer (decimal, or hexadecimal with 0x)"},
        {"result.Open = 0x",
         "1: result.Open: \"0x\" is not an integer (decimal, or hexadecimal with 0x)"},
        {"result.Open = 2147483648",
         "1: result.Open: 2147483648 is out of range for int32 (-2147483648..2147483647)"},
        {"result.Open = -2147483649",
         "1: result.Open: -2147483649 is out of range for int32 (-2147483648..2147483647)"},
        {"crate.ConnPort = 65536",
         "1: crate.ConnPort: 65536 is out of range for uint16 (0..65535)"},
        {"crate.ConnPort = -1", "1: crate.ConnPort: -1 is out of range for uint16 (0..65535)"},
        {"crate.ConnAddr = 0x100000000",
         "1: crate.ConnAddr: 0x100000000 is out of range for uint32 (0..4294967295)"},
        {"seed = 18446744073709551616",
         "1: seed: 18446744073709551616 is out of range for uint64 (0..18446744073709551615)"},
        {"freq.1.0 = fast", "1: freq.1.0: \"fast\" is not a real number"},
        {"freq.1.0 = 1e999", "1: freq.1.0: \"1e999\" is out of range for a real (binary64)"},
        {"freq.1.0 = --1", "1: freq.1.0: \"--1\" is not a real number"},
        {"freq.1.0 = 1.0 Hz", "1: freq.1.0: \"1.0 Hz\" is not a real number"},
        {"signal.1.frequency = -5",
         "1: signal.1.frequency: \"-5\" is not allowed here: the value must be 0 or more"},
        {"signal.2.offset = nan",
         "1: signal.2.offset: \"nan\" is not allowed here: the value must be finite"},
        {"signal.3.noise = inf",
         "1: signal.3.noise: \"inf\" is not allowed here: the value must be finite"},
        {"signal.9.noise = 0", "1: signal.9.noise: physical input \"9\" is not an integer in 1..8"},
        {"freq.0.0 = 1", "1: freq.0.0: call number \"0\" is not an integer in 1..2147483647"},
        {"freq.1.16 = 1", "1: freq.1.16: logical channel \"16\" is not an integer in 0..15"},
        {"recv.x = 1", "1: recv.x: call number \"x\" is not an integer in 1..2147483647"},
        {"text.2147483648 = null",
         "1: text.2147483648: code \"2147483648\" is not an integer in -2147483648..2147483647"},
        {"result.Recv = 1",
         "1: result.Recv: \"Recv\" is not one of Init, Open, Config, Start, ProcessData, Stop, "
         "Close"},
        {"fault.Exit = SIGSEGV",
         "1: fault.Exit: \"Exit\" is not one of Init, Open, CreateLChannel, Config, Start, Recv, "
         "ProcessData, Stop, Close, GetErrorString"},
        {"fault.Open = SIGILL",
         "1: fault.Open: \"SIGILL\" is not one of SIGSEGV, SIGFPE, SIGABRT, exit"},
        {"raise.Recv = SIGKILL",
         "1: raise.Recv: \"SIGKILL\" is not one of SIGINT, SIGTERM, SIGHUP"},
        {"pace = fast", "1: pace: \"fast\" is not one of instant, real"},
        {"ident.ModuleName = QMX27",
         "1: ident.ModuleName: expected a double-quoted text, not \"QMX27\""},
        {"ident.ModuleName = null",
         "1: ident.ModuleName: expected a double-quoted text, not \"null\""},
        {"text.1 = \"open", "1: text.1: unterminated text (no closing \")"},
        {"text.1 = \"a\\q\"",
         "1: text.1: unknown escape \"\\\\q\" (known: \\\\ \\\" \\n \\r \\t \\xHH)"},
        {"text.1 = \"\\x4\"", "1: text.1: \\x needs two hexadecimal digits"},
        {"text.1 = \"a\" \"b\"", "1: text.1: unexpected \"\\\"b\\\"\" after the text"},
        {"text.1 = \"a\" * -1", "1: text.1: repeat count \"-1\" is not an integer of 0 or more"},
        {"text.1 = \"ab\" * 9999999999",
         "1: text.1: repeated text would be longer than 16777216 bytes"},
        {"crate.CrateId = \"" + std::string(34, 'c') + "\"",
         "1: crate.CrateId: text of 34 bytes is longer than 33 bytes"},
        {"log = \"\"", "1: log: the path must be non-empty and hold no zero byte"},
        {"log = \"a\\x00b\"", "1: log: the path must be non-empty and hold no zero byte"},
        {"ke\x01y = 1", "1: unknown setting \"ke\\x01y\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf(c.text), "Scenario /tmp/x.scn line " + c.message) << c.text;
    }
}

TEST(ScenarioErrors, CrateIdOfThirtyThreeBytesIsTheLongestAccepted) {
    // Together with the row of 34 bytes in the table of faults, this fixes the limit from both
    // sides.
    EXPECT_EQ(Parse("crate.CrateId = \"" + std::string(33, 'c') + "\"").crate_id,
              std::string(33, 'c'));
}

TEST(ScenarioFile, UnreadableFileIsNamed) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(qmx27sim::LoadScenarioFile("/nonexistent/dir/x.scn", s, error));
    // rfind with position 0 can match at the start alone, so this tests how the message begins.
    // The cause in brackets comes from the system and is left open here.
    EXPECT_EQ(error.rfind("Scenario /nonexistent/dir/x.scn: cannot be read (", 0), 0u) << error;
}

TEST(ScenarioFile, FileIsReadWhole) {
    // mkstemp writes the unique name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char path[] = "/tmp/qmx27scnXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The stream takes over the descriptor: fclose below closes both, and a separate close would
    // act on a descriptor that is already gone.
    std::FILE* f = fdopen(fd, "wb");
    // Longer than one read chunk, with the interesting line at the end.
    for (int i = 0; i < 2000; ++i) std::fputs("# filler line\n", f);
    // 2000 lines of 14 bytes put 28000 bytes before this one. It has no line end, so the reader
    // must also handle a last line that simply stops.
    std::fputs("crate.Slot = 9", f);
    std::fclose(f);
    Scenario s;
    std::string error;
    EXPECT_TRUE(qmx27sim::LoadScenarioFile(path, s, error)) << error;
    EXPECT_EQ(s.slot, 9);
    EXPECT_EQ(s.path, path);
    std::remove(path);
}

}  // namespace
