// Interrupts as the user and launchers give them (Ctrl-C, Ctrl-\, SIGTERM,
// SIGHUP, a closed terminal, repeated ones), at every point of the run: the
// stand-in sends the signal inside a chosen call, the test during the final
// wait, the system when the terminal hangs up. An interrupt releases the
// module: a running acquisition is stopped, the module closed exactly once,
// and the process ends by the signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/scratch.h"

namespace {

using e2e::CallNames;
using e2e::CallsOf;
using e2e::Input;
using e2e::Lines;
using e2e::Outcome;
using e2e::Output;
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

std::string SignalName(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGALRM:
            return "SIGALRM";
        case SIGXCPU:
            return "SIGXCPU";
        default:
            return "?";
    }
}

// The note written when the interrupt comes.
std::string Note(int signal_number) {
    return "qmx27demo: " + SignalName(signal_number) +
           ": stopping and closing the module (Ctrl-C again leaves it as it is)\r\n";
}

// The last line of an interrupted run.
std::string Ending(int signal_number) {
    return "qmx27demo: interrupted (" + SignalName(signal_number) + ")\r\n";
}

// Standard error of an interrupted run: the note at once, the last line at
// the end.
std::string Report(int signal_number) { return Note(signal_number) + Ending(signal_number); }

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
        // Every signal that would end the process is an interrupt.
        {"Open, SIGQUIT", "raise.Open = SIGQUIT", SIGQUIT, Interrupted(1), Calls(2, kClose)},
        {"Start, SIGUSR1", "raise.Start = SIGUSR1", SIGUSR1, Interrupted(kConfigured, {kStopLine}),
         Calls(kStart + 1, kStopAndClose)},
        {"fourth Recv, SIGALRM", "raise.Recv.4 = SIGALRM", SIGALRM,
         Interrupted(Portion(3), {kStopLine}), Calls(Recv(4) + 1, kStopAndClose)},
        {"Config, SIGXCPU", "raise.Config = SIGXCPU", SIGXCPU, Interrupted(kOpened),
         Calls(kConfig + 1, kClose)},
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
            EXPECT_EQ(outcome.exit_status, 0xC000013A & 0xFF) << "signal " << outcome.signal;
            EXPECT_EQ(outcome.err, "qmx27demo: interrupted (Ctrl-C)\r\n");
        } else {
            EXPECT_EQ(outcome.signal, signal_number);
            // The module is closed by then: nothing to announce.
            EXPECT_EQ(outcome.err, Ending(signal_number));
        }
        EXPECT_EQ(outcome.out, golden.str());
        EXPECT_EQ(CallNames(outcome.log), HealthyCalls()) << outcome.log;
        EXPECT_FALSE(outcome.input_ended_by_test) << "the interrupt did not end the wait";
    }
}

