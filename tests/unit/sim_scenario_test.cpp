// The stand-in's scenario reader: value syntax, the settings it knows, and
// the one message it gives for each way a file can be wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "call_log.h"
#include "record_writer.h"
#include "recording_stream.h"
#include "scenario.h"
#include "scenario_effects.h"
#include "scenario_settings.h"
#include "support/scratch.h"

namespace {

using qmx27sim::CallLog;
using qmx27sim::CallRecord;
using qmx27sim::Fault;
using qmx27sim::Interrupt;
using qmx27sim::kMaxScenarioBytes;
using qmx27sim::kMaxTextBytesTotal;
using qmx27sim::Op;
using qmx27sim::Pace;
using qmx27sim::ParseScenario;
using qmx27sim::RecordingStream;
using qmx27sim::Scenario;

// A refused text fails the test here, with the parser's message, but does not end it: ASSERT_TRUE
// needs a function that returns void, so the caller goes on with whatever was filled in. Tests
// that go through a pointer or an optional from the result therefore check it first where a
// missing value would be dereferenced.
Scenario Parse(const std::string& text) {
    Scenario s;
    std::string error;
    EXPECT_TRUE(ParseScenario(text, "t.scn", s, error)) << error;
    return s;
}

// The counterpart of Parse for texts that must be refused. The path is only a name handed to the
// parser for its messages, no file is opened under it, and the expected messages below are spelled
// with it. A text that is accepted by mistake is printed, and the comparison of the message then
// fails as well.
std::string ErrorOf(const std::string& text) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(ParseScenario(text, "/tmp/x.scn", s, error)) << text;
    return error;
}

// Gives the representation of a double, so that comparisons see what == hides: -0.0 == 0.0 holds
// although the sign bits differ. Copying the bytes with memcpy is the defined way to read them as
// an integer; a pointer cast would break the aliasing rules.
std::uint64_t Bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The range is that of the signed value, not of its digits: -0x80000000 is accepted as -2147483648
// although 0x80000000 alone would not fit an int32. A leading zero does not mean octal, so 007 is
// 7, and the hexadecimal prefix and digits take either case: 0XfF is 15 * 16 + 15 = 255.
TEST(ScenarioValues, IntegersAreDecimalOrHexAndFillTheirTypeExactly) {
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
        // ASSERT and not EXPECT, since the next line dereferences the optional, which is undefined
        // when the setting did not arrive.
        ASSERT_TRUE(s.ResultFor(Op::Open, 1).has_value()) << c.line;
        EXPECT_EQ(*s.ResultFor(Op::Open, 1), c.expected) << c.line;
    }
    // The largest value of each unsigned type must pass unchanged; the seed needs all 64 bits, so
    // it cannot travel through a signed 64-bit integer or a double. A minus sign is not refused as
    // such for an unsigned setting: -0 is 0 and in range, while -1 for crate.ConnPort is an error
    // in the table of faults below.
    EXPECT_EQ(Parse("crate.ConnPort = 65535").conn_port, 65535);
    EXPECT_EQ(Parse("crate.ConnAddr = 0xFFFFFFFF").conn_addr, 0xFFFFFFFFu);
    EXPECT_EQ(Parse("seed = 18446744073709551615").seed, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(Parse("config.Base = -0").config_base, std::uint16_t{0});
}

// Two spellings of the smallest denormal, 0x1p-1074 and 4.9e-324, must give the same bits, so
// neither may be flushed to zero or reported as out of range. The hexadecimal form carries a
// binary exponent: -0x1.8p1 is -(1 + 8/16) * 2 = -3.
TEST(ScenarioValues, RealsKeepEverySpecialValueBitForBit) {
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
        const Scenario s = Parse(std::string("freq.2.3 = ") + c.text);
        // The key is freq.<call>.<logical channel>, with calls counted from 1 and channels from 0.
        // FreqFor takes them in the same order and gives a null pointer for a pair that was not
        // set, hence the ASSERT before the value is read.
        const double* v = s.FreqFor(2, 3);
        ASSERT_NE(v, nullptr) << c.text;
        EXPECT_EQ(Bits(*v), Bits(c.expected)) << c.text;
    }
    // NaN stays out of the table because its payload bits are not laid down by the syntax; what
    // must hold is that the value is a NaN and that the minus of -nan survives in the sign bit.
    // isnan alone would pass with the sign lost.
    const Scenario s = Parse("freq.1.0 = nan\nfreq.1.1 = -nan");
    EXPECT_TRUE(std::isnan(*s.FreqFor(1, 0)));
    EXPECT_TRUE(std::isnan(*s.FreqFor(1, 1)));
    EXPECT_TRUE(std::signbit(*s.FreqFor(1, 1)));
}

// The raw strings hand the backslashes to the scenario reader as they stand, so that its own
// escapes are tested and not those of C++. The expected text with \x00 needs its explicit length
// of 4: built from the literal alone it would end at the zero byte and be empty.
TEST(ScenarioValues, TextsTakeEscapesAnyByteAndRepetition) {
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
        EXPECT_EQ(s.ident[static_cast<std::size_t>(qmx27sim::IdentField::SerialNumber)], c.expected)
            << c.value;
    }
    // A code given as null is an entry of its own: TextFor returns a pointer to it with is_null
    // set, whereas a code that was not set, such as 6, gives a null pointer. The code is compared
    // as a number, so text.0x10 is found under 16. The repetition makes 2 * 5000 = 10000 bytes,
    // and the last ten are checked to see that it does not stop short.
    const Scenario s = Parse("text.5 = \"ab\" * 5000\ntext.-3 = null\ntext.0x10 = \"sixteen\"");
    ASSERT_NE(s.TextFor(5), nullptr);
    EXPECT_EQ(s.TextFor(5)->bytes.size(), 10000u);
    EXPECT_EQ(s.TextFor(5)->bytes.substr(9990), "ababababab");
    ASSERT_NE(s.TextFor(-3), nullptr);
    EXPECT_TRUE(s.TextFor(-3)->is_null);
    ASSERT_NE(s.TextFor(16), nullptr);
    EXPECT_EQ(s.TextFor(16)->bytes, "sixteen");
    EXPECT_EQ(s.TextFor(6), nullptr);
}

TEST(ScenarioFile, LayoutCommentsAndWhitespaceAreIgnored) {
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
    // Walks the operations by casting an index, which relies on the enumerators of Op running from
    // 0 to kOpCount - 1 without gaps. An operation added to the enumeration and to kOpCount is
    // covered without a change here.
    for (std::size_t op = 0; op < qmx27sim::kOpCount; ++op) {
        EXPECT_FALSE(s.ResultFor(static_cast<Op>(op), 1).has_value());
        EXPECT_EQ(s.FaultFor(static_cast<Op>(op), 1), Fault::None);
    }
    EXPECT_FALSE(s.RecvFor(1).has_value());
}

