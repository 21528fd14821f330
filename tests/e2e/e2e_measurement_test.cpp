// The measurement run as the user sees it: the configuration report, the
// portions, every failure on its own path, and the calls behind them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::CallNames;
using e2e::CallsOf;
using e2e::Lines;
using e2e::Outcome;
using e2e::RunProgram;

// The 23-character real form of a positive integer below 10^15, written out
// independently of the program's formatter.
std::string IntegerReal(std::uint64_t value) {
    // The first digit, a point and 14 decimals make 16 characters; with the leading blank, "E+"
    // and four exponent digits that is 23. 16001 has five digits, so it becomes "
    // 1.60010000000000E+0004". From 16 digits on, the resize would cut digits off instead of
    // rounding, hence the limit on the argument.
    const std::string digits = std::to_string(value);
    std::string mantissa = digits.substr(0, 1) + "." + digits.substr(1);
    mantissa.resize(16, '0');
    std::string exponent = std::to_string(digits.size() - 1);
    return " " + mantissa + "E+" + std::string(4 - exponent.size(), '0') + exponent;
}

// Every portion's frequencies are fixed by the scenario: portion p, channel
// c reads 1000 * (c + 1) + p Hz. The configuration report is fixed too.
double FixedFrequency(int portion, int channel) { return 1000.0 * (channel + 1) + portion; }

// The argument goes into the scenario as text, so a test can give TbaseQnt a value of its own
// without naming the key twice. The default has to agree with the last line of kConfigured.
std::string FixedScenario(const std::string& tbase_qnt = "163840") {
    std::string scenario =
        "ident.FirmwareVersion = \"2.14\"\nident.FPGA_Version = \"1.07\"\n"
        "ident.FirmwareDate = \"2026-03-18\"\nident.SerialNumber = \"SN-1\"\n"
        "ident.ModuleName = \"QMX27\"\nconfig.TbaseQnt = " +
        tbase_qnt + "\n";
    for (int portion = 1; portion <= 5; ++portion) {
        for (int channel = 0; channel < 16; ++channel) {
            // The cast to int makes std::to_string give "1001" and not "1001.000000".
            // SpecialFrequencyValuesUseTheRealForm looks for exactly that spelling of the first
            // line.
            scenario += "freq." + std::to_string(portion) + "." + std::to_string(channel) + " = " +
                        std::to_string(static_cast<int>(FixedFrequency(portion, channel))) + "\n";
        }
    }
    return scenario;
}

// The values after the colons are those of the ident keys in FixedScenario, so the two must change
// together. Empty strings stand for the report's blank lines.
const std::vector<std::string> kOpened = {"Module initialization is successfully",
                                          "Module has opened successfully",
                                          "",
                                          "Firmware version: 2.14",
                                          "FPGA_Version: 1.07",
                                          "Firmware date: 2026-03-18",
                                          "Serial number: SN-1",
                                          "ModuleName: QMX27",
                                          ""};
// Holds only for a configuration the scenario leaves alone: Fs, Base and AcqTime are the settings
// that CallsCarryTheRunsConstants finds in the Config call, and TbaseQnt is FixedScenario's
// default.
const std::vector<std::string> kConfigured = {"Module has configured successfully",
                                              "Fs=  1.00000000000000E+0005", "Base= 32768",
                                              "AcqTime= 5000 mc", "TbaseQnt= 163840"};
const std::string kStarted = "Module has started successfully";
const std::string kStopped = "Module has stoped successfully";
// Report appends this tail whatever happened before it, so a failing run is also expected to close
// the module and show the prompt.
const std::vector<std::string> kClosingTail = {"", "Closing module",
                                               "Press any key to exit from application"};

// With `channels` at 0 the heading and the blank line remain, which is what a run reporting no
// channels is expected to print for each portion.
std::vector<std::string> PortionBlock(int portion, int channels = 16) {
    std::vector<std::string> block = {"Received " + std::to_string(portion) +
                                      " portion of the data"};
    for (int channel = 0; channel < channels; ++channel) {
        // Portion 2, channel 3 reads 1000 * 4 + 2 = 4002, so the line ends in "
        // 4.00200000000000E+0003". Two blanks follow the colon: one from this text, one from the
        // number's own form.
        block.push_back("Value of frequency for " + std::to_string(channel) +
                        " the logic channel: " +
                        IntegerReal(static_cast<std::uint64_t>(FixedFrequency(portion, channel))));
    }
    block.push_back("");
    return block;
}