TEST(Interrupt, RepeatedOnlyCtrlCOrCtrlBackslashASecondLaterAbandonsTheModule) {
#ifndef QMX27_SLOW_STOP_PATH
    GTEST_SKIP() << "the slow-stop shim is not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX signals; the Windows handler has its own test";
    // The first interrupt comes inside the second receive, the next inside
    // the stop step that follows: at once, or after the stop has taken
    // 1.2 s.
    Strings lines = GoldenLines();
    lines.resize(Portion(1));
    std::string passed_on = Lines(lines);
    passed_on.resize(passed_on.size() / 128 * 128);
    const std::string released = Interrupted(Portion(1), {kStopLine});
    const Strings all_calls = Calls(Recv(2) + 1, kStopAndClose);
    struct Case {
        const char* scenario;
        const char* delay_ms;
        int signal;
        std::string expected_out;
        std::string expected_err;
        Strings expected_calls;
    } cases[] = {
        // Within the first second a Ctrl-C counts as the first.
        {"raise.Recv.2 = SIGINT\nraise.Stop = SIGINT\n", "0", SIGINT, released, Report(SIGINT),
         all_calls},
        // A hang-up or a termination never abandons the module.
        {"raise.Recv.2 = SIGINT\nraise.Stop = SIGTERM\n", "0", SIGINT, released, Report(SIGINT),
         all_calls},
        {"raise.Recv.2 = SIGINT\nraise.Stop = SIGHUP\n", "1200", SIGINT, released, Report(SIGINT),
         all_calls},
        {"raise.Recv.2 = SIGHUP\nraise.Stop = SIGTERM\n", "1200", SIGHUP, released, Report(SIGHUP),
         all_calls},
        // Ctrl-C or Ctrl-\ a second later: no further call, nothing more
        // passed on; the stop call ends before its log line is written.
        {"raise.Recv.2 = SIGTERM\nraise.Stop = SIGINT\n", "1200", SIGINT, passed_on,
         Note(SIGTERM) + "qmx27demo: SIGINT again: the module is left as it is\r\n",
         Calls(Recv(2) + 1, {})},
        {"raise.Recv.2 = SIGHUP\nraise.Stop = SIGQUIT\n", "1200", SIGQUIT, passed_on,
         Note(SIGHUP) + "qmx27demo: SIGQUIT again: the module is left as it is\r\n",
         Calls(Recv(2) + 1, {})},
    };
    for (const Case& c : cases) {
        const Outcome outcome =
            RunProgram({.scenario = c.scenario,
                        .environment = {std::string("LD_PRELOAD=") + QMX27_SLOW_STOP_PATH,
                                        std::string("QMX27_STOP_DELAY_MS=") + c.delay_ms,
                                        "ASAN_OPTIONS=verify_asan_link_order=0"}});
        const std::string name = std::string(c.scenario) + " after " + c.delay_ms + " ms";
        EXPECT_EQ(outcome.signal, c.signal) << name;
        EXPECT_EQ(outcome.out, c.expected_out) << name;
        EXPECT_EQ(outcome.err, c.expected_err) << name;
        EXPECT_EQ(CallNames(outcome.log), c.expected_calls) << name << "\n" << outcome.log;
    }
#endif
}

TEST(Interrupt, NothingTheConsoleDoesStopsTheClosing) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX signals and descriptors";
    // After the interrupt a failed write drops the rest of the report; the
    // stop step and Close still run, and the run ends as interrupted.
    struct Case {
        const char* name;
        std::string scenario;
        Output output;
        long file_size_limit;
        int signal;
        Strings expected_calls;
    } cases[] = {
        {"disk full", "raise.Init = SIGTERM", Output::DevFull, 0, SIGTERM, Calls(1, kClose)},
        {"reader gone", "raise.Open = SIGHUP", Output::BrokenPipe, 0, SIGHUP, Calls(2, kClose)},
        // The blocks before the interrupt fit; the first one after it is cut
        // short by the limit.
        {"file size limit while acquiring", "raise.Recv.3 = SIGINT", Output::File,
         static_cast<long>(Interrupted(Portion(2)).size() / 128 * 128 + 10), SIGINT,
         Calls(Recv(3) + 1, kStopAndClose)},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunProgram({.scenario = c.scenario + "\n",
                                            .output = c.output,
                                            .file_size_limit = c.file_size_limit});
        EXPECT_EQ(outcome.signal, c.signal) << c.name;
        EXPECT_EQ(outcome.err, Report(c.signal)) << c.name;
        EXPECT_EQ(CallNames(outcome.log), c.expected_calls) << c.name << "\n" << outcome.log;
    }
}

TEST(Interrupt, AStandardOutputThatTakesNothingMoreIsGivenUp) {
    // Standard output a full pipe nobody reads: the program waits for room,
    // as it should, until the interrupt comes; then the stop step and Close
    // follow after a short bound (the harness gives up on it after 30 s).
    // A second Ctrl-C comes 1.2 s after the first, too late to matter.
    // Under Wine a write to a Unix pipe cannot be cancelled, so the pipe
    // there is a Windows one.
    const bool wine = e2e::UnderWine();
    const int signal_number = wine ? SIGINT : SIGTERM;
    const Outcome outcome =
        RunProgram({.scenario = "",
                    .output = wine ? Output::UnreadWindowsPipe : Output::UnreadPipe,
                    .signal_when_stuck = signal_number,
                    .repeat_after_ms = 1200});
    const std::string golden = Lines(GoldenLines());
    // What the pipe took, and none of the wind-down's lines.
    EXPECT_GE(outcome.out.size(), 4096u);
    EXPECT_EQ(outcome.out, golden.substr(0, outcome.out.size()));
    EXPECT_EQ(outcome.out.find("Module has stoped"), std::string::npos);
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Stop").size(), 1u) << outcome.log;
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u) << outcome.log;
    if (wine) {
        EXPECT_EQ(outcome.exit_status, 0xC000013A & 0xFF);
        EXPECT_EQ(outcome.err,
                  "qmx27demo: Ctrl-C: stopping and closing the module (Ctrl-C again leaves it as "
                  "it is)\r\nqmx27demo: interrupted (Ctrl-C)\r\n");
        return;
    }
    EXPECT_EQ(outcome.out, golden.substr(0, 4096));
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(outcome.err, Report(SIGTERM));
}