// A setting without a call number holds for the calls that have none of their own, wherever the
// two stand in the file. For Config the calls 1, 2, 3 give 9, 0, 9: the override covers its one
// call and the general value returns after it. A result of 0 set for a call is a value, not the
// absence of one.
TEST(ScenarioSettings, NthCallOverridesEveryCall) {
    const Scenario s = Parse(
        "result.Config = 9\nresult.Config.2 = 0\nresult.Stop.3 = -4\n"
        "recv = -1\nrecv.2 = 65\n"
        "fault.Recv.4 = SIGFPE\nfault.GetErrorString = SIGSEGV\nfault.GetErrorString.1 = SIGFPE\n"
        "fault.Stop = SIGABRT\nfault.Close.2 = exit\nfault.Open = exit 7\nfault.Open.2 = SIGBUS\n"
        "raise.Recv = SIGTERM\nraise.Recv.2 = SIGINT\nraise.Close.1 = SIGHUP");
    EXPECT_EQ(s.ResultFor(Op::Config, 1), 9);
    EXPECT_EQ(s.ResultFor(Op::Config, 2), 0);
    EXPECT_EQ(s.ResultFor(Op::Config, 3), 9);
    // With only a numbered setting, the other calls stay unset: Stop has a result for call 3 and
    // none for call 2. Likewise Close has a fault at call 2 and Fault::None at call 1.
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
    // A plain "exit" has the status 3, while "exit 7" brings its own. The status belongs to the
    // call's fault, so it is asked for with the same operation and call number as the fault
    // itself.
    EXPECT_EQ(s.ExitStatusFor(Op::Close, 2), 3);
    EXPECT_EQ(s.FaultFor(Op::Open, 1), Fault::Exit);
    EXPECT_EQ(s.ExitStatusFor(Op::Open, 1), 7);
    EXPECT_EQ(s.FaultFor(Op::Open, 2), Fault::Bus);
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
    // The ident array is read by position here, so this pins the order of its fields: name, serial
    // number, firmware version, firmware date, FPGA version. Reordering IdentField without the
    // rest would show as swapped letters.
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
    // Compared by bits because -0.0 == 0.0: with a plain comparison a lost sign would pass
    // unnoticed.
    EXPECT_EQ(Bits(*s.config_fs), Bits(-0.0));
    EXPECT_EQ(s.config_base, std::uint16_t{65535});
    EXPECT_EQ(s.config_acq_time, -1);
    EXPECT_EQ(s.config_tbase_qnt, 7);
    EXPECT_EQ(s.config_lchannel_count, 2147483647);
    // Inputs are counted from 1 in the file and from 0 in the array, so signal.8 lands in
    // signals[7]. The check of signals[6] against a fresh Scenario catches an index that is off by
    // one and writes to the neighbour.
    EXPECT_EQ(s.signals[7].frequency, 12.5);
    EXPECT_EQ(s.signals[7].amplitude, 2.0);
    EXPECT_EQ(s.signals[7].offset, -1.5);
    EXPECT_EQ(s.signals[7].noise, 0.0);
    EXPECT_EQ(s.signals[6].frequency, Scenario{}.signals[6].frequency);
    EXPECT_EQ(s.seed, 42u);
    EXPECT_EQ(s.pace, Pace::Real);
}

// The effects on the module are kept apart from the table of keys: each
// names a key of the table, and every setting of the whole scenario but the
// recording's own (ends_early) and the per-call ones changes the module.
TEST(ScenarioSettings, EveryEffectNamesAKeyOfTheTable) {
    // The first half of the match: no effect may name a key that the table lacks. A key renamed in
    // the table but not among the effects raises this count.
    EXPECT_EQ(qmx27sim::EffectsWithoutSetting(), 0u);
    const auto settings = qmx27format::scenario_syntax::Settings();
    // The other half, by the index that Settings() and EffectOf share. The comparison works both
    // ways: a setting that is replay_only and has a record must have no effect, and one that is
    // not both must have an effect. A new setting added to the table without its effect fails here
    // and is named by its pattern.
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const bool of_call_only = settings[i].replay_only && settings[i].record != nullptr;
        EXPECT_EQ(qmx27sim::EffectOf(i) == nullptr, of_call_only) << settings[i].pattern;
    }
}

