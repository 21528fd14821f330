// The stand-in library through its ten exported operations: the healthy
// module, what a scenario can make it do, the checks it makes on its
// caller, and the call log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qmx27api.h"
#include "support/scratch.h"

namespace {

// Drives the QMX27 operations as a calling program would and compares results, descriptor fields,
// words, frequencies, error texts and log lines with exact expectations. A test writes a scenario
// file and names it in QMX27SIM_SCENARIO, which QMX27_Init reads, so a setting has to be in place
// before Init. The usual order of calls is Init, Open, CreateLChannel, Config, Start, Recv with
// ProcessData, Stop and Close, with one descriptor carrying the settings from call to call.
// Further tests load a copy of the library, list its exported symbols and play back a recording
// instead of simulating a module.
constexpr std::int32_t kScenarioInvalid = 0x5C00;
// The call log prints results in decimal, so this code appears there as 23553, 0x5C02 as 23554,
// 0x5C03 as 23555, 0x5C04 as 23556 and 0x5C0E as 23566. The expected log lines below use those
// numbers.
constexpr std::int32_t kBadDescriptor = 0x5C01;
constexpr std::int32_t kNotInitialised = 0x5C02;
// A call made at the wrong stage gets this code, for example Start before Config. An Open after
// Close or after a failed Init gets 0x5C02 instead. Recv reports the wrong stage as -2, because
// its positive results are word counts.
constexpr std::int32_t kWrongState = 0x5C03;
constexpr std::int32_t kCrateNotFound = 0x5C04;
constexpr std::int32_t kCrateIdMismatch = 0x5C05;
constexpr std::int32_t kNoModuleInSlot = 0x5C06;
constexpr std::int32_t kFirmwareNameMissing = 0x5C07;
constexpr std::int32_t kBadConfigFlag = 0x5C08;
constexpr std::int32_t kBadChannelCount = 0x5C09;
constexpr std::int32_t kBadChannelWord = 0x5C0A;
constexpr std::int32_t kBadSamplingRate = 0x5C0B;
constexpr std::int32_t kBadTimeBase = 0x5C0C;
constexpr std::int32_t kBadAcqTime = 0x5C0D;
constexpr std::int32_t kBadArgument = 0x5C0E;
constexpr std::int32_t kBadWordCount = 0x5C0F;
// Given for words whose header or counts cannot belong to the channel they stand for. The next
// code, 0x5C11, has no constant here: the tests write it out where the Fs a portion was acquired
// at cannot be known.
constexpr std::int32_t kCorruptPortion = 0x5C10;

// Asking for a text is itself a logged call, and in a replay it also uses up one recorded text. A
// test that wants the log line of the failing call must therefore read LastLog before it calls
// this. A null text becomes "(null)", since a std::string cannot be built from a null pointer.
std::string Text(QMX27_Result code) {
    const char* text = QMX27_GetErrorString(code);
    return text != nullptr ? text : "(null)";
}

// Takes the whole field with its zero bytes, so that a test sees the padding too and can read a
// field that has no terminator. Reading such a field as a C string would run on into the next one.
std::string Field(const char* field, std::size_t size) { return std::string(field, size); }

// Comparing the bit patterns tells -0.0 from 0.0, which == calls equal, and lets a NaN equal
// itself, which == never does.
std::uint64_t Bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Each test writes its scenario (after "log" and "pace = instant") into a
// directory of its own and points QMX27SIM_SCENARIO at it; QMX27_Init reads it.
class Sim : public ::testing::Test {
  protected:
    // The environment belongs to the whole test process, so a scenario left set would be read by
    // the next test's Init.
    void TearDown() override { unsetenv("QMX27SIM_SCENARIO"); }

    std::string Use(const std::string& text, bool with_log = true) {
        const std::string path = dir_ + "/scenario.scn";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // written and closed before its path is published.
        std::ofstream(path, std::ios::binary)
            << (with_log ? "log = \"" + log_ + "\"\npace = instant\n" : "") << text;
        setenv("QMX27SIM_SCENARIO", path.c_str(), 1);
        return path;
    }

    std::vector<std::string> Log() const {
        std::ifstream in(log_, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // getline returns a last line without its newline just like a complete one, so a cut-off
        // line has to be looked for here, before the split.
        EXPECT_TRUE(all.empty() || all.back() == '\n') << "every line ends in a newline";
        std::vector<std::string> lines;
        std::istringstream split(all);
        for (std::string line; std::getline(split, line);) lines.push_back(line);
        return lines;
    }
    std::string LastLog() const {
        const auto lines = Log();
        return lines.empty() ? "" : lines.back();
    }

    // The descriptor's own CrateId is passed back to Open, which is why the log shows
    // CrateIdAddr=desc. Init must come first, as it fills the address, port and crate id that Open
    // is given. The first nonzero result is returned and ends the sequence.
    QMX27_Result InitAndOpen(std::int32_t slot = 5) {
        const QMX27_Result r = QMX27_Init(&d_);
        if (r != 0) return r;
        return QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, d_.CrateId, slot, "qmx27.ttf");
    }
    // As the program does it: two logical channels per physical input.
    void CreateChannels() {
        // With i / 2 + 1, channels 0 and 1 watch input 1, channels 2 and 3 input 2, and so on up
        // to 14 and 15 on input 8. Expected frequencies below rest on this: channel 12 reads input
        // 7 and channel 15 input 8.
        d_.LChannelCount = 16;
        for (int i = 0; i < 16; ++i) {
            // Fresh variables for each channel, because CreateLChannel writes back the level it
            // could set: 0.2 returns as 41 / 204.8, about 0.2002 V. Reusing them would pass the
            // rounded value on and change what the log shows.
            double high = 0.2, low = -0.2;
            d_.LChannelTable[i] = QMX27_CreateLChannel(i / 2 + 1, &high, &low, 0, 0);
        }
    }
    // The fields are set anew before each Config because Config writes back what it settled on.
    // The defaults give a gate of 32768 / 100000 s = 327.68 ms, and 5000 ms hold 15 whole gates,
    // so an acquisition has 15 portions.
    QMX27_Result Configure(double fs = 100000.0, std::uint16_t base = 32768,
                           std::int32_t acq_ms = 5000) {
        d_.ConfigFlag = 1;
        d_.Fs = fs;
        d_.Base = base;
        d_.AcqTime = acq_ms;
        return QMX27_Config(&d_);
    }
    // Stops at the first call that fails and returns its code, so a test can assert on 0 once for
    // the whole sequence. On 0 the module is acquiring and the next Recv returns portion 1.
    QMX27_Result UpToStart() {
        if (const QMX27_Result r = InitAndOpen()) return r;
        CreateChannels();
        if (const QMX27_Result r = Configure()) return r;
        return QMX27_Start(&d_);
    }

    // Members are initialised in the order they are declared: dir_ reads scratch_ and log_ reads
    // dir_, so these must not be reordered.
    const test_support::ScratchDir scratch_{"qmx27sim"};
    const std::string dir_ = scratch_.path().string(), log_ = dir_ + "/calls.log";
    // Starts out as zeros, which is what makes the first Init log desc=zeroed; a descriptor with
    // other contents is logged as dirty.
    ModuleDescriptor d_{};
    // Room for one portion of 16 channels at 4 words each. The first word of a channel's block is
    // a header, followed by the number of edges, the first edge and the span from first to last
    // edge in ticks.
    std::uint32_t raw_[64] = {};
    std::uint32_t dest_[64] = {};
    double freq_[16] = {};
};

// The complete log is compared, so an extra, missing or reordered call fails as surely as a wrong
// argument. None of the calls here may be followed by Text, which would add a line of its own.
TEST_F(Sim, HealthyRunAsTheProgramMakesItLogsEachCallOnce) {
    Use("");
    ASSERT_EQ(UpToStart(), 0);
    for (int portion = 0; portion < 5; ++portion) {
        ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
        // The count is passed by address, so it is set again for each portion and not left to what
        // the last call made of it.
        std::uint32_t count = 64;
        ASSERT_EQ(QMX27_ProcessData(&d_, raw_, dest_, freq_, &count), 0);
    }
    EXPECT_EQ(QMX27_Stop(&d_), 0);
    EXPECT_EQ(QMX27_Close(&d_), 0);

    std::vector<std::string> expected = {"QMX27_Init desc=zeroed -> 0",
                                         "QMX27_Open desc=same ConnAddr=0xC0A80105 ConnPort=5025 "
                                         "CrateId=\"CRATE-01\" CrateIdAddr=desc "
                                         "Slot=5 Firmware=\"qmx27.ttf\" -> 0"};
    std::string table;
    for (int i = 0; i < 16; ++i) {
        char word[11];
        // A channel word holds the physical input in its upper half and a running serial in its
        // lower half. For i = 5 the input is 5 / 2 + 1 = 3 and the word 0x00030005. The buffer of
        // 11 takes "0x", eight digits and the terminator.
        std::snprintf(word, sizeof word, "0x%08X", static_cast<unsigned>(((i / 2 + 1) << 16) | i));
        expected.push_back("QMX27_CreateLChannel PhysChannel=" + std::to_string(i / 2 + 1) +
                           " LevelHigh=0.2 LevelLow=-0.2 Option1=0 Option2=0 -> " + word);
        if (i > 0) table += ',';
        table += word;
    }
    expected.push_back("QMX27_Config desc=same ConfigFlag=1 LChannelCount=16 LChannelTable=" +
                       table + " Fs=100000 Base=32768 AcqTime=5000 -> 0");
    expected.push_back("QMX27_Start desc=same -> 0");
    for (int portion = 0; portion < 5; ++portion) {
        expected.push_back(
            "QMX27_Recv desc=same Buffer=set Second=null Wanted=64 TimeoutMs=2000 -> 64");
        expected.push_back(
            "QMX27_ProcessData desc=same Source=set Dest=set Frequency=set WordCount=64 -> 0");
    }
    expected.push_back("QMX27_Stop desc=same -> 0");
    expected.push_back("QMX27_Close desc=same -> 0");
    EXPECT_EQ(Log(), expected);
}

TEST_F(Sim, HealthyModuleIdentifiesItselfWithTerminatedTexts) {
    Use("");
    ASSERT_EQ(QMX27_Init(&d_), 0);
    // The unary plus makes a copy of the value. EXPECT_EQ takes its arguments by reference, and a
    // reference cannot be bound to a field of this packed descriptor.
    EXPECT_EQ(+d_.ConnAddr, 0xC0A80105u);
    EXPECT_EQ(+d_.ConnPort, 5025);
    // The length is given because a string made from the literal alone would end before the zero
    // byte, and the terminator is part of what is checked.
    EXPECT_EQ(Field(d_.CrateId, 9), std::string("CRATE-01\0", 9));
    EXPECT_EQ(std::memcmp(d_.LibraryOwned0, "QX27", 4), 0) << "the library marks its own bytes";
    ASSERT_EQ(QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, d_.CrateId, 5, "qmx27.ttf"), 0);
    // Each expected text is filled up with zeros to the size of its field: 9 letters and 7 zeros
    // make the 16 bytes of ModuleName, and 14 letters and 10 zeros the 24 of SerialNumber. Stray
    // bytes after a terminator would therefore fail.
    EXPECT_EQ(Field(d_.ModuleName, 16), std::string("QMX27-SIM") + std::string(7, '\0'));
    EXPECT_EQ(Field(d_.SerialNumber, 24), std::string("SIM-2403-00417") + std::string(10, '\0'));
    EXPECT_EQ(Field(d_.FirmwareVersion, 8), std::string("2.14") + std::string(4, '\0'));
    EXPECT_EQ(Field(d_.FirmwareDate, 16), std::string("2026-03-18") + std::string(6, '\0'));
    EXPECT_EQ(Field(d_.FPGA_Version, 8), std::string("1.07") + std::string(4, '\0'));
    CreateChannels();
    ASSERT_EQ(Configure(), 0);
    EXPECT_EQ(+d_.Fs, 100000.0);
    EXPECT_EQ(+d_.Base, 32768);
    EXPECT_EQ(+d_.AcqTime, 5000);
    // 5 s at 100 kHz are 500000 samples, and 500000 / 32768 = 15.26, of which only the 15 whole
    // time bases count.
    EXPECT_EQ(+d_.TbaseQnt, 15);
}

