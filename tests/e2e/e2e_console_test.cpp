// The console as the user meets it: failures of standard output and input,
// the endings of the final wait, faults inside the library, and how the
// report reaches each kind of output.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "e2e/harness.h"

namespace {

using e2e::CallNames;
using e2e::CallsOf;
using e2e::Input;
using e2e::Lines;
using e2e::Outcome;
using e2e::Output;
using e2e::RunProgram;

const std::string kShortRun = "result.Init = 4\ntext.4 = \"no crate\"\n";
const std::string kShortReport =
    Lines({"no crate", "", "Closing module", "Press any key to exit from application"});

TEST(ConsoleFailure, EndsTheRunWithStatusOneAndNoFurtherDeviceStep) {
    const e2e::PlatformTexts& texts = e2e::Texts();
    const std::string write_failed = "qmx27demo: cannot write to standard output: ";
    struct Case {
        const char* name;
        Output output;
        std::string scenario;
        std::string expected_err;
        std::vector<std::string> expected_calls;
    } cases[] = {
        // A character device takes each write at once, so the first fails.
        {"stdout on /dev/full",
         Output::DevFull,
         "",
         write_failed + texts.disk_full + "\r\n",
         {"QMX27_Init"}},
        // A pipe gets whole blocks: the failure shows when the first 128
        // bytes are complete, during the identification block.
        {"stdout a pipe whose reader is gone",
         Output::BrokenPipe,
         "",
         write_failed + texts.broken_pipe + "\r\n",
         {"QMX27_Init", "QMX27_Open"}},
        // Less than a block: the failure shows when the rest is passed on
        // at the end, after the whole run.
        {"short report to a pipe whose reader is gone",
         Output::BrokenPipe,
         kShortRun,
         write_failed + texts.broken_pipe + "\r\n",
         {"QMX27_Init", "QMX27_GetErrorString", "QMX27_Close"}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunProgram({.scenario = c.scenario, .output = c.output});
        EXPECT_EQ(outcome.signal, 0) << c.name;
        EXPECT_EQ(outcome.exit_status, 1) << c.name;
        EXPECT_EQ(outcome.err, c.expected_err) << c.name;
        EXPECT_EQ(CallNames(outcome.log), c.expected_calls) << c.name << "\n" << outcome.log;
    }
}

// Under Wine a closed Unix descriptor does not become a missing Windows
// handle (Wine puts a file of its own on the number), so these two run on
// the POSIX build only.
TEST(ConsoleFailure, ClosedOutputCannotBeOpened) {
    if (e2e::UnderWine()) GTEST_SKIP() << "Wine does not pass a closed descriptor on as such";
    const Outcome outcome = RunProgram({.scenario = "", .output = Output::Closed});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "qmx27demo: cannot open standard output: Bad file descriptor\r\n");
    EXPECT_EQ(CallNames(outcome.log), std::vector<std::string>{"QMX27_Init"});
}

TEST(ConsoleFailure, ClosedInputPassesOnTheReportThenFails) {
    if (e2e::UnderWine()) GTEST_SKIP() << "Wine does not pass a closed descriptor on as such";
    const Outcome outcome = RunProgram({.scenario = kShortRun, .input_kind = Input::Closed});
    EXPECT_EQ(outcome.out, kShortReport);
    EXPECT_EQ(outcome.err, "qmx27demo: cannot read standard input: Bad file descriptor\r\n");
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u);
}

TEST(WaitForLine, EndsAtLineFeedCtrlZOrEndOfInput) {
    struct Case {
        const char* name;
        std::string input;
        long consumed;
    } cases[] = {
        {"end of input at once", "", 0},
        {"LF", "\nnext line", 1},
        {"CR LF", "typed\r\nnext line", 7},
        {"lone CR does not end the line", "a\rb\nnext line", 4},
        {"CR at the very end", "abc\r", 4},
        {"Ctrl-Z",
         "ab\x1a"
         "cd\n",
         3},
        {"end of input without a line end", "no line end", 11},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunProgram({.scenario = kShortRun, .input = c.input});
        EXPECT_EQ(outcome.input_consumed, c.consumed) << c.name;
        EXPECT_EQ(outcome.out, kShortReport) << c.name;
        EXPECT_EQ(outcome.exit_status, 0) << c.name;
    }
}

