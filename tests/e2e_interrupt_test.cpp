// Interrupts as the user meets them (Ctrl-C, SIGTERM, SIGHUP), at every point
// of the run: the stand-in sends the signal inside a chosen call, the test
// during the final wait. An interrupt releases the module: a running
// acquisition is stopped, the module closed exactly once, and the process
// ends by the signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::CallNames;
using e2e::Input;
using e2e::Lines;
using e2e::Outcome;
using e2e::RunProgram;

using Strings = std::vector<std::string>;

// The healthy default run's report, line by line.
Strings GoldenLines() {
    std::ifstream in(e2e::TestDataPath("healthy_run.txt"), std::ios::binary);
    Strings lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Where the parts of the healthy report end: the identification block, the
// configuration, the start line, portion p, the stop line.
constexpr std::size_t kOpened = 9;
constexpr std::size_t kConfigured = 14;
constexpr std::size_t kStarted = 15;
constexpr std::size_t Portion(std::size_t p) { return kStarted + 18 * p; }
constexpr std::size_t kStopped = Portion(5) + 1;

const std::string kStopLine = "Module has stoped successfully";

// The report of an interrupted run: the first `count` lines of the healthy
// one, then `more`, then the closing tail without the prompt.
std::string Interrupted(std::size_t count, const Strings& more = {}) {
    Strings lines = GoldenLines();
    lines.resize(count);
    lines.insert(lines.end(), more.begin(), more.end());
    lines.insert(lines.end(), {"", "Closing module"});
    return Lines(lines);
}

// The healthy run's calls: Init, Open, 16 channels, Config, Start, five
// receives and conversions, Stop, Close.
Strings HealthyCalls() {
    Strings calls = {"QMX27_Init", "QMX27_Open"};
    calls.insert(calls.end(), 16, "QMX27_CreateLChannel");
    calls.insert(calls.end(), {"QMX27_Config", "QMX27_Start"});
    for (int i = 0; i < 5; ++i) calls.insert(calls.end(), {"QMX27_Recv", "QMX27_ProcessData"});
    calls.insert(calls.end(), {"QMX27_Stop", "QMX27_Close"});
    return calls;
}

// Index of a call in HealthyCalls.
constexpr std::size_t kConfig = 18;
constexpr std::size_t kStart = 19;
constexpr std::size_t Recv(std::size_t p) { return kStart + 2 * p - 1; }
constexpr std::size_t ProcessData(std::size_t p) { return Recv(p) + 1; }
constexpr std::size_t kStop = ProcessData(5) + 1;

// The first `count` healthy calls, then `more`.
Strings Calls(std::size_t count, const Strings& more) {
    Strings calls = HealthyCalls();
    calls.resize(count);
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

// The report on standard error.
std::string Report(int signal_number) {
    const char* name = signal_number == SIGINT    ? "SIGINT"
                       : signal_number == SIGTERM ? "SIGTERM"
                                                  : "SIGHUP";
    return std::string("qmx27demo: interrupted (") + name + ")\r\n";
}

const Strings kStopAndClose = {"QMX27_Stop", "QMX27_Close"};
const Strings kClose = {"QMX27_Close"};

TEST(Interrupt, InsideEveryCallReleasesTheModuleAndEndsByTheSignal) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX signals; the Windows handler has its own test";
    struct Case {
        const char* name;
        std::string scenario;
        int signal;
        std::string expected_out;
        Strings expected_calls;
    } cases[] = {
        {"Init", "raise.Init = SIGINT", SIGINT, Interrupted(0), Calls(1, kClose)},
        {"Open", "raise.Open = SIGTERM", SIGTERM, Interrupted(1), Calls(2, kClose)},
        {"fifth CreateLChannel", "raise.CreateLChannel.5 = SIGHUP", SIGHUP, Interrupted(kOpened),
         Calls(2 + 5, kClose)},
        {"Config", "raise.Config = SIGINT", SIGINT, Interrupted(kOpened),
         Calls(kConfig + 1, kClose)},
        {"failing Config", "raise.Config = SIGINT\nresult.Config = 5", SIGINT, Interrupted(kOpened),
         Calls(kConfig + 1, kClose)},
        // Acquisition runs once Start has returned 0: the stop step follows.
        {"Start", "raise.Start = SIGTERM", SIGTERM, Interrupted(kConfigured, {kStopLine}),
         Calls(kStart + 1, kStopAndClose)},
        {"failing Start", "raise.Start = SIGTERM\nresult.Start = 6", SIGTERM,
         Interrupted(kConfigured), Calls(kStart + 1, kClose)},
        {"first Recv", "raise.Recv = SIGINT", SIGINT, Interrupted(kStarted, {kStopLine}),
         Calls(Recv(1) + 1, kStopAndClose)},
        // The failed receive's own message is not reported.
        {"failing third Recv", "raise.Recv.3 = SIGHUP\nrecv.3 = -1", SIGHUP,
         Interrupted(Portion(2), {kStopLine}), Calls(Recv(3) + 1, kStopAndClose)},
        // The portion whose processing just returned is not printed.
        {"second ProcessData", "raise.ProcessData.2 = SIGINT", SIGINT,
         Interrupted(Portion(1), {kStopLine}), Calls(ProcessData(2) + 1, kStopAndClose)},
        // A failed conversion would end without the stop step; interrupted
        // while its text is fetched, the text is not written and
        // acquisition is stopped.
        {"text of a failed ProcessData", "result.ProcessData.2 = 9\nraise.GetErrorString = SIGINT",
         SIGINT, Interrupted(Portion(1), {kStopLine}),
         Calls(ProcessData(2) + 1, {"QMX27_GetErrorString", "QMX27_Stop", "QMX27_Close"})},
        // Interrupted before the stop step, the stop's own text is written.
        {"Recv, then Stop fails",
         "raise.Recv.2 = SIGTERM\nresult.Stop = 24\ntext.24 = \"still running\"", SIGTERM,
         Interrupted(Portion(1), {"still running"}),
         Calls(Recv(2) + 1, {"QMX27_Stop", "QMX27_GetErrorString", "QMX27_Close"})},
        // Interrupted during the stop, its result is not reported.
        {"Stop", "raise.Stop = SIGINT", SIGINT, Interrupted(Portion(5)), Calls(kStop + 1, kClose)},
        {"failing Stop", "raise.Stop = SIGINT\nresult.Stop = 24", SIGINT, Interrupted(Portion(5)),
         Calls(kStop + 1, kClose)},
        // Close is not called again, and there is no prompt.
        {"Close", "raise.Close = SIGHUP", SIGHUP, Interrupted(kStopped), HealthyCalls()},
        {"text of a failed Init",
         "result.Init = 4\nraise.GetErrorString = SIGTERM",
         SIGTERM,
         Interrupted(0),
         {"QMX27_Init", "QMX27_GetErrorString", "QMX27_Close"}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunProgram({.scenario = c.scenario + "\n"});
        EXPECT_EQ(outcome.signal, c.signal) << c.name;
        EXPECT_EQ(outcome.exit_status, -1) << c.name;
        EXPECT_EQ(outcome.out, c.expected_out) << c.name;
        EXPECT_EQ(outcome.err, Report(c.signal)) << c.name;
        EXPECT_EQ(CallNames(outcome.log), c.expected_calls) << c.name << "\n" << outcome.log;
        // The input's line was never waited for.
        EXPECT_EQ(outcome.input_consumed, 0) << c.name;
    }
}

TEST(Interrupt, DuringTheFinalWaitEndsTheWait) {
    // Wine turns SIGINT into CTRL_C_EVENT for the Windows program, whose
    // control handler then ends the wait; the process ends with
    // STATUS_CONTROL_C_EXIT, of which the exit status keeps the low byte.
    const bool wine = e2e::UnderWine();
    const std::vector<int> signals =
        wine ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM};
    for (int signal_number : signals) {
        // The program has read "typed" and waits for the rest of the line.
        const Outcome outcome = RunProgram({.scenario = "",
                                            .input_kind = Input::HeldPipe,
                                            .input = "typed",
                                            .signal_when_waiting = signal_number});
        std::ostringstream golden;
        golden << std::ifstream(e2e::TestDataPath("healthy_run.txt"), std::ios::binary).rdbuf();
        if (wine) {
            EXPECT_EQ(outcome.exit_status, 0xC000013A & 0xFF);
            EXPECT_EQ(outcome.err, "qmx27demo: interrupted (Ctrl-C)\r\n");
        } else {
            EXPECT_EQ(outcome.signal, signal_number);
            EXPECT_EQ(outcome.err, Report(signal_number));
        }
        EXPECT_EQ(outcome.out, golden.str());
        EXPECT_EQ(CallNames(outcome.log), HealthyCalls()) << outcome.log;
    }
}

TEST(Interrupt, ASecondOneEndsTheProgramAtOnce) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX signals; the Windows handler has its own test";
    // The first comes inside the second receive, the second inside the stop
    // step that follows: no Close, and what was still buffered is dropped.
    // The stop call ends before its log line is written.
    const Outcome outcome =
        RunProgram({.scenario = "raise.Recv.2 = SIGINT\nraise.Stop = SIGTERM\n"});
    Strings lines = GoldenLines();
    lines.resize(Portion(1));
    std::string passed_on = Lines(lines);
    passed_on.resize(passed_on.size() / 128 * 128);
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(outcome.out, passed_on);
    EXPECT_EQ(outcome.err, "qmx27demo: interrupted again, ending at once\r\n");
    EXPECT_EQ(CallNames(outcome.log), Calls(Recv(2) + 1, {})) << outcome.log;
}

TEST(Interrupt, IgnoredByTheParentStaysIgnored) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX signals";
    // As under nohup: the hang-up changes nothing.
    const Outcome outcome =
        RunProgram({.scenario = "raise.Recv.2 = SIGHUP\n", .ignored_signals = {SIGHUP}});
    std::ostringstream golden;
    golden << std::ifstream(e2e::TestDataPath("healthy_run.txt"), std::ios::binary).rdbuf();
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, golden.str());
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(CallNames(outcome.log), HealthyCalls());
}

}  // namespace