// The cases step over the size of the 8-byte field: seven characters leave room for one zero,
// eight fill it, and twelve are cut to the first eight. A reader of the descriptor must therefore
// limit itself to the field's size.
TEST_F(Sim, IdentificationTextsAsLongAsTheFieldLeaveNoTerminator) {
    struct Case {
        std::string text;
        std::string field;  // all 8 bytes of FirmwareVersion
    } cases[] = {
        {"", std::string(8, '\0')},
        {"7", std::string("7") + std::string(7, '\0')},
        {"1234567", std::string("1234567\0", 8)},
        {"12345678", "12345678"},
        {"123456789ABC", "12345678"},
    };
    for (const Case& c : cases) {
        // Sixteen letters fill ModuleName completely, so a terminator written after them would
        // land in the following field.
        Use("ident.FirmwareVersion = \"" + c.text + "\"\nident.ModuleName = \"" +
            std::string(16, 'M') + "\"");
        // Without clearing, bytes left by the previous case could satisfy this one, above all the
        // empty text that expects eight zeros.
        std::memset(&d_, 0, sizeof d_);
        ASSERT_EQ(InitAndOpen(), 0);
        EXPECT_EQ(Field(d_.FirmwareVersion, 8), c.field) << c.text;
        EXPECT_EQ(Field(d_.ModuleName, 16), std::string(16, 'M'));
        EXPECT_EQ(d_.SerialNumber[0], 'S') << "the next field is untouched";
    }
}

// Each row spoils one argument, so the code expected is that of a single check. Address and port
// are given as differences from what Init filled in, and the Init in each round brings the module
// back to the stage where Open is allowed.
TEST_F(Sim, OpenChecksWhatItIsGiven) {
    struct Case {
        const char* what;
        std::uint32_t addr_delta;
        std::uint16_t port_delta;
        bool other_crate_id;
        std::int32_t slot;
        const char* firmware;
        QMX27_Result code;
        const char* text;
    } cases[] = {
        {"address", 1, 0, false, 5, "qmx27.ttf", kCrateNotFound,
         "QMX27: no crate answers at 192.168.1.6:5025 (the crate is at 192.168.1.5:5025)"},
        {"port", 0, 1, false, 5, "qmx27.ttf", kCrateNotFound,
         "QMX27: no crate answers at 192.168.1.5:5026 (the crate is at 192.168.1.5:5025)"},
        {"crate id", 0, 0, true, 5, "qmx27.ttf", kCrateIdMismatch,
         "QMX27: the crate at 192.168.1.5:5025 is \"CRATE-01\", not \"CRATE-02\""},
        {"slot", 0, 0, false, 4, "qmx27.ttf", kNoModuleInSlot,
         "QMX27: crate slot 4 holds no QMX27 module (it is in slot 5)"},
        {"empty firmware", 0, 0, false, 5, "", kFirmwareNameMissing,
         "QMX27: QMX27_Open got no firmware file name"},
        {"null firmware", 0, 0, false, 5, nullptr, kFirmwareNameMissing,
         "QMX27: QMX27_Open got no firmware file name"},
    };
    for (const Case& c : cases) {
        Use("");
        std::memset(&d_, 0, sizeof d_);
        ASSERT_EQ(QMX27_Init(&d_), 0);
        // As long as the descriptor's CrateId field, with the rest filled with zeros, so that Open
        // can be handed it in place of that field.
        char other[34] = "CRATE-02";
        const QMX27_Result r = QMX27_Open(
            &d_, d_.ConnAddr + c.addr_delta, static_cast<std::uint16_t>(d_.ConnPort + c.port_delta),
            c.other_crate_id ? other : d_.CrateId, c.slot, c.firmware);
        EXPECT_EQ(r, c.code) << c.what;
        EXPECT_EQ(Text(r), c.text) << c.what;
        EXPECT_EQ(d_.ModuleName[0], '\0') << c.what << ": a failed Open fills nothing";
    }
}

TEST_F(Sim, OpenAcceptsTheCrateIdTextAtAnotherAddressAndAMovedSlot) {
    // After C++ has read the literal, the file holds the escapes \" and \x01, which the scenario
    // reader turns into a quote and a single control byte. The log must escape them again, as the
    // expected line shows.
    Use("crate.Slot = 3\ncrate.CrateId = \"LAB \\\"7\\\"\\x01\"\ncrate.ConnAddr = "
        "0x7F000001\ncrate.ConnPort = 65535");
    ASSERT_EQ(QMX27_Init(&d_), 0);
    char copy[34];
    // The copy has the same bytes at another address. Open must accept it, which shows that the
    // texts are compared and not the pointers; the log records the difference as
    // CrateIdAddr=other.
    std::memcpy(copy, d_.CrateId, sizeof copy);
    EXPECT_EQ(QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, copy, 3, "dir/qmx27.ttf"), 0);
    EXPECT_EQ(
        LastLog(),
        "QMX27_Open desc=same ConnAddr=0x7F000001 ConnPort=65535 CrateId=\"LAB \\\"7\\\"\\x01\" "
        "CrateIdAddr=other Slot=3 Firmware=\"dir/qmx27.ttf\" -> 0");
}

// Walks one descriptor through its stages and tries at each what is not yet, or no longer,
// allowed. A refused call must leave the stage as it was, since the valid call after it is
// expected to work. Each text is read before the same code fails again, because a new failure
// replaces the text of its code.
TEST_F(Sim, CallsOutOfOrderFailWithTheirOwnCode) {
    Use("");
    ModuleDescriptor other{};
    ASSERT_EQ(QMX27_Init(&d_), 0);
    EXPECT_EQ(QMX27_Config(&d_), kWrongState);
    EXPECT_EQ(Text(kWrongState), "QMX27: QMX27_Config before a successful QMX27_Open");
    EXPECT_EQ(QMX27_Start(&d_), kWrongState);
    ASSERT_EQ(QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, d_.CrateId, 5, "qmx27.ttf"), 0);
    EXPECT_EQ(QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, d_.CrateId, 5, "qmx27.ttf"), kWrongState);
    EXPECT_EQ(QMX27_Start(&d_), kWrongState);
    EXPECT_EQ(Text(kWrongState), "QMX27: QMX27_Start before a successful QMX27_Config");
    // Recv has negative results of its own: -1 for a foreign descriptor, -2 for the wrong stage
    // and -3 for bad arguments.
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), -2);
    CreateChannels();
    ASSERT_EQ(Configure(), 0);
    EXPECT_EQ(QMX27_Stop(&d_), kWrongState);
    EXPECT_EQ(QMX27_Start(&other), kBadDescriptor);
    EXPECT_EQ(Text(kBadDescriptor),
              "QMX27: QMX27_Start got a descriptor other than the one given to QMX27_Init");
    EXPECT_EQ(QMX27_Recv(&other, raw_, nullptr, 64, 2000), -1);
    ASSERT_EQ(QMX27_Start(&d_), 0);
    EXPECT_EQ(QMX27_Start(&d_), kWrongState);
    EXPECT_EQ(Configure(), kWrongState);
    // The second buffer has to be null, the first one set, and the time-out not negative. The
    // three calls break one of these each while the module is running, so -3 cannot be mistaken
    // for -2.
    EXPECT_EQ(QMX27_Recv(&d_, raw_, raw_, 64, 2000), -3);
    EXPECT_EQ(QMX27_Recv(&d_, nullptr, nullptr, 64, 2000), -3);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, -1), -3);
    EXPECT_EQ(QMX27_Stop(&d_), 0);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), -2);
    EXPECT_EQ(QMX27_Close(&other), kBadDescriptor);
    EXPECT_EQ(QMX27_Close(&d_), 0);
    EXPECT_EQ(QMX27_Close(&d_), kWrongState);
    EXPECT_EQ(Text(kWrongState), "QMX27: QMX27_Close called again after QMX27_Close");
    // After Close the two operations differ: a second Close reports the wrong state, while Open
    // reports that Init is missing.
    EXPECT_EQ(QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, d_.CrateId, 5, "qmx27.ttf"),
              kNotInitialised);
}

// Each row departs in one setting from a valid one: flag 1, 16 channels, 100 kHz, 32768 samples,
// 5000 ms. The last row shows the lower limit of the acquisition: one time base takes 327.68 ms,
// so 327 ms hold none and are refused, while the next test finds 328 ms enough for one.
TEST_F(Sim, ConfigRejectsWhatTheModuleCannotDo) {
    struct Case {
        const char* what;
        std::int32_t flag, count;
        double fs;
        std::uint16_t base;
        std::int32_t acq;
        std::uint32_t word3;  // LChannelTable[3] (0: as created)
        QMX27_Result code;
        const char* text;
    } cases[] = {
        {"flag", 2, 16, 1e5, 32768, 5000, 0, kBadConfigFlag,
         "QMX27: ConfigFlag 2 is not supported (1 = frequency measurement)"},
        {"no channels", 1, 0, 1e5, 32768, 5000, 0, kBadChannelCount,
         "QMX27: LChannelCount 0 is not 1..16"},
        {"17 channels", 1, 17, 1e5, 32768, 5000, 0, kBadChannelCount,
         "QMX27: LChannelCount 17 is not 1..16"},
        {"foreign word", 1, 16, 1e5, 32768, 5000, 0x00040099, kBadChannelWord,
         "QMX27: LChannelTable[3] = 0x00040099 is not a word QMX27_CreateLChannel returned since "
         "QMX27_Init"},
        {"word of other input", 1, 16, 1e5, 32768, 5000, 0x00050003, kBadChannelWord,
         "QMX27: LChannelTable[3] = 0x00050003 is not a word QMX27_CreateLChannel returned since "
         "QMX27_Init"},
        {"refused word", 1, 16, 1e5, 32768, 5000, 0xFFFF0001, kBadChannelWord,
         "QMX27: LChannelTable[3] = 0xFFFF0001 is a channel QMX27_CreateLChannel refused: "
         "PhysChannel not 1..8"},
        {"level beyond the range", 1, 16, 1e5, 32768, 5000, 0xFFFF0007, kBadChannelWord,
         "QMX27: LChannelTable[3] = 0xFFFF0007 is a channel QMX27_CreateLChannel refused: a level "
         "was outside the comparators' range -10..+9.9951171875 V"},
        {"LevelLow at -10 V", 1, 16, 1e5, 32768, 5000, 0xFFFF0008, kBadChannelWord,
         "QMX27: LChannelTable[3] = 0xFFFF0008 is a channel QMX27_CreateLChannel refused: "
         "LevelLow was set to -10 V (values up to -9.99755859375 V round to it), which the input, "
         "clipped to -10..+10 V, never goes below: the channel could never count"},
        {"slow Fs", 1, 16, 999.0, 32768, 5000, 0, kBadSamplingRate,
         "QMX27: Fs 999 Hz is not 1000..1000000 Hz"},
        {"fast Fs", 1, 16, 1.5e6, 32768, 5000, 0, kBadSamplingRate,
         "QMX27: Fs 1500000 Hz is not 1000..1000000 Hz"},
        {"NaN Fs", 1, 16, std::nan(""), 32768, 5000, 0, kBadSamplingRate,
         "QMX27: Fs nan Hz is not 1000..1000000 Hz"},
        {"small Base", 1, 16, 1e5, 255, 5000, 0, kBadTimeBase,
         "QMX27: Base 255 is not 256..65535 samples"},
        {"no time", 1, 16, 1e5, 32768, 0, 0, kBadAcqTime,
         "QMX27: AcqTime 0 ms is not 1..3600000 ms"},
        {"too long", 1, 16, 1e5, 32768, 3600001, 0, kBadAcqTime,
         "QMX27: AcqTime 3600001 ms is not 1..3600000 ms"},
        {"below one portion", 1, 16, 1e5, 32768, 327, 0, kBadAcqTime,
         "QMX27: AcqTime 327 ms is shorter than one time base (Base/Fs = 327.68 ms)"},
    };
    for (const Case& c : cases) {
        Use("");
        // The descriptor is cleared so that the TbaseQnt of 0 checked below can only mean that
        // this Config wrote nothing.
        std::memset(&d_, 0, sizeof d_);
        ASSERT_EQ(InitAndOpen(), 0);
        CreateChannels();
        d_.LChannelCount = c.count;
        // The word is replaced after the channels were created, so the other table entries stay
        // valid and the text has to name index 3. Words with 0xFFFF in the upper half carry the
        // reason for a refusal in the lower half.
        if (c.word3 != 0) d_.LChannelTable[3] = c.word3;
        d_.ConfigFlag = c.flag;
        d_.Fs = c.fs;
        d_.Base = c.base;
        d_.AcqTime = c.acq;
        const QMX27_Result r = QMX27_Config(&d_);
        EXPECT_EQ(r, c.code) << c.what;
        EXPECT_EQ(Text(r), c.text) << c.what;
        EXPECT_EQ(+d_.TbaseQnt, 0) << c.what << ": a failed Config fills nothing";
        // A refused Config must not count as configured, so Start still finds the module at the
        // wrong stage.
        EXPECT_EQ(QMX27_Start(&d_), kWrongState) << c.what;
    }
}

