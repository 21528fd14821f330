// The console's operating-system layer on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Signals whose default action would end the process at a failed write.
constexpr int kWriteErrorSignals[] = {SIGPIPE, SIGXFSZ};

// The signal that interrupted the run; 0 until one came.
volatile sig_atomic_t g_interrupt = 0;

// A write that is accepted but takes no byte is tried again this often in a
// row before it counts as failed.
constexpr int kStalledWriteTries = 64;

template <std::size_t N>
sigset_t SetOf(const int (&signals)[N]) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : signals) sigaddset(&set, signal_number);
    return set;
}

sigset_t InterruptSet() { return SetOf(kInterruptSignals); }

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

void OnInterrupt(int signal_number) {
    if (g_interrupt == 0) {
        g_interrupt = signal_number;
        return;
    }
    // The second interrupt: no waiting for anything, not even for standard
    // error to take the note.
    constexpr char kNote[] = "qmx27demo: interrupted again, ending at once\r\n";
    const ssize_t ignored = write(STDERR_FILENO, kNote, sizeof kNote - 1);
    static_cast<void>(ignored);
    EndBySignal(signal_number);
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
    // happened; the final wait uses ppoll, which an interrupt always ends.
    action.sa_flags = SA_RESTART;
    for (int signal_number : kInterruptSignals) {
        struct sigaction inherited {};
        sigaction(signal_number, nullptr, &inherited);
        // An interrupt the parent chose to ignore (nohup, a background job)
        // stays ignored.
        if (inherited.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
}

// Waits until `fd` takes more bytes (or has failed, which the next write
// reports).
bool AwaitWritable(int fd, IoError& error) {
    pollfd target{fd, POLLOUT, 0};
    for (;;) {
        if (poll(&target, 1, -1) >= 0) return true;
        if (errno == EINTR) continue;
        error.code = static_cast<unsigned long>(errno);
        return false;
    }
}

// Writes all of `data`, waiting while `fd` would block (it may be
// non-blocking: its flags are the parent's too, so they stay as they are).
bool WriteAll(int fd, const char* data, std::size_t size, IoError& error) {
    int stalled = 0;
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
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
            if (!AwaitWritable(fd, error)) return false;
        } else if (errno != EINTR) {
            error.code = static_cast<unsigned long>(errno);
            return false;
        }
    }
    return true;
}

// A blocked fault would end the process unreported, a blocked interrupt
// would never reach the run.
void UnblockRunSignals() {
    sigset_t unblocked = InterruptSet();
    for (int signal_number : kFaultSignals) sigaddset(&unblocked, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
}

}  // namespace

void Startup() noexcept {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) HoldClosedDescriptor(fd);
    // A pipe whose reader has gone makes write fail with EPIPE, and a file
    // beyond the size limit with EFBIG; both are reported, instead of
    // ending the process silently.
    for (int signal_number : kWriteErrorSignals) signal(signal_number, SIG_IGN);
    InstallFaultHandlers();
    InstallInterruptHandlers();
    // The signal mask is inherited.
    UnblockRunSignals();
}

void ReclaimProcessState() noexcept {
    // Only the default action is taken back: a handler of the library's own
    // lets the write fail with EPIPE or EFBIG as well.
    for (int signal_number : kWriteErrorSignals) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
            signal(signal_number, SIG_IGN);
        }
    }
    // An interrupt that the library held off arrives here.
    UnblockRunSignals();
}

bool Interrupted() noexcept { return g_interrupt != 0; }

const char* InterruptName() noexcept {
    switch (g_interrupt) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}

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
    return WriteAll(STDOUT_FILENO, data, size, error);
}

ReadResult ReadInputByte(char& byte, IoError& error) noexcept {
    if (g_closed_at_start[STDIN_FILENO]) {
        error.code = EBADF;
        return ReadResult::Failed;
    }
    const sigset_t interrupts = InterruptSet();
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
    WriteAll(STDERR_FILENO, data, size, ignored);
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

void Exit(int status) noexcept { _exit(status); }

}  // namespace console::platform
