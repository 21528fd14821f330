// Runs the built program as a user would, against the stand-in library with
// a scenario, and captures everything it does: standard output and error,
// the exit status, the library's call log, how much input it consumed and,
// on request, its writes to standard output as strace saw them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace e2e {

enum class Output {
    Pipe,        // a pipe read by the test
    File,        // a regular file
    DevNull,     // /dev/null, a character device
    DevFull,     // /dev/full: every write fails
    Closed,      // descriptor 1 closed
    BrokenPipe,  // a pipe whose reader has gone
    // A non-blocking pipe of one page that the test reads only while the
    // program waits for room in it.
    SlowNonBlockingPipe,
    // A pipe of one page that nobody reads: once it is full and the program
    // waits for room, the test sends `signal_when_stuck`; it reads the pipe
    // only after the program has ended.
    UnreadPipe,
    // Under Wine: as UnreadPipe, with a Windows pipe of 4096 bytes between
    // the program and the test's launcher (pipe_launcher full), which passes
    // what the program wrote on only after the program has ended.
    UnreadWindowsPipe,
    // The program's controlling terminal (a pseudo-terminal), read by the
    // test until it hangs up (see `hang_up_terminal`).
    Terminal,
    // A pseudo-terminal that is not the program's controlling terminal, so
    // that its hang-up sends no signal: the test closes it as
    // `hang_up_terminal` says, and sends nothing.
    ForeignTerminal,
    // The controlling terminal with its output stopped (as by Ctrl-S): once
    // the program waits to write, the test sends `signal_when_stuck`.
    StoppedTerminal,
    // A pseudo-terminal's master side; the test reads the report from the
    // other side.
    PtyMaster,
    // Standard output opened for reading only: a pipe's read end, or a
    // pseudo-terminal opened O_RDONLY.
    PipeReadEnd,
    ReadOnlyTerminal,
    // As UnreadPipe, a stream socket whose buffers are full.
    UnreadSocket,
};

enum class Input {
    File,    // a regular file holding `input`
    Pipe,    // a pipe holding `input`, whose writer has gone
    Closed,  // descriptor 0 closed
    // A pipe holding `input` (not empty) whose writer the test keeps open:
    // once the program has read it all and waits for more, the test sends
    // `signal_when_waiting` and writes `input_when_waiting`, then closes it.
    HeldPipe,
};

struct Run {
    // Scenario lines for the stand-in; `log` and `pace = instant` are added.
    std::string scenario;
    // Leave out `pace = instant`: portions come at the module's own pace.
    bool module_pace = false;
    Input input_kind = Input::File;
    std::string input = "\n";
    Output output = Output::Pipe;
    // Record the program's writes with strace.
    bool trace_writes = false;
    // More NAME=VALUE entries for the program's environment (QMX27SIM_SCENARIO
    // among them names another scenario than `scenario`).
    std::vector<std::string> environment = {};
    // The program's arguments.
    std::vector<std::string> arguments = {};
    // Process state the program inherits.
    bool nonblocking_input = false;      // O_NONBLOCK on standard input
    long file_size_limit = 0;            // RLIMIT_FSIZE in bytes, 0 for none
    std::vector<int> blocked_signals{};  // in the signal mask
    std::vector<int> ignored_signals{};  // set to SIG_IGN
    // For Input::HeldPipe.
    int signal_when_waiting = 0;
    std::string input_when_waiting = {};
    // For Output::UnreadPipe and UnreadWindowsPipe; sent again after `repeat_after_ms` if that is
    // not 0 and the program still runs.
    int signal_when_stuck = 0;
    int repeat_after_ms = 0;
    // The program runs in a session of its own with a pseudo-terminal as its
    // controlling terminal; once acquisition has started (the log shows
    // QMX27_Start) the test closes the terminal, as closing a window does:
    // the system sends SIGHUP, and the test one more, as the shell does.
    bool hang_up_terminal = false;
    // For Output::UnreadPipe: the test begins to read this long after it
    // sent `signal_when_stuck`, while the program may still run; or it reads
    // 4096 bytes every `slow_reader_ms` from the signal on.
    int read_after_ms = 0;
    int slow_reader_ms = 0;
    // Standard error a pipe of one page that is full from the start, read by
    // the test only after the program has ended (its bytes are not in `err`).
    bool error_full_pipe = false;
    // Under Wine: standard error a Windows pipe of 4096 bytes, full from the
    // start (pipe_launcher fullerr), with a device library of the test's
    // that creates the file QMX27_STOP_MARKER names when its stop step
    // begins: then the test sends `signal_when_stuck` (and repeats it).
    bool error_full_windows_pipe = false;
    // The signals the test sends go to the device library's thread (whose
    // id the library writes into the file QMX27_LIBRARY_THREAD names), not
    // to the process.
    bool signal_library_thread = false;
    // Once the call log holds `signal_when_logged`, and 300 ms later (the
    // program is in its next call by then), the test sends it this signal.
    std::string signal_when_logged = {};
    int logged_signal = 0;
};

