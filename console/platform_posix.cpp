// The console's operating-system layer on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform.h"

namespace console::platform {
namespace {

FaultHook g_fault_hook = nullptr;

// Which standard descriptors were closed when the program started. Their
// numbers are then held by placeholders, so that a file the device library
// opens cannot become our standard output; the placeholders are opened in
// the wrong direction, so using one still fails.
bool g_closed_at_start[3] = {false, false, false};

// The fault handler runs on a stack of its own, so that a stack overflow is
// reported too.
alignas(16) char g_fault_stack[64 * 1024];

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// Every other signal whose default action ends the process, other than the
// write failures: each one interrupts the run. The real-time signals are
// added at start (their range is known only then).
constexpr int kInterruptSignals[] = {
    SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Signals whose default action would end the process at a failed write.
constexpr int kWriteErrorSignals[] = {SIGPIPE, SIGXFSZ};

// The signal that interrupted the run; 0 until one came. Then the time it
// came (Milliseconds).
volatile sig_atomic_t g_interrupt = 0;
volatile long long g_interrupted_at = 0;
// Set once Close has returned: an interrupt then has nothing to release.
volatile sig_atomic_t g_module_released = 0;

// The interrupts a user gives when the first seems to do nothing (Ctrl-C,
// Ctrl-\): one that comes this long after the first leaves the module as it
// is. Earlier ones count as the first.
constexpr long long kAbandonAfterMs = 1000;

// After an interrupt, the console waits this long in all for standard output
// or error to take more; then the rest of the report is dropped, so that the
// stop step and the closing follow.
constexpr long long kWindDownWaitMs = 500;
long long g_wind_down_deadline = 0;  // 0 until the first wait after the interrupt

// A write that is accepted but takes no byte is tried again this often in a
// row before it counts as failed.
constexpr int kStalledWriteTries = 64;

// Standard output and error as the console writes them: where they are a pipe
// or a terminal, through a non-blocking open file description of their own
// (the parent's stays as it is), so that no write can block beyond a bound
// once the run is interrupted. Elsewhere the inherited descriptor.
struct Stream {
    int fd;
    bool own_description = false;
};
Stream g_output{STDOUT_FILENO};
Stream g_error{STDERR_FILENO};

long long Milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

template <std::size_t N>
sigset_t SetOf(const int (&signals)[N]) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : signals) sigaddset(&set, signal_number);
    return set;
}

sigset_t g_interrupt_set;  // kInterruptSignals and the real-time signals

sigset_t MakeInterruptSet() {
    sigset_t set = SetOf(kInterruptSignals);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        sigaddset(&set, signal_number);
    }
#endif
    return set;
}

const sigset_t& InterruptSet() { return g_interrupt_set; }

void HoldClosedDescriptor(int fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
    g_closed_at_start[fd] = true;
    // The lowest free number is `fd`, since lower ones were held before.
    const int placeholder = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (placeholder != -1 && placeholder != fd) {
        dup2(placeholder, fd);
        close(placeholder);
    }
}

const char* FaultName(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "segmentation fault (SIGSEGV)";
        case SIGBUS:
            return "bus error (SIGBUS)";
        case SIGILL:
            return "illegal instruction (SIGILL)";
        case SIGFPE:
            return "arithmetic fault (SIGFPE)";
        case SIGABRT:
            return "abort (SIGABRT)";
        case SIGTRAP:
            return "trace trap (SIGTRAP)";
        case SIGSYS:
            return "bad system call (SIGSYS)";
        default:
            return "fault";
    }
}

void OnFault(int signal_number) {
    if (g_fault_hook != nullptr) g_fault_hook(FaultName(signal_number));
    // No hook: the handler was reset on entry, so re-raising takes the
    // default action.
    raise(signal_number);
}

// Ends the process by `signal_number` with its default action. Async-signal-safe.
[[noreturn]] void EndBySignal(int signal_number) {
    // SIGQUIT and SIGXCPU would leave a core file; an interrupt is no fault
    // worth one.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    // Not reached for the interrupt signals, whose default ends the process.
    _exit(128 + signal_number);
}

// The interrupt's name, "SIGINT" or "SIGRTMIN+3", formed once when it comes.
char g_interrupt_name[sizeof "SIGRTMIN+000"] = "signal";

