// The console's operating-system layer on POSIX systems.
#include <fcntl.h>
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

void InstallFaultHandlers() {
    stack_t stack{};
    stack.ss_sp = g_fault_stack;
    stack.ss_size = sizeof g_fault_stack;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = &OnFault;
    sigemptyset(&action.sa_mask);
    // A fault inside the report itself ends the process the default way.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        sigaction(signal_number, &action, nullptr);
    }
}

bool WriteAll(int fd, const char* data, std::size_t size, IoError& error) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            error.code = static_cast<unsigned long>(errno);
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

void Startup() noexcept {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) HoldClosedDescriptor(fd);
    // A pipe whose reader has gone makes write fail with EPIPE, which is
    // reported, instead of ending the process silently.
    signal(SIGPIPE, SIG_IGN);
    InstallFaultHandlers();
}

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
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n == 1) return ReadResult::Byte;
        if (n == 0) return ReadResult::End;
        if (errno == EINTR) continue;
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

void Exit(int status) noexcept { _exit(status); }

}  // namespace console::platform