// The rate is the clock over the nearest whole divider. For 30000 Hz, 80e6 / 30000 = 2666.67 gives
// 2667 and a rate of 29996.25 Hz. One second then holds 29996.25 / 1024 = 29.29 time bases, so 29
// are counted. For 44100 Hz the divider is 1814, and two seconds hold 21.53 time bases of 4096
// samples, so 21.
TEST_F(Sim, ConfigRoundsFsToTheClockAndCountsWholeTimeBases) {
    struct Case {
        double fs;
        std::uint16_t base;
        std::int32_t acq;
        double fs_set;  // 80 MHz over a whole divider
        std::int32_t tbase_qnt;
    } cases[] = {
        {100000.0, 32768, 5000, 100000.0, 15},  {30000.0, 1024, 1000, 80e6 / 2667, 29},
        {44100.0, 4096, 2000, 80e6 / 1814, 21}, {1e6, 256, 1, 1e6, 3},
        {1000.0, 65535, 3600000, 1000.0, 54},   {100000.0, 32768, 328, 100000.0, 1},
    };
    for (const Case& c : cases) {
        Use("");
        std::memset(&d_, 0, sizeof d_);
        ASSERT_EQ(InitAndOpen(), 0);
        CreateChannels();
        ASSERT_EQ(Configure(c.fs, c.base, c.acq), 0) << c.fs;
        // Exact equality is meant: the expected value is the same division in double that the
        // descriptor has to show.
        EXPECT_EQ(+d_.Fs, c.fs_set) << c.fs;
        EXPECT_EQ(+d_.Base, c.base);
        EXPECT_EQ(+d_.AcqTime, c.acq);
        EXPECT_EQ(+d_.TbaseQnt, c.tbase_qnt) << c.fs << " " << c.base << " " << c.acq;
    }
}

// The overrides are values no module could work with, among them a channel count of 2147483647.
// The Recv of 64 words and a plausible frequency on the last channel show that the acquisition
// still runs on the 16 channels asked for.
TEST_F(Sim, ConfigOverridesAreWhatTheDescriptorKeepsButNotWhatTheModuleUses) {
    Use("config.Fs = -0.0\nconfig.Base = 65535\nconfig.AcqTime = -1\nconfig.TbaseQnt = "
        "-2147483648\n"
        "config.LChannelCount = 2147483647\n");
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    ASSERT_EQ(Configure(), 0);
    // Compared as bits, since -0.0 == 0.0 would also accept a lost sign.
    EXPECT_EQ(Bits(d_.Fs), Bits(-0.0));
    EXPECT_EQ(+d_.Base, 65535);
    EXPECT_EQ(+d_.AcqTime, -1);
    EXPECT_EQ(+d_.TbaseQnt, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(+d_.LChannelCount, std::numeric_limits<std::int32_t>::max());
    ASSERT_EQ(QMX27_Start(&d_), 0);
    ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
    std::uint32_t count = 64;
    EXPECT_EQ(QMX27_ProcessData(&d_, raw_, dest_, freq_, &count), 0);
    // Channel 15 watches input 8 at 18250.7 Hz. A conversion that used the overridden Fs of -0.0
    // could not give this.
    EXPECT_GT(freq_[15], 18000.0);
}

// A setting with a call number wins over the one without. Start therefore gives 22 on its first
// call, does its work on the second, where 0 is set, and gives 22 again on the third. Stop fails
// only on call 1. An injected failure replaces the work, which the Recv calls in between make
// visible.
TEST_F(Sim, InjectedResultsReplaceTheWorkOnEveryOrTheNthCall) {
    Use("result.Start = 22\nresult.Start.2 = 0\nresult.Stop.1 = 24\nresult.Close = 7\ntext.22 = "
        "\"start refused\"");
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    ASSERT_EQ(Configure(), 0);
    EXPECT_EQ(QMX27_Start(&d_), 22);
    EXPECT_EQ(Text(22), "start refused");
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), -2) << "the failed Start started nothing";
    EXPECT_EQ(QMX27_Start(&d_), 0);
    EXPECT_EQ(QMX27_Start(&d_), 22);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
    EXPECT_EQ(QMX27_Stop(&d_), 24);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64) << "the failed Stop stopped nothing";
    EXPECT_EQ(QMX27_Stop(&d_), 0);
    EXPECT_EQ(QMX27_Close(&d_), 7);
    EXPECT_EQ(LastLog(), "QMX27_Close desc=same -> 7");
}

TEST_F(Sim, FailedInitLeavesTheDescriptorAndClosesCleanly) {
    // The code and its text may be negative; the text is found under the same number with its
    // sign.
    Use("result.Init = -7\ntext.-7 = \"init refused\"");
    EXPECT_EQ(QMX27_Init(&d_), -7);
    EXPECT_EQ(+d_.ConnAddr, 0u);
    EXPECT_EQ(d_.CrateId[0], '\0');
    // Init filled nothing in, so the address, port and crate id passed here are zero and empty.
    // Open must still fail for the missing Init and not for the address.
    EXPECT_EQ(QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, d_.CrateId, 5, "qmx27.ttf"),
              kNotInitialised);
    // Close answers 0 after a failed Init, so a program can run the same clean-up whether or not
    // Init succeeded.
    EXPECT_EQ(QMX27_Close(&d_), 0);
    EXPECT_EQ(Text(-7), "init refused");
    EXPECT_EQ(
        Log(),
        (std::vector<std::string>{
            "QMX27_Init desc=zeroed -> -7",
            "QMX27_Open desc=same ConnAddr=0x00000000 ConnPort=0 CrateId=\"\" CrateIdAddr=desc "
            "Slot=5 Firmware=\"qmx27.ttf\" -> 23554",
            "QMX27_Close desc=same -> 0", "QMX27_GetErrorString Code=-7 -> text"}));
}

// The injected result is returned unchanged, but the words placed are limited to 0..64: -1 places
// none, 10 places ten, and 65 still places 64. A caller must therefore not take the result as the
// number of valid words without checking it against what it wanted.
TEST_F(Sim, RecvPlacesWhatItsResultSays) {
    struct Case {
        std::int32_t injected;
        std::int32_t placed;
    } cases[] = {
        {-1, 0},  {std::numeric_limits<std::int32_t>::min(), 0},
        {0, 0},   {10, 10},
        {63, 63}, {64, 64},
        {65, 64}, {std::numeric_limits<std::int32_t>::max(), 64},
    };
    for (const Case& c : cases) {
        Use("recv.2 = " + std::to_string(c.injected));
        std::memset(&d_, 0, sizeof d_);
        ASSERT_EQ(UpToStart(), 0);
        // The injected result belongs to the second Recv, so the first portion is taken normally
        // and kept out of the way in its own buffer.
        std::uint32_t first[64];
        ASSERT_EQ(QMX27_Recv(&d_, first, nullptr, 64, 2000), 64);
        std::uint32_t words[65];
        // One word more than wanted, all set to a marker. Counting up to the first marker gives
        // the number of words written, and the 65th word shows a write past the end of what was
        // wanted.
        std::fill(std::begin(words), std::end(words), 0xDEADBEEFu);
        EXPECT_EQ(QMX27_Recv(&d_, words, nullptr, 64, 2000), c.injected);
        int placed = 0;
        while (placed < 65 && words[placed] != 0xDEADBEEFu) ++placed;
        EXPECT_EQ(placed, c.placed) << c.injected;
        if (c.placed > 0) {
            // The top byte of a header is 0xC5 and its low 16 bits are the portion's number,
            // counted from 1. Both are checked, so ten words of the wrong portion would not pass.
            EXPECT_EQ(words[0] >> 24, 0xC5u) << "words of the next portion";
            EXPECT_EQ(words[0] & 0xFFFFu, 2u) << "the second portion";
        }
        EXPECT_EQ(LastLog(),
                  "QMX27_Recv desc=same Buffer=set Second=null Wanted=64 TimeoutMs=2000 -> " +
                      std::to_string(c.injected));
    }
}

TEST_F(Sim, RecvReturnsShortPortionsOnTimeOutAndAfterTheLastPortion) {
    // Real pacing with a portion of 65.5 s: a zero time-out finds nothing.
    Use("pace = real", false);
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    // 65535 samples at 1000 Hz take 65.5 s, and 131070 ms hold exactly two such gates. Neither the
    // zero time-out nor 15 ms can reach the end of the first, so 0 words is the right answer and
    // not a failure.
    ASSERT_EQ(Configure(1000.0, 65535, 131070), 0);
    ASSERT_EQ(QMX27_Start(&d_), 0);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 0), 0);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 15), 0);

    // Two portions in the acquisition: the third Recv has nothing to give.
    Use("");
    std::memset(&d_, 0, sizeof d_);
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    // 700 ms over 327.68 ms is 2.14, so this acquisition has two portions.
    ASSERT_EQ(Configure(100000.0, 32768, 700), 0);
    ASSERT_EQ(+d_.TbaseQnt, 2);
    ASSERT_EQ(QMX27_Start(&d_), 0);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
    // Taking 32 of the 64 words uses up the portion: the next Recv gives 0 and not the other half.
    // Both portions have been handed out by then.
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 32, 2000), 32) << "never more than wanted";
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 0);
    // A restart begins a new acquisition.
    EXPECT_EQ(QMX27_Stop(&d_), 0);
    EXPECT_EQ(QMX27_Start(&d_), 0);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
    // The low half of the header starts at 1 again, so portion numbers count within one
    // acquisition and not since Init.
    EXPECT_EQ(raw_[0] & 0xFFFFu, 1u);
}

