/*
 * Runs a program once under prepared conditions and gathers what can be observed of it. RunProgram
 * lays out files, arguments, environment and descriptors, then forks; the child turns the
 * descriptors into its standard streams and execs. The parent follows progress by polling /proc,
 * the call log and the fill level of pipes, sends signals at the chosen moment, drains the output
 * and reaps the child last. Until that last step the helpers only peek at whether the child has
 * ended, so its status and process id stay valid. The smaller functions read the environment
 * variables that choose program and launcher, or cut the call log into pieces.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Splits at white space only, without quoting: "env A=1 wine" gives three words, and a path with a
// blank in it would become two. A null text, as getenv returns for an unset variable, gives no
// words.
std::vector<std::string> Words(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text == nullptr ? "" : text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Close-on-exec keeps the harness's own descriptors out of the program; only the copies made with
// dup2 in the child survive the exec. The mode 0600 matters only when `flags` holds O_CREAT.
int OpenOrThrow(const fs::path& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    return fd;
}

// Sizes of the writes to `target` in an strace -y log, whatever descriptor
// they went through (Wine writes through descriptors of its own):
// write(1</dev/null>, "..."..., 39) = 39
std::vector<long> WritesTo(const std::string& trace, const std::string& target) {
    std::vector<long> sizes;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // Searched for anywhere in the line, because strace -f can put a process id in front of
        // the call.
        const auto start = line.find("write(");
        if (start == std::string::npos) continue;
        if (line.find("<" + target + ">, ", start) == std::string::npos) continue;
        // The last "= " is taken, since the quoted data may contain one too. For the line above,
        // strtol starts after it and yields 39; a failed call, "= -1 ENOSPC (...)", yields -1, so
        // failures appear in the list as negative sizes.
        const auto result = line.rfind("= ");
        if (result == std::string::npos) continue;
        sizes.push_back(std::strtol(line.c_str() + result + 2, nullptr, 10));
    }
    return sizes;
}

// One millisecond: the pause between two looks at the program's state.
void Pause() {
    const timespec millisecond{0, 1000000};
    nanosleep(&millisecond, nullptr);
}

// The program's scheduling state from /proc ('R', 'S', 'Z', ...); 'X' when
// it is gone.
char StateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The name in parentheses may itself hold blanks and parentheses, so the last ')' marks its
    // end: in "17 (a) b) S 1" the state is the character two places after it, 'S'. A process that
    // is gone leaves `stat` empty, which gives 'X'.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return 'X';
    return stat[name_end + 2];
}

// A program that has ended counts as asleep, so that loops waiting for sleep don't wait for a
// process that can't sleep any more. Callers that must tell the two apart ask StateOf as well.
bool Asleep(pid_t pid) {
    const char state = StateOf(pid);
    return state == 'S' || state == 'Z' || state == 'X';
}

// The program itself: `child`, or the process strace started for it, known
// by its name once it runs the program.
pid_t ProgramPid(pid_t child, bool traced, const std::string& program) {
    // Without strace the exec keeps the process id, so the forked child is the program, or the
    // launcher put in front of it.
    if (!traced) return child;
    // The kernel keeps only the first 15 bytes of a process name in comm, so the name to compare
    // is cut to the same length.
    const std::string name = fs::path(program).filename().string().substr(0, 15);
    const std::string children =
        "/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children";
    for (;;) {
        std::ifstream in(children);
        for (long pid = 0; in >> pid;) {
            std::ifstream comm_file("/proc/" + std::to_string(pid) + "/comm");
            std::string comm;
            std::getline(comm_file, comm);
            // Between its fork and its exec the new process still bears strace's name, hence the
            // repeated look until the name changes.
            if (comm == name) return static_cast<pid_t>(pid);
        }
        // strace ended before the program was seen. Returning its id lets the caller's loops find
        // a process that has ended instead of searching forever.
        if (StateOf(child) == 'Z' || StateOf(child) == 'X') return child;
        Pause();
    }
}

// The Unix process of a Windows program that a Windows launcher started
// (Wine gives it to init as parent), known by its name and an entry of its
// environment; 0 when there is none.
pid_t WineProcessOf(const fs::path& program, const std::string& entry) {
    const std::string comm = program.filename().string().substr(0, 15);
    std::error_code ignored;
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        const std::string name = process.path().filename().string();
        // Only the directories of /proc whose names are all digits are processes; this also makes
        // the std::stol below valid.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm_file(process.path() / "comm");
        std::string process_comm;
        std::getline(comm_file, process_comm);
        if (process_comm != comm) continue;
        // The entries are separated by NUL bytes. The whole entry has to match, which tells apart
        // processes of the same name started with different values. A process whose environment
        // can't be read just yields no entries.
        std::ifstream in(process.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(in, variable, '\0');) {
            if (variable == entry) return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

// Bytes waiting to be read in a pipe or socket, without taking them. A failed query counts as
// nothing waiting.
std::size_t Pending(int fd) {
    int bytes = 0;
    if (ioctl(fd, FIONREAD, &bytes) != 0) return 0;
    return static_cast<std::size_t>(bytes);
}

// Reads the pipe to its end, a little at a time and only while the program
// sleeps, which with a full pipe means it waits for room.
void ReadSlowly(int fd, pid_t program, std::string& out) {
    // Smaller than the pipe's page, so that a full pipe of 4096 bytes is emptied in five reads,
    // four of 1000 bytes and one of 96, with the program's state looked at before each.
    char chunk[1000];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, 1, 0);
        // POLLHUP is reported without being asked for. Once the writer has gone there is no one
        // left to wait for: what remains is read regardless of the program's state, until read
        // returns 0 and ends the loop.
        const bool writer_gone = (ready.revents & POLLHUP) != 0;
        if (writer_gone || (Pending(fd) > 0 && Asleep(program))) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0) {
                out.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) return;
        }
        Pause();
    }
}

}  // namespace

bool UnderWine() {
    // Any launcher text that contains "wine" counts, such as a full path or "wine64"; with the
    // variable unset the answer is false.
    const char* launcher = std::getenv("QMX27_TEST_LAUNCHER");
    return launcher != nullptr && std::strstr(launcher, "wine") != nullptr;
}

std::filesystem::path WindowsBinDir() {
    const char* program = std::getenv("QMX27_TEST_PROGRAM");
    // Going up twice drops the file name and the directory it is in: bin/simulated/qmx27demo.exe
    // gives bin. With the variable unset the result is an empty path.
    return std::filesystem::path(program != nullptr ? program : "").parent_path().parent_path();
}

const PlatformTexts& Texts() {
    // Static, because the function returns a reference to one of the two tables.
    static const PlatformTexts posix = {"No space left on device", "Broken pipe",
                                        "Bad file descriptor", "segmentation fault (SIGSEGV)",
                                        "arithmetic fault (SIGFPE)"};
    // Wine's system texts; Windows words some of them differently.
    static const PlatformTexts wine = {"Disk full.", "Pipe not connected.", "Invalid handle.",
                                       "access violation (EXCEPTION_ACCESS_VIOLATION)",
                                       "integer division by zero (EXCEPTION_INT_DIVIDE_BY_ZERO)"};
    return UnderWine() ? wine : posix;
}

// The parts below depend on their order: everything that may throw or allocate for the child comes
// before the fork, then the child's set-up, then the waits and signals each kind of run asks for,
// then draining, reaping and collecting. A failure to prepare the run is thrown; what the program
// itself does wrong is reported in the Outcome.
Outcome RunProgram(const Run& run) {
    const test_support::ScratchDir dir("qmx27e2e");
    const fs::path scenario = dir.path() / "scenario.txt";
    const fs::path log = dir.path() / "calls.log";
    const fs::path input = dir.path() / "input.txt";
    const fs::path output = dir.path() / "stdout.txt";
    const fs::path error = dir.path() / "stderr.txt";
    const fs::path trace = dir.path() / "strace.txt";

    // The harness's settings come first, each on a line of its own, and the run's scenario follows
    // them unchanged.
    WriteFile(scenario, "log = \"" + log.string() + "\"\n" +
                            (run.module_pace ? "" : "pace = instant\n") + run.scenario);
    WriteFile(input, run.input);

    std::vector<std::string> argv_strings;
    if (run.trace_writes) {
        // strace goes in front of everything else and follows children with -f, so it also sees a
        // program that a launcher starts. Option -y prints what each descriptor refers to, which
        // WritesTo matches on, and -o keeps the trace out of the program's standard error.
        argv_strings = {"strace",      "-f", "-qq",         "-y", "-e",
                        "trace=write", "-e", "signal=none", "-o", trace.string()};
    }
    for (auto& word : Words(std::getenv("QMX27_TEST_LAUNCHER"))) argv_strings.push_back(word);
    const char* program = std::getenv("QMX27_TEST_PROGRAM");
    const fs::path program_path = program != nullptr ? program : QMX27_PROGRAM_PATH;
    const fs::path stuck_marker = dir.path() / "stuck";
    if (run.output == Output::UnreadWindowsPipe) {
        argv_strings.push_back(PipeLauncher());
        argv_strings.push_back("full");
        argv_strings.push_back(stuck_marker.string());
    } else if (run.error_full_windows_pipe) {
        argv_strings.push_back(PipeLauncher());
        argv_strings.push_back("fullerr");
        // No marker path is passed in this mode: the marker is created through QMX27_STOP_MARKER,
        // set further down.
        argv_strings.push_back("-");
    }
    argv_strings.push_back(program_path.string());
    for (const auto& argument : run.arguments) argv_strings.push_back(argument);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        // 18 is the length of "QMX27SIM_SCENARIO=" with its '='. An inherited value is dropped so
        // that the one added below is the only one.
        if (std::strncmp(*e, "QMX27SIM_SCENARIO=", 18) != 0) env_strings.emplace_back(*e);
    }
    env_strings.push_back("QMX27SIM_SCENARIO=" + scenario.string());
    // A variable the run sets takes the place of the one set before.
    for (const auto& entry : run.environment) {
        // The '=' is kept in the name, so that setting CI=true removes an earlier CI=... but
        // leaves CI_JOB=... alone. Since the entries are handled in order, a later one also
        // replaces an earlier one of the same name.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string& e) { return e.starts_with(name); });
        env_strings.push_back(entry);
    }
    if (run.error_full_windows_pipe)
        env_strings.push_back("QMX27_STOP_MARKER=" + stuck_marker.string());
    const fs::path thread_file = dir.path() / "thread.txt";
    if (run.signal_library_thread)
        env_strings.push_back("QMX27_LIBRARY_THREAD=" + thread_file.string());
    // The leak check of a sanitizer build cannot run under strace.
    if (run.trace_writes) env_strings.push_back("ASAN_OPTIONS=detect_leaks=0");

    // These arrays point into the buffers of `argv_strings` and `env_strings`, so neither vector
    // may change from here until the exec. Both end with a null pointer, as execvpe requires.
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // The child's standard descriptors, prepared before the fork.
    int input_fd = -1;
    int held_input = -1;
    if (run.input_kind == Input::HeldPipe) {
        if (run.input.empty()) throw std::runtime_error("a held pipe needs input");
        int ends[2];
        // Close-on-exec matters for the write end: if the program inherited it, its own copy would
        // keep its input open and it could never see the end.
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // Written before the child exists, while nobody reads, so the input has to fit into the
        // pipe's buffer.
        const ssize_t written = write(ends[1], run.input.data(), run.input.size());
        if (written != static_cast<ssize_t>(run.input.size()))
            throw std::runtime_error("pipe too small");
        input_fd = ends[0];
        held_input = ends[1];
    } else if (run.input_kind == Input::Pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const ssize_t written = write(ends[1], run.input.data(), run.input.size());
        if (written != static_cast<ssize_t>(run.input.size()))
            throw std::runtime_error("pipe too small");
        // With the only write end closed, the program finds the end of input right after the last
        // byte.
        close(ends[1]);
        input_fd = ends[0];
    } else {
        input_fd = OpenOrThrow(input, O_RDONLY);
    }
    // The flag belongs to the open pipe or file, which the program shares.
    if (run.nonblocking_input) fcntl(input_fd, F_SETFL, fcntl(input_fd, F_GETFL) | O_NONBLOCK);
    int error_fd = -1;
    int error_pipe_read = -1;
    if (run.error_full_pipe) {
        int ends[2];
        // Non-blocking while the test fills it, so that the filling can't hang. Afterwards only
        // the write end is made blocking again, so that the program's writes to standard error
        // wait for room.
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
        if (fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0)
            throw std::runtime_error("cannot size the pipe");
        const std::string filler(4096, 'x');
        if (write(ends[1], filler.data(), filler.size()) != 4096)
            throw std::runtime_error("cannot fill the pipe");
        fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
        error_pipe_read = ends[0];
        error_fd = ends[1];
    } else {
        error_fd = OpenOrThrow(error, O_WRONLY | O_CREAT | O_TRUNC);
    }
    int output_fd = -1;
    int pipe_read = -1;
    switch (run.output) {
        case Output::Pipe:
        case Output::UnreadWindowsPipe:
        case Output::BrokenPipe: {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            pipe_read = ends[0];
            output_fd = ends[1];
            if (run.output == Output::BrokenPipe) {
                // Closed before the fork, so the pipe has no reader from the program's first write
                // on. The -1 makes the draining step further down skip this run.
                close(pipe_read);
                pipe_read = -1;
            }
            break;
        }
        case Output::SlowNonBlockingPipe:
        case Output::UnreadPipe: {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            // One page, the least a pipe holds.
            if (fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0)
                throw std::runtime_error("cannot size the pipe");
            if (run.output == Output::SlowNonBlockingPipe) {
                // The two ends of a pipe have separate status flags: the program's writes fail
                // with EAGAIN when the pipe is full, while the test's read end stays blocking.
                fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
            }
            pipe_read = ends[0];
            output_fd = ends[1];
            break;
        }
        case Output::PipeReadEnd: {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            // The roles are swapped: the program gets an end it can't write to. The test keeps the
            // write end in `pipe_read`, and reading from that fails at once, which ends the
            // draining loop.
            output_fd = ends[0];
            pipe_read = ends[1];  // closed after the run; nothing comes
            break;
        }
        case Output::UnreadSocket: {
            int ends[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
                throw std::runtime_error("socketpair failed");
            // The kernel treats these sizes as a request and adjusts them, so how much the socket
            // takes isn't known exactly. That is why the wait below watches for the count to stop
            // growing instead of comparing it with 4096.
            const int small = 4096;
            setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            // Leaves one direction only, from the program to the test, as in a pipe.
            shutdown(ends[1], SHUT_RD);
            shutdown(ends[0], SHUT_WR);
            pipe_read = ends[0];
            output_fd = ends[1];
            break;
        }
        case Output::Terminal:
        case Output::ForeignTerminal:
        case Output::StoppedTerminal:
        case Output::PtyMaster:
        case Output::ReadOnlyTerminal:
            // These need the pseudo-terminal that is opened after the switch; apart from
            // PtyMaster, the child itself opens the side it writes to.
            break;
        case Output::File:
            output_fd = OpenOrThrow(output, O_WRONLY | O_CREAT | O_TRUNC);
            break;
        case Output::DevNull:
            output_fd = OpenOrThrow("/dev/null", O_WRONLY);
            break;
        case Output::DevFull:
            output_fd = OpenOrThrow("/dev/full", O_WRONLY);
            break;
        case Output::Closed:
            // `output_fd` stays -1, which tells the child to close descriptor 1.
            break;
    }

    // How strace -y names standard output.
    std::string output_target;
    if (output_fd >= 0) {
        struct stat status {};
        fstat(output_fd, &status);
        if (S_ISFIFO(status.st_mode)) {
            // A pipe has no path; strace names it by its inode, so inode 4711 becomes
            // "pipe:[4711]".
            output_target = "pipe:[" + std::to_string(status.st_ino) + "]";
        } else {
            // strace prints the path with links resolved, so a scratch directory reached through a
            // symbolic link would not match unless it is resolved here too.
            output_target = fs::canonical(run.output == Output::File      ? output
                                          : run.output == Output::DevNull ? "/dev/null"
                                                                          : "/dev/full")
                                .string();
        }
    }

    int terminal = -1;
    std::string terminal_name;
    const bool terminal_output =
        run.output == Output::Terminal || run.output == Output::ForeignTerminal ||
        run.output == Output::StoppedTerminal || run.output == Output::PtyMaster ||
        run.output == Output::ReadOnlyTerminal;
    if (run.hang_up_terminal || terminal_output) {
        // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal. grantpt
        // and unlockpt have to succeed before the other side can be opened.
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0)
            throw std::runtime_error("no pseudo-terminal");
        terminal_name = ptsname(terminal);
    }
    if (run.output == Output::PtyMaster) {
        // The report comes out on the other side, taken as it is.
        pipe_read = OpenOrThrow(terminal_name, O_RDWR | O_NOCTTY);
        // What is written to the master arrives on the other side as if typed. Without raw mode
        // the terminal would hold it back until a line end, turn CR into LF and echo it to the
        // program.
        termios raw{};
        tcgetattr(pipe_read, &raw);
        cfmakeraw(&raw);
        tcsetattr(pipe_read, TCSANOW, &raw);
        output_fd = terminal;
    }

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        if (run.output == Output::ForeignTerminal || run.output == Output::ReadOnlyTerminal) {
            const int own = open(terminal_name.c_str(),
                                 (run.output == Output::ReadOnlyTerminal ? O_RDONLY : O_RDWR) |
                                     O_NOCTTY | O_CLOEXEC);
            // _exit leaves without running the exit handlers or flushing the buffers copied from
            // the test process. Status 126 here and 127 after a failed exec reach the test as
            // `exit_status`.
            if (own < 0) _exit(126);
            output_fd = own;
        } else if (terminal >= 0 && run.output != Output::PtyMaster) {
            // A session of its own, whose controlling terminal the first
            // terminal it opens becomes.
            setsid();
            const int own = open(terminal_name.c_str(), O_RDWR | O_CLOEXEC);
            if (own < 0) _exit(126);
            // With other kinds of output the terminal is only the controlling one, and standard
            // output stays what the switch prepared.
            if (run.output == Output::Terminal || run.output == Output::StoppedTerminal) {
                output_fd = own;
            }
            // The stop belongs to the terminal, not to the descriptor, so it still holds after the
            // exec closes `own`.
            if (run.output == Output::StoppedTerminal) tcflow(own, TCOOFF);
        }
        // dup2 clears close-on-exec on the copies.
        if (run.input_kind == Input::Closed) {
            close(0);
        } else {
            dup2(input_fd, 0);
        }
        if (output_fd >= 0) {
            dup2(output_fd, 1);
        } else {
            close(1);
        }
        dup2(error_fd, 2);
        if (run.file_size_limit > 0) {
            // Soft and hard limit are equal. A write that starts at the limit raises SIGXFSZ, or
            // fails with EFBIG if that signal is ignored.
            const rlimit limit{static_cast<rlim_t>(run.file_size_limit),
                               static_cast<rlim_t>(run.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Ignored signals and the signal mask both survive an exec, whereas handlers would be
        // reset; this is how the program comes to inherit them.
        for (int signal_number : run.ignored_signals) signal(signal_number, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : run.blocked_signals) sigaddset(&blocked, signal_number);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        // Searches PATH for a name without a slash, so "strace" and "wine" need no path. It
        // returns only on failure.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    // The test must give up its copy of the write end, or the pipe would never report its end and
    // the draining loops would not finish. In a PtyMaster run the descriptor is `terminal` itself,
    // which stays open until the end.
    if (output_fd >= 0 && output_fd != terminal) close(output_fd);
    close(error_fd);
    error_fd = -1;
    const pid_t program_pid = ProgramPid(child, run.trace_writes, argv_strings.back());
    // Sends `signal_number` to the program, or to the library's thread.
    auto send = [&](pid_t pid, int signal_number) {
        if (!run.signal_library_thread) {
            kill(pid, signal_number);
            return;
        }
        // Read anew for each signal. While the file is missing or empty the id is 0 and nothing is
        // sent.
        const long tid = std::strtol(ReadFile(thread_file).c_str(), nullptr, 10);
        if (tid > 0) syscall(SYS_tgkill, pid, static_cast<pid_t>(tid), signal_number);
    };
    if (held_input >= 0) {
        // The program has closed the module, read all there was and sleeps:
        // it waits for more. (Under Wine the input may be taken early.)
        auto closed = [&] { return ReadFile(log).find("QMX27_Close") != std::string::npos; };
        // The test still holds its copy of the read end, through which it can see how much of the
        // input the program has left unread.
        while (Pending(input_fd) > 0 || !Asleep(program_pid) ||
               (!closed() && StateOf(program_pid) != 'Z' && StateOf(program_pid) != 'X')) {
            Pause();
        }
        if (run.signal_when_waiting != 0) send(program_pid, run.signal_when_waiting);
        if (!run.input_when_waiting.empty()) {
            // The read end the test holds means the pipe still has a reader, so this write can't
            // raise SIGPIPE in the test even if the program has just ended.
            const ssize_t written =
                write(held_input, run.input_when_waiting.data(), run.input_when_waiting.size());
            static_cast<void>(written);
        }
        // An interrupt must end the wait by itself: the input stays open
        // while the program runs on (see below). Without one, its end
        // ends the wait.
        if (run.signal_when_waiting == 0) {
            close(held_input);
            held_input = -1;
        }
    }
    Outcome outcome;
    // A program that does not end within this after it was told to fails
    // the test instead of hanging it.
    auto await_end = [&] {
        // 30000 looks with a pause of 1 ms after each make at least 30 s. Nothing is drained
        // meanwhile, so a program that fills its output pipe stays blocked until the limit and is
        // then killed.
        for (int waited = 0; waited < 30000; ++waited) {
            siginfo_t info{};
            // WNOWAIT leaves the ended child in place for the waitpid at the end. waitid also
            // returns 0 when nothing has ended yet, so the zeroed `si_pid` has to be checked as
            // well.
            if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child) {
                return;
            }
            Pause();
        }
        kill(child, SIGKILL);
    };
    if (!run.signal_when_logged.empty()) {
        // Also stops when the program ends without logging the text, so that a run that went wrong
        // doesn't wait forever.
        while (ReadFile(log).find(run.signal_when_logged) == std::string::npos &&
               StateOf(program_pid) != 'Z' && StateOf(program_pid) != 'X') {
            Pause();
        }
        const timespec settle{0, 300 * 1000000L};
        nanosleep(&settle, nullptr);
        kill(program_pid, run.logged_signal);
        await_end();
    }
    if (terminal >= 0 && (run.hang_up_terminal || run.output == Output::Terminal)) {
        char chunk[4096];
        while (ReadFile(log).find("QMX27_Start") == std::string::npos &&
               StateOf(program_pid) != 'Z' && StateOf(program_pid) != 'X') {
            pollfd ready{terminal, POLLIN, 0};
            // The 1 ms limit serves as the pause between two looks at the log. Reading along keeps
            // the terminal from filling up and blocking the program before it has started.
            if (poll(&ready, 1, 1) > 0) {
                const ssize_t n = read(terminal, chunk, sizeof chunk);
                if (n > 0) outcome.out.append(chunk, static_cast<std::size_t>(n));
            }
        }
        // Closing the master is the hang-up itself. The -1 keeps the clean-up at the end from
        // closing the descriptor a second time.
        close(terminal);
        terminal = -1;
        // The shell passes the hang-up on; a terminal that is not the
        // program's controlling one sends nothing.
        if (run.output != Output::ForeignTerminal) kill(program_pid, SIGHUP);
        await_end();
    }
    auto ended = [&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child;
    };
    std::chrono::steady_clock::time_point signalled{};
    if (run.output == Output::UnreadPipe || run.output == Output::UnreadWindowsPipe ||
        run.output == Output::UnreadSocket || run.output == Output::StoppedTerminal ||
        run.error_full_windows_pipe) {
        pid_t stuck = program_pid;
        if (run.output == Output::UnreadPipe || run.output == Output::UnreadSocket) {
            // Full, and the program waits for room.
            while (Pending(pipe_read) < (run.output == Output::UnreadPipe ? 4096u : 1u) ||
                   !Asleep(program_pid)) {
                if (StateOf(program_pid) == 'Z' || StateOf(program_pid) == 'X') break;
                Pause();
            }
            if (run.output == Output::UnreadSocket) {
                // Until what it writes stays where it is.
                for (std::size_t before = 0;
                     Pending(pipe_read) != before || !Asleep(program_pid);) {
                    before = Pending(pipe_read);
                    for (int i = 0; i < 100; ++i) Pause();
                    if (StateOf(program_pid) == 'Z' || StateOf(program_pid) == 'X') break;
                }
            }
        } else if (run.output == Output::StoppedTerminal) {
            // No bytes are counted on a stopped terminal. The call log shows that the program has
            // come past its start, where it may sleep for other reasons.
            while (ReadFile(log).find("QMX27_Init") == std::string::npos || !Asleep(program_pid)) {
                if (StateOf(program_pid) == 'Z' || StateOf(program_pid) == 'X') break;
                Pause();
            }
        } else {
            while (!fs::exists(stuck_marker) && StateOf(child) != 'Z' && StateOf(child) != 'X') {
                Pause();
            }
            // The launcher isn't the process to signal, so the program is looked up by name and by
            // this run's scenario path, which tells it from other programs running at the same
            // time.
            stuck = WineProcessOf(program_path, "QMX27SIM_SCENARIO=" + scenario.string());
        }
        signalled = std::chrono::steady_clock::now();
        // The check on `stuck` is needed because WineProcessOf returns 0 when it finds nothing,
        // and kill with process id 0 would signal the test's own process group.
        if (run.signal_when_stuck != 0 && stuck > 0) send(stuck, run.signal_when_stuck);
        if (run.repeat_after_ms > 0) {
            // Split because the nanoseconds must stay below one second: 1500 ms becomes 1 s and
            // 500000000 ns.
            const timespec pause{run.repeat_after_ms / 1000, run.repeat_after_ms % 1000 * 1000000L};
            nanosleep(&pause, nullptr);
            if (!ended() && stuck > 0) send(stuck, run.signal_when_stuck);
        }
        // With `read_after_ms` the code goes on to the draining below while the program may still
        // run, and `ended_after_signal_ms` stays -1. The slow reader drains here; without either,
        // nothing is read until the program has ended.
        if (run.read_after_ms > 0) {
            const timespec pause{run.read_after_ms / 1000, run.read_after_ms % 1000 * 1000000L};
            nanosleep(&pause, nullptr);
        } else if (run.slow_reader_ms > 0) {
            // 4 KiB at a time, then a pause, to the end.
            char chunk[4096];
            for (;;) {
                // A negative value means that no end has been seen yet, so the time is taken once,
                // at the first look that finds the program ended.
                if (outcome.ended_after_signal_ms < 0 && ended()) {
                    outcome.ended_after_signal_ms =
                        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - signalled)
                                              .count());
                }
                pollfd ready{pipe_read, POLLIN, 0};
                if (poll(&ready, 1, 0) == 1) {
                    const ssize_t n = read(pipe_read, chunk, sizeof chunk);
                    if (n > 0) outcome.out.append(chunk, static_cast<std::size_t>(n));
                    if (n == 0) break;
                }
                // The pause is cut short when the program ends, so that the time is taken at once
                // and not up to `slow_reader_ms` late. After that the pauses run their full
                // length.
                for (int i = 0;
                     i < run.slow_reader_ms && !(outcome.ended_after_signal_ms < 0 && ended()); ++i)
                    Pause();
            }
        } else {
            await_end();
        }
        // Reached by runs without a slow reader, and by a slow reader that saw the end of the
        // output before the program itself had ended.
        if (run.read_after_ms == 0 && outcome.ended_after_signal_ms < 0) {
            await_end();
            outcome.ended_after_signal_ms =
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - signalled)
                                      .count());
        }
    }
    if (run.output == Output::SlowNonBlockingPipe) {
        ReadSlowly(pipe_read, program_pid, outcome.out);
        close(pipe_read);
    } else if (run.output == Output::PtyMaster) {
        // The test holds the master too, so the other side never hangs up:
        // read until the program has ended and nothing more comes.
        char chunk[4096];
        // Once the program is seen to have ended, one more poll of 100 ms follows before the loop
        // stops, so that bytes written just before the end are still collected.
        for (bool done = false;;) {
            pollfd ready{pipe_read, POLLIN, 0};
            if (poll(&ready, 1, 100) == 1) {
                const ssize_t n = read(pipe_read, chunk, sizeof chunk);
                if (n > 0) {
                    outcome.out.append(chunk, static_cast<std::size_t>(n));
                    continue;
                }
            }
            if (done) break;
            done = ended();
        }
        close(pipe_read);
    } else if (pipe_read >= 0) {
        char chunk[4096];
        for (;;) {
            // A program that goes on waiting despite the interrupt gets the
            // end of its input after a while, so that the test fails
            // instead of hanging.
            pollfd output_ready{pipe_read, POLLIN, 0};
            // The 30 s start afresh with each piece of output, so only a program that stays silent
            // that long has its input ended. Without a held input the read below simply waits for
            // data or the end.
            if (held_input >= 0 && poll(&output_ready, 1, 30000) == 0) {
                close(held_input);
                held_input = -1;
                outcome.input_ended_by_test = true;
            }
            const ssize_t n = read(pipe_read, chunk, sizeof chunk);
            if (n > 0) {
                outcome.out.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(pipe_read);
    }
    int status = 0;
    // Takes the status that the WNOWAIT looks left in place; a wait interrupted by a signal is
    // repeated.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (held_input >= 0) close(held_input);
    if (terminal >= 0) close(terminal);
    // Held open until now so that the program's writes to the full pipe wait for room instead of
    // failing for want of a reader.
    if (error_pipe_read >= 0) close(error_pipe_read);
    // Only one of the two applies: after a signal `exit_status` stays -1, and after a normal exit
    // `signal` stays 0.
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);

    // The child shared the input file's offset: it tells how far it read.
    if (run.input_kind == Input::File) outcome.input_consumed = lseek(input_fd, 0, SEEK_CUR);
    close(input_fd);

    if (run.output == Output::File) outcome.out = ReadFile(output);
    // With the full pipe the error file was never created, so `err` stays empty.
    if (!run.error_full_pipe) outcome.err = ReadFile(error);
    outcome.log = ReadFile(log);
    if (run.trace_writes) outcome.out_writes = WritesTo(ReadFile(trace), output_target);
    return outcome;
}

std::vector<std::string> Preloading(const char* shim, const std::vector<std::string>& settings) {
    // `settings` come last so that they win: RunProgram lets a later entry replace an earlier one,
    // so an ASAN_OPTIONS among them takes the place of the one here.
    std::vector<std::string> environment = {std::string("LD_PRELOAD=") + shim,
                                            "ASAN_OPTIONS=verify_asan_link_order=0"};
    environment.insert(environment.end(), settings.begin(), settings.end());
    return environment;
}

std::vector<std::string> CallsOf(const std::string& log, const std::string& operation) {
    std::vector<std::string> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // The blank is part of the comparison, so "QMX27_Open" doesn't match a longer name that
        // begins the same way. A line that holds the name alone, with no blank after it, isn't
        // matched either.
        if (line.compare(0, operation.size() + 1, operation + " ") == 0) calls.push_back(line);
    }
    return calls;
}

std::vector<std::string> CallNames(const std::string& log) {
    std::vector<std::string> names;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(0, line.find(' ')));
    return names;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

std::string PipeLauncher() { return (WindowsBinDir() / "test" / "pipe_launcher.exe").string(); }

std::string TestDataPath(const std::string& name) {
    return std::string(QMX27_TEST_DATA_DIR) + "/" + name;
}

std::string MissingTool(const std::string& tool, const std::string& package) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // Empty entries of PATH are passed over, and the first directory with an executable of
        // that name settles it.
        if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return "";
    }
    return "needs " + tool + " (Debian package " + package + ")";
}

bool InCi() {
    const char* ci = std::getenv("CI");
    // Exactly "true" counts; other values, such as "1", do not.
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace e2e
