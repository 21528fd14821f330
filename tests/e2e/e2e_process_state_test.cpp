// The run against what a hostile parent hands it: streams left non-blocking,
// a file-size limit, fault signals blocked, a library that aborts or exits
// or changes the signal state, a standard output that takes nothing.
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

namespace fs = std::filesystem;
using e2e::CallNames;
using e2e::CallsOf;
using e2e::Input;
using e2e::Outcome;
using e2e::Output;
using e2e::RunProgram;

std::string Golden() {
    std::ostringstream text;
    text << std::ifstream(e2e::TestDataPath("healthy_run.txt"), std::ios::binary).rdbuf();
    return text.str();
}

// The healthy report up to the line that starts with `line`, exclusive.
std::string GoldenBefore(const std::string& line) {
    const std::string golden = Golden();
    return golden.substr(0, golden.find("\r\n" + line) + 2);
}

void ExpectHealthyRun(const Outcome& outcome, const char* name) {
    EXPECT_EQ(outcome.signal, 0) << name;
    EXPECT_EQ(outcome.exit_status, 0) << name;
    EXPECT_EQ(outcome.out, Golden()) << name;
    EXPECT_EQ(outcome.err, "") << name;
    EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u) << name;
}

TEST(InheritedState, StreamsThatWouldBlockAreWaitedOn) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX descriptors";
    // Standard output a non-blocking pipe of one page, read only while the
    // program waits for room: writes meet EAGAIN and are tried again, and
    // the pipe still gets whole blocks, none lost or repeated.
    const Outcome slow =
        RunProgram({.scenario = "", .output = Output::SlowNonBlockingPipe, .trace_writes = true});
    ExpectHealthyRun(slow, "non-blocking output");
    std::vector<long> written;
    long would_block = 0;
    for (long size : slow.out_writes) {
        if (size < 0) {
            ++would_block;
        } else {
            written.push_back(size);
        }
    }
    const std::size_t size = Golden().size();
    std::vector<long> blocks(size / 128, 128);
    if (size % 128 != 0) blocks.push_back(static_cast<long>(size % 128));
    EXPECT_EQ(written, blocks);
    EXPECT_GT(would_block, 0) << "the pipe was never full";

    // Standard input non-blocking and empty when the wait begins: the wait
    // goes on until the line comes.
    const Outcome waiting = RunProgram({.scenario = "",
                                        .input_kind = Input::HeldPipe,
                                        .input = "typed",
                                        .nonblocking_input = true,
                                        .input_when_waiting = " more\n"});
    ExpectHealthyRun(waiting, "non-blocking input");
}

TEST(InheritedState, NonBlockingPipesOfWindowsAreWaitedOn) {
    if (!e2e::UnderWine()) GTEST_SKIP() << "Windows named pipes in PIPE_NOWAIT mode";
    // Standard output, then standard input, a PIPE_NOWAIT pipe whose other
    // end starts after a second: the program waits as on a blocking one (an
    // empty input is no end of input: the launcher exits with 124 when the
    // program has ended before its line came).
    const char* launcher = std::getenv("QMX27_TEST_LAUNCHER");
    for (const char* direction : {"out", "in"}) {
        setenv(
            "QMX27_TEST_LAUNCHER",
            (std::string(launcher) + " " + e2e::PipeLauncher() + " " + direction + " 1000").c_str(),
            1);
        const Outcome outcome = RunProgram({.scenario = ""});
        setenv("QMX27_TEST_LAUNCHER", launcher, 1);
        EXPECT_EQ(outcome.exit_status, 0) << direction;
        EXPECT_EQ(outcome.out, Golden()) << direction;
        EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u) << direction;
        EXPECT_EQ(outcome.err, "") << direction;
    }
}

