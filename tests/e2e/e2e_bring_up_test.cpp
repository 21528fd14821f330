// Bring-up and closing as the user sees them: the report on every path, the
// order and arguments of the library calls, and exactly one close.
#include <gtest/gtest.h>
#include <unistd.h>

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
using e2e::Run;
using e2e::RunProgram;
namespace fs = std::filesystem;

// The closing tail every path ends with.
const std::string kClosingTail =
    Lines({"", "Closing module", "Press any key to exit from application"});

// Fixed identification texts, and a configuration failure right after the
// identification block so the report stays short.
const std::string kIdentScenario =
    "ident.FirmwareVersion = \"2.14\"\n"
    "ident.FPGA_Version = \"1.07\"\n"
    "ident.FirmwareDate = \"2026-03-18\"\n"
    "ident.SerialNumber = \"QMX27-000815\"\n"
    "ident.ModuleName = \"QMX27\"\n"
    "result.Config = 99\n"
    "text.99 = \"configuration refused\"\n";

std::string OpenedReport(const std::string& version, const std::string& fpga,
                         const std::string& date, const std::string& serial,
                         const std::string& name) {
    return Lines({"Module initialization is successfully", "Module has opened successfully", "",
                  "Firmware version: " + version, "FPGA_Version: " + fpga, "Firmware date: " + date,
                  "Serial number: " + serial, "ModuleName: " + name, ""});
}

void ExpectClosedOnceAndExitedZero(const Outcome& outcome) {
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u) << outcome.log;
    EXPECT_EQ(CallNames(outcome.log).back(), "QMX27_Close") << outcome.log;
}

TEST(BringUp, HealthyRunCallsEveryOperationInOrderAndClosesOnce) {
    const Outcome outcome = RunProgram({});
    ExpectClosedOnceAndExitedZero(outcome);

    std::vector<std::string> expected = {"QMX27_Init", "QMX27_Open"};
    for (int i = 0; i < 16; ++i) expected.push_back("QMX27_CreateLChannel");
    expected.insert(expected.end(), {"QMX27_Config", "QMX27_Start"});
    for (int i = 0; i < 5; ++i)
        expected.insert(expected.end(), {"QMX27_Recv", "QMX27_ProcessData"});
    expected.insert(expected.end(), {"QMX27_Stop", "QMX27_Close"});
    EXPECT_EQ(CallNames(outcome.log), expected) << outcome.log;

    // The descriptor reaches the library zero-filled, and the crate values
    // Init left in it are passed on unchanged, with slot 5 and the firmware.
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Init")[0], "QMX27_Init desc=zeroed -> 0");
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close")[0], "QMX27_Close desc=same -> 0");
    const std::string open = CallsOf(outcome.log, "QMX27_Open")[0];
    EXPECT_NE(open.find("desc=same "), std::string::npos) << open;
    EXPECT_NE(open.find(" CrateIdAddr=desc Slot=5 Firmware=\"qmx27.ttf\" -> 0"), std::string::npos)
        << open;
    EXPECT_TRUE(outcome.out.starts_with(
        Lines({"Module initialization is successfully", "Module has opened successfully", ""})));
    EXPECT_TRUE(outcome.out.ends_with(Lines({"Module has stoped successfully"}) + kClosingTail));
}

TEST(BringUp, CrateValuesFromInitArePassedToOpenUnchanged) {
    const Outcome outcome = RunProgram({.scenario = "crate.ConnAddr = 0x7F000001\n"
                                                    "crate.ConnPort = 65535\n"
                                                    "crate.CrateId = \"LAB-7\"\n" +
                                                    kIdentScenario});
    ASSERT_EQ(CallsOf(outcome.log, "QMX27_Open").size(), 1u) << outcome.log;
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Open")[0],
              "QMX27_Open desc=same ConnAddr=0x7F000001 ConnPort=65535 CrateId=\"LAB-7\" "
              "CrateIdAddr=desc Slot=5 Firmware=\"qmx27.ttf\" -> 0");
}

