// The report's standard streams on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "process_guard.h"
#include "standard_streams.h"

namespace console::streams {
namespace {

// Which standard descriptors were closed when the program started. Their
// numbers are then held by placeholders, so that a file the device library
// opens cannot become our standard output; the placeholders are opened in
// the wrong direction, so using one still fails.
bool g_closed_at_start[3] = {false, false, false};

// A write that is accepted but takes no byte is tried again this often in a
// row before it counts as failed.
constexpr int kStalledWriteTries = 64;

// Standard output and error as the console writes them.
enum class Access {
    // A pipe or a terminal, through a non-blocking open file description of
    // the program's own (the parent's stays as it is): every wait is a poll.
    Own,
    // A regular file: a write never waits for room.
    File,
    // Anything else, or a pipe or terminal that cannot be opened anew (a
    // socket, another user's pipe, no /proc, a pseudo-terminal's master):
    // the parent's descriptor, whose writes may block; from the interrupt on
    // they are given up after the wind-down's wait (guard).
    Shared,
};
struct Stream {
    int fd;
    Access access = Access::Shared;
    bool socket = false;  // a note can be sent without waiting
};
Stream g_output{STDOUT_FILENO};
Stream g_error{STDERR_FILENO};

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

// How the console writes `fd`: through a description of its own where it is
// a pipe or a terminal that the parent gave for writing and that opens anew
// as the very same pipe or device.
Stream Describe(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return {fd};
    if (S_ISREG(status.st_mode)) return {fd, Access::File};
    if (S_ISSOCK(status.st_mode)) return {fd, Access::Shared, true};
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) return {fd};
    // A read end or a terminal opened for reading: no write access that
    // the parent did not give.
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) return {fd};
    if (S_ISCHR(status.st_mode)) {
        // Of the devices only a terminal; and not a pseudo-terminal's master,
        // which opened anew (the cloning /dev/ptmx) is another terminal.
        int number = 0;
        if (!isatty(fd) || ioctl(fd, TIOCGPTN, &number) == 0) return {fd};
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
    return {own, Access::Own};
}

// Waits until `stream` takes more bytes, or has failed (which the next write
// reports). Before an interrupt it waits as long as it takes; an interrupt
// ends the wait, and from then on all waits together last the wind-down's
// wait. False, with `error` set, when the wait failed or ran out.
bool AwaitWritable(const Stream& stream, IoError& error) {
    for (;;) {
        // Before the interrupt the wake descriptor ends the wait, whichever
        // thread the signal came to; it is made before the interrupt is
        // looked at.
        const int wake = guard::WakeDescriptor();
        const long left = guard::WindDownLeftMs();
        if (left == 0) {
            error.code = ETIMEDOUT;
            return false;
        }
        pollfd targets[2] = {{stream.fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        const nfds_t count = left < 0 && targets[1].fd >= 0 ? 2 : 1;
        const int ready = poll(targets, count, left < 0 ? -1 : static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            error.code = static_cast<unsigned long>(errno);
            return false;
        }
        if (ready > 0 && targets[0].revents != 0) return true;
        // Interrupted or timed out: look again.
    }
}

// Writes all of `data`. A descriptor of the parent's may be non-blocking (its
// flags are the parent's too, so they stay as they are), ours is: either way
// the console waits while it would block (see AwaitWritable).
bool WriteAll(const Stream& stream, const char* data, std::size_t size, IoError& error) {
    int stalled = 0;
    while (size > 0) {
        const ssize_t written = stream.access == Access::Shared
                                    ? guard::WriteWithinWindDown(stream.fd, data, size)
                                    : write(stream.fd, data, size);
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
            if (errno == EPIPE || errno == EFBIG) guard::DiscardWriteErrorSignals();
            return false;
        }
    }
    return true;
}

// A terminal whose other side has gone: its writes fail with EIO, its reads
// end, and poll says it hung up.
bool TerminalHungUp(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    pollfd target{fd, POLLOUT, 0};
    return poll(&target, 1, 0) == 1 && (target.revents & POLLHUP) != 0;
}

}  // namespace

void Take() noexcept {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) HoldClosedDescriptor(fd);
    if (!g_closed_at_start[STDOUT_FILENO]) g_output = Describe(STDOUT_FILENO);
    if (!g_closed_at_start[STDERR_FILENO]) g_error = Describe(STDERR_FILENO);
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
    if (WriteAll(g_output, data, size, error)) return true;
    // The window closed: the interrupt of a hang-up, not a console failure
    // (when SIGHUP interrupts the run at all).
    if (error.code == EIO && TerminalHungUp(g_output.fd)) guard::TakeHangUp();
    return false;
}

ReadResult ReadInputByte(char& byte, IoError& error) noexcept {
    if (g_closed_at_start[STDIN_FILENO]) {
        error.code = EBADF;
        return ReadResult::Failed;
    }
    for (;;) {
        // An interrupt before or during the wait ends it: the handler makes
        // the wake descriptor readable after it set the flag.
        if (guard::Interrupted()) return ReadResult::Interrupted;
        // Input that is there already needs no wait, nor the wake
        // descriptor; a wait makes it before it looks at the interrupt.
        pollfd sources[2] = {{STDIN_FILENO, POLLIN, 0}, {-1, POLLIN, 0}};
        int ready = poll(sources, 1, 0);
        if (ready == 0) {
            sources[1].fd = guard::WakeDescriptor();
            if (guard::Interrupted()) return ReadResult::Interrupted;
            ready = poll(sources, sources[1].fd >= 0 ? 2 : 1, -1);
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            error.code = static_cast<unsigned long>(errno);
            return ReadResult::Failed;
        }
        if (guard::Interrupted()) return ReadResult::Interrupted;
        if (sources[0].revents == 0) continue;
        // Input, its end or an error: the read tells which. Another reader
        // may have taken what poll announced: then a non-blocking standard
        // input finds nothing and the wait goes on, a blocking one waits in
        // the read, which the interrupt ends too.
        const ssize_t n = guard::ReadUntilInterrupted(STDIN_FILENO, &byte, 1);
        if (n == 1) return ReadResult::Byte;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        const int read_error = errno;
        // A terminal that hung up ends the wait as its SIGHUP does.
        if ((n == 0 || read_error == EIO) && TerminalHungUp(STDIN_FILENO) && guard::TakeHangUp()) {
            return ReadResult::Interrupted;
        }
        if (n == 0) return ReadResult::End;
        error.code = static_cast<unsigned long>(read_error);
        return ReadResult::Failed;
    }
}

void WriteError(const char* data, std::size_t size) noexcept {
    IoError ignored;
    WriteAll(g_error, data, size, ignored);
}

void NoteOnError(const char* data, std::size_t size) noexcept {
    // Our own description never blocks, nor does a send that may not wait;
    // the parent's other descriptors are written only when they have room.
    if (g_error.socket) {
        const ssize_t ignored = send(g_error.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        static_cast<void>(ignored);
        return;
    }
    pollfd target{g_error.fd, POLLOUT, 0};
    if (g_error.access == Access::Shared && poll(&target, 1, 0) != 1) return;
    const ssize_t ignored = write(g_error.fd, data, size);
    static_cast<void>(ignored);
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

// A terminal outlives the program: nothing to hold.
void HoldWindowAfterFailure() noexcept {}

}  // namespace console::streams