// The processor time the calling thread has used: what a call computed,
// however long a busy machine kept the thread from running.
std::chrono::nanoseconds ThreadProcessorTime() {
    // The clock covers the calling thread alone. What a background thread computes, and the time
    // spent asleep or waiting for a processor, is not in it.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Runs the same inputs twice, first at once and then at the module's pace, and keeps the dearest
// single Recv of each. In the instant run that is the cost of a whole portion; in the paced run it
// has to stay under half of that. The words of both runs must agree, so spreading the work over
// calls may not change the result.
TEST_F(Sim, RecvReallyPacedReturnsWithinItsTimeOutThoughThePortionCostsMore) {
    // A portion of these inputs costs far more computing than the time-out
    // of 1 ms (about 30 ms in a release build, what the Recv of pace =
    // instant computes whole): no call computes more than half of it, where
    // one that computed the portion whole before returning would compute all
    // of it; and the words are those computed at once. Computing is measured
    // as the thread's processor time, which a busy machine does not stretch.
    std::string costly;
    for (int k = 1; k <= 8; ++k) {
        const std::string input = "signal." + std::to_string(k);
        costly += input + ".amplitude = 1e308\n" + input + ".offset = -1e308\n";
    }
    std::vector<std::uint32_t> words[2];
    std::chrono::nanoseconds whole{}, most{};  // a portion's computing; the most of one call
    for (const bool paced : {false, true}) {
        // The log line is written here because the fixture's own prefix would bring pace = instant
        // into both runs.
        Use("log = \"" + log_ + "\"\n" + costly + (paced ? "" : "pace = instant\n"), false);
        std::memset(&d_, 0, sizeof d_);
        ASSERT_EQ(InitAndOpen(), 0);
        CreateChannels();
        // The gate is 65535 samples at 1 MHz, about 65.5 ms, so a paced caller with a time-out of
        // 1 ms comes back many times before the portion is complete.
        ASSERT_EQ(Configure(1e6, 65535, 1000), 0);
        ASSERT_EQ(QMX27_Start(&d_), 0);
        std::int32_t got = 0;
        int calls = 0;
        // A 0 means that the portion is not ready yet and the caller should ask again. The limit
        // on calls keeps a module that never delivers from hanging the test; the assertion after
        // the loop then fails.
        while (got == 0 && calls < 100000) {
            const auto before = ThreadProcessorTime();
            got = QMX27_Recv(&d_, raw_, nullptr, 64, 1);
            const auto computed = ThreadProcessorTime() - before;
            ++calls;
            (paced ? most : whole) = std::max(paced ? most : whole, computed);
        }
        ASSERT_EQ(got, 64);
        words[paced ? 0 : 1].assign(raw_, raw_ + 64);
        EXPECT_EQ(QMX27_Close(&d_), 0);
    }
    // If the portion cost next to nothing, the comparison below would say nothing about how the
    // work is divided, so its cost is checked first.
    EXPECT_GT(whole, std::chrono::milliseconds(5)) << "the portion costs more than the time-out";
    EXPECT_LT(most, whole / 2) << "a call computed " << most.count() << " ns of a portion of "
                               << whole.count() << " ns";
    EXPECT_EQ(words[0], words[1]);
}

TEST_F(Sim, ACallerThatFallsBehindIsToldWhatWasLost) {
    // 256 ms a portion and a buffer of one: after 800 ms asleep, three
    // portions are complete and the first two lost; the next is complete
    // only at 1024 ms, so that the buffer does not overflow again at once.
    Use("log = \"" + log_ + "\"\ntransfer.buffer = 1\ntransfer.overflow = ring\n", false);
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    // 256 samples at 1000 Hz make a gate of 256 ms. In 800 ms three gates end (800 / 256 = 3.1),
    // the buffer holds the newest, and portions 1 and 2 are lost. A longer sleep can only add to
    // the loss.
    ASSERT_EQ(Configure(1000.0, 256, 10000), 0);
    ASSERT_EQ(QMX27_Start(&d_), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The next Recv at once, so that a busy machine's delays go into the
    // sleep, not between the two.
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), -4);
    // Read before the next Recv, which could fail with -4 again and replace the text. The log file
    // is left until after that Recv to keep the time between the two calls short.
    const std::string text = Text(-4);
    const std::int32_t next = QMX27_Recv(&d_, raw_, nullptr, 64, 2000);
    const std::vector<std::string> lines = Log();
    // The line is searched for in the whole log, because the request for the text and the second
    // Recv have already added theirs behind it.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "QMX27_Recv desc=same Buffer=set Second=null Wanted=64 TimeoutMs=2000 -> -4"),
        lines.end());
    unsigned lost = 0, last = 0;
    // The numbers depend on how long the sleep really took, so they are read out of the text
    // instead of compared. sscanf returns 2 only if the wording up to the second number matches.
    ASSERT_EQ(
        std::sscanf(text.c_str(), "QMX27: the buffer overflowed: %u portions lost (portion 1 to %u",
                    &lost, &last),
        2)
        << text;
    EXPECT_GE(lost, 2u);
    // The loss begins with portion 1, so the number of the last one lost equals the count, and the
    // portion delivered next is one higher.
    EXPECT_EQ(last, lost);
    EXPECT_NE(text.find(" of the acquisition): the caller fell behind; the buffer holds 1 portion"),
              std::string::npos)
        << text;
    ASSERT_EQ(next, 64) << Text(next);
    EXPECT_EQ(raw_[0] & 0xFFFFu, lost + 1) << "the oldest portion held";
    EXPECT_EQ(QMX27_Close(&d_), 0);
}

TEST_F(Sim, ARecvWithAShortTimeOutWaitsForItLikeAModule) {
    // The first portion is complete 65.5 s after Start: a Recv of a short
    // time-out finds none, waits at least its time-out and returns 0, long
    // before the portion is complete (a busy machine may add to the wait,
    // but not seconds). A first Recv of 1 s has the portion's words computed
    // (a call still computing when its time-out is near returns then), so
    // that the calls after it only wait.
    Use("log = \"" + log_ + "\"\n", false);
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    // The gate is 65.5 s long, so no Recv in this test can meet a complete portion, and 0 can only
    // come from the time-out.
    ASSERT_EQ(Configure(1000.0, 65535, 131070), 0);
    ASSERT_EQ(QMX27_Start(&d_), 0);
    ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 1000), 0);
    for (const std::int32_t timeout_ms : {1, 5, 20}) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, timeout_ms), 0) << timeout_ms;
        const auto took = std::chrono::steady_clock::now() - before;
        // The lower limit is exact: coming back early would turn a caller's polling into a busy
        // loop. The upper one is loose, for it only has to tell a time-out from a wait for the
        // whole gate. The clock is a steady one, so a change of the system time has no effect.
        EXPECT_GE(took, std::chrono::milliseconds(timeout_ms)) << timeout_ms;
        EXPECT_LT(took, std::chrono::seconds(5)) << timeout_ms;
    }
    EXPECT_EQ(QMX27_Close(&d_), 0);
}

// The paced run comes first and fills words[0], the instant run fills words[1], and at the end the
// two must be equal. Between polls the caller sleeps, so a portion can only be ready in time if
// work goes on outside the calls.
TEST_F(Sim, TheModuleAcquiresInTheBackgroundWhileTheCallerIsNotInACall) {
    // Eight chattering inputs (1 V RMS of noise on levels of +-0.2 V: every
    // sample is looked at) at 100 kHz, gates of 655 ms: a portion costs a few
    // ms of computing (tens in a sanitizer build), more than the 0.5 ms that
    // a Recv of time-out 0 computes in each of the two or three polls a gate
    // holds, and far less than the gate, so that the thread keeps up on a
    // busy machine. A caller that polls every 300 ms with TimeoutMs 0 and a
    // buffer of 4 gets every portion, in order, as a module's caller does;
    // the words are those of pace = instant.
    std::string costly = "transfer.buffer = 4\n";
    for (int k = 1; k <= 8; ++k) costly += "signal." + std::to_string(k) + ".noise = 1\n";
    std::vector<std::uint32_t> words[2];
    for (const bool paced : {true, false}) {
        Use("log = \"" + log_ + "\"\n" + costly + (paced ? "" : "pace = instant\n"), false);
        std::memset(&d_, 0, sizeof d_);
        ASSERT_EQ(InitAndOpen(), 0);
        CreateChannels();
        // A gate is 65535 samples at 100 kHz, or 655.35 ms, and 10 s hold 15 of them. A buffer of
        // 4 portions covers about 2.6 s, well over the 300 ms between polls.
        ASSERT_EQ(Configure(100000.0, 65535, 10000), 0);
        ASSERT_EQ(d_.TbaseQnt, 15);
        ASSERT_EQ(QMX27_Start(&d_), 0);
        // Fifteen gates take just under 10 s. The limit of a minute ends the loop if portions stop
        // coming, and the size check after it then fails.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::uint32_t>& got = words[paced ? 0 : 1];
        while (got.size() < 15u * 64u && std::chrono::steady_clock::now() < give_up) {
            const std::int32_t n = QMX27_Recv(&d_, raw_, nullptr, 64, 0);
            // Negative results include -4 for lost portions, so a caller that fell behind fails
            // here and not later in the comparison.
            ASSERT_GE(n, 0) << Text(n);
            if (n == 64) {
                // got holds whole portions of 64 words: with 128 words collected, the next header
                // must carry 128 / 64 + 1 = 3. A skipped or repeated portion fails at once.
                EXPECT_EQ(raw_[0] & 0xFFFFu, got.size() / 64 + 1) << "in order";
                got.insert(got.end(), raw_, raw_ + 64);
            } else {
                // The sleep happens only when nothing was ready. After a portion the next Recv
                // follows directly, so several that are waiting are taken one after the other.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
        EXPECT_EQ(got.size(), 15u * 64u);
        EXPECT_EQ(QMX27_Close(&d_), 0);
    }
    EXPECT_EQ(words[0], words[1]);
}

// Portions are held back while the module is configured anew, stopped, closed and initialised
// again, and converted afterwards. Counts alone do not say how long a tick was, so the module has
// to remember which settings a portion came from. Changing the order of the Config calls here
// changes what is tested.
TEST_F(Sim, EachPortionIsConvertedAtTheFsItWasAcquiredWith) {
    // Channel 12 watches input 7, 9876.5 Hz: a portion converted at another
    // Fs than its own would read ten times that, or a tenth.
    const auto reads_input_7 = [&](const std::vector<std::uint32_t>& portion, const char* what) {
        // Converted from a copy, since ProcessData takes a pointer it could write through and the
        // same portion is used again later.
        std::vector<std::uint32_t> source = portion;
        std::uint32_t count = 64;
        ASSERT_EQ(QMX27_ProcessData(&d_, source.data(), dest_, freq_, &count), 0)
            << what << ": " << QMX27_GetErrorString(0x5C11);
        EXPECT_NEAR(freq_[12], 9876.5, 10.0) << what;
    };
    const auto receive = [&](double fs, std::uint16_t base) {
        // These are EXPECT and not ASSERT because an ASSERT returns from the function without a
        // value, which a lambda that returns the portion cannot do. Stop is needed at the end, for
        // Config is refused while the module acquires.
        EXPECT_EQ(Configure(fs, base, 500), 0);
        EXPECT_EQ(QMX27_Start(&d_), 0);
        EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
        EXPECT_EQ(QMX27_Stop(&d_), 0);
        return std::vector<std::uint32_t>(raw_, raw_ + 64);
    };
    Use("");
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    // The first portion is left unconverted while a second is received at ten times the rate. If
    // the Fs in force were used, 9876.5 Hz would be read as about 98765.
    const std::vector<std::uint32_t> kept = receive(1e5, 32768);  // kept back
    const std::vector<std::uint32_t> fresh = receive(1e6, 32768);
    reads_input_7(kept, "a portion kept back over a portion of another Fs");
    reads_input_7(fresh, "a portion of the present Fs after one of another");
    ASSERT_EQ(Configure(1e6, 4096, 500), 0);
    reads_input_7(fresh, "the same Fs, and now a smaller Base");
    // The record of delivered portions has to outlive Close and Init, as both portions are
    // converted once more at a third rate that fits neither of them.
    ASSERT_EQ(QMX27_Close(&d_), 0);
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    ASSERT_EQ(Configure(2e5, 4096, 500), 0);
    reads_input_7(kept, "after Close and Init at another Fs");
    reads_input_7(fresh, "after Close and Init, the other portion");
    // Words the module did not deliver, with a span that a gate of 4096
    // samples cannot hold: the text says what changed since.
    ASSERT_EQ(Configure(1e6, 4096, 500), 0);
    std::vector<std::uint32_t> altered = fresh;
    // Word 2 is the first edge and word 3 the span of channel 0. A span of 20000 ticks fits the
    // earlier gate of 32768 samples but not the present one of 4096. As the words were changed,
    // they no longer match a delivered portion, and the present settings are applied to them.
    altered[2] = 100;
    altered[3] = 20000;
    std::uint32_t count = 64;
    EXPECT_EQ(QMX27_ProcessData(&d_, altered.data(), dest_, freq_, &count), 0x5C10);
    char expected[256];
    // The first two words come from the received portion and are formatted at run time; the other
    // two are the values set above, 100 as 0x64 and 20000 as 0x4E20.
    std::snprintf(expected, sizeof expected,
                  "QMX27: Source words 0..3 (0x%08X,0x%08X,0x00000064,0x00004E20) hold "
                  "impossible counts for logical channel 0 at Base 4096; QMX27_Config has since "
                  "changed Base from 32768 to 4096",
                  altered[0], altered[1]);
    EXPECT_EQ(Text(0x5C10), expected);
}

TEST_F(Sim, APortionOfAConfigurationTheModuleHasForgottenIsRefused) {
    // 4296 portions of 256 samples at 1 MHz: the first 200 fall out of the
    // 4096 the module keeps. At Fs 100 kHz the first cannot be told from a
    // portion of it; the last still converts at its own Fs.
    Use("");
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    // 1.1 s at 1 MHz are 1100000 samples, and 1100000 / 256 = 4296.9 gives 4296 portions, 200 more
    // than the 4096 that are remembered.
    ASSERT_EQ(Configure(1e6, 256, 1100), 0);
    ASSERT_EQ(d_.TbaseQnt, 4296);
    ASSERT_EQ(QMX27_Start(&d_), 0);
    std::vector<std::uint32_t> first;
    for (int p = 1; p <= 4296; ++p) {
        ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
        // Keeps the oldest portion, while raw_ is overwritten each time and ends up with the
        // newest. The two stand for a portion forgotten and one still known.
        if (p == 1) first.assign(raw_, raw_ + 64);
    }
    ASSERT_EQ(QMX27_Stop(&d_), 0);
    // The settings have to differ from those of the run. Otherwise a forgotten portion could still
    // be converted with the present ones, and there would be nothing to refuse.
    ASSERT_EQ(Configure(1e5, 32768, 500), 0);
    std::uint32_t count = 64;
    EXPECT_EQ(QMX27_ProcessData(&d_, first.data(), dest_, freq_, &count), 0x5C11);
    EXPECT_EQ(Text(0x5C11),
              "QMX27: QMX27_ProcessData got a portion that is not among the last 4096 QMX27_Recv "
              "delivered, and older ones were acquired at another Fs or Base than the present "
              "100000 Hz, Base 32768: the Fs it was acquired at cannot be known");
    count = 64;
    ASSERT_EQ(QMX27_ProcessData(&d_, raw_, dest_, freq_, &count), 0);
    // Channel 14 watches input 8. Taken at the present 100 kHz instead of its own 1 MHz, the
    // portion would read a tenth of this, about 1825 Hz.
    EXPECT_NEAR(freq_[14], 18250.7, 20.0) << "input 8 at the Fs of 1 MHz";
}

TEST_F(Sim, SignalsAndNoiseRunOnFromOneAcquisitionToTheNext) {
    // Words 1..3 of every channel's block: edges, first edge, span.
    const auto counts = [](const std::uint32_t* raw) {
        // The header is left out because it carries the portion number, which differs between
        // acquisitions even where the counts agree. Three words for each of 16 channels remain, 48
        // in all.
        std::vector<std::uint32_t> out;
        for (int ch = 0; ch < 16; ++ch) out.insert(out.end(), raw + 4 * ch + 1, raw + 4 * ch + 4);
        return out;
    };
    // Five portions of 0.1 s an acquisition; the first one stopped after two.
    Use("");
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    // A gate of 10000 samples at 100 kHz lasts 0.1 s, and 500 ms hold five.
    ASSERT_EQ(Configure(100000.0, 10000, 500), 0);
    ASSERT_EQ(+d_.TbaseQnt, 5);
    std::vector<std::vector<std::uint32_t>> first, second;
    ASSERT_EQ(QMX27_Start(&d_), 0);
    for (int p = 0; p < 2; ++p) {
        ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
        first.push_back(counts(raw_));
    }
    ASSERT_EQ(QMX27_Stop(&d_), 0);
    ASSERT_EQ(QMX27_Start(&d_), 0);
    for (int p = 0; p < 5; ++p) {
        ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
        second.push_back(counts(raw_));
    }
    // Portions of the same number from both acquisitions must differ; a signal that began again at
    // each Start would repeat its counts exactly.
    EXPECT_NE(first[0], second[0]) << "a new acquisition does not replay the last one";
    EXPECT_NE(first[1], second[1]);

    // One acquisition twice as long: its second half is what the second
    // acquisition saw, from where its comparators (which start unarmed) have
    // caught up, within the first portion.
    std::memset(&d_, 0, sizeof d_);
    // A new Init sets signals and noise back to their beginning, which makes the long run
    // comparable with the two short ones.
    ASSERT_EQ(InitAndOpen(), 0);
    CreateChannels();
    ASSERT_EQ(Configure(100000.0, 10000, 1000), 0);
    ASSERT_EQ(QMX27_Start(&d_), 0);
    std::vector<std::vector<std::uint32_t>> whole;
    for (int p = 0; p < 10; ++p) {
        ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
        whole.push_back(counts(raw_));
    }
    // Portion p of the second acquisition is compared with portion 5 + p of the long one. The
    // first acquisition thus counts for its full five portions, though it was stopped after two.
    // The loop starts at 1 because the comparators begin the second acquisition unarmed and may
    // count differently in its first portion.
    for (int p = 1; p < 5; ++p) EXPECT_EQ(second[p], whole[5 + p]) << "portion " << p + 1;
    // The restart's first portion, which the comparators begin unarmed,
    // reads every input within two ticks (a comparator left armed from the
    // first acquisition counts an edge at once: 1003.6 Hz for 1001.7).
    const double inputs[] = {47.3, 132.9, 440.4, 1001.7, 2718.3, 4993.6, 9876.5, 18250.7};
    for (int ch = 0; ch < 16; ++ch) {
        // Each channel has three counts here: edges at 3 * ch, the first edge after it and the
        // span in ticks at 3 * ch + 2.
        const std::uint32_t edges = second[0][3 * ch], ticks = second[0][3 * ch + 2];
        // Two edges are the least that enclose a period. The check also keeps edges - 1 from
        // wrapping round, as the count is unsigned.
        ASSERT_GE(edges, 2u) << ch;
        const double f = inputs[ch / 2];
        // n edges enclose n - 1 periods. For 1001.7 Hz, 100 edges span about 9883 ticks, and 99 *
        // 100000 / 9883 = 1001.72 Hz. The tolerance of two ticks comes to 2 * 1001.7 / 9883, about
        // 0.2 Hz, which is narrow enough to exclude one edge too many.
        EXPECT_NEAR((edges - 1) * 100000.0 / ticks, f, 2 * f / ticks) << "channel " << ch;
    }
}

// The scenario file stays the same, and the second Init is made without a Close before it. The
// failure injected for the first Open shows whether call numbers restart: it must appear again on
// the first Open after the second Init.
TEST_F(Sim, EveryInitStartsAfresh) {
    // Call numbers, channels, the log and the module's stage all restart.
    Use("result.Open.1 = 9");
    ASSERT_EQ(QMX27_Init(&d_), 0);
    EXPECT_EQ(QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, d_.CrateId, 5, "qmx27.ttf"), 9);
    ASSERT_EQ(QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, d_.CrateId, 5, "qmx27.ttf"), 0);
    double high = 0.2, low = -0.2;
    const std::uint32_t before = QMX27_CreateLChannel(2, &high, &low, 0, 0);
    // Input 2 in the upper half and serial 0 in the lower one, the first channel since Init.
    EXPECT_EQ(before, 0x00020000u);
    ASSERT_EQ(QMX27_Init(&d_), 0);
    EXPECT_EQ(Log(), std::vector<std::string>{"QMX27_Init desc=dirty -> 0"}) << "a new log";
    EXPECT_EQ(QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, d_.CrateId, 5, "qmx27.ttf"), 9)
        << "call 1 again";
    ASSERT_EQ(QMX27_Open(&d_, d_.ConnAddr, d_.ConnPort, d_.CrateId, 5, "qmx27.ttf"), 0);
    d_.LChannelCount = 1;
    // The word was valid before the second Init and has not changed. It is refused because no
    // channel has been created since, so a program must create its channels again after each Init.
    d_.LChannelTable[0] = before;
    EXPECT_EQ(Configure(), kBadChannelWord) << "channels of an earlier Init are forgotten";
    EXPECT_EQ(QMX27_CreateLChannel(3, &high, &low, 0, 0), 0x00030000u) << "serials restart";
}