TEST(Interrupt, ClosingTheTerminalWindowReleasesTheModule) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX terminals";
    // The controlling terminal hangs up during a receive, and the shell
    // sends one more SIGHUP: with the report going to that terminal (whose
    // writes then fail) or to a file.
    for (Output output : {Output::Terminal, Output::File}) {
        const Outcome outcome = RunProgram(
            {.scenario = "", .module_pace = true, .output = output, .hang_up_terminal = true});
        const char* name = output == Output::Terminal ? "terminal" : "file";
        EXPECT_EQ(outcome.signal, SIGHUP) << name;
        EXPECT_EQ(outcome.err, Report(SIGHUP)) << name;
        EXPECT_EQ(CallsOf(outcome.log, "QMX27_Stop").size(), 1u) << name << "\n" << outcome.log;
        EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u) << name << "\n" << outcome.log;
        if (output == Output::File) {
            const std::string tail = "Module has stoped successfully\r\n\r\nClosing module\r\n";
            ASSERT_GE(outcome.out.size(), tail.size()) << name;
            EXPECT_EQ(outcome.out.substr(outcome.out.size() - tail.size()), tail) << name;
        }
    }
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

TEST(Interrupt, AHungUpTerminalIsTheClosedWindowNotAConsoleFailure) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX terminals";
    // The report's terminal hangs up during a receive, and no SIGHUP comes
    // (it is not the program's controlling terminal, or the signal is still
    // on its way): the next write fails with EIO, which ends the run as the
    // hang-up does.
    const Outcome outcome = RunProgram({.scenario = "",
                                        .module_pace = true,
                                        .output = Output::ForeignTerminal,
                                        .hang_up_terminal = true});
    EXPECT_EQ(outcome.signal, SIGHUP);
    EXPECT_EQ(outcome.err, Report(SIGHUP));
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Stop").size(), 1u) << outcome.log;
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u) << outcome.log;
    // Ignored by the parent, the hang-up interrupts nothing: the failed
    // write is a console failure.
    const Outcome ignored = RunProgram({.scenario = "",
                                        .module_pace = true,
                                        .output = Output::ForeignTerminal,
                                        .ignored_signals = {SIGHUP},
                                        .hang_up_terminal = true});
    EXPECT_EQ(ignored.exit_status, 1);
    EXPECT_EQ(ignored.err, "qmx27demo: cannot write to standard output: Input/output error\r\n");
    EXPECT_TRUE(CallsOf(ignored.log, "QMX27_Close").empty()) << ignored.log;
}

TEST(Interrupt, ABlockedWriteIsGivenUpWhateverTheStreamIs) {
#ifndef QMX27_STREAMS_PATH
    GTEST_SKIP() << "the stream shim is not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX descriptors";
    // Standard output full and nobody reading, where the program has no
    // description of its own to wait on: another user's pipe (the reopen is
    // refused), no /proc, a socket; and also standard error full. SIGTERM
    // still brings the stop step and Close, and the end.
    struct Case {
        const char* name;
        Output output;
        const char* reopen;
        bool error_full;
    } cases[] = {
        {"another user's pipe", Output::UnreadPipe, "eacces", false},
        {"no /proc", Output::UnreadPipe, "enoent", false},
        {"another user's pipes, standard error full", Output::UnreadPipe, "eacces", true},
        {"socket", Output::UnreadSocket, "", false},
        {"socket, standard error full", Output::UnreadSocket, "", true},
    };
    for (const Case& c : cases) {
        const Outcome outcome =
            RunProgram({.scenario = "",
                        .output = c.output,
                        .environment = e2e::Preloading(QMX27_STREAMS_PATH,
                                                       {std::string("QMX27_REOPEN=") + c.reopen}),
                        .signal_when_stuck = SIGTERM,
                        .error_full_pipe = c.error_full});
        EXPECT_EQ(outcome.signal, SIGTERM) << c.name;
        if (!c.error_full) {
            EXPECT_EQ(outcome.err, Report(SIGTERM)) << c.name;
        }
        EXPECT_EQ(CallsOf(outcome.log, "QMX27_Stop").size(), 1u) << c.name << "\n" << outcome.log;
        EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u) << c.name << "\n" << outcome.log;
        EXPECT_FALSE(outcome.out.empty()) << c.name;
        EXPECT_EQ(outcome.out, Lines(GoldenLines()).substr(0, outcome.out.size())) << c.name;
    }