struct SignalName {
    int number;
    const char* name;
};
constexpr SignalName kSignalNames[] = {
    {SIGINT, "SIGINT"},       {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},     {SIGXCPU, "SIGXCPU"},
#ifdef SIGPOLL
    {SIGPOLL, "SIGPOLL"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
};

// Async-signal-safe.
void NameInterrupt(int signal_number) {
    for (const SignalName& known : kSignalNames) {
        if (known.number == signal_number) {
            std::size_t n = 0;
            while (known.name[n] != '\0' && n + 1 < sizeof g_interrupt_name) {
                g_interrupt_name[n] = known.name[n];
                ++n;
            }
            g_interrupt_name[n] = '\0';
            return;
        }
    }
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
        constexpr char kPrefix[] = "SIGRTMIN+";
        std::memcpy(g_interrupt_name, kPrefix, sizeof kPrefix - 1);
        char* at = g_interrupt_name + sizeof kPrefix - 1;
        const int offset = signal_number - SIGRTMIN;
        if (offset >= 100) *at++ = static_cast<char>('0' + offset / 100);
        if (offset >= 10) *at++ = static_cast<char>('0' + offset / 10 % 10);
        *at++ = static_cast<char>('0' + offset % 10);
        *at = '\0';
    }
#endif
}

// One try, never waiting: from a handler, standard error may be full or
// stopped. Async-signal-safe.
void NoteOnStandardError(const char* first, const char* second) {
    char note[256];
    std::size_t length = 0;
    for (const char* piece :
         {"qmx27demo: ", static_cast<const char*>(g_interrupt_name), first, second, "\r\n"}) {
        for (; *piece != '\0' && length < sizeof note; ++piece) note[length++] = *piece;
    }
    pollfd target{g_error.fd, POLLOUT, 0};
    if (!g_error.own_description && poll(&target, 1, 0) != 1) return;
    const ssize_t ignored = write(g_error.fd, note, length);
    static_cast<void>(ignored);
}

bool AbandonsTheModule(int signal_number) {
    return signal_number == SIGINT || signal_number == SIGQUIT;
}

void OnInterrupt(int signal_number) {
    const int saved_errno = errno;
    if (g_interrupt == 0) {
        g_interrupted_at = Milliseconds();
        NameInterrupt(signal_number);
        g_interrupt = signal_number;
        if (g_module_released == 0) {
            NoteOnStandardError(": stopping and closing the module",
                                " (Ctrl-C again leaves it as it is)");
        }
    } else if (AbandonsTheModule(signal_number) &&
               Milliseconds() - g_interrupted_at >= kAbandonAfterMs) {
        // Asked for again: no further library call, and nothing more
        // passed on.
        NameInterrupt(signal_number);
        NoteOnStandardError(" again: the module is left as it is", "");
        EndBySignal(signal_number);
    }
    // Any other repetition changes nothing: the closing goes on.
    errno = saved_errno;
}

void InstallFaultHandlers() {
    stack_t stack{};
    stack.ss_sp = g_fault_stack;
    stack.ss_size = sizeof g_fault_stack;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = &OnFault;
    // No interrupt breaks into the fault report.
    action.sa_mask = InterruptSet();
    // A fault inside the report itself ends the process the default way.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int signal_number : kFaultSignals) sigaction(signal_number, &action, nullptr);
}

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    action.sa_mask = InterruptSet();
    // Blocking calls inside the device library carry on as if nothing had
    // happened; the console's own waits use ppoll, which an interrupt always
    // ends.
    action.sa_flags = SA_RESTART;
    // Held off while the handlers go in: a signal the parent ignores that
    // comes meanwhile is dropped when its SIG_IGN is put back. Startup lets
    // them in again.
    sigset_t held;
    sigprocmask(SIG_BLOCK, &InterruptSet(), &held);
    sigset_t given_back;
    sigemptyset(&given_back);
    bool any_given_back = false;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&InterruptSet(), signal_number) != 1) continue;
        struct sigaction inherited {};
        if (sigaction(signal_number, &action, &inherited) != 0) continue;
        // (Set and looked at in one call: start-up makes one system call per
        // signal.)
        const bool has_handler =
            (inherited.sa_flags & SA_SIGINFO) != 0 ||
            (inherited.sa_handler != SIG_DFL && inherited.sa_handler != SIG_IGN);
        if (!has_handler && inherited.sa_handler != SIG_IGN) continue;
        // An interrupt the parent chose to ignore (nohup, a background job)
        // stays ignored.
        sigaction(signal_number, &inherited, nullptr);
        if (!has_handler) continue;
        // A signal already handled before the run began is the device
        // library's (its initialisation may use one for its own time-outs,
        // timers or wake-ups): it is no interrupt, and its mask bit is left
        // as it was.
        sigdelset(&g_interrupt_set, signal_number);
        if (sigismember(&held, signal_number) != 1) {
            sigaddset(&given_back, signal_number);
            any_given_back = true;
        }
    }
    if (any_given_back) sigprocmask(SIG_UNBLOCK, &given_back, nullptr);
}