TEST_F(Sim, CreateLChannelKeepsAtMost256ChannelsBetweenInits) {
    Use("");
    ASSERT_EQ(InitAndOpen(), 0);
    for (int i = 0; i < 256; ++i) {
        double high = 0.2, low = -0.2;
        // The serial counts from 0 to 255 over all inputs together, while the input number runs
        // through 1 to 8 and starts again.
        ASSERT_EQ(QMX27_CreateLChannel(1 + i % 8, &high, &low, 0, 0),
                  static_cast<std::uint32_t>(((1 + i % 8) << 16) | i));
    }
    double high = 0.2, low = -0.2;
    // The 257th channel is refused with reason 6 in the lower half of the word. CreateLChannel has
    // no result code, so the refusal shows in the word, and a program that ignores it is stopped
    // by Config.
    EXPECT_EQ(QMX27_CreateLChannel(1, &high, &low, 0, 0), 0xFFFF0006u);
    d_.LChannelCount = 1;
    d_.LChannelTable[0] = 0xFFFF0006u;
    EXPECT_EQ(Configure(), kBadChannelWord);
    EXPECT_EQ(Text(kBadChannelWord),
              "QMX27: LChannelTable[0] = 0xFFFF0006 is a channel QMX27_CreateLChannel refused: too "
              "many channels created since QMX27_Init");
}

TEST_F(Sim, RecvOfNoWordsTakesNoPortion) {
    Use("");
    ASSERT_EQ(UpToStart(), 0);
    // With no words wanted a null buffer is accepted, whereas a null buffer with 64 words wanted
    // gives -3. The result 0 looks the same as a time-out.
    EXPECT_EQ(QMX27_Recv(&d_, nullptr, nullptr, 0, 2000), 0);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 0, 2000), 0);
    ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
    EXPECT_EQ(raw_[0] & 0xFFFFu, 1u) << "portion 1 still came first";
}

TEST_F(Sim, ErrorTextStaysWhileOtherCodesFail) {
    Use("");
    ModuleDescriptor other{};
    ASSERT_EQ(QMX27_Init(&d_), 0);
    ASSERT_EQ(QMX27_Start(&d_), kWrongState);
    // The pointer itself is kept to see whether later failures disturb what it points at. A copy
    // of the text is taken now for the comparison, since looking at the pointer twice would only
    // compare it with itself.
    const char* text = QMX27_GetErrorString(kWrongState);
    const std::string kept = text;
    EXPECT_EQ(QMX27_Start(&other), kBadDescriptor);
    EXPECT_EQ(QMX27_Open(&d_, d_.ConnAddr + 1, d_.ConnPort, d_.CrateId, 5, "f"), kCrateNotFound);
    QMX27_GetErrorString(kBadDescriptor);
    QMX27_GetErrorString(-12345);
    // One side is a std::string, so this compares characters and not addresses and would notice a
    // buffer that had been written over.
    EXPECT_EQ(text, kept) << "unchanged until code 0x5C03 fails again";
}

// The injected result belongs to the sixth ProcessData, and calls that are refused count as well:
// one with a wrong count, two with a null argument and two with altered words come before it.
// Adding or removing a call above that point means changing the number in the setting.
TEST_F(Sim, ProcessDataRefusesWhatIsNotOnePortion) {
    Use("result.ProcessData.6 = 23");
    ASSERT_EQ(UpToStart(), 0);
    ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
    std::uint32_t count = 63;
    EXPECT_EQ(QMX27_ProcessData(&d_, raw_, dest_, freq_, &count), kBadWordCount);
    EXPECT_EQ(Text(kBadWordCount),
              "QMX27: WordCount 63 is not one portion of 64 words (4 per logical channel)");
    count = 64;
    EXPECT_EQ(QMX27_ProcessData(&d_, raw_, nullptr, freq_, &count), kBadArgument);
    EXPECT_EQ(Text(kBadArgument), "QMX27: QMX27_ProcessData got a null Dest");
    EXPECT_EQ(QMX27_ProcessData(&d_, raw_, dest_, freq_, nullptr), kBadArgument);
    EXPECT_EQ(
        LastLog(),
        "QMX27_ProcessData desc=same Source=set Dest=set Frequency=set WordCount=null -> 23566");
    std::uint32_t corrupt[64];
    std::memcpy(corrupt, raw_, sizeof corrupt);
    // The channel number stands in the bits from 16 up, and flipping the lowest of them turns 2
    // into 3. Word 8 is the header of channel 2, because each channel takes 4 words.
    corrupt[8] ^= 0x00010000u;  // header of channel 2 names channel 3
    EXPECT_EQ(QMX27_ProcessData(&d_, corrupt, dest_, freq_, &count), kCorruptPortion);
    // Only the beginning is compared, up to the first digit of the words, since their values come
    // from the portion received.
    EXPECT_EQ(Text(kCorruptPortion).substr(0, 28), "QMX27: Source words 8..11 (0");
    std::memcpy(corrupt, raw_, sizeof corrupt);
    // Word 1 is the edge count of channel 0. A gate of 32768 samples cannot hold a million edges.
    corrupt[1] = 1000000;  // more edges than samples
    EXPECT_EQ(QMX27_ProcessData(&d_, corrupt, dest_, freq_, &count), kCorruptPortion);

    // No channel can measure a negative frequency, so a -1 that is still there afterwards proves
    // that nothing was written.
    std::fill(std::begin(freq_), std::end(freq_), -1.0);
    EXPECT_EQ(QMX27_ProcessData(&d_, raw_, dest_, freq_, &count), 23) << "the 6th call is injected";
    EXPECT_EQ(freq_[0], -1.0) << "a failing ProcessData does nothing";
    count = 64;
    ASSERT_EQ(QMX27_ProcessData(&d_, raw_, dest_, freq_, &count), 0);
    EXPECT_EQ(count, 64u);
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        // Each channel gets four words in Dest: its number, the edge count, the span and a flag.
        // The first edge, word 2 of the source, is not passed on. The flag is 1 when there are
        // fewer than two edges, which is too few to enclose a period.
        EXPECT_EQ(dest_[4 * ch], ch);
        EXPECT_EQ(dest_[4 * ch + 1], raw_[4 * ch + 1]);
        EXPECT_EQ(dest_[4 * ch + 2], raw_[4 * ch + 3]);
        EXPECT_EQ(dest_[4 * ch + 3], raw_[4 * ch + 1] < 2 ? 1u : 0u);
        EXPECT_GT(freq_[ch], 0.0);
    }
}