// The report: the opened block, then `middle`, then the closing tail.
std::string Report(const std::vector<std::vector<std::string>>& middle) {
    std::vector<std::string> lines = kOpened;
    for (const auto& part : middle) lines.insert(lines.end(), part.begin(), part.end());
    lines.insert(lines.end(), kClosingTail.begin(), kClosingTail.end());
    return Lines(lines);
}

// Portions are numbered from 1, so Portions(3) is what a run shows when its fourth receive fails.
std::vector<std::string> Portions(int count) {
    std::vector<std::string> lines;
    for (int portion = 1; portion <= count; ++portion) {
        auto block = PortionBlock(portion);
        lines.insert(lines.end(), block.begin(), block.end());
    }
    return lines;
}

// `extra` is for keys that FixedScenario does not set. Tests that need another value for one of
// its keys pass it as the argument or replace the line.
Outcome RunFixed(const std::string& extra) {
    return RunProgram({.scenario = FixedScenario() + extra});
}

TEST(MeasurementRun, FullRunReportsFivePortionsOfSixteenChannels) {
    const Outcome outcome = RunFixed("");
    EXPECT_EQ(outcome.out, Report({kConfigured, {kStarted}, Portions(5), {kStopped}}));
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
}

TEST(MeasurementRun, CallsCarryTheRunsConstants) {
    const Outcome outcome = RunFixed("");

    // Logical channel i on physical input i div 2 + 1, levels and options
    // the same for every channel.
    const auto channels = CallsOf(outcome.log, "QMX27_CreateLChannel");
    ASSERT_EQ(channels.size(), 16u);
    std::vector<std::string> words;
    for (int i = 0; i < 16; ++i) {
        // The prefix stops just before the returned word. Channels 0 and 1 must name input 1, and
        // channels 14 and 15 input 8.
        const std::string prefix = "QMX27_CreateLChannel PhysChannel=" + std::to_string(i / 2 + 1) +
                                   " LevelHigh=0.2 LevelLow=-0.2 Option1=0 Option2=0 -> ";
        // Fatal, because the substr below throws when the line is shorter than the prefix.
        ASSERT_TRUE(channels[i].starts_with(prefix)) << channels[i];
        // The returned words are kept as logged text, so the test depends on no particular value,
        // only on Config receiving the same ones in the same order.
        words.push_back(channels[i].substr(prefix.size()));
    }
    // Config gets the words exactly as returned, and the settings.
    std::string table;
    for (const auto& word : words) table += (table.empty() ? "" : ",") + word;
    const auto config = CallsOf(outcome.log, "QMX27_Config");
    // Stops the test before config[0] is read from an empty list.
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0], "QMX27_Config desc=same ConfigFlag=1 LChannelCount=16 LChannelTable=" +
                             table + " Fs=100000 Base=32768 AcqTime=5000 -> 0");

    const auto receives = CallsOf(outcome.log, "QMX27_Recv");
    ASSERT_EQ(receives.size(), 5u);
    // Each of the five receives must ask for 64 words and get 64; any other count takes a failure
    // path in the test below.
    for (const auto& call : receives) {
        EXPECT_EQ(call,
                  "QMX27_Recv desc=same Buffer=set Second=null Wanted=64 TimeoutMs=2000 -> 64");
    }
    const auto processing = CallsOf(outcome.log, "QMX27_ProcessData");
    ASSERT_EQ(processing.size(), 5u);
    for (const auto& call : processing) {
        EXPECT_EQ(
            call,
            "QMX27_ProcessData desc=same Source=set Dest=set Frequency=set WordCount=64 -> 0");
    }
    // Comparing the whole list checks the number of stop calls, the argument and the result at
    // once.
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Stop"),
              std::vector<std::string>{"QMX27_Stop desc=same -> 0"});
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u);
}