TEST(InheritedState, FileSizeLimitIsAConsoleFailure) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX resource limit";
    // Room for 32 blocks: the write of the 33rd fails with EFBIG, which is
    // reported, instead of SIGXFSZ ending the process.
    const Outcome outcome =
        RunProgram({.scenario = "", .output = Output::File, .file_size_limit = 32 * 128});
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, Golden().substr(0, 32 * 128));
    EXPECT_EQ(outcome.err, "qmx27demo: cannot write to standard output: File too large\r\n");
    // No further device step.
    EXPECT_TRUE(CallsOf(outcome.log, "QMX27_Stop").empty()) << outcome.log;
    EXPECT_TRUE(CallsOf(outcome.log, "QMX27_Close").empty()) << outcome.log;

    // The limit inside the last, short block: its write is cut short, and
    // the rest of it fails.
    const std::size_t size = Golden().size();
    ASSERT_NE(size % 128, 0u);
    const long limit = static_cast<long>(size) - 3;
    const Outcome last =
        RunProgram({.scenario = "", .output = Output::File, .file_size_limit = limit});
    EXPECT_EQ(last.exit_status, 1);
    EXPECT_EQ(last.out, Golden().substr(0, static_cast<std::size_t>(limit)));
    EXPECT_EQ(last.err, "qmx27demo: cannot write to standard output: File too large\r\n");
}

TEST(InheritedState, FaultsBlockedInTheSignalMaskAreStillReported) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX signal mask";
    const std::vector<int> blocked = {SIGSEGV, SIGFPE, SIGBUS, SIGILL, SIGABRT};
    struct Case {
        const char* scenario;
        std::string expected_out;
        const char* fault;
    } cases[] = {
        {"fault.Open = SIGSEGV\n", "Module initialization is successfully\r\n",
         "segmentation fault (SIGSEGV)"},
        {"fault.Init = SIGFPE\n", "", "arithmetic fault (SIGFPE)"},
        {"fault.Recv.3 = SIGABRT\n", GoldenBefore("Received 3 portion"), "abort (SIGABRT)"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunProgram({.scenario = c.scenario, .blocked_signals = blocked});
        EXPECT_EQ(outcome.signal, 0) << c.scenario;
        EXPECT_EQ(outcome.exit_status, 1) << c.scenario;
        EXPECT_EQ(outcome.out, c.expected_out) << c.scenario;
        EXPECT_EQ(outcome.err, std::string("qmx27demo: fatal fault: ") + c.fault + "\r\n")
            << c.scenario;
        EXPECT_TRUE(CallsOf(outcome.log, "QMX27_Close").empty()) << c.scenario;
    }
}