struct Outcome {
    std::string out;  // standard output (Pipe and File only)
    std::string err;  // standard error
    std::string log;  // the stand-in's call log
    int exit_status = -1;
    int signal = 0;                // terminating signal, 0 if it exited
    long input_consumed = -1;      // bytes of `input` the program read (File only)
    std::vector<long> out_writes;  // sizes of the writes to descriptor 1
    // The program went on waiting for input 30 s after it was interrupted
    // (Input::HeldPipe), so the test ended its input: a failure of the
    // interrupt, whatever the program did next.
    bool input_ended_by_test = false;
    // Milliseconds from `signal_when_stuck` to the program's end.
    long ended_after_signal_ms = -1;
};

// What the program says differs by platform where the operating system
// supplies the words: its error texts and the names of faults.
struct PlatformTexts {
    const char* disk_full;
    const char* broken_pipe;
    const char* bad_handle;
    const char* access_fault;
    const char* arithmetic_fault;
};

// True when the program runs under Wine (QMX27_TEST_LAUNCHER names it): the
// Windows build.
bool UnderWine();

// Under Wine, the Windows build's bin/: the program under test is
// bin/simulated/qmx27demo.exe, beside the stand-in; the tap is in bin/tap/,
// the test libraries and launchers in bin/test/.
std::filesystem::path WindowsBinDir();
const PlatformTexts& Texts();

// Runs the program once. The program is QMX27_TEST_PROGRAM if set, else the
// one built with the tests; QMX27_TEST_LAUNCHER (words separated by blanks,
// e.g. "wine") is put in front of it.
Outcome RunProgram(const Run& run);

// Under Wine: tests/pipe_launcher.cpp, built in bin/test/ (see WindowsBinDir).
std::string PipeLauncher();

// The environment entries that preload the library `shim` into the program
// (a sanitizer's runtime allowing it), followed by `settings`.
std::vector<std::string> Preloading(const char* shim, const std::vector<std::string>& settings);

// Lines of the call log that start with `operation`, e.g. "QMX27_Close".
std::vector<std::string> CallsOf(const std::string& log, const std::string& operation);

// The log's operation names, in order ("QMX27_Init", "QMX27_Open", ...).
std::vector<std::string> CallNames(const std::string& log);

// Joins report lines with CR LF after each.
std::string Lines(const std::vector<std::string>& lines);

// A file's bytes (empty when it cannot be read); writing them, or an exception.
// Files of the tests' own (tests/support/).
using test_support::ReadFile;
using test_support::WriteFile;

// The path of a file in the directory of the test data.
std::string TestDataPath(const std::string& name);

// Empty when `tool` is on the PATH, else "needs <tool> (Debian package
// <package>)".
std::string MissingTool(const std::string& tool, const std::string& package);
// True under CI (CI=true), where every test must run.
bool InCi();

}  // namespace e2e

// In a test body: skips the test when `tool` is missing, naming the tool and
// its package; under CI the test fails instead.
#define E2E_REQUIRE_TOOL(tool, package)                                                 \
    do {                                                                                \
        if (const std::string e2e_missing = e2e::MissingTool(tool, package);            \
            !e2e_missing.empty()) {                                                     \
            if (e2e::InCi()) FAIL() << e2e_missing << ", and under CI every test runs"; \
            GTEST_SKIP() << e2e_missing;                                                \
        }                                                                               \
    } while (false)