TEST(ScenarioSettings, TransferAndInputsThatChangeReachTheirFields) {
    const Scenario defaults = Parse("");
    EXPECT_EQ(defaults.transfer_buffer, 32);
    EXPECT_EQ(defaults.transfer_burst, 1);
    EXPECT_EQ(defaults.transfer_overflow, qmx27sim::Overflow::Stop);
    // With nothing set, no input may report a change. any() must therefore be false for the
    // default field values, whatever these are.
    for (const qmx27sim::InputChanges& c : defaults.changes) EXPECT_FALSE(c.any());
    const Scenario s = Parse(
        "transfer.buffer = 4\ntransfer.burst = 3\ntransfer.stall.2 = 50\ntransfer.stall.7 = 0\n"
        "transfer.short.3 = 10\ntransfer.overflow = ring\n"
        "signal.2.step.at = 1.5\nsignal.2.step.frequency = 200\nsignal.3.sweep = -20\n"
        "signal.4.drift = 0.5\nsignal.5.dropout.at = 2\nsignal.5.dropout.for = 0.25\n"
        "signal.6.amplitude.at = 3\nsignal.6.amplitude.to = 0.1\n");
    EXPECT_EQ(s.transfer_buffer, 4);
    EXPECT_EQ(s.transfer_burst, 3);
    EXPECT_EQ(s.transfer_overflow, qmx27sim::Overflow::Ring);
    EXPECT_EQ(Parse("transfer.overflow = stop\n").transfer_overflow, qmx27sim::Overflow::Stop);
    // A stall of 0 ms stays in the map as an entry of its own and is not dropped as if unset. The
    // whole map is compared, so an extra or missing portion fails too.
    EXPECT_EQ(s.transfer_stall, (std::map<std::int32_t, std::int32_t>{{2, 50}, {7, 0}}));
    ASSERT_NE(s.ShortFor(3), nullptr);
    EXPECT_EQ(*s.ShortFor(3), 10u);
    EXPECT_EQ(s.ShortFor(2), nullptr);
    // The same shift as for signals: signal.2 is changes[1], up to signal.6 in changes[5]. Inputs
    // 1 and 7, on either side of the ones set, must stay without changes.
    EXPECT_EQ(s.changes[1].step_at, 1.5);
    EXPECT_EQ(s.changes[1].step_frequency, 200.0);
    EXPECT_EQ(s.changes[2].sweep, -20.0);
    EXPECT_EQ(s.changes[3].drift_ppm_per_minute, 0.5);
    EXPECT_EQ(s.changes[4].dropout_at, 2.0);
    EXPECT_EQ(s.changes[4].dropout_for, 0.25);
    EXPECT_EQ(s.changes[5].amplitude_at, 3.0);
    EXPECT_EQ(s.changes[5].amplitude_to, 0.1);
    EXPECT_FALSE(s.changes[0].any());
    EXPECT_FALSE(s.changes[6].any());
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
        {"fault.Open = SIGTRAP",
         "1: fault.Open: \"SIGTRAP\" is not one of SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGABRT, exit, "
         "exit <0..255>, stack-overflow, unknown"},
        {"fault.Open = exit 256",
         "1: fault.Open: \"exit 256\" is not one of SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGABRT, "
         "exit, "
         "exit <0..255>, stack-overflow, unknown"},
        {"raise.Recv = SIGKILL",
         "1: raise.Recv: \"SIGKILL\" is not one of SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, "
         "SIGALRM, SIGXCPU"},
        {"pace = fast", "1: pace: \"fast\" is not one of instant, real"},
        {"transfer.overflow = drop", "1: transfer.overflow: \"drop\" is not one of stop, ring"},
        {"transfer.buffer = 0",
         "1: transfer.buffer: 0 is out of range for a count (1..2147483647)"},
        {"transfer.burst = 2147483648",
         "1: transfer.burst: 2147483648 is out of range for a count (1..2147483647)"},
        {"transfer.stall.1 = -1",
         "1: transfer.stall.1: -1 is out of range for milliseconds (0..2147483647)"},
        {"transfer.short.0 = 1",
         "1: transfer.short.0: call number \"0\" is not an integer in 1..2147483647"},
        {"signal.1.sweep = inf",
         "1: signal.1.sweep: \"inf\" is not allowed here: the value must be finite"},
        {"signal.1.step.at = -1",
         "1: signal.1.step.at: \"-1\" is not allowed here: the value must be 0 or more"},
        {"signal.1.dropout = 1", "1: unknown setting \"signal.1.dropout\""},
        {"ident.ModuleName = QMX27",
         "1: ident.ModuleName: expected a double-quoted text, not \"QMX27\""},
        {"ident.ModuleName = null",
         "1: ident.ModuleName: expected a double-quoted text, not \"null\""},
        {"text.1 = \"open", "1: text.1: unterminated text (no closing \")"},
        {"text.1 = \"a\\q\"",
         "1: text.1: unknown escape \\q: a backslash in a text starts an escape (\\\\ \\\" \\n "
         "\\r \\t \\xHH); write \\\\ for a backslash itself"},
        // A Windows path with single backslashes: refused, with both ways to write it.
        {R"(log = "C:\bench\calls2.txt")",
         R"(1: log: the path "C:\bench\calls2.txt" has single backslashes, which start escapes )"
         R"(in a text (\t is a tab, \n a line end): write it "C:/bench/calls2.txt" or )"
         R"("C:\\bench\\calls2.txt")"},
        {R"(log = "C:\temp\new.txt")",
         R"(1: log: the path "C:\temp\new.txt" has single backslashes, which start escapes in a )"
         R"(text (\t is a tab, \n a line end): write it "C:/temp/new.txt" or )"
         R"("C:\\temp\\new.txt")"},
        {R"(log = "\\\\server\share\x.txt")",
         R"(1: log: the path "\\\\server\share\x.txt" has single backslashes, which start )"
         R"(escapes in a text (\t is a tab, \n a line end): write it "//server/share/x.txt" or )"
         R"("\\\\server\\share\\x.txt")"},
        {"text.1 = \"\\x4\"", "1: text.1: \\x needs two hexadecimal digits"},
        {"text.1 = \"a\" \"b\"", "1: text.1: unexpected \"\\\"b\\\"\" after the text"},
        {"text.1 = \"a\" * -1",
         "1: text.1: repeat count \"-1\" is not an integer in 0..18446744073709551615"},
        {"text.1 = \"ab\" * 9999999999",
         "1: text.1: the scenario's texts would exceed 16777216 bytes, the limit for all its texts "
         "together"},
        {"crate.CrateId = \"" + std::string(34, 'c') + "\"",
         "1: crate.CrateId: text of 34 bytes is longer than 33 bytes"},
        {"log = \"\"", "1: log: the path must be non-empty and hold no zero byte"},
        {"log = \"a\\x00b\"", "1: log: the path must be non-empty and hold no zero byte"},
        {"ke\x01y = 1", "1: unknown setting \"ke\\x01y\""},
        // The settings of a replay.
        {"replay = yes", "1: replay: \"yes\" is not one of on, off"},
        {"pace = instant\nwords.1 = 1 2\nreplay = off",
         "2: words.1: a setting of a replay, which needs replay = on"},
        {"duration.Recv.1 = 5",
         "1: duration.Recv.1: a setting of a replay, which needs replay = on"},
        {"replay = on\nwords.1 = 1 0x100000000",
         "2: words.1: word 2, \"0x100000000\", is not a uint32 (0..4294967295)"},
        {"replay = on\nwords.1 = 1,2",
         "2: words.1: word 1, \"1,2\", is not a uint32 (0..4294967295)"},
        {"replay = on\nwords.1 = -1",
         "2: words.1: word 1, \"-1\", is not a uint32 (0..4294967295)"},
        {"replay = on\nduration.Recv.0 = 5",
         "2: duration.Recv.0: call number \"0\" is not an integer in 1..2147483647"},
        {"replay = on\nduration.Recv.1 = -5",
         "2: duration.Recv.1: -5 is out of range for uint64 (0..18446744073709551615)"},
        {"replay = on\nlchannel.1 = 0x100000000",
         "2: lchannel.1: 0x100000000 is out of range for uint32 (0..4294967295)"},
        {"replay = on\ndesc.Recv.1.Slot = 1",
         "2: desc.Recv.1.Slot: \"Slot\" is not one of ConnAddr, ConnPort, CrateId, ConfigFlag, "
         "LChannelCount, Fs, Base, AcqTime, TbaseQnt, ModuleName, SerialNumber, FirmwareVersion, "
         "FirmwareDate, FPGA_Version"},
        {"replay = on\ndesc.Foo.1.Fs = 1",
         "2: desc.Foo.1.Fs: \"Foo\" is not one of Init, Open, CreateLChannel, Config, Start, Recv, "
         "ProcessData, Stop, Close, GetErrorString"},
        {"replay = on\ndesc.Init.1.CrateId = \"" + std::string(35, 'c') + "\"",
         "2: desc.Init.1.CrateId: text of 35 bytes is longer than 34 bytes"},
        {"replay = on\ndesc.Open.1.FirmwareVersion = \"123456789\"",
         "2: desc.Open.1.FirmwareVersion: text of 9 bytes is longer than 8 bytes"},
        {"replay = on\ndesc.Recv.2.ConnPort = 65536",
         "2: desc.Recv.2.ConnPort: 65536 is out of range for uint16 (0..65535)"},
        {"replay = on\ntext.5.1 = null\ntext.5.0x1 = \"a\"",
         "3: duplicate setting \"text.5.0x1\" (first set on line 2)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf(c.text), "Scenario /tmp/x.scn line " + c.message) << c.text;
    }
}