TEST(LibraryEndsTheProcess, AbortAndStackOverflowAreFaultsAndExitStillPassesTheReportOn) {
    const std::string before_stop = GoldenBefore("Module has stoped successfully");
    struct Case {
        const char* scenario;
        int exit_status;
        std::string expected_err;
    } cases[] = {
        {"fault.Stop = SIGABRT\n", 1, "qmx27demo: fatal fault: abort (SIGABRT)\r\n"},
        // Reported from a stack of its own.
        {"fault.Stop = stack-overflow\n", 1,
         std::string("qmx27demo: fatal fault: ") +
             (e2e::UnderWine() ? "stack overflow (EXCEPTION_STACK_OVERFLOW)"
                               : "segmentation fault (SIGSEGV)") +
             "\r\n"},
        // The library's own exit status stands.
        {"fault.Stop = exit\n", 3, "qmx27demo: the device library ended the program\r\n"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunProgram({.scenario = c.scenario});
        EXPECT_EQ(outcome.signal, 0) << c.scenario;
        EXPECT_EQ(outcome.exit_status, c.exit_status) << c.scenario;
        EXPECT_EQ(outcome.out, before_stop) << c.scenario;
        EXPECT_EQ(outcome.err, c.expected_err) << c.scenario;
        EXPECT_EQ(CallNames(outcome.log).back(), "QMX27_Stop") << c.scenario;
    }
}

TEST(LibraryEndsTheProcess, ThroughACRuntimeOfItsOwn) {
    if (!e2e::UnderWine()) GTEST_SKIP() << "Windows device libraries built with another C runtime";
    // Beside the program, a library that ends the process inside the first
    // receive through ucrtbase's or msvcr100's abort() or exit(4), through
    // ExitProcess as one with its runtime linked in does, or through the
    // runtime of a DLL it loaded in Init ("late").
    const fs::path program = std::getenv("QMX27_TEST_PROGRAM");
    const std::string started = "Module has started successfully\r\n";
    struct Case {
        const char* runtime;
        const char* end;
        int exit_status;
        const char* expected_err;
    } cases[] = {
        {"ucrtbase", "abort", 1, "qmx27demo: fatal fault: abort (SIGABRT)\r\n"},
        {"ucrtbase", "exit", 4, "qmx27demo: the device library ended the program\r\n"},
        {"msvcr100", "abort", 1, "qmx27demo: fatal fault: abort (SIGABRT)\r\n"},
        {"msvcr100", "exit", 4, "qmx27demo: the device library ended the program\r\n"},
        {"ucrtbase", "exitprocess", 5, "qmx27demo: the device library ended the program\r\n"},
        {"late", "abort", 1, "qmx27demo: fatal fault: abort (SIGABRT)\r\n"},
        {"late", "exit", 4, "qmx27demo: the device library ended the program\r\n"},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.runtime) + " " + c.end;
        std::string pattern = (fs::temp_directory_path() / "qmx27crt.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        const fs::path bench = pattern;
        fs::copy_file(program, bench / program.filename());
        for (const auto& library : fs::directory_iterator(e2e::WindowsBinDir() / "test" /
                                                          (std::string("crt-") + c.runtime))) {
            if (library.path().extension() == ".dll") {
                fs::copy_file(library.path(), bench / library.path().filename());
            }
        }
        setenv("QMX27_TEST_PROGRAM", (bench / program.filename()).c_str(), 1);
        const Outcome outcome =
            RunProgram({.scenario = "", .environment = {std::string("QMX27_CRT_END=") + c.end}});
        setenv("QMX27_TEST_PROGRAM", program.c_str(), 1);
        fs::remove_all(bench);
        EXPECT_EQ(outcome.exit_status, c.exit_status) << name;
        EXPECT_EQ(outcome.err, c.expected_err) << name;
        // Everything written before the library ended the process.
        EXPECT_EQ(outcome.out.rfind("Module initialization is successfully\r\n", 0), 0u) << name;
        ASSERT_GE(outcome.out.size(), started.size()) << name;
        EXPECT_EQ(outcome.out.substr(outcome.out.size() - started.size()), started) << name;
    }
}

TEST(InheritedState, AWriteThatTakesNothingFailsAfterBoundedTries) {
#ifndef QMX27_WRITE_STALL_PATH
    GTEST_SKIP() << "the write shim is not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "the shim is preloaded into POSIX programs";
    auto run = [](const char* stalls) {
        return RunProgram({.scenario = "",
                           .environment = {std::string("LD_PRELOAD=") + QMX27_WRITE_STALL_PATH,
                                           std::string("QMX27_STALLED_WRITES=") + stalls,
                                           "ASAN_OPTIONS=verify_asan_link_order=0"}});
    };
    // A few writes without progress are tried again; so are many, as long
    // as some progress comes between them.
    ExpectHealthyRun(run("10"), "ten stalled writes");
    ExpectHealthyRun(run("alternate"), "one byte every other write");
    // A standard output that never takes a byte is a console failure.
    const Outcome stuck = run("all");
    EXPECT_EQ(stuck.exit_status, 1);
    EXPECT_EQ(stuck.out, "");
    EXPECT_EQ(stuck.err, "qmx27demo: cannot write to standard output: Input/output error\r\n");
    // The first block fills during the identification block.
    EXPECT_EQ(CallNames(stuck.log), (std::vector<std::string>{"QMX27_Init", "QMX27_Open"}));
#endif
}

TEST(LibraryChangesSignalState, ConsoleFailuresFaultsAndInterruptsStillCount) {
#ifndef QMX27_INIT_STATE_PATH
    GTEST_SKIP() << "the signal-state shim is not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "the shim is preloaded into POSIX programs";
    const std::string opened = "Module initialization is successfully\r\n";
    struct Case {
        const char* changes;
        const char* scenario;
        Output output;
        long file_size_limit;
        int exit_status;
        int signal;
        std::string expected_out;
        std::string expected_err;
        std::vector<std::string> expected_calls;
    } cases[] = {
        // The default action of SIGPIPE or SIGXFSZ would end the run silently
        // at the failed write.
        {"sigpipe",
         "",
         Output::BrokenPipe,
         0,
         1,
         0,
         "",
         "qmx27demo: cannot write to standard output: Broken pipe\r\n",
         {"QMX27_Init", "QMX27_Open"}},
        {"sigxfsz",
         "",
         Output::File,
         128,
         1,
         0,
         Golden().substr(0, 128),
         "qmx27demo: cannot write to standard output: File too large\r\n",
         {"QMX27_Init", "QMX27_Open"}},
        // Every signal blocked: a later fault is still reported ...
        {"mask",
         "fault.Open = SIGSEGV\n",
         Output::Pipe,
         0,
         1,
         0,
         opened,
         "qmx27demo: fatal fault: segmentation fault (SIGSEGV)\r\n",
         {"QMX27_Init", "QMX27_Open"}},
        // ... and an interrupt held off during a call counts when it returns.
        {"mask",
         "raise.Open = SIGTERM\n",
         Output::Pipe,
         0,
         -1,
         SIGTERM,
         opened + "\r\nClosing module\r\n",
         "qmx27demo: SIGTERM: stopping and closing the module (Ctrl-C again leaves it as it "
         "is)\r\nqmx27demo: interrupted (SIGTERM)\r\n",
         {"QMX27_Init", "QMX27_Open", "QMX27_Close"}},
    };
    for (const Case& c : cases) {
        const Outcome outcome =
            RunProgram({.scenario = c.scenario,
                        .output = c.output,
                        .environment = {std::string("LD_PRELOAD=") + QMX27_INIT_STATE_PATH,
                                        std::string("QMX27_INIT_CHANGES=") + c.changes,
                                        "ASAN_OPTIONS=verify_asan_link_order=0"},
                        .file_size_limit = c.file_size_limit});
        const std::string name = std::string(c.changes) + " " + c.scenario;
        EXPECT_EQ(outcome.signal, c.signal) << name;
        if (c.signal == 0) {
            EXPECT_EQ(outcome.exit_status, c.exit_status) << name;
        }
        if (c.output != Output::BrokenPipe) {
            EXPECT_EQ(outcome.out, c.expected_out) << name;
        }
        EXPECT_EQ(outcome.err, c.expected_err) << name;
        EXPECT_EQ(CallNames(outcome.log), c.expected_calls) << name << "\n" << outcome.log;
    }
#endif
}

TEST(LibraryChangesSignalState, ASignalTheLibraryHandlesFromItsLoadIsNoInterrupt) {
#ifndef QMX27_INIT_STATE_PATH
    GTEST_SKIP() << "the signal-state shim is not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "the shim is preloaded into POSIX programs";
    // The library's handler takes its signal, in the middle of the run and
    // in the stop step; the run goes on as if nothing had happened.
    const struct {
        const char* handled;
        const char* scenario;
    } cases[] = {
        {"SIGALRM", "raise.Recv.2 = SIGALRM\n"},
        {"SIGUSR1", "raise.Stop = SIGUSR1\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome =
            RunProgram({.scenario = c.scenario,
                        .environment = {std::string("LD_PRELOAD=") + QMX27_INIT_STATE_PATH,
                                        std::string("QMX27_LOAD_HANDLES=") + c.handled,
                                        "ASAN_OPTIONS=verify_asan_link_order=0"}});
        EXPECT_EQ(outcome.signal, 0) << c.handled;
        EXPECT_EQ(outcome.exit_status, 0) << c.handled;
        EXPECT_EQ(outcome.out, Golden()) << c.handled;
        EXPECT_EQ(outcome.err, "library: its own signal\r\n") << c.handled;
        EXPECT_EQ(CallsOf(outcome.log, "QMX27_Close").size(), 1u) << c.handled;
    }
    // A signal nobody handled at start still interrupts the run.
    const Outcome interrupted = RunProgram(
        {.scenario = "raise.Recv.2 = SIGUSR1\n",
         .environment = {std::string("LD_PRELOAD=") + QMX27_INIT_STATE_PATH,
                         "QMX27_LOAD_HANDLES=SIGALRM", "ASAN_OPTIONS=verify_asan_link_order=0"}});
    EXPECT_EQ(interrupted.signal, SIGUSR1);
    EXPECT_EQ(CallNames(interrupted.log).back(), "QMX27_Close");
#endif
}

TEST(InheritedState, AStandardOutputIsWrittenOnlyWithTheAccessTheParentGave) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX descriptors";
    // A pipe's read end, a terminal opened for reading: a console failure,
    // as a file opened for reading is.
    for (Output output : {Output::PipeReadEnd, Output::ReadOnlyTerminal}) {
        const Outcome outcome = RunProgram({.scenario = "", .output = output});
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.err,
                  "qmx27demo: cannot write to standard output: Bad file descriptor\r\n");
        EXPECT_TRUE(CallsOf(outcome.log, "QMX27_Close").empty()) << outcome.log;
    }
}