TEST(MeasurementRun, EveryFailureTakesItsOwnPath) {
    // The spelling in this message and the next is compared byte for byte with the program's
    // output, so correcting it here alone makes the cases fail.
    const std::string crate = "Error: It is not possible to obtain the data from crait";
    auto quantity = [](const std::string& n) {
        return "Error: the quantity received " + n + " sempls is not equal to quantity required 64";
    };
    struct Case {
        const char* name;
        std::string scenario;
        // What the report shows between the opened block and the closing tail, as parts that
        // Report joins in order.
        std::vector<std::vector<std::string>> middle;
        // A failed Config or Start is followed by no stop call, and neither is failed processing.
        // Failed receives, negative or of the wrong length, still go through the stop step. When
        // Stop itself fails, it counts as called and its text takes the place of kStopped.
        bool stop_called;
        // Counts the failing receive too: when the fourth fails, three portions are printed but
        // four calls are logged.
        int receives;
    } cases[] = {
        {"config fails",
         "result.Config = 21\ntext.21 = \"bad configuration\"\n",
         {{"bad configuration"}},
         false,
         0},
        {"start fails",
         "result.Start = 22\ntext.22 = \"cannot start\"\n",
         {kConfigured, {"cannot start"}},
         false,
         0},
        {"first receive fails",
         "recv.1 = -1\n",
         {kConfigured, {kStarted, crate, kStopped}},
         true,
         1},
        {"fourth receive fails",
         "recv.4 = -2147483648\n",
         {kConfigured, {kStarted}, Portions(3), {crate, kStopped}},
         true,
         4},
        {"receive of no word",
         "recv.1 = 0\n",
         {kConfigured, {kStarted, quantity("0"), kStopped}},
         true,
         1},
        {"short receive",
         "recv.2 = 63\n",
         {kConfigured, {kStarted}, Portions(1), {quantity("63"), kStopped}},
         true,
         2},
        {"long receive",
         "recv.5 = 65\n",
         {kConfigured, {kStarted}, Portions(4), {quantity("65"), kStopped}},
         true,
         5},
        {"processing fails in the third portion",
         "result.ProcessData.3 = 23\ntext.23 = \"data corrupt\"\n",
         {kConfigured, {kStarted}, Portions(2), {"data corrupt"}},
         false,
         3},
        {"stop fails",
         "result.Stop = 24\ntext.24 = \"still running\"\n",
         {kConfigured, {kStarted}, Portions(5), {"still running"}},
         true,
         5},
        {"receive and stop fail",
         "recv.1 = -1\nresult.Stop = 24\ntext.24 = \"still running\"\n",
         {kConfigured, {kStarted, crate, "still running"}},
         true,
         1},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunFixed(c.scenario);
        EXPECT_EQ(outcome.out, Report(c.middle)) << c.name;
        // A failure of the module is told only in the report; the exit status stays 0.
        EXPECT_EQ(outcome.exit_status, 0) << c.name;
        EXPECT_EQ(CallsOf(outcome.log, "QMX27_Stop").size(), c.stop_called ? 1u : 0u) << c.name;
        EXPECT_EQ(CallsOf(outcome.log, "QMX27_Recv").size(), static_cast<std::size_t>(c.receives))
            << c.name;
        EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u) << c.name;
        // Together with the count above, this means that Close comes once and no library call
        // follows it, not even one for an error text.
        EXPECT_EQ(CallNames(outcome.log).back(), "QMX27_Close") << c.name;
    }
}

// The message for a negative receive is the program's own fixed text, so the library must not be
// asked for one, whatever the negative value.
TEST(MeasurementRun, ReceiveFailureFetchesNoText) {
    const Outcome outcome = RunFixed("recv.1 = -3\n");
    EXPECT_TRUE(CallsOf(outcome.log, "QMX27_GetErrorString").empty()) << outcome.log;
}

TEST(MeasurementRun, ConfigurationIsReportedAsTheLibraryLeftIt) {
    // These values differ from the settings passed to Config, so a report printing its own
    // constants would fail. They also cover the sign of a negative zero, a Base above the signed
    // 16-bit range, and negative integers.
    const Outcome outcome = RunProgram({.scenario = FixedScenario("-2147483648") +
                                                    "config.Fs = -0.0\nconfig.Base = 65535\n"
                                                    "config.AcqTime = -1\n"});
    const std::string expected =
        Lines(kOpened) +
        Lines({"Module has configured successfully", "Fs= -0.00000000000000E+0000", "Base= 65535",
               "AcqTime= -1 mc", "TbaseQnt= -2147483648", kStarted});
    // Only the report up to the start line is compared; the rest is left to other tests. Output
    // that ends too early gives a shorter substring and fails as well.
    EXPECT_EQ(outcome.out.substr(0, expected.size()), expected);
}

TEST(MeasurementRun, FrequencyPrintIsBoundedByTheChannelCount) {
    struct Case {
        int count;
        // The count limited to 0 through 16: -5 prints no frequency and 17 prints sixteen. The
        // five portions are received and announced in every case.
        int printed;
    } cases[] = {{0, 0}, {-5, 0}, {1, 1}, {16, 16}, {17, 16}, {2147483647, 16}};
    for (const Case& c : cases) {
        const Outcome outcome =
            RunFixed("config.LChannelCount = " + std::to_string(c.count) + "\n");
        std::vector<std::string> portions;
        for (int portion = 1; portion <= 5; ++portion) {
            auto block = PortionBlock(portion, c.printed);
            portions.insert(portions.end(), block.begin(), block.end());
        }
        EXPECT_EQ(outcome.out, Report({kConfigured, {kStarted}, portions, {kStopped}})) << c.count;
    }
}