TEST(WaitForLine, EndsWhenAPipesWriterHasGone) {
    for (const char* input : {"", "no line end"}) {
        const Outcome outcome =
            RunProgram({.scenario = kShortRun, .input_kind = Input::Pipe, .input = input});
        EXPECT_EQ(outcome.out, kShortReport) << input;
        EXPECT_EQ(outcome.err, "") << input;
        EXPECT_EQ(outcome.exit_status, 0) << input;
    }
}

TEST(Fault, InsideALibraryCallIsReportedWithStatusOne) {
    const e2e::PlatformTexts& texts = e2e::Texts();
    struct Case {
        const char* scenario;
        std::string expected_out;
        std::string expected_err;
        std::vector<std::string> expected_calls;
    } cases[] = {
        {"fault.Open = SIGSEGV\n",
         Lines({"Module initialization is successfully"}),
         std::string("qmx27demo: fatal fault: ") + texts.access_fault + "\r\n",
         {"QMX27_Init", "QMX27_Open"}},
        {"fault.Init = SIGFPE\n",
         "",
         std::string("qmx27demo: fatal fault: ") + texts.arithmetic_fault + "\r\n",
         {"QMX27_Init"}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunProgram({.scenario = c.scenario});
        EXPECT_EQ(outcome.signal, 0) << c.scenario;
        EXPECT_EQ(outcome.exit_status, 1) << c.scenario;
        // What was buffered is passed on before the report.
        EXPECT_EQ(outcome.out, c.expected_out) << c.scenario;
        EXPECT_EQ(outcome.err, c.expected_err) << c.scenario;
        EXPECT_EQ(CallNames(outcome.log), c.expected_calls) << c.scenario;
    }
}

TEST(WritePattern, FileAndPipeGetWholeBlocks) {
    E2E_REQUIRE_TOOL("strace", "strace");
    for (Output output : {Output::File, Output::Pipe}) {
        const Outcome outcome =
            RunProgram({.scenario = "", .output = output, .trace_writes = true});
        ASSERT_EQ(outcome.exit_status, 0);
        ASSERT_GT(outcome.out.size(), 128u * 4);
        const std::size_t blocks = outcome.out.size() / 128;
        const std::size_t rest = outcome.out.size() % 128;
        std::vector<long> expected(blocks, 128);
        if (rest != 0) expected.push_back(static_cast<long>(rest));
        EXPECT_EQ(outcome.out_writes, expected);
    }
}

TEST(WritePattern, CharacterDeviceGetsEveryWriteAtItsEnd) {
    E2E_REQUIRE_TOOL("strace", "strace");
    // Each line written whole, and a label before the value that follows it.
    const Outcome outcome = RunProgram({.scenario = "result.Open = 5\ntext.5 = \"closed\"\n",
                                        .output = Output::DevNull,
                                        .trace_writes = true});
    ASSERT_EQ(outcome.exit_status, 0);
    const std::vector<long> expected = {
        sizeof "Module initialization is successfully\r\n" - 1,
        sizeof "closed\r\n" - 1,
        2,
        sizeof "Closing module\r\n" - 1,
        sizeof "Press any key to exit from application\r\n" - 1,
    };
    EXPECT_EQ(outcome.out_writes, expected);

    const Outcome identified = RunProgram({.scenario = "ident.FirmwareVersion = \"2.14\"\n"
                                                       "result.Config = 5\n",
                                           .output = Output::DevNull,
                                           .trace_writes = true});
    ASSERT_GE(identified.out_writes.size(), 5u);
    // Init line, Open line, empty line, then the label and its value apart.
    EXPECT_EQ(identified.out_writes[3], static_cast<long>(sizeof "Firmware version: " - 1));
    EXPECT_EQ(identified.out_writes[4], static_cast<long>(sizeof "2.14\r\n" - 1));
}

}  // namespace