#endif
}

TEST(Interrupt, TheWindDownsWaitIsOneBoundInAll) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX pipes";
    // After the interrupt the stop step fails with a text of 200,000 bytes,
    // and a reader takes 4 KiB every 0.4 s: each wait gets room, but all of
    // them together last the one bound, not one bound each (19 s).
    const Outcome slow = RunProgram({.scenario = "result.Stop = 24\ntext.24 = \"x\" * 200000\n",
                                     .output = Output::UnreadPipe,
                                     .signal_when_stuck = SIGTERM,
                                     .slow_reader_ms = 400});
    EXPECT_EQ(slow.signal, SIGTERM);
    EXPECT_EQ(CallsOf(slow.log, "QMX27_Close").size(), 1u) << slow.log;
    EXPECT_LT(slow.ended_after_signal_ms, 5000);

#ifdef QMX27_SLOW_STOP_PATH
    // The reader begins 1 s after SIGTERM, while the stop step still runs:
    // what was given up stays given up, without a hole in the report.
    const Outcome late = RunProgram(
        {.scenario = "",
         .output = Output::UnreadPipe,
         .environment = e2e::Preloading(QMX27_SLOW_STOP_PATH, {"QMX27_STOP_DELAY_MS=2000"}),
         .signal_when_stuck = SIGTERM,
         .read_after_ms = 1000});
    EXPECT_EQ(late.signal, SIGTERM);
    EXPECT_EQ(late.out, Lines(GoldenLines()).substr(0, 4096));
    EXPECT_EQ(CallsOf(late.log, "QMX27_Close").size(), 1u) << late.log;
#endif
}

TEST(Interrupt, ATerminalWithItsOutputStoppedIsGivenUp) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX terminals";
    // Ctrl-S before the first line: every write waits; SIGTERM ends that.
    const Outcome outcome = RunProgram(
        {.scenario = "", .output = Output::StoppedTerminal, .signal_when_stuck = SIGTERM});
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(outcome.err, Report(SIGTERM));
    EXPECT_EQ(CallNames(outcome.log), Calls(1, kClose)) << outcome.log;
}

TEST(Interrupt, DuringAFailedConversionsTextStopsAcquisitionAtAnyMoment) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX pipes";
    // The conversion of the second portion fails; SIGTERM comes while its
    // long text waits for room in a full standard output. Acquisition runs,
    // so the stop step follows as when it comes during GetErrorString.
    const Outcome outcome =
        RunProgram({.scenario = "result.ProcessData.2 = 9\ntext.9 = \"conversion failed \" * 400\n",
                    .output = Output::UnreadPipe,
                    .signal_when_stuck = SIGTERM});
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(outcome.err, Report(SIGTERM));
    EXPECT_EQ(CallNames(outcome.log),
              Calls(ProcessData(2) + 1, {"QMX27_GetErrorString", "QMX27_Stop", "QMX27_Close"}))
        << outcome.log;
}