TEST_F(Sim, FrequencyOverridesAreStoredExactly) {
    // The first number is the portion, counted from 1, and the second the channel, counted from 0.
    // The values chosen are those a conversion or a rounding would most easily lose: a NaN, a
    // negative zero, the smallest subnormal number (0x1p-1074) and an infinity.
    Use("freq.2.0 = nan\nfreq.2.1 = -0.0\nfreq.2.2 = 0x1p-1074\nfreq.2.3 = -inf\nfreq.2.15 = "
        "1e300\n"
        "freq.1.5 = 1001\n");
    ASSERT_EQ(UpToStart(), 0);
    double first[16];
    std::uint32_t count = 64;
    ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
    ASSERT_EQ(QMX27_ProcessData(&d_, raw_, dest_, first, &count), 0);
    EXPECT_EQ(first[5], 1001.0);
    // Channel 0 keeps its measured value in portion 1, as its override is for portion 2. One
    // portion's settings must not spread to another.
    EXPECT_NE(first[0], 1001.0);
    ASSERT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
    ASSERT_EQ(QMX27_ProcessData(&d_, raw_, dest_, freq_, &count), 0);
    EXPECT_TRUE(std::isnan(freq_[0]));
    EXPECT_EQ(Bits(freq_[1]), Bits(-0.0));
    EXPECT_EQ(Bits(freq_[2]), Bits(std::numeric_limits<double>::denorm_min()));
    EXPECT_EQ(freq_[3], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(freq_[15], 1e300);
    EXPECT_NE(freq_[5], 1001.0) << "only portion 1 had channel 5 replaced";
}

TEST_F(Sim, ErrorTextsComeFromTheScenarioTheLibraryOrAGenericForm) {
    // Code 23553 is 0x5C01, one of the library's own, so its text can be replaced too. A null text
    // and an empty one are different settings and must stay distinguishable. The crate code has
    // not failed since Init, so it gets a general text without an address.
    Use("text.7 = null\ntext.-3 = \"minus three \\xC4\"\ntext.23553 = \"replaced\"\ntext.8 = \"\"");
    ASSERT_EQ(QMX27_Init(&d_), 0);
    struct Case {
        QMX27_Result code;
        const char* text;  // nullptr: null
    } cases[] = {
        {7, nullptr},
        {-3, "minus three \xC4"},
        {8, ""},
        {kBadDescriptor, "replaced"},
        {kCrateNotFound, "QMX27: no crate answers at that address and port"},
        {0x5C12, "QMX27: unknown error code 23570"},
        {std::numeric_limits<std::int32_t>::min(), "QMX27: unknown error code -2147483648"},
        {0, "QMX27: no error"},
    };
    for (const Case& c : cases) {
        const char* text = QMX27_GetErrorString(c.code);
        // The null case is handled apart because EXPECT_STREQ and the log line both depend on
        // whether there is a text at all.
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr) << c.code;
            EXPECT_EQ(LastLog(),
                      "QMX27_GetErrorString Code=" + std::to_string(c.code) + " -> null");
        } else {
            ASSERT_NE(text, nullptr) << c.code;
            EXPECT_STREQ(text, c.text);
            EXPECT_EQ(LastLog(),
                      "QMX27_GetErrorString Code=" + std::to_string(c.code) + " -> text");
        }
    }
}

TEST_F(Sim, MalformedScenarioFailsInitAndTakesNoEffect) {
    const std::string log_path = dir_ + "/kept.log";
    // The log named by the faulty scenario already has contents, so opening it for writing too
    // early would show as an emptied file.
    std::ofstream(log_path) << "earlier content\n";
    const std::string path =
        Use("log = \"" + log_path + "\"\nresult.Open = 5\nfoo.bar = 1\n", false);
    EXPECT_EQ(QMX27_Init(&d_), kScenarioInvalid);
    EXPECT_EQ(Text(kScenarioInvalid), "Scenario " + path + " line 3: unknown setting \"foo.bar\"");
    EXPECT_EQ(+d_.ConnAddr, 0u);
    EXPECT_EQ(QMX27_Close(&d_), 0);
    // The second line of the scenario asks for 5 from Open. A scenario with an error anywhere is
    // dropped as a whole, including the valid lines before the error.
    EXPECT_EQ(QMX27_Open(&d_, 0, 0, d_.CrateId, 5, "qmx27.ttf"), kNotInitialised)
        << "result.Open not in force";
    std::ifstream in(log_path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "earlier content\n") << "the log was neither truncated nor written";

    setenv("QMX27SIM_SCENARIO", (dir_ + "/missing.scn").c_str(), 1);
    EXPECT_EQ(QMX27_Init(&d_), kScenarioInvalid);
    // rfind with position 0 looks for the text at the very beginning only, so this tests a prefix.
    // What follows in the brackets is the cause and is not compared.
    EXPECT_EQ(
        Text(kScenarioInvalid).rfind("Scenario " + dir_ + "/missing.scn: cannot be read (", 0), 0u);

    Use("log = \"" + dir_ + "/no/such/dir/calls.log\"", false);
    EXPECT_EQ(QMX27_Init(&d_), kScenarioInvalid);
    EXPECT_EQ(Text(kScenarioInvalid)
                  .rfind("Scenario " + dir_ + "/scenario.scn line 1: log: cannot open \"" + dir_ +
                             "/no/such/dir/calls.log\" for writing (",
                         0),
              0u)
        << Text(kScenarioInvalid);
}

// Both limits belong to the range: 1000 and -1000 are accepted and 1000.0001 is not. 1000 ppm are
// one part in a thousand. NaN is refused with a text of its own, since it is neither inside nor
// outside a range.
TEST_F(Sim, TimeBaseErrorIsAtMostATenthOfAPercent) {
    struct Case {
        const char* value;
        const char* fault;  // nullptr: accepted
    } cases[] = {
        {"1000", nullptr},
        {"-1000", nullptr},
        {"0.5", nullptr},
        {"1000.0001",
         "\"1000.0001\" is not allowed here: the value must be within -1000..1000 ppm"},
        {"-2e3", "\"-2e3\" is not allowed here: the value must be within -1000..1000 ppm"},
        {"nan", "\"nan\" is not allowed here: the value must be finite"},
    };
    for (const Case& c : cases) {
        const std::string path = Use(std::string("timebase.ppm = ") + c.value + "\n", false);
        std::memset(&d_, 0, sizeof d_);
        const QMX27_Result r = QMX27_Init(&d_);
        if (c.fault == nullptr) {
            EXPECT_EQ(r, 0) << c.value;
        } else {
            EXPECT_EQ(r, kScenarioInvalid) << c.value;
            EXPECT_EQ(Text(r), "Scenario " + path + " line 1: timebase.ppm: " + c.fault);
        }
    }
}

// Checking the kind of file before writing gives a clear cause at Init. /dev/full can be opened
// but fails on each write, so it would otherwise be noticed only when log lines were already lost.
TEST_F(Sim, ALogThatIsNotARegularFileFailsInit) {
    struct Case {
        std::string log;
        std::string cause;
    } cases[] = {
        {"/dev/full", "it is a character device, not a regular file"},
        {dir_, "it is a directory, not a regular file"},
    };
    for (const Case& c : cases) {
        const std::string path = Use("log = \"" + c.log + "\"", false);
        EXPECT_EQ(QMX27_Init(&d_), kScenarioInvalid) << c.log;
        EXPECT_EQ(Text(kScenarioInvalid), "Scenario " + path + " line 1: log: cannot open \"" +
                                              c.log + "\" for writing (" + c.cause + ")");
        EXPECT_EQ(+d_.ConnAddr, 0u) << "Init did nothing else";
        EXPECT_EQ(QMX27_Close(&d_), 0);
    }
}

TEST_F(Sim, AScenarioThatIsNotARegularFileOrTooLargeFailsInit) {
    const std::string large = dir_ + "/large.scn";
    std::ofstream{large};
    // Sets the length without writing a megabyte of data: (1 << 20) + 1 is 1048577, one more than
    // the limit named in the text.
    std::filesystem::resize_file(large, (1u << 20) + 1);  // one byte over the limit
    struct Case {
        std::string path;
        std::string text;  // after "Scenario <path>: "
    } cases[] = {
        {"/dev/zero", "cannot be read (it is a character device, not a regular file)"},
        {dir_, "cannot be read (it is a directory, not a regular file)"},
        {large, "the file is larger than 1048576 bytes, the limit for a scenario"},
    };
    // /dev/zero never reaches an end, so a reader without a check of the file's kind would not
    // come back from it.
    for (const Case& c : cases) {
        setenv("QMX27SIM_SCENARIO", c.path.c_str(), 1);
        EXPECT_EQ(QMX27_Init(&d_), kScenarioInvalid) << c.path;
        EXPECT_EQ(Text(kScenarioInvalid), "Scenario " + c.path + ": " + c.text);
        EXPECT_EQ(QMX27_Close(&d_), 0);
    }
}

TEST_F(Sim, WithoutAScenarioTheModuleIsHealthy) {
    unsetenv("QMX27SIM_SCENARIO");
    // The text after << is evaluated only if the assertion fails; the additional Init in it does
    // not run when all is well.
    ASSERT_EQ(UpToStart(), 0) << Text(QMX27_Init(&d_));
    // Real pacing: the first portion takes its gate of 0.33 s, within the time-out.
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), 64);
    EXPECT_EQ(QMX27_Close(&d_), 0);
}

TEST_F(Sim, LogShowsPointersDescriptorsAndRealsAsGiven) {
    Use("");
    // Any pattern other than zeros will do. Init has to succeed on a descriptor with leftovers in
    // it and merely logs that it was dirty.
    std::memset(&d_, 0xA5, sizeof d_);
    ASSERT_EQ(QMX27_Init(&d_), 0);
    EXPECT_EQ(LastLog(), "QMX27_Init desc=dirty -> 0");
    struct Case {
        double high, low;
        const char* logged;
    } cases[] = {
        {0.2, -0.2, "LevelHigh=0.2 LevelLow=-0.2"},
        {1e300, -0.0, "LevelHigh=1e+300 LevelLow=-0"},
        {std::nan(""), -std::numeric_limits<double>::infinity(), "LevelHigh=nan LevelLow=-inf"},
        {123456789.0, 0.0001, "LevelHigh=123456789 LevelLow=0.0001"},
        {5e-324, 1e16, "LevelHigh=5e-324 LevelLow=1e+16"},
    };
    for (const Case& c : cases) {
        // Copies, because an accepted channel has its levels written back, while the log must show
        // them as they were given.
        double high = c.high, low = c.low;
        QMX27_CreateLChannel(3, &high, &low, 0, 0);
        // The spaces on both sides make the match cover whole values; otherwise LevelLow=-0 would
        // also be found at the start of LevelLow=-0.2.
        EXPECT_NE(LastLog().find(std::string(" ") + c.logged + " "), std::string::npos)
            << LastLog();
    }
    QMX27_CreateLChannel(-1, nullptr, nullptr, 2, -3);
    EXPECT_EQ(LastLog(),
              "QMX27_CreateLChannel PhysChannel=-1 LevelHigh=null LevelLow=null Option1=2 "
              "Option2=-3 -> 0xFFFF0001");
    ModuleDescriptor other{};
    // Everything about this call is wrong, and -1 shows that the descriptor is examined first. The
    // log still records the arguments as given, which helps to find the caller's mistake.
    QMX27_Recv(&other, nullptr, raw_, 0, -5);
    EXPECT_EQ(LastLog(),
              "QMX27_Recv desc=other Buffer=null Second=set Wanted=0 TimeoutMs=-5 -> -1");
    QMX27_Stop(nullptr);
    EXPECT_EQ(LastLog(), "QMX27_Stop desc=null -> 23553");
    QMX27_Config(nullptr);
    EXPECT_EQ(LastLog(), "QMX27_Config desc=null -> 23553");
    // The result 23556 is the code for a crate not found: the address is judged before the null
    // crate id, the slot and the null firmware name.
    QMX27_Open(&d_, 1, 2, nullptr, 0, nullptr);
    EXPECT_EQ(
        LastLog(),
        "QMX27_Open desc=same ConnAddr=0x00000001 ConnPort=2 CrateId=null CrateIdAddr=other Slot=0 "
        "Firmware=null -> 23556");
}