TEST(BringUp, InitFailureReportsTheTextAndStillCloses) {
    const Outcome outcome = RunProgram({.scenario = "result.Init = -7\n"
                                                    "text.-7 = \"QMX27: crate not answering\"\n"});
    EXPECT_EQ(outcome.out, Lines({"QMX27: crate not answering"}) + kClosingTail);
    ExpectClosedOnceAndExitedZero(outcome);
    EXPECT_EQ(CallNames(outcome.log),
              (std::vector<std::string>{"QMX27_Init", "QMX27_GetErrorString", "QMX27_Close"}));
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_GetErrorString")[0],
              "QMX27_GetErrorString Code=-7 -> text");
}

TEST(BringUp, OpenFailureFollowsTheInitLine) {
    const Outcome outcome = RunProgram({.scenario = "result.Open = 12\n"
                                                    "text.12 = \"no module in slot 5\"\n"});
    EXPECT_EQ(outcome.out, Lines({"Module initialization is successfully", "no module in slot 5"}) +
                               kClosingTail);
    ExpectClosedOnceAndExitedZero(outcome);
    EXPECT_EQ(CallNames(outcome.log),
              (std::vector<std::string>{"QMX27_Init", "QMX27_Open", "QMX27_GetErrorString",
                                        "QMX27_Close"}));
}

TEST(BringUp, LibraryTextsAreWrittenWhole) {
    const std::string long_text(100000, 'x');
    // 27 bytes a turn: no two 256-byte pieces alike, so a piece written
    // twice or skipped shows.
    std::string turning_text;
    for (int i = 0; i < 1000; ++i) turning_text += "abcdefghijklmnopqrstuvwxyz0";
    struct Case {
        const char* name;
        std::string text_setting;
        std::string expected_line;
    } cases[] = {
        {"null text", "null", ""},
        {"empty text", "\"\"", ""},
        {"very long text", "\"x\" * 100000", long_text},
        {"long text whose pieces differ", "\"abcdefghijklmnopqrstuvwxyz0\" * 1000", turning_text},
        // Converted from the ANSI to the OEM code page: Windows-1252 to 437
        // under Wine's defaults; one code page for both on POSIX.
        {"bytes above 127", "\"Fehler: Ger\\xE4t \\xE9\\xFF\"",
         e2e::UnderWine() ? "Fehler: Ger\x84t \x82\x98" : "Fehler: Ger\xE4t \xE9\xFF"},
    };
    for (const Case& c : cases) {
        const Outcome outcome =
            RunProgram({.scenario = "result.Init = 3\ntext.3 = " + c.text_setting + "\n"});
        EXPECT_EQ(outcome.out, Lines({c.expected_line}) + kClosingTail) << c.name;
        ExpectClosedOnceAndExitedZero(outcome);
    }
}

TEST(BringUp, IdentificationTextsAreWrittenUpToTerminatorOrFieldEnd) {
    struct Case {
        const char* name;
        std::string settings;
        std::string expected;
    } cases[] = {
        {"as given", "", OpenedReport("2.14", "1.07", "2026-03-18", "QMX27-000815", "QMX27")},
        {"empty texts", "ident.ModuleName = \"\"\nident.FirmwareVersion = \"\"\n",
         OpenedReport("", "1.07", "2026-03-18", "QMX27-000815", "")},
        // Texts that fill their fields leave no terminator: each is written
        // to its field's end and no further.
        {"fields full",
         "ident.FirmwareVersion = \"V\" * 8\nident.FPGA_Version = \"F\" * 8\n"
         "ident.FirmwareDate = \"D\" * 16\nident.SerialNumber = \"S\" * 24\n"
         "ident.ModuleName = \"M\" * 16\n",
         OpenedReport(std::string(8, 'V'), std::string(8, 'F'), std::string(16, 'D'),
                      std::string(24, 'S'), std::string(16, 'M'))},
        {"bytes above 127 unchanged", "ident.ModuleName = \"Z\\xE4hler \\xE9\"\n",
         OpenedReport("2.14", "1.07", "2026-03-18", "QMX27-000815", "Z\xE4hler \xE9")},
    };
    for (const Case& c : cases) {
        // Later settings of a key are not allowed, so the case's own
        // settings replace the defaults by coming first and the defaults
        // are filtered.
        std::string scenario = c.settings;
        std::istringstream defaults(kIdentScenario);
        for (std::string line; std::getline(defaults, line);) {
            const std::string key = line.substr(0, line.find(' '));
            if (c.settings.find(key + " ") == std::string::npos) scenario += line + "\n";
        }
        const Outcome outcome = RunProgram({.scenario = scenario});
        EXPECT_EQ(outcome.out, c.expected + Lines({"configuration refused"}) + kClosingTail)
            << c.name;
        ExpectClosedOnceAndExitedZero(outcome);
    }
}