TEST(InheritedState, APseudoTerminalsMasterGetsTheReport) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX terminals";
    // Opened anew it would be another terminal (/dev/ptmx makes a new one).
    ExpectHealthyRun(RunProgram({.scenario = "", .output = Output::PtyMaster}), "pty master");
}

TEST(InheritedState, AStandardOutputThatCannotBeOpenedAnewIsStillTheOne) {
#ifndef QMX27_STREAMS_PATH
    GTEST_SKIP() << "the stream shim is not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX descriptors";
    // Refused (another user's pipe), missing (no /proc), or another file
    // there (a /proc that is a plain folder): the report goes to the pipe
    // the parent gave, and nowhere else.
    const test_support::ScratchDir scratch("qmx27reopen");
    const fs::path elsewhere = scratch / "not-the-pipe.txt";
    e2e::WriteFile(elsewhere, "");
    for (const std::string& reopen :
         std::vector<std::string>{"eacces", "enoent", "file:" + elsewhere.string()}) {
        const Outcome outcome = RunProgram(
            {.scenario = "",
             .environment = e2e::Preloading(QMX27_STREAMS_PATH, {"QMX27_REOPEN=" + reopen})});
        ExpectHealthyRun(outcome, reopen.c_str());
    }
    EXPECT_EQ(e2e::ReadFile(elsewhere), "");
#endif
}