// A level is set in steps of 1 / 204.8 V. For 0.2 V, 0.2 * 204.8 = 40.96 rounds to step 41; for
// 0.123456 V, 25.28 rounds to 25. For -9.99755859375 V the product is -2047.5, which rounds to
// -2048, that is -10 V, and is refused as a LevelLow. A value just above it rounds to -2047 and is
// accepted.
TEST_F(Sim, CreateLChannelSetsLevelsInConverterStepsOrRefusesTheChannel) {
    Use("");
    ASSERT_EQ(InitAndOpen(), 0);
    struct Case {
        std::int32_t phys;
        double high, low;
        std::int32_t option1;
        double set_high, set_low;  // written back (when accepted)
        std::uint32_t refusal;     // 0: accepted
    } cases[] = {
        {1, 0.2, -0.2, 0, 41 / 204.8, -41 / 204.8, 0},
        {8, 0.123456, -0.000100, 0, 25 / 204.8, 0.0, 0},
        {2, 9.9951171875, -9.9951171875, 0, 2047 / 204.8, -2047 / 204.8,
         0},  // the steps at the ends
        // LevelLow at -10 V, or rounding to it: the clipped input never goes below.
        {2, 0.2, -10.0, 0, 0, 0, 8},
        {2, 0.2, -9.99755859375, 0, 0, 0, 8},
        {2, 0.2, -9.9975585937, 0, 41 / 204.8, -2047 / 204.8, 0},
        {2, -10.0, -10.0, 0, 0, 0, 8},
        {2, 50.0, -50.0, 0, 0, 0, 7},  // refused, not clamped
        {2, 9.9952, -0.2, 0, 0, 0, 7},
        {2, 0.2, -10.0001, 0, 0, 0, 7},
        {3, 0.5, 0.5, 0, 102 / 204.8, 102 / 204.8, 0},
        {0, 0.2, -0.2, 0, 0, 0, 1},
        {9, 0.2, -0.2, 0, 0, 0, 1},
        {4, std::numeric_limits<double>::infinity(), 0.0, 0, 0, 0, 3},
        {4, -0.2, 0.2, 0, 0, 0, 4},
        {4, 0.2, -0.2, 1, 0, 0, 5},
    };
    for (const Case& c : cases) {
        double high = c.high, low = c.low;
        const std::uint32_t word = QMX27_CreateLChannel(c.phys, &high, &low, c.option1, 0);
        if (c.refusal == 0) {
            // Only the input number in the upper half is compared, because the serial in the lower
            // half depends on how many rows were accepted before.
            EXPECT_EQ(word >> 16, static_cast<std::uint32_t>(c.phys)) << c.high;
            EXPECT_EQ(high, c.set_high);
            EXPECT_EQ(low, c.set_low);
        } else {
            EXPECT_EQ(word, 0xFFFF0000u | c.refusal) << c.phys << " " << c.high;
            // The bits are compared so that a level that was rounded or rewritten before the
            // refusal would show.
            EXPECT_EQ(Bits(high), Bits(c.high)) << "a refused channel leaves the levels";
        }
    }
    double high = 0.2;
    EXPECT_EQ(QMX27_CreateLChannel(1, &high, nullptr, 0, 0), 0xFFFF0002u);
}

// The fault handler a program installs; it must see the real signal, also in
// a sanitizer build.
void ExitWithSignalNumber(int sig) { _exit(100 + sig); }

TEST_F(Sim, InjectedFaultsRaiseRealSignalsAfterLoggingThem) {
    struct Case {
        const char* setting;
        int sig;
        const char* last_line;
    } cases[] = {
        {"fault.Open = SIGSEGV", SIGSEGV,
         "QMX27_Open desc=same ConnAddr=0xC0A80105 ConnPort=5025 CrateId=\"CRATE-01\" "
         "CrateIdAddr=desc "
         "Slot=5 Firmware=\"qmx27.ttf\" -> FAULT SIGSEGV"},
        {"fault.Init = SIGFPE", SIGFPE, "QMX27_Init desc=zeroed -> FAULT SIGFPE"},
        {"fault.GetErrorString.1 = SIGSEGV", SIGSEGV,
         "QMX27_GetErrorString Code=1 -> FAULT SIGSEGV"},
        {"fault.CreateLChannel.2 = SIGFPE", SIGFPE,
         "QMX27_CreateLChannel PhysChannel=2 LevelHigh=0.2 LevelLow=-0.2 Option1=0 Option2=0 -> "
         "FAULT SIGFPE"},
    };
    for (const Case& c : cases) {
        Use(std::string(c.setting) + "\n");
        std::memset(&d_, 0, sizeof d_);
        // Runs in the child process of the death test. The handlers are installed there, so those
        // of the test process stay as they are, and the child's copy of d_ is the only one
        // changed.
        const auto calls = [this] {
            signal(SIGSEGV, ExitWithSignalNumber);
            signal(SIGFPE, ExitWithSignalNumber);
            if (InitAndOpen() == 0) {
                QMX27_GetErrorString(1);
                // Two channels are created so that the fault set for the second call is reached;
                // its line must then name input 2.
                for (int phys = 1; phys <= 2; ++phys) {
                    double high = 0.2, low = -0.2;
                    QMX27_CreateLChannel(phys, &high, &low, 0, 0);
                }
            }
            // Reached only if no fault was raised. Status 0 differs from the expected 100 plus the
            // signal number, so a missing fault fails the test.
            _exit(0);
        };
        EXPECT_EXIT(calls(), ::testing::ExitedWithCode(100 + c.sig), "") << c.setting;
        // The parent reads the file the child wrote. The handler leaves with _exit, which flushes
        // no C stream, so the line must have reached the file before the signal was raised.
        EXPECT_EQ(LastLog(), c.last_line) << c.setting;
    }
}

#if defined(QMX27_LIBRARY_PATH)
// A copy of the library, loaded apart from the one the test links, is
// unloaded in the middle of an acquisition at the module's pace, without
// Stop or Close, three times: the thread that acquires in the background
// ends before the library's code goes.
TEST(Unload, TheLibraryUnloadsWhileItAcquiresInTheBackground) {
    char dir[] = "/tmp/qmx27unloadXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/libqmx27api-copy.so";
    // A file under another name is loaded as a library of its own with its own state. Opening the
    // original path would return the one already linked into this test, and dlclose could not
    // unload that.
    std::filesystem::copy_file(QMX27_LIBRARY_PATH, copy);
    // Chattering inputs: the thread is busy with the portions ahead.
    const std::string scenario = std::string(dir) + "/busy.scn";
    {
        std::ofstream out(scenario);
        for (int k = 1; k <= 8; ++k) out << "signal." << k << ".noise = 1\n";
    }
    setenv("QMX27SIM_SCENARIO", scenario.c_str(), 1);
    for (int round = 0; round < 3; ++round) {
        // RTLD_LOCAL keeps the copy's symbols from serving other lookups, so the functions of the
        // two libraries are not mixed.
        void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        const auto find = [&](const char* name) { return dlsym(library, name); };
        // The functions are fetched from the handle because a direct call would go to the linked
        // library. decltype takes each signature from the header, so a changed declaration changes
        // the cast with it.
        auto init = reinterpret_cast<decltype(&QMX27_Init)>(find("QMX27_Init"));
        auto open = reinterpret_cast<decltype(&QMX27_Open)>(find("QMX27_Open"));
        auto channel =
            reinterpret_cast<decltype(&QMX27_CreateLChannel)>(find("QMX27_CreateLChannel"));
        auto config = reinterpret_cast<decltype(&QMX27_Config)>(find("QMX27_Config"));
        auto start = reinterpret_cast<decltype(&QMX27_Start)>(find("QMX27_Start"));
        auto recv = reinterpret_cast<decltype(&QMX27_Recv)>(find("QMX27_Recv"));
        ASSERT_TRUE(init && open && channel && config && start && recv);
        ModuleDescriptor d{};
        ASSERT_EQ(init(&d), 0);
        ASSERT_EQ(open(&d, d.ConnAddr, d.ConnPort, d.CrateId, 5, "qmx27.ttf"), 0);
        d.LChannelCount = 16;
        for (int i = 0; i < 16; ++i) {
            double high = 0.2, low = -0.2;
            d.LChannelTable[i] = channel(i / 2 + 1, &high, &low, 0, 0);
        }
        d.ConfigFlag = 1;
        d.Fs = 1e6;
        d.Base = 65535;
        d.AcqTime = 5000;
        ASSERT_EQ(config(&d), 0);
        ASSERT_EQ(start(&d), 0);
        std::uint32_t raw[64];
        // A received portion proves that the acquisition is under way. With gates of 65.5 ms in 5
        // s there are 76 portions, so plenty are still to come when the library is closed.
        ASSERT_EQ(recv(&d, raw, nullptr, 64, 2000), 64);
        ASSERT_EQ(dlclose(library), 0);
        // RTLD_NOLOAD loads nothing and gives a handle only if the library is still in memory.
        // Null therefore shows that dlclose really removed it and did not just lower a count.
        EXPECT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded";
    }
    unsetenv("QMX27SIM_SCENARIO");
    std::filesystem::remove_all(dir);
}
#endif

#if defined(QMX27_LIBRARY_PATH)
// The shared library defines only the ten operations in its dynamic symbol table.
TEST(Exports, OnlyTheTenOperations) {
    // The option -D reads the dynamic symbol table, and --defined-only leaves out what the library
    // merely uses from others. The path is joined to the command when this is compiled.
    std::FILE* nm = popen("nm -D --defined-only " QMX27_LIBRARY_PATH, "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::istringstream fields(line);
        std::string address, kind, name;
        // nm prints address, kind and name on a line. Kind A marks absolute symbols, which are not
        // code that could be called, so they are left out of the comparison.
        if (fields >> address >> kind >> name && kind != "A") names.push_back(name);
    }
    // An nm that is missing or fails would leave an incomplete list, so its exit status is checked
    // before the names are.
    ASSERT_EQ(pclose(nm), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"QMX27_Close", "QMX27_Config",
                                               "QMX27_CreateLChannel", "QMX27_GetErrorString",
                                               "QMX27_Init", "QMX27_Open", "QMX27_ProcessData",
                                               "QMX27_Recv", "QMX27_Start", "QMX27_Stop"}));
}
#endif