TEST(MeasurementRun, SpecialFrequencyValuesUseTheRealForm) {
    struct Case {
        const char* value;
        // One blank after the colon and then the 23-character field, so a minus sign takes the
        // field's first place and the words for special values stand at its right edge.
        const char* form;
    } cases[] = {
        {"0", "  0.00000000000000E+0000"},
        {"-0.0", " -0.00000000000000E+0000"},
        {"nan", "                     Nan"},
        {"-nan", "                     Nan"},
        {"inf", "                    +Inf"},
        {"-inf", "                    -Inf"},
        {"0x1p-1074", "  4.94065645841247E-0324"},
        {"-1e-300", " -1.00000000000000E-0300"},
        // The double nearest 9.999999999999995 lies below it and stays below ten.
        {"9.999999999999995", "  9.99999999999999E+0000"},
        {"9.999999999999996", "  1.00000000000000E+0001"},
    };
    for (const Case& c : cases) {
        std::string scenario = FixedScenario();
        // This is the line FixedScenario writes for portion 1, channel 0: 1000 * 1 + 1. If the
        // formula changes, find returns npos and replace throws. Replacing the line, not adding
        // another, keeps the key single.
        const std::string key = "freq.1.0 = 1001\n";
        scenario.replace(scenario.find(key), key.size(),
                         "freq.1.0 = " + std::string(c.value) + "\n");
        const Outcome outcome = RunProgram({.scenario = scenario});
        // The line ends on both sides make this a match of one whole line, so extra blanks or
        // digits fail it. Channel 0 of the later portions reads 1002 to 1005 and cannot match by
        // accident.
        EXPECT_NE(outcome.out.find("\r\nValue of frequency for 0 the logic channel:" +
                                   std::string(c.form) + "\r\n"),
                  std::string::npos)
            << c.value;
    }
}

TEST(MeasurementRun, HealthyDefaultRunMatchesTheGoldenTranscript) {
    // Binary mode keeps the transcript's line ends as they are, for a byte by byte comparison.
    std::ifstream golden(e2e::TestDataPath("healthy_run.txt"), std::ios::binary);
    ASSERT_TRUE(golden) << "missing golden transcript";
    std::ostringstream expected;
    expected << golden.rdbuf();
    // At once, and at the module's own pace (a portion every 0.33 s, which
    // the program keeps up with: its default buffer loses nothing).
    for (const bool module_pace : {false, true}) {
        const Outcome outcome = RunProgram({.scenario = "", .module_pace = module_pace});
        EXPECT_EQ(outcome.out, expected.str()) << module_pace;
        EXPECT_EQ(outcome.exit_status, 0);
    }
}

TEST(MeasurementRun, MakesNoHeapAllocationAfterStartUp) {
#ifndef QMX27_ALLOC_COUNTER_PATH
    GTEST_SKIP() << "the allocation counter cannot be preloaded into a sanitizer build";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "the allocation counter is preloaded into POSIX programs";
    std::string temp = (std::filesystem::temp_directory_path() / "qmx27alloc.XXXXXX").string();
    // mkstemp writes the final name over the X's in place, so it needs this writable buffer, and
    // `temp` must stay unchanged for as long as `report` is used.
    char* const report = temp.data();
    const int fd = mkstemp(report);
    ASSERT_GE(fd, 0);
    const Outcome outcome =
        RunProgram({.scenario = "",
                    .environment = {std::string("LD_PRELOAD=") + QMX27_ALLOC_COUNTER_PATH,
                                    std::string("QMX27_ALLOC_REPORT=") + report}});
    std::ifstream in(report);
    std::string counts;
    std::getline(in, counts);
    // Removed before the assertions, since a failing ASSERT leaves the test at once and would
    // leave the file behind.
    unlink(report);
    ASSERT_EQ(outcome.exit_status, 0);
    // A run that ended early could show no allocations simply because it did little, so all five
    // portions must have been processed before the counts mean anything.
    ASSERT_EQ(CallsOf(outcome.log, "QMX27_ProcessData").size(), 5u);
    unsigned long before = 0, after = 0;
    // Both numbers must be read; otherwise `after` would keep its initial 0 and satisfy the check
    // below without a measurement.
    ASSERT_EQ(std::sscanf(counts.c_str(), "before=%lu after=%lu", &before, &after), 2) << counts;
    // The counter sees the allocations of start-up and of the library's
    // set-up, so it is really in place; after that there must be none.
    EXPECT_GT(before, 0u);
    EXPECT_EQ(after, 0u);
#endif
}

}  // namespace