// Gives `fd` a non-blocking open file description of its own when it is a
// pipe or a terminal (a file never blocks; a socket cannot be opened anew).
Stream OwnDescription(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
        return {fd};
    }
    char path[] = "/proc/self/fd/N";
    path[sizeof path - 2] = static_cast<char>('0' + fd);
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return {fd};
    struct stat opened {};
    // Only the very same pipe or device.
    if (fstat(own, &opened) != 0 || opened.st_dev != status.st_dev ||
        opened.st_ino != status.st_ino || opened.st_rdev != status.st_rdev) {
        close(own);
        return {fd};
    }
    return {own, true};
}

// Waits until `stream` takes more bytes, or has failed (which the next write
// reports). Before an interrupt it waits as long as it takes; an interrupt
// ends the wait, and from then on all waits together last kWindDownWaitMs.
// False, with `error` set, when the wait failed or ran out.
bool AwaitWritable(const Stream& stream, IoError& error) {
    const sigset_t& interrupts = InterruptSet();
    for (;;) {
        // As in ReadInputByte: an interrupt between the look at the flag and
        // the wait still ends the wait.
        sigset_t outside;
        sigprocmask(SIG_BLOCK, &interrupts, &outside);
        timespec bound{};
        const timespec* timeout = nullptr;
        if (g_interrupt != 0) {
            const long long now = Milliseconds();
            if (g_wind_down_deadline == 0) g_wind_down_deadline = now + kWindDownWaitMs;
            const long long left = g_wind_down_deadline - now;
            if (left <= 0) {
                sigprocmask(SIG_SETMASK, &outside, nullptr);
                error.code = ETIMEDOUT;
                return false;
            }
            bound.tv_sec = static_cast<time_t>(left / 1000);
            bound.tv_nsec = static_cast<long>(left % 1000 * 1000000);
            timeout = &bound;
        }
        pollfd target{stream.fd, POLLOUT, 0};
        const int ready = ppoll(&target, 1, timeout, &outside);
        const int poll_error = errno;
        sigprocmask(SIG_SETMASK, &outside, nullptr);
        if (ready > 0) return true;
        if (ready < 0 && poll_error != EINTR) {
            error.code = static_cast<unsigned long>(poll_error);
            return false;
        }
        // Interrupted or timed out: look again.
    }
}

// After a failed write, a SIGPIPE or SIGXFSZ that the write raised waits in
// the mask; it is taken out, so that a library that lets it through later
// cannot end the process by it.
void DiscardWriteErrorSignals() {
    const sigset_t write_errors = SetOf(kWriteErrorSignals);
    const timespec no_wait{};
    while (sigtimedwait(&write_errors, nullptr, &no_wait) > 0) {
    }
}

// Writes all of `data`. A descriptor of the parent's may be non-blocking (its
// flags are the parent's too, so they stay as they are), ours is: either way
// the console waits while it would block (see AwaitWritable).
bool WriteAll(const Stream& stream, const char* data, std::size_t size, IoError& error) {
    int stalled = 0;
    while (size > 0) {
        const ssize_t written = write(stream.fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            stalled = 0;
        } else if (written == 0) {
            if (++stalled == kStalledWriteTries) {
                error.code = EIO;
                return false;
            }
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!AwaitWritable(stream, error)) return false;
        } else if (errno != EINTR) {
            error.code = static_cast<unsigned long>(errno);
            if (errno == EPIPE || errno == EFBIG) DiscardWriteErrorSignals();
            return false;
        }
    }
    return true;
}

// The signals the run depends on: a blocked fault would end the process
// unreported, a blocked interrupt would never reach the run.
sigset_t g_run_signals;
// Blocked for good, on top of being ignored: a library that puts their
// default action back cannot make a failed write end the process.
sigset_t g_write_error_signals;

}  // namespace