TEST(InheritedState, AReadThatFindsNothingAfterPollGoesOnWaiting) {
#ifndef QMX27_STREAMS_PATH
    GTEST_SKIP() << "the stream shim is not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX descriptors";
    // Another reader took what poll announced: EAGAIN, and the wait goes on.
    const Outcome outcome =
        RunProgram({.scenario = "",
                    .environment = e2e::Preloading(QMX27_STREAMS_PATH, {"QMX27_STDIN_TAKEN=3"})});
    ExpectHealthyRun(outcome, "stdin taken");
    EXPECT_EQ(outcome.input_consumed, 1);
#endif
}

TEST(LibraryHelpers, AForkedHelperRunsNothingOfTheProgram) {
#ifndef QMX27_LIBRARY_HELPERS_PATH
    GTEST_SKIP() << "the library helper shim is not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "the shim is preloaded into POSIX programs";
    // A helper forked at Init and ended by SIGTERM in Close ends as it would
    // under a plain caller; a child that calls exit() passes nothing of the
    // program's on and says nothing.
    for (const char* helper : {"init", "exit-at-open", "exit-at-recv"}) {
        const Outcome outcome = RunProgram(
            {.scenario = "",
             .environment = e2e::Preloading(QMX27_LIBRARY_HELPERS_PATH,
                                            {std::string("QMX27_FORK_HELPER=") + helper})});
        ExpectHealthyRun(outcome, helper);
    }
#endif
}