TEST(Interrupt, EndsAReadThatWaitsAfterAnotherReaderTookTheInput) {
#if !defined(QMX27_STREAMS_PATH) || !defined(QMX27_LIBRARY_HELPERS_PATH)
    GTEST_SKIP() << "the stream and library helper shims are not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX descriptors";
    // Poll announced the input, another reader took it: the read waits, and
    // SIGTERM ends that wait too, sent to the process or to a thread of the
    // library's.
    const std::string shims = std::string(QMX27_STREAMS_PATH) + ":" + QMX27_LIBRARY_HELPERS_PATH;
    for (bool to_thread : {false, true}) {
        const Outcome outcome =
            RunProgram({.scenario = "",
                        .input_kind = Input::HeldPipe,
                        .input = "typed",
                        .environment = e2e::Preloading(shims.c_str(), {"QMX27_STDIN_STOLEN=1"}),
                        .signal_when_waiting = SIGTERM,
                        .signal_library_thread = to_thread});
        EXPECT_EQ(outcome.signal, SIGTERM) << to_thread;
        EXPECT_EQ(outcome.err, Ending(SIGTERM)) << to_thread;
        EXPECT_FALSE(outcome.input_ended_by_test) << "the interrupt did not end the wait";
    }
#endif
}

TEST(Interrupt, ANoteThatCannotBeWrittenNeverHoldsTheNextCtrlC) {
    if (!e2e::UnderWine()) GTEST_SKIP() << "Windows console control handlers";
    // Standard error is full from the start, and the stop step takes 8 s:
    // the first Ctrl-C's note cannot be written, and a second Ctrl-C 1.5 s
    // later still ends the program at once (not after the stop step).
    namespace fs = std::filesystem;
    const fs::path program = std::getenv("QMX27_TEST_PROGRAM");
    // Laid out as bin/ is: the program and its library in simulated/, the
    // launcher in test/.
    const test_support::ScratchDir bench("qmx27note");
    fs::create_directories(bench / "simulated");
    fs::create_directories(bench / "test");
    fs::copy_file(program, bench / "simulated" / program.filename().string());
    fs::copy_file(e2e::WindowsBinDir() / "test" / "crt-ucrtbase" / "qmx27api.dll",
                  bench / "simulated" / "qmx27api.dll");
    fs::copy_file(e2e::PipeLauncher(), bench / "test" / "pipe_launcher.exe");
    const fs::path copy = bench / "simulated" / program.filename().string();
    Outcome outcome;
    {
        const test_support::EnvironmentOverride as_program("QMX27_TEST_PROGRAM", copy.c_str());
        outcome = RunProgram({.scenario = "",
                              .environment = {"QMX27_CRT_END=none", "QMX27_STOP_MS=8000"},
                              .signal_when_stuck = SIGINT,
                              .repeat_after_ms = 1500,
                              .error_full_windows_pipe = true});
    }
    EXPECT_EQ(outcome.exit_status, 0xC000013A & 0xFF);
    EXPECT_LT(outcome.ended_after_signal_ms, 4000);
    EXPECT_EQ(outcome.out.find("Closing module"), std::string::npos) << outcome.out;
}

TEST(Interrupt, SentToALibraryThreadStillEndsTheProgramsWait) {
#ifndef QMX27_LIBRARY_HELPERS_PATH
    GTEST_SKIP() << "the library helper shim is not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX threads";
    // `kill <tid>` of the library's thread runs the handler there: the
    // program's wait for its line ends all the same ...
    const Outcome waiting =
        RunProgram({.scenario = "",
                    .input_kind = Input::HeldPipe,
                    .input = "typed",
                    .environment = e2e::Preloading(QMX27_LIBRARY_HELPERS_PATH, {}),
                    .signal_when_waiting = SIGTERM,
                    .signal_library_thread = true});
    EXPECT_EQ(waiting.signal, SIGTERM);
    EXPECT_EQ(waiting.err, Ending(SIGTERM));
    EXPECT_FALSE(waiting.input_ended_by_test) << "the interrupt did not end the wait";
    // ... and so does its wait for room in a full standard output.
    const Outcome full = RunProgram({.scenario = "",
                                     .output = Output::UnreadPipe,
                                     .environment = e2e::Preloading(QMX27_LIBRARY_HELPERS_PATH, {}),
                                     .signal_when_stuck = SIGTERM,
                                     .signal_library_thread = true});
    EXPECT_EQ(full.signal, SIGTERM);
    EXPECT_EQ(full.err, Report(SIGTERM));
    EXPECT_EQ(CallsOf(full.log, "QMX27_Stop").size(), 1u) << full.log;
    EXPECT_EQ(CallsOf(full.log, "QMX27_Close").size(), 1u) << full.log;
#endif
}

}  // namespace