void Startup() noexcept {
    g_interrupt_set = MakeInterruptSet();
    g_write_error_signals = SetOf(kWriteErrorSignals);

    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) HoldClosedDescriptor(fd);
    if (!g_closed_at_start[STDOUT_FILENO]) g_output = OwnDescription(STDOUT_FILENO);
    if (!g_closed_at_start[STDERR_FILENO]) g_error = OwnDescription(STDERR_FILENO);
    // A pipe whose reader has gone makes write fail with EPIPE, and a file
    // beyond the size limit with EFBIG; both are reported, instead of
    // ending the process silently.
    for (int signal_number : kWriteErrorSignals) signal(signal_number, SIG_IGN);
    sigprocmask(SIG_BLOCK, &g_write_error_signals, nullptr);
    InstallFaultHandlers();
    InstallInterruptHandlers();
    g_run_signals = InterruptSet();
    for (int signal_number : kFaultSignals) sigaddset(&g_run_signals, signal_number);
    // The signal mask is inherited.
    sigprocmask(SIG_UNBLOCK, &g_run_signals, nullptr);
}

void AtExit(ExitHook hook) noexcept { std::atexit(hook); }

void ReclaimProcessState() noexcept {
    // One system call in the usual case: an interrupt that the library held
    // off arrives here.
    sigset_t before;
    sigprocmask(SIG_UNBLOCK, &g_run_signals, &before);
    if (sigismember(&before, SIGPIPE) != 1 || sigismember(&before, SIGXFSZ) != 1) {
        sigprocmask(SIG_BLOCK, &g_write_error_signals, nullptr);
    }
}

bool Interrupted() noexcept { return g_interrupt != 0; }

void ModuleReleased() noexcept { g_module_released = 1; }

const char* InterruptName() noexcept { return g_interrupt_name; }

void EndAsInterrupted() noexcept { EndBySignal(g_interrupt != 0 ? g_interrupt : SIGINT); }

bool OpenStandardOutput(OutputKind& kind, IoError& error) noexcept {
    struct stat status {};
    if (g_closed_at_start[STDOUT_FILENO]) {
        error.code = EBADF;
        return false;
    }
    if (fstat(STDOUT_FILENO, &status) != 0) {
        error.code = static_cast<unsigned long>(errno);
        return false;
    }
    kind = S_ISCHR(status.st_mode) ? OutputKind::CharacterDevice : OutputKind::FileOrPipe;
    return true;
}

bool WriteOutput(const char* data, std::size_t size, IoError& error) noexcept {
    return WriteAll(g_output, data, size, error);
}

ReadResult ReadInputByte(char& byte, IoError& error) noexcept {
    if (g_closed_at_start[STDIN_FILENO]) {
        error.code = EBADF;
        return ReadResult::Failed;
    }
    const sigset_t& interrupts = InterruptSet();
    for (;;) {
        // Interrupts are held off between the look at the flag and the wait,
        // and let in only during the wait: one that comes in between still
        // ends it.
        sigset_t outside;
        sigprocmask(SIG_BLOCK, &interrupts, &outside);
        if (g_interrupt != 0) {
            sigprocmask(SIG_SETMASK, &outside, nullptr);
            return ReadResult::Interrupted;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ppoll(&input, 1, nullptr, &outside);
        const int poll_error = errno;
        sigprocmask(SIG_SETMASK, &outside, nullptr);
        if (ready < 0) {
            if (poll_error == EINTR) continue;
            error.code = static_cast<unsigned long>(poll_error);
            return ReadResult::Failed;
        }
        // Input, its end or an error: the read tells which. Standard input
        // may be non-blocking; then the read may still find nothing.
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n == 1) return ReadResult::Byte;
        if (n == 0) return ReadResult::End;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        error.code = static_cast<unsigned long>(errno);
        return ReadResult::Failed;
    }
}

void WriteError(const char* data, std::size_t size) noexcept {
    IoError ignored;
    WriteAll(g_error, data, size, ignored);
}

void DescribeError(const IoError& error, char* out, std::size_t size) noexcept {
    if (size == 0) return;
    char text[256];
    // GNU strerror_r may return a static text instead of filling `text`.
    const char* description = strerror_r(static_cast<int>(error.code), text, sizeof text);
    const std::size_t length = std::strlen(description);
    const std::size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(out, description, n);
    out[n] = '\0';
}

void AnsiToOem(char*, std::size_t) noexcept {
    // One code page for everything here.
}

void SetFaultHook(FaultHook hook) noexcept { g_fault_hook = hook; }

void SetInterruptHook(InterruptHook) noexcept {
    // The final wait always ends on an interrupt here (ppoll).
}

// A terminal outlives the program: nothing to hold.
void HoldWindowAfterFailure() noexcept {}

void Exit(int status) noexcept { _exit(status); }

}  // namespace console::platform