TEST(LibraryHelpers, ASignalTheLibraryWaitsForIsNoInterrupt) {
#ifndef QMX27_LIBRARY_HELPERS_PATH
    GTEST_SKIP() << "the library helper shim is not built here";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "the shim is preloaded into POSIX programs";
    // Blocked by the library when it is loaded or in Init, and taken by a
    // thread of its own: every receive sends it, the library takes it, and
    // the run goes on as if nothing had happened.
    std::string taken;
    for (int i = 0; i < 5; ++i) taken += "library: its own signal\r\n";
    for (const char* own :
         {"sigwaitinfo:load:SIGRTMIN+3", "sigwaitinfo:init:SIGRTMIN+3", "signalfd:init:SIGALRM",
          "signalfd:load:SIGUSR1", "sigwaitinfo:init:SIGALRM"}) {
        const Outcome outcome =
            RunProgram({.scenario = "",
                        .environment = e2e::Preloading(QMX27_LIBRARY_HELPERS_PATH,
                                                       {std::string("QMX27_OWN_SIGNAL=") + own})});
        EXPECT_EQ(outcome.signal, 0) << own;
        EXPECT_EQ(outcome.exit_status, 0) << own;
        EXPECT_EQ(outcome.out, Golden()) << own;
        EXPECT_EQ(outcome.err, taken) << own;
    }
    // The user's own signals stay the user's: SIGTERM during a receive still
    // interrupts, with the library's signal taken by the library.
    const Outcome interrupted = RunProgram(
        {.scenario = "raise.Recv.2 = SIGTERM\n",
         .environment = e2e::Preloading(QMX27_LIBRARY_HELPERS_PATH,
                                        {"QMX27_OWN_SIGNAL=sigwaitinfo:init:SIGRTMIN+3"})});
    EXPECT_EQ(interrupted.signal, SIGTERM);
    EXPECT_EQ(CallNames(interrupted.log).back(), "QMX27_Close");
#endif
}

}  // namespace

TEST(Unload, AFreeLibraryAmidAnAcquisitionLeavesTheLibraryLoadedUntilClose) {
    if (!e2e::UnderWine()) GTEST_SKIP() << "a Windows program (tests/windows/unload_probe.cpp)";
    // The stand-in's background thread holds the DLL while it runs: freed
    // amid an acquisition at the module's pace, it stays loaded (no code of
    // it unmapped under the thread); Close ends the thread, and the last
    // FreeLibrary unloads it.
    const fs::path program = std::getenv("QMX27_TEST_PROGRAM");
    std::string pattern = (fs::temp_directory_path() / "qmx27unload.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path bench = pattern;
    fs::copy_file(e2e::WindowsBinDir() / "test" / "unload_probe.exe", bench / "unload_probe.exe");
    fs::copy_file(e2e::WindowsBinDir() / "simulated" / "qmx27api.dll", bench / "qmx27api.dll");
    setenv("QMX27_TEST_PROGRAM", (bench / "unload_probe.exe").c_str(), 1);
    const Outcome outcome = RunProgram({.scenario = "", .module_pace = true});
    setenv("QMX27_TEST_PROGRAM", program.c_str(), 1);
    fs::remove_all(bench);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "acquiring\r\nloaded after FreeLibrary amid the acquisition: yes\r\nclosed: "
              "yes\r\nunloaded after Close and FreeLibrary: yes\r\n");
}