// Without the fixture: its SetUp would run again in the fresh process, which
// ends without its TearDown.
TEST(Exports, CloseWorksWithoutAnyInit) {
    GTEST_FLAG_SET(death_test_style,
                   "threadsafe");  // a fresh process: the library never initialised
    // The child reports through its exit status, 0 if Close returned 0. _exit leaves without
    // running the test framework's own ending in the child.
    EXPECT_EXIT(
        {
            ModuleDescriptor fresh{};
            const QMX27_Result r = QMX27_Close(&fresh);
            _exit(r == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The flag applies to the whole process, so it is put back for death tests that run after this
    // one.
    GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace

// ---- Replay of a recorded session ----------------------------------------

// A session no simulated module gives: an unterminated CrateId, a receive
// longer than wanted that changes the channel count, frequencies beyond the
// channel count, texts that change for the same code, calls beyond it.
const char kRecording[] =
    "replay = on\n"
    "result.Init.1 = 0\n"
    "crate.ConnAddr = 0x0A0B0C0D\n"
    "desc.Init.1.CrateId = \"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\"\n"
    "result.Open.1 = 0\n"
    "ident.FirmwareVersion = \"12345678\"\n"
    "lchannel.1 = 0xABC00001\n"
    "result.Config.1 = 0\n"
    "config.LChannelCount = 2\n"
    "result.Start.1 = 0\n"
    "recv.1 = 65\n"
    "words.1 = 1 2 3\n"
    "desc.Recv.1.LChannelCount = 7\n"
    "recv.2 = -2\n"
    "result.ProcessData.1 = 0\n"
    "freq.1.0 = 5\n"
    "freq.1.15 = -inf\n"
    "text.9 = \"first\"\n"
    "text.9.2 = null\n"
    "text.9.3 = \"third\"\n"
    "duration.GetErrorString.1 = 0\n"
    "duration.GetErrorString.2 = 0\n"
    "duration.GetErrorString.3 = 0\n"
    "duration.GetErrorString.4 = 0\n";

TEST_F(Sim, ReplayReturnsWhatTheRecordingSaysAndChangesOnlyThat) {
    Use(kRecording);
    // A value the recording does not mention, set to show that a replayed Init changes only the
    // fields it has values for.
    d_.ConnPort = 77;
    ASSERT_EQ(QMX27_Init(&d_), 0);
    EXPECT_EQ(d_.ConnAddr, 0x0A0B0C0Du);
    EXPECT_EQ(d_.ConnPort, 77);  // not in the recording: left as it was
    EXPECT_EQ(Field(d_.CrateId, sizeof d_.CrateId), std::string(34, 'C'));
    // No checks of the arguments: the recording's result.
    EXPECT_EQ(QMX27_Open(&d_, 1, 2, nullptr, 99, nullptr), 0);
    EXPECT_EQ(Field(d_.FirmwareVersion, sizeof d_.FirmwareVersion), "12345678");
    EXPECT_EQ(Field(d_.ModuleName, sizeof d_.ModuleName), std::string(16, '\0'));
    double high = 0.2, low = -0.2;
    EXPECT_EQ(QMX27_CreateLChannel(1, &high, &low, 0, 0), 0xABC00001u);
    EXPECT_EQ(QMX27_CreateLChannel(1, &high, &low, 0, 0), 0xFFFF0000u);  // beyond it
    // The level is still exactly 0.2. A simulated module would have written back the rounded 41 /
    // 204.8.
    EXPECT_EQ(high, 0.2);
    d_.Fs = 1.5;
    // The recorded Config changes the descriptor to 2 channels, while the recorded frequencies
    // reach channel 15. Giving 16 here keeps them within what was asked for.
    d_.LChannelCount = 16;  // frequencies are written for the channels configured
    ASSERT_EQ(QMX27_Config(&d_), 0);
    EXPECT_EQ(d_.LChannelCount, 2);
    const double fs = d_.Fs;  // the descriptor is packed: no reference to its fields
    EXPECT_EQ(fs, 1.5);
    ASSERT_EQ(QMX27_Start(&d_), 0);

    // The words given, never more than wanted; the rest of the buffer stays.
    std::fill(std::begin(raw_), std::end(raw_), 0xEEEEEEEEu);
    // The recorded result is 65 and there are three recorded words, but only 2 are wanted. The
    // result comes back as recorded and two words are written, which the marker in raw_[2]
    // confirms.
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 2, 2000), 65);
    EXPECT_EQ(raw_[0], 1u);
    EXPECT_EQ(raw_[1], 2u);
    EXPECT_EQ(raw_[2], 0xEEEEEEEEu);
    EXPECT_EQ(d_.LChannelCount, 7);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), -2);
    EXPECT_EQ(QMX27_Recv(&d_, raw_, nullptr, 64, 2000), -2);  // beyond it

    // Recorded are channels 0 and 15 only. The 99 shows that a channel without a value is left
    // alone and not set to zero.
    std::fill(std::begin(freq_), std::end(freq_), 99.0);
    std::uint32_t count = 1234;
    ASSERT_EQ(QMX27_ProcessData(&d_, raw_, dest_, freq_, &count), 0);
    EXPECT_EQ(freq_[0], 5.0);
    EXPECT_EQ(freq_[1], 99.0);
    EXPECT_EQ(freq_[15], -std::numeric_limits<double>::infinity());
    // A count of 1234 would be refused by the simulated module. Here it is neither checked nor
    // changed.
    EXPECT_EQ(count, 1234u);
    EXPECT_EQ(dest_[0], 0u);

    // Beyond the recording: out of order, and the text says why.
    EXPECT_EQ(QMX27_Stop(&d_), kWrongState);
    EXPECT_EQ(LastLog(), "QMX27_Stop desc=same -> 23555");
    // Recorded texts per call: the first, null, the third, then the code's own.
    EXPECT_EQ(Text(9), "first");
    EXPECT_EQ(Text(9), "(null)");
    EXPECT_EQ(Text(9), "third");
    EXPECT_EQ(Text(9), "first");
    // Beyond: the out-of-order text, a code's last text, else null.
    EXPECT_EQ(Text(kWrongState), "QMX27 replay: call 1 of QMX27_Stop is not in the recording");
    // This request lies beyond the four recorded ones, so it gets the last numbered text of the
    // code.
    EXPECT_EQ(Text(9), "third");
    EXPECT_EQ(Text(1234), "(null)");
    EXPECT_EQ(LastLog(), "QMX27_GetErrorString Code=1234 -> null");
    // Eleven calls up to Stop and seven requests for a text. Each Text call counts, so adding one
    // here changes the number.
    EXPECT_EQ(Log().size(), 18u);
}

TEST_F(Sim, ReplayIsUnaffectedByTheSettingsOfTheSimulatedModule) {
    // The transfer's and the changing inputs' settings in a recording, at
    // the module's own pace: the calls return and place what the recording
    // says, at once (a stall of a minute, a buffer of one portion and a short
    // first receive would change all of it on the simulated module).
    const std::string module_settings =
        "transfer.buffer = 1\ntransfer.burst = 5\ntransfer.stall.1 = 60000\n"
        "transfer.short.1 = 1\nsignal.1.step.at = 0\nsignal.1.step.frequency = 5\n"
        "signal.1.sweep = 100\nsignal.1.drift = 7\nsignal.1.dropout.at = 0\n"
        "signal.1.dropout.for = 10\nsignal.1.amplitude.at = 0\nsignal.1.amplitude.to = 0\n";
    const auto session = [&](const std::string& extra) {
        // The log is named directly and pace is left out, so the module settings would have their
        // full effect on time if they had any.
        Use("log = \"" + log_ + "\"\n" + std::string(kRecording) + extra, false);
        std::memset(&d_, 0, sizeof d_);
        std::vector<std::int64_t> seen;
        seen.push_back(QMX27_Init(&d_));
        seen.push_back(QMX27_Open(&d_, 1, 2, nullptr, 99, nullptr));
        double high = 0.2, low = -0.2;
        seen.push_back(QMX27_CreateLChannel(1, &high, &low, 0, 0));
        seen.push_back(QMX27_Config(&d_));
        seen.push_back(QMX27_Start(&d_));
        // Markers make the words comparable that a Recv did not write, so a changed number of
        // words placed would show as well as a changed value.
        std::fill(std::begin(raw_), std::end(raw_), 0xEEEEEEEEu);
        const auto before = std::chrono::steady_clock::now();
        seen.push_back(QMX27_Recv(&d_, raw_, nullptr, 64, 2000));
        seen.push_back(QMX27_Recv(&d_, raw_ + 8, nullptr, 64, 2000));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
        seen.insert(seen.end(), raw_, raw_ + 12);
        std::uint32_t count = 64;
        seen.push_back(QMX27_ProcessData(&d_, raw_, dest_, freq_, &count));
        seen.push_back(static_cast<std::int64_t>(freq_[0]));
        return std::make_pair(seen, Log());
    };
    const auto plain = session("");
    const auto with = session(module_settings);
    // Results, words and the first frequency are compared first, then the logs. The log is
    // rewritten by each Init, so its contents had to be read inside the lambda before the next
    // session began.
    EXPECT_EQ(with.first, plain.first);
    EXPECT_EQ(with.second, plain.second);
    // Index 5 is the first Recv, after Init, Open, CreateLChannel, Config and Start. The check
    // makes sure that both sessions were replays and not merely equal.
    EXPECT_EQ(plain.first[5], 65) << "the recorded receive";
}

TEST_F(Sim, ReplayGoesOnThroughALaterInitThatTheRecordingHolds) {
    Use("replay = on\nresult.Init.1 = 0\nresult.Init.2 = 5\nresult.Close.1 = 0\n"
        "result.Close.2 = 6\n");
    ASSERT_EQ(QMX27_Init(&d_), 0);
    EXPECT_EQ(QMX27_Close(&d_), 0);
    // The recording holds a second Init, so this one does not read the scenario again or start a
    // new log. It gives its recorded 5, and the Close after it gives the second recorded result;
    // the log then has all four lines.
    EXPECT_EQ(QMX27_Init(&d_), 5);
    EXPECT_EQ(QMX27_Close(&d_), 6);
    EXPECT_EQ(Log().size(), 4u);
    // Init 3 is not in it: that Init starts afresh, with the scenario now set.
    Use("");
    ASSERT_EQ(QMX27_Init(&d_), 0);
    EXPECT_EQ(Field(d_.CrateId, 9), std::string("CRATE-01", 9));
    // The log has begun anew with one line. The descriptor still counts as zeroed, since the
    // replayed calls had no values to put into it.
    EXPECT_EQ(Log(), std::vector<std::string>{"QMX27_Init desc=zeroed -> 0"});
}

TEST_F(Sim, ReplayPacesEachCallByItsDurationUnlessPaceIsInstant) {
    using Clock = std::chrono::steady_clock;
    // Without the fixture's pace = instant: the recorded 300 ms.
    Use("replay = on\nresult.Init.1 = 0\nresult.Start.1 = 0\nduration.Start.1 = 300000\n", false);
    // Durations are in microseconds: 300000 are 300 ms. Init has none recorded, and the clock is
    // started after it, so the time measured belongs to Start.
    ASSERT_EQ(QMX27_Init(&d_), 0);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(QMX27_Start(&d_), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    // With it, a recorded minute does not hold the call.
    Use("replay = on\nresult.Init.1 = 0\nresult.Start.1 = 0\nduration.Start.1 = 60000000\n");
    ASSERT_EQ(QMX27_Init(&d_), 0);
    const Clock::time_point instant = Clock::now();
    EXPECT_EQ(QMX27_Start(&d_), 0);
    // The limit is the recorded duration itself, 60000000 microseconds or one minute. Coming back
    // sooner is enough to prove that it was not waited for.
    EXPECT_LT(Clock::now() - instant, std::chrono::seconds(60));
#if !defined(_WIN32)
    // A signal handled meanwhile (Ctrl-C, say) cuts a recorded minute short.
    Use("replay = on\nresult.Init.1 = 0\nresult.Start.1 = 0\nduration.Start.1 = 60000000\n", false);
    ASSERT_EQ(QMX27_Init(&d_), 0);
    struct sigaction handled {
    }, previous{};
    // The handler does nothing but has to exist: left to its default, SIGALRM would end the
    // process, and an ignored signal would not interrupt a wait.
    handled.sa_handler = [](int) {};
    sigemptyset(&handled.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &handled, &previous), 0);
    itimerval timer{};
    // The timer fires once after 100 ms, as its interval is left at zero. It is set before the
    // clock is read, so that the signal comes while Start is waiting.
    timer.it_value.tv_usec = 100000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    const Clock::time_point interrupted = Clock::now();
    // The interrupted call still gives its recorded result; the signal shortens the wait and does
    // not turn the call into a failure.
    EXPECT_EQ(QMX27_Start(&d_), 0);
    EXPECT_LT(Clock::now() - interrupted, std::chrono::seconds(30));
    // Signal handling is shared by the whole process, so the earlier handling of SIGALRM is put
    // back for later tests.
    sigaction(SIGALRM, &previous, nullptr);
#endif
}