TEST(ScenarioSettings, ReplaySettingsReachTheirCalls) {
    const Scenario s = Parse(
        "duration.Recv.3 = 18446744073709551615\nlchannel.2 = 0xFFFF0001\n"
        "words.4 = 0x0 4294967295\t7  \n"
        "desc.Recv.4.LChannelCount = -3\ndesc.Recv.4.Fs = -nan\ndesc.Recv.4.ConnAddr = 0xFFFFFFFF\n"
        "words.5 = 1\ndesc.Init.1.CrateId = \"" +
        std::string(34, 'C') +
        "\"\ntext.-6.1 = \"c\"\ntext.-7.2 = null\ntext.-7.9 = \"b\"\ntext.-7 = \"a\"\n"
        "crate.ConnPort = 9\nident.FirmwareDate = \"D\"\nreplay = on\n");
    EXPECT_TRUE(s.replay);
    ASSERT_NE(s.recording, nullptr);
    // Each operation's calls, as a replay asks for them.
    RecordingStream recv, lchannel, init, texts;
    // Each stream follows the calls of one operation, and the calls are asked for in rising order.
    // A call for which the file has nothing comes back with number 0, as calls 2 and 6 of Recv do,
    // rather than as an error.
    recv.Open(*s.recording, Op::Recv);
    lchannel.Open(*s.recording, Op::CreateLChannel);
    init.Open(*s.recording, Op::Init);
    texts.Open(*s.recording, Op::GetErrorString);
    EXPECT_EQ(recv.Call(2).number, 0);
    EXPECT_TRUE(recv.Call(3).Recorded());
    // The largest uint64 must come through as it is, so a duration cannot pass through a signed or
    // floating type on its way into the record.
    EXPECT_EQ(recv.Call(3).duration, 18446744073709551615ull);
    const CallRecord& fourth = recv.Call(4);
    EXPECT_FALSE(fourth.Recorded());  // words alone do not make a call
    EXPECT_EQ(fourth.words, (std::vector<std::uint32_t>{0, 4294967295u, 7}));
    // The fields keep the order of their lines: LChannelCount, Fs, ConnAddr. The integer member
    // has to carry both the signed -3 and the unsigned 0xFFFFFFFF without one turning into the
    // other, so 32 bits are not enough for it.
    ASSERT_EQ(fourth.field_count, 3u);
    EXPECT_EQ(fourth.fields[0].integer, -3);
    EXPECT_TRUE(std::isnan(fourth.fields[1].real));
    EXPECT_EQ(fourth.fields[2].integer, 0xFFFFFFFF);
    EXPECT_EQ(recv.Call(5).words, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(recv.Call(6).number, 0);
    EXPECT_TRUE(lchannel.Call(2).Recorded());
    EXPECT_EQ(lchannel.Call(2).lchannel, 0xFFFF0001u);
    EXPECT_EQ(init.Call(1).fields[0].Text(), std::string(34, 'C'));
    // In a replay, text.<CODE>.<N> belongs to call N of GetErrorString, so the texts are read as
    // that operation's calls. Call 2 has a null text for -7, which still counts as an entry, and
    // call 3 has nothing and comes back with number 0.
    EXPECT_EQ(texts.Call(1).TextBytes(*texts.Call(1).TextFor(-6)), std::string("c"));
    EXPECT_TRUE(texts.Call(2).TextFor(-7)->is_null);
    EXPECT_EQ(texts.Call(3).number, 0);
    // The last text given for a code: its highest call number, else text.<CODE>.
    EXPECT_EQ(s.LastTextFor(-7)->bytes, "b");
    EXPECT_EQ(s.LastTextFor(-6)->bytes, "c");
    EXPECT_EQ(s.LastTextFor(-8), nullptr);
    // Only what the file gives is written in a replay.
    EXPECT_EQ(s.crate_given, Scenario::kGivenConnPort);
    EXPECT_EQ(s.ident_given, 1u << static_cast<unsigned>(qmx27sim::IdentField::FirmwareDate));
    // In file order: the records as they stand.
    RecordingStream all;
    // Opened without an operation, the stream yields the calls of the whole file one after
    // another. The record is the caller's and is used again for each call, so room for the longest
    // list of words is set aside once before the loop.
    all.Open(*s.recording);
    CallRecord record;
    record.Reserve(RecordingStream::kMaxWords);
    std::vector<std::pair<Op, std::int32_t>> order;
    std::vector<std::uint64_t> first_lines;
    while (all.Next(record)) {
        order.emplace_back(record.op, record.number);
        first_lines.push_back(record.first_line);
    }
    EXPECT_EQ(first_lines, (std::vector<std::uint64_t>{1, 2, 3, 7, 8, 9, 10, 11}));
    EXPECT_EQ(order, (std::vector<std::pair<Op, std::int32_t>>{{Op::Recv, 3},
                                                               {Op::CreateLChannel, 2},
                                                               {Op::Recv, 4},
                                                               {Op::Recv, 5},
                                                               {Op::Init, 1},
                                                               {Op::GetErrorString, 1},
                                                               {Op::GetErrorString, 2},
                                                               {Op::GetErrorString, 9}}));
    EXPECT_FALSE(all.EndsInReservedSpace());
}

// The accepting side of the limit; the table of faults has 34 bytes refused. Together they pin the
// boundary at 33.
TEST(ScenarioErrors, CrateIdOfThirtyThreeBytesIsTheLongestAccepted) {
    EXPECT_EQ(Parse("crate.CrateId = \"" + std::string(33, 'c') + "\"").crate_id,
              std::string(33, 'c'));
}

TEST(ScenarioFile, UnreadableFileIsNamed) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(qmx27sim::LoadScenarioFile("/nonexistent/dir/x.scn", s, error));
    // rfind with position 0 looks for a match at the very start only, so this tests for a prefix.
    // The cause in the brackets is the system's wording and is left open here.
    EXPECT_EQ(error.rfind("Scenario /nonexistent/dir/x.scn: cannot be read (", 0), 0u) << error;
}