TEST(BringUp, MalformedScenarioFailsInitWithFileAndLine) {
    const Outcome outcome = RunProgram({.scenario = "no.such.setting = 1\n"});
    // The harness puts two lines before the scenario's own.
    EXPECT_NE(outcome.out.find("scenario.txt"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("line 3"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("no.such.setting"), std::string::npos) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with(kClosingTail));
    EXPECT_EQ(outcome.exit_status, 0);
}

// A log path in a scenario as Windows users write it: with / or doubled
// backslashes it works; with single ones (where \t would be a tab) the
// report shows both ways to write it, and the run goes on to its closing.
TEST(BringUp, WindowsPathInAScenarioWorksOrIsRefusedWithTheFix) {
    const fs::path dir = fs::temp_directory_path() / ("qmx27path-" + std::to_string(getpid()));
    fs::create_directories(dir / "temp");
    struct Written {
        const char* name;
        std::string path;  // as the scenario gives it, between the quotes
        bool works;
    };
    // The folder as the program's system names it (Wine: the Unix root is Z:),
    // with single and with doubled backslashes.
    const std::string folder = dir.string();
    std::string single = "Z:", doubled = "Z:";
    for (const char c : folder) {
        single += c == '/' ? "\\" : std::string(1, c);
        doubled += c == '/' ? "\\\\" : std::string(1, c);
    }
    std::vector<Written> cases = {
        {"forward slashes", folder + "/temp/new.txt", true},
        {"single backslashes", single + R"(\temp\new.txt)", false},
    };
    if (e2e::UnderWine()) {
        cases.push_back({"doubled backslashes", doubled + R"(\\temp\\new.txt)", true});
        cases.push_back({"a drive and forward slashes", "Z:" + folder + "/temp/new.txt", true});
    }
    for (const Written& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "temp" / "new.txt");
        const fs::path scenario = dir / "scenario.txt";
        std::ofstream(scenario) << "pace = instant\nlog = \"" << c.path << "\"\n";
        const Outcome outcome =
            RunProgram({.scenario = "", .environment = {"QMX27SIM_SCENARIO=" + scenario.string()}});
        EXPECT_EQ(outcome.exit_status, 0);
        if (c.works) {
            EXPECT_TRUE(outcome.out.starts_with("Module initialization is successfully\r\n"))
                << outcome.out;
            EXPECT_NE(e2e::ReadFile(dir / "temp" / "new.txt").find("QMX27_Close"),
                      std::string::npos);
            continue;
        }
        EXPECT_NE(outcome.out.find(R"(log: the path ")"), std::string::npos)
            << outcome.out << outcome.err;
        EXPECT_NE(outcome.out.find(R"(" has single backslashes)"), std::string::npos);
        EXPECT_NE(outcome.out.find(R"(/temp/new.txt" or ")"), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.out.find(R"(\\temp\\new.txt")"), std::string::npos) << outcome.out;
        EXPECT_TRUE(outcome.out.ends_with(kClosingTail));
        EXPECT_FALSE(fs::exists(dir / "temp" / "new.txt"));
    }
    fs::remove_all(dir);
}

TEST(BringUp, InputAlreadyAtItsEndEndsTheRunAfterThePrompt) {
    const Outcome outcome =
        RunProgram({.scenario = "result.Init = 1\ntext.1 = \"down\"\n", .input = ""});
    EXPECT_EQ(outcome.out, Lines({"down"}) + kClosingTail);
    ExpectClosedOnceAndExitedZero(outcome);
}

}  // namespace