TEST(ScenarioFile, FileIsReadWhole) {
    // mkstemp writes the name it chose over the six X's, so the string must be modifiable and
    // outlive `path`, which points into it.
    std::string temp = (std::filesystem::temp_directory_path() / "qmx27scnXXXXXX").string();
    char* const path = temp.data();
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // fdopen takes over the descriptor, so fclose below closes both and there is no separate
    // close. The filler makes 2000 * 14 = 28000 bytes, and the setting after it has no line end: a
    // reader that stops after a first chunk, or drops an unfinished last line, leaves the slot at
    // its default.
    std::FILE* f = fdopen(fd, "wb");
    // Longer than one read chunk, with the interesting line at the end.
    for (int i = 0; i < 2000; ++i) std::fputs("# filler line\n", f);
    std::fputs("crate.Slot = 9", f);
    std::fclose(f);
    Scenario s;
    std::string error;
    EXPECT_TRUE(qmx27sim::LoadScenarioFile(path, s, error)) << error;
    EXPECT_EQ(s.slot, 9);
    EXPECT_EQ(s.path, path);
    std::remove(path);
}

// As a Windows user makes them: saved by Notepad as UTF-8 (with a
// byte-order mark and CR LF) and named with quotes, or saved as "Unicode".
TEST(ScenarioFile, NotepadFilesAndAQuotedPathAreTakenAndUtf16IsNamed) {
    std::string temp = (std::filesystem::temp_directory_path() / "qmx27scnXXXXXX").string();
    char* const path = temp.data();
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Rewrites the file under the same name; "wb" cuts off what the earlier content left. The
    // ASSERT inside returns from the lambda, which must return void for it, and not from the test.
    // The descriptor from mkstemp stays open beside it and is closed at the end.
    const auto write = [&](const std::string& content) {
        std::FILE* f = std::fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    };
    Scenario s;
    std::string error;
    write("\xEF\xBB\xBFpace = instant\r\ncrate.Slot = 9\r\n");
    // The file was created without quotes in its name, so loading can succeed only if the pair is
    // taken off, and s.path must hold the bare name.
    const std::string quoted = std::string("\"") + path + "\"";
    EXPECT_TRUE(qmx27sim::LoadScenarioFile(quoted.c_str(), s, error)) << error;
    EXPECT_EQ(s.slot, 9);
    EXPECT_EQ(s.path, path);

    const std::string utf16 =
        std::string("Scenario ") + path +
        ": the file is UTF-16 (Notepad's \"Unicode\"), which is not read: save it as UTF-8 or ANSI";
    // The word "pace" in both byte orders, low byte first after FF FE and high byte first after FE
    // FF. The explicit length, 2 bytes of mark and 4 * 2 of text = 10, is needed because the
    // literals hold zero bytes at which a C string would end.
    for (const std::string& content :
         {std::string("\xFF\xFEp\0a\0c\0e\0", 10), std::string("\xFE\xFF\0p\0a\0c\0e", 10)}) {
        write(content);
        EXPECT_FALSE(qmx27sim::LoadScenarioFile(path, s, error));
        EXPECT_EQ(error, utf16);
    }
    // Only a pair of quotes around the whole path is taken off.
    const std::string half = std::string("\"") + path;
    EXPECT_FALSE(qmx27sim::LoadScenarioFile(half.c_str(), s, error));
    EXPECT_EQ(error.rfind("Scenario " + half + ": cannot be read (", 0), 0u) << error;
    close(fd);
    std::remove(path);
}

TEST(ScenarioValues, RealSyntaxIsExactlyTheDocumentedOne) {
    // Accepted forms worth knowing: in 0x1e the e is a digit, giving 1 * 16 + 14 = 30, since a
    // hexadecimal number takes its exponent after p. 0x.8 is 8/16 = 0.5 and -0xAp-1 is -10/2 = -5.
    // A zero with a huge exponent is still 0 and not out of range.
    const double inf = std::numeric_limits<double>::infinity();
    struct Accepted {
        const char* text;
        double expected;
    } accepted[] = {
        {"5.", 5.0},           {".5", 0.5},       {"-.5e-1", -0.05},   {"1E5", 1e5},
        {"1e+5", 1e5},         {"007.5", 7.5},    {"0x10", 16.0},      {"0X1P+2", 4.0},
        {"0x.8", 0.5},         {"0x1.", 1.0},     {"-0xAp-1", -5.0},   {"0x1p-1074", 4.9e-324},
        {"INF", inf},          {"Infinity", inf}, {"-infinity", -inf}, {"0e999999999999", 0.0},
        {"0x0p99999999", 0.0}, {"0x1e", 30.0},
    };
    for (const Accepted& c : accepted) {
        const Scenario s = Parse(std::string("freq.1.0 = ") + c.text);
        ASSERT_NE(s.FreqFor(1, 0), nullptr) << c.text;
        EXPECT_EQ(Bits(*s.FreqFor(1, 0)), Bits(c.expected)) << c.text;
    }
    EXPECT_TRUE(std::isnan(*Parse("freq.1.0 = NaN").FreqFor(1, 0)));
    // Forms std::from_chars would read, or parts of it would, but the syntax does not have.
    for (const char* text :
         {"0xinf", "0xnan",     "-0xInfinity", "nan(1)", "nan()", "infinit", "in",   "0x",
          "0x.",   "0xp1",      ".",           "e5",     "1e",    "1e+",     "0x1p", "0x1q",
          "1p5",   "0x1.8p1.5", "1_000",       "+-1",    "-+1",   "0x-1",    "0x+1", "--inf",
          "1e5x",  "0x0x1",     "1,5",         "1 .5",   "1e 5"}) {
        // The message must be the one for bad syntax, with the whole value quoted. A reader that
        // takes the valid front part, the 1 of "1p5" or the 1.5 of a longer text, would accept the
        // line instead, and ErrorOf would then fail.
        EXPECT_EQ(ErrorOf(std::string("freq.1.0 = ") + text),
                  std::string("Scenario /tmp/x.scn line 1: freq.1.0: ") + "\"" + text +
                      "\" is not a real number")
            << text;
    }
}

// Files that would make a careless reader loop, overflow, or exhaust memory.
TEST(ScenarioHostile, CountsIndexesAndSizesStayWithinTheirLimits) {
    // One text that uses up the budget by itself, so that a single further byte in any other text
    // setting must be refused. It is used below to show that idents, the crate id and the log path
    // draw on the same budget as the error texts.
    const std::string a_limit = "\"a\" * " + std::to_string(kMaxTextBytesTotal);
    const std::string exceed =
        ": the scenario's texts would exceed 16777216 bytes, the limit for all its texts together";
    // Many of these numbers become harmless when cut or negated carelessly: -4294967297 cut to 32
    // bits is -1, a valid code, and -18446744073709551615 in unsigned 64-bit arithmetic is 1, a
    // valid seed. The budget case with two texts adds 8388608 + 8388609 = 16777217, one byte over.
    // A crate id over its own length gets that message, even when its size no longer fits 64 bits.
    struct Case {
        std::string text;
        std::string message;  // after "Scenario /tmp/x.scn line "
    } cases[] = {
        {"freq.-9223372036854775808.0 = 1",
         "1: freq.-9223372036854775808.0: call number \"-9223372036854775808\" is not an integer "
         "in 1..2147483647"},
        {"text.-9223372036854775808 = null",
         "1: text.-9223372036854775808: code \"-9223372036854775808\" is not an integer in "
         "-2147483648..2147483647"},
        {"text.-0xFFFFFFFFFFFFFFFF = null",
         "1: text.-0xFFFFFFFFFFFFFFFF: code \"-0xFFFFFFFFFFFFFFFF\" is not an integer in "
         "-2147483648..2147483647"},
        {"recv.99999999999999999999999 = 1",
         "1: recv.99999999999999999999999: call number \"99999999999999999999999\" is not an "
         "integer in 1..2147483647"},
        {"text.-4294967297 = null",
         "1: text.-4294967297: code \"-4294967297\" is not an integer in -2147483648..2147483647"},
        {"signal.-9223372036854775808.noise = 0",
         "1: signal.-9223372036854775808.noise: physical input \"-9223372036854775808\" is not an "
         "integer in 1..8"},
        {"result.Open = -9223372036854775808",
         "1: result.Open: -9223372036854775808 is out of range for int32 "
         "(-2147483648..2147483647)"},
        {"seed = -18446744073709551615",
         "1: seed: -18446744073709551615 is out of range for uint64 (0..18446744073709551615)"},
        {"text.1 = \"a\" * 18446744073709551616",
         "1: text.1: repeat count \"18446744073709551616\" is not an integer in "
         "0..18446744073709551615"},
        // The budget is for all texts together, of every text setting.
        {"text.1 = \"ab\" * 0xFFFFFFFFFFFFFFFF", "1: text.1" + exceed},
        {"text.1 = \"\\xFF\" * 16777217", "1: text.1" + exceed},
        {"text.1 = \"a\" * 8388608\ntext.2 = \"a\" * 8388609", "2: text.2" + exceed},
        {"text.1 = " + a_limit + "\nident.ModuleName = \"x\"", "2: ident.ModuleName" + exceed},
        {"ident.SerialNumber = " + a_limit + "\ncrate.CrateId = \"x\"",
         "2: crate.CrateId" + exceed},
        {"text.1 = " + a_limit + "\nlog = \"x\"", "2: log" + exceed},
        {"text.1 = " + a_limit + "\ntext.2 = " + a_limit, "2: text.2" + exceed},
        {"crate.CrateId = \"ab\" * 0xFFFFFFFFFFFFFFFF",
         "1: crate.CrateId: text of more than 18446744073709551615 bytes is longer than 33 bytes"},
        {"log = \"\" * 0xFFFFFFFFFFFFFFFF",
         "1: log: the path must be non-empty and hold no zero byte"},
        // Only space, tab and CR are blanks.
        {"\fpace = instant", "1: unknown setting \"\\x0Cpace\""},
        {"\vpace = instant", "1: unknown setting \"\\x0Bpace\""},
        {"pace = instant\f", "1: pace: \"instant\\x0C\" is not one of instant, real"},
        {"seed = 1\v", "1: seed: \"1\\x0B\" is not an integer (decimal, or hexadecimal with 0x)"},
        {"\f", "1: expected \"key = value\", not \"\\x0C\""},
        {"text.1 = \"a\" *\f2",
         "1: text.1: repeat count \"\\x0C2\" is not an integer in 0..18446744073709551615"},
        {std::string("pace\0 = instant", 15), "1: unknown setting \"pace\\x00\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf(c.text), "Scenario /tmp/x.scn line " + c.message) << c.text.substr(0, 80);
    }
}

// Zero bytes repeated any number of times are zero bytes, so the count must not drive a loop:
// 18446744073709551615 empty rounds would not end in practice. The result is an ordinary empty
// text, the same as for a count of 0.
TEST(ScenarioHostile, EmptyTextWithAHugeCountIsEmptyAtOnce) {
    const Scenario s = Parse(
        "text.0 = \"\" * 0xFFFFFFFFFFFFFFFF\n"
        "ident.ModuleName = \"\" * 18446744073709551615\n"
        "crate.CrateId = \"\" * 0xFFFFFFFFFFFFFFFF\n"
        "text.1 = \"a\" * 0\n");
    ASSERT_NE(s.TextFor(0), nullptr);
    EXPECT_EQ(s.TextFor(0)->bytes, "");
    EXPECT_EQ(s.ident[0], "");
    EXPECT_EQ(s.crate_id, "");
    EXPECT_EQ(s.TextFor(1)->bytes, "");
}

// Counterpart of the cases that go one byte over. The first text takes 2 * 4194304 = 8388608 bytes
// and the name the other half, together 16777216. The empty text that follows adds nothing and
// must pass although the budget is used up.
TEST(ScenarioHostile, TextsMayFillTheirBudgetExactly) {
    const std::string half = std::to_string(kMaxTextBytesTotal / 2);
    const Scenario s = Parse("text.1 = \"ab\" * " + std::to_string(kMaxTextBytesTotal / 4) +
                             "\nident.ModuleName = \"x\" * " + half + "\ntext.2 = \"\"\n");
    EXPECT_EQ(s.TextFor(1)->bytes.size() + s.ident[0].size(), kMaxTextBytesTotal);
}

TEST(ScenarioHostile, ScenarioTextIsLimitedInSizeAndCountsLinesToTheEnd) {
    // At the limit: every byte a line, the last one a setting.
    std::string content(kMaxScenarioBytes, '\n');
    const std::string last = "crate.Slot = 9";
    content.replace(content.size() - last.size(), last.size(), last);
    EXPECT_EQ(Parse(content).slot, 9);
    content.replace(content.size() - last.size(), last.size(), "crate.Slot = ?");
    EXPECT_EQ(ErrorOf(content),
              "Scenario /tmp/x.scn line " + std::to_string(kMaxScenarioBytes - last.size() + 1) +
                  ": crate.Slot: \"?\" is not an integer (decimal, or hexadecimal with 0x)");
    // The text still holds the bad "?" value, yet the message is about the size and names no line:
    // the limit is checked before the settings are judged.
    EXPECT_EQ(ErrorOf(content + "\n"),
              "Scenario /tmp/x.scn: the file is larger than 1048576 bytes, the limit for a "
              "scenario");
}

// A directory of its own for files of every kind.
class ScenarioPaths : public ::testing::Test {
  protected:
    std::string Fifo() {
        const std::string path = dir_ + "/fifo";
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return path;
    }
    // Binding is what creates the file, and closing the descriptor does not remove it, which
    // leaves a path of the socket kind with nobody behind it. The address is zeroed first and one
    // byte less than its size is copied, so the path ends in a zero byte even if it were cut.
    std::string Socket() {
        const std::string path = dir_ + "/socket";
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(fd);  // the socket file stays
        return path;
    }
    // ftruncate sets the size without writing the content; the bytes read as zeros. The name is
    // fixed, so a second call in the same test replaces the first file, and O_TRUNC drops what
    // that one held.
    std::string Sized(off_t size) {
        const std::string path = dir_ + "/sized.scn";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
        return path;
    }

    // Runs `action` while a watchdog stands by for 3 s to open the FIFO at
    // `fifo` from the other end (`mode` O_RDONLY or O_WRONLY), which releases
    // an action blocked on it. True when the watchdog had to.
    static bool NeededRelease(const std::string& fifo, int mode,
                              const std::function<void()>& action) {
        // Shared by two threads while both run, hence atomic. `released` can be a plain bool: the
        // watchdog alone writes it, and it is read after join, which orders the two.
        std::atomic<bool> done{false};
        bool released = false;
        std::thread watchdog([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            // Waits in steps of 10 ms rather than for the 3 s at once, so that an action that does
            // not block costs the test about one step.
            while (!done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Repeats until the action is over, because an action may block more than once.
            // O_NONBLOCK keeps the watchdog itself from hanging. A non-blocking open for writing
            // succeeds only while a reader is at the FIFO, whereas one for reading succeeds at
            // once, so in that mode an action still running after 3 s counts as released.
            while (!done) {
                const int fd = open(fifo.c_str(), mode | O_NONBLOCK);
                if (fd >= 0) {
                    released = true;
                    close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        action();
        // Must come before join: the watchdog leaves its loops only when it sees this, and join
        // would otherwise wait for ever.
        done = true;
        watchdog.join();
        return released;
    }

    // Declared before dir_, whose initialiser reads it: members are built in the order of their
    // declaration, so swapping the two would read a directory object that does not exist yet.
    const test_support::ScratchDir scratch_{"qmx27scn"};
    const std::string dir_ = scratch_.path().string();
};

TEST_F(ScenarioPaths, OnlyRegularFilesAreReadAndTheCauseIsNamed) {
    const std::string fifo = Fifo();
    struct Case {
        std::string path;
        std::string cause;
    } cases[] = {
        {dir_, "cannot be read (it is a directory, not a regular file)"},
        {fifo, "cannot be read (it is a FIFO, not a regular file)"},
        {"/dev/zero", "cannot be read (it is a character device, not a regular file)"},
        {"/dev/urandom", "cannot be read (it is a character device, not a regular file)"},
        {"/dev/null", "cannot be read (it is a character device, not a regular file)"},
        {Socket(), "cannot be read (it is a socket, not a regular file)"},
        {dir_ + "/missing.scn", "cannot be read (No such file or directory)"},
        {dir_ + "/missing/x.scn", "cannot be read (No such file or directory)"},
        // A regular file whose first read fails (address 0 is not mapped).
        {"/proc/self/mem", "cannot be read (Input/output error)"},
        {Sized(kMaxScenarioBytes + 1),
         "the file is larger than 1048576 bytes, the limit for a scenario"},
        // A regular file that says it is empty and reads on for hundreds of
        // megabytes: the limit holds while reading.
        {"/proc/self/pagemap", "the file is larger than 1048576 bytes, the limit for a scenario"},
    };
    // Each path runs under the watchdog, which holds the writing end ready for a loader that waits
    // on the FIFO for a writer. Without it a loader that opens the FIFO plainly would hang the
    // whole test run instead of failing one case. `loaded` starts as true, so it is the loader's
    // own answer that makes it false.
    for (const Case& c : cases) {
        Scenario s;
        std::string error;
        bool loaded = true;
        EXPECT_FALSE(NeededRelease(
            fifo, O_WRONLY, [&] { loaded = qmx27sim::LoadScenarioFile(c.path.c_str(), s, error); }))
            << c.path << " blocked";
        EXPECT_FALSE(loaded) << c.path;
        EXPECT_EQ(error, "Scenario " + c.path + ": " + c.cause);
    }
}

TEST_F(ScenarioPaths, AnUnreadableFileGivesTheSystemsCause) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    // An empty file is a valid scenario, so the size is no reason to refuse it and the error can
    // come only from the missing permission. Root is skipped above because permission bits do not
    // stop it from reading.
    const std::string path = Sized(0);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    Scenario s;
    std::string error;
    EXPECT_FALSE(qmx27sim::LoadScenarioFile(path.c_str(), s, error));
    EXPECT_EQ(error, "Scenario " + path + ": cannot be read (Permission denied)");
}

TEST_F(ScenarioPaths, AFileOfTheLimitIsReadAndSoIsOneThatSaysItIsEmpty) {
    const std::string path = Sized(kMaxScenarioBytes);
    {
        // "r+b" writes into the file without shortening it; "wb" would leave 16 bytes and the
        // limit would not be tested. The "#" ends what is written, so the zero bytes up to the
        // limit fall into a comment and are not read as a setting.
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fputs("crate.Slot = 9\n#", f);  // the rest of the file: a comment of zero bytes
        std::fclose(f);
    }
    Scenario s;
    std::string error;
    EXPECT_TRUE(qmx27sim::LoadScenarioFile(path.c_str(), s, error)) << error;
    EXPECT_EQ(s.slot, 9);
    // /proc files have size 0 but content: the reader goes by what it reads.
    EXPECT_FALSE(qmx27sim::LoadScenarioFile("/proc/self/status", s, error));
    EXPECT_EQ(
        error.rfind("Scenario /proc/self/status line 1: expected \"key = value\", not \"Name:", 0),
        0u)
        << error;
}

// A recording longer than an ordinary scenario's limit: replay = on in its
// first megabyte; its calls, 40000 of QMX27_Start, each two lines.
std::string LongRecording(const std::string& head = "replay = on\n") {
    // The writer fills its 4096 bytes and passes them on through the callback, which gets the
    // string as a void pointer: it captures nothing, so the target has to come as an argument.
    std::string text = head;
    char buffer[4096];
    qmx27format::TextWriter out(
        buffer, sizeof buffer,
        [](void* to, const char* data, std::size_t size) {
            static_cast<std::string*>(to)->append(data, size);
        },
        &text);
    qmx27format::RecordWriter w(out);
    for (int n = 1; n <= 40000; ++n) {
        w.Result(Op::Start, n, 0);
        w.Comment("a comment");
        w.Duration(Op::Start, n, 1);
    }
    // Passes on what is still in the buffer; without it the returned text would lack its end.
    out.Flush();
    return text;
}

TEST_F(ScenarioPaths, ALongRecordingIsReadLineByLineAndEveryLineIsChecked) {
    const std::string base = LongRecording();
    ASSERT_GT(base.size(), 2 * kMaxScenarioBytes);
    const std::uint64_t lines = 1 + 3 * 40000;  // of `base`
    const std::string after = std::to_string(lines + 1);
    // A zero byte ends the recording only at the start of a line: inside a value, as in the case
    // with an explicit length of 24, it is an error like any other character. The last two cases
    // turn on where replay = on stands. When it comes only after the first megabyte, the file is
    // held to the ordinary limit although it would be a recording.
    struct Case {
        std::string text;
        std::string error;  // empty: read
    } cases[] = {
        {base, ""},
        // What the tap leaves when its process dies: zero bytes at the
        // start of a line end the recording, whatever follows them.
        {base + std::string(5000, '\0') + "junk", ""},
        {base + std::string("result.Start.40001 = 0\0\n", 24),
         "line " + after +
             ": result.Start.40001: \"0\\x00\" is not an "
             "integer (decimal, or hexadecimal with 0x)"},
        {base + "duration.Start.40001 = x\n",
         "line " + after +
             ": duration.Start.40001: \"x\" is not an integer (decimal, or hexadecimal with 0x)"},
        {base + "result.Start.7 = 0\n",
         "line " + after +
             ": result.Start.7: call 7 of QMX27_Start comes after call 40000 of it; a recording "
             "holds the calls of each operation in their order"},
        {base + "duration.Start.40000 = 2\n",
         "line " + after + ": duplicate setting \"duration.Start.40000\" (first set on line " +
             std::to_string(lines) + ")"},
        {base + "words.1 = " + std::string(kMaxScenarioBytes, '1') + "\n",
         "line " + after +
             ": the line is longer than 1048576 bytes, the limit for a line of a "
             "recording"},
        {base + "crate.Slot = 3\ncrate.Slot = 4\n",
         "line " + std::to_string(lines + 2) +
             ": duplicate setting \"crate.Slot\" (first set on line " + after + ")"},
        // Not a recording: the ordinary limit.
        {LongRecording("replay = off\n"),
         "the file is larger than 1048576 bytes, the limit for a scenario"},
        {LongRecording("#\n") + "replay = on\n",
         "the file is larger than 1048576 bytes, the limit for a scenario"},
    };
    // More settings for one call than a call's record holds.
    std::string crowded = base;
    // All 70 belong to call 1 of QMX27_GetErrorString. The limit is 64 for one call, so the codes
    // 0 to 63 fit and the 65th setting, text.64.1, is the one the message must name.
    for (int i = 0; i < 70; ++i) crowded += "text." + std::to_string(i) + ".1 = null\n";
    // Texts kept for the whole session, each costing a little more than its bytes.
    std::string texts = "replay = on\n";
    // These nulls have no bytes at all, so the budget can run out only through the cost of each
    // entry: 16777216 / 300000 is about 56, which is what an entry must cost at least for the
    // limit to be reached. Counting bytes alone would let such a file take memory without bound.
    for (int code = 0; code < 300000; ++code) texts += "text." + std::to_string(code) + " = null\n";
    const std::string path = dir_ + "/long.scn";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The stream is a temporary, destroyed at the end of the statement, so the file is written
        // out and closed before it is loaded. Opening it cuts off the previous case's content,
        // which may have been longer.
        std::ofstream(path, std::ios::binary) << c.text;
        Scenario s;
        std::string error;
        const bool loaded = qmx27sim::LoadScenarioFile(path.c_str(), s, error);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << error;
            ASSERT_NE(s.recording, nullptr);
            ASSERT_NE(s.recording->file, nullptr);  // read from the file as the calls come
            RecordingStream start;
            // Asks for the first call and then for the last, 40000, so the stream has to move on
            // through the calls between them. Call 40001 is past the end, also in the case with
            // zero bytes and "junk" behind the recording, and must come back as not recorded.
            start.Open(*s.recording, Op::Start);
            EXPECT_TRUE(start.Call(1).Recorded());
            EXPECT_TRUE(start.Call(40000).Recorded());
            EXPECT_EQ(start.Call(40000).duration, 1u);
            EXPECT_FALSE(start.Call(40001).Recorded());
        } else {
            EXPECT_FALSE(loaded);
            EXPECT_EQ(error,
                      "Scenario " + path + (c.error.starts_with("line") ? " " : ": ") + c.error);
        }
    }
    std::ofstream(path, std::ios::binary) << crowded;
    Scenario s;
    std::string error;
    EXPECT_FALSE(qmx27sim::LoadScenarioFile(path.c_str(), s, error));
    EXPECT_NE(error.find(": text.64.1: more than 64 settings for call 1 of QMX27_GetErrorString, "
                         "the limit for one call of a recording"),
              std::string::npos)
        << error;
    std::ofstream(path, std::ios::binary) << texts;
    EXPECT_FALSE(qmx27sim::LoadScenarioFile(path.c_str(), s, error));
    EXPECT_NE(error.find("the scenario's texts would exceed 16777216 bytes"), std::string::npos)
        << error;
}

TEST_F(ScenarioPaths, TheCallLogIsARegularFileOrRefusedWithoutTouchingIt) {
    const std::string fifo = Fifo();
    struct Case {
        std::string path;
        std::string cause;
    } cases[] = {
        {"/dev/full", "it is a character device, not a regular file"},
        {"/dev/null", "it is a character device, not a regular file"},
        {dir_, "it is a directory, not a regular file"},
        {fifo, "it is a FIFO, not a regular file"},
        {Socket(), "it is a socket, not a regular file"},
        {dir_ + "/missing/calls.log", "No such file or directory"},
    };
    // The log is opened for writing, so this time the watchdog stands by with the reading end.
    // After a refusal three things must agree: the return value, IsOpen, and a cause that is
    // worded as for scenario files but without their "cannot be read".
    for (const Case& c : cases) {
        CallLog log;
        std::string cause;
        bool opened = true;
        EXPECT_FALSE(NeededRelease(fifo, O_RDONLY, [&] { opened = log.Open(c.path, cause); }))
            << c.path << " blocked";
        EXPECT_FALSE(opened) << c.path;
        EXPECT_FALSE(log.IsOpen()) << c.path;
        EXPECT_EQ(cause, c.cause) << c.path;
    }
    // A regular file, also through a symbolic link, is truncated and written.
    const std::string file = dir_ + "/calls.log";
    const std::string link = dir_ + "/link.log";
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        // Longer than the line written later, 38 bytes against 18, so a log that overwrites
        // without truncating would leave a tail of this text in the final comparison.
        std::fputs("earlier content, longer than the line\n", f);
        std::fclose(f);
    }
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    {
        // The inner block ends the log's life before the file is read back. Begin writes the name
        // of the function, Text adds to the same line, and the line is complete with End, which
        // gives "QMX27_Init x -> 0" and a line end. Reading goes through the real file and not the
        // link, to show that the link was followed and not replaced.
        CallLog log;
        std::string cause;
        ASSERT_TRUE(log.Open(link, cause)) << cause;
        log.Begin(Op::Init).Text(" x -> 0");
        log.End();
    }
    std::FILE* f = std::fopen(file.c_str(), "rb");
    char buffer[128] = {};
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buffer, got), "QMX27_Init x -> 0\n");
}

}  // namespace
