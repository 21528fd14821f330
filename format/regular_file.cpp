// 64-bit file sizes on 32-bit Linux too (before any system header).
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <stdlib.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qmx27format {
namespace {

// The C runtime's names differ on Windows; the calls and their errno texts
// are the same.
#if defined(_WIN32)
using FileStatus = struct _stati64;
int StatPath(const char* path, FileStatus& status) { return _stati64(path, &status); }
int StatOpen(int fd, FileStatus& status) { return _fstati64(fd, &status); }
// Not inherited by child processes. Windows truncates only regular files, so
// the log can be truncated as it is opened.
int OpenToRead(const char* path) { return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int OpenToWrite(const char* path) {
    return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
int ReadSome(int fd, char* buffer, std::size_t size) {
    return _read(fd, buffer, static_cast<unsigned>(size));
}
int CloseFile(int fd) { return _close(fd); }
// One reader at a time: the library is called from one thread.
std::int64_t ReadSomeAt(int fd, std::uint64_t offset, char* buffer, std::size_t size) {
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    return ReadSome(fd, buffer, size > 0x40000000u ? 0x40000000u : size);
}
bool Truncate(int) { return true; }  // done by _O_TRUNC
bool Blocking(int) { return true; }
std::FILE* StreamOf(int fd) { return _fdopen(fd, "wb"); }
const char* const kFifoText = "it is a pipe, not a regular file";
#else
using FileStatus = struct stat;
int StatPath(const char* path, FileStatus& status) { return stat(path, &status); }
int StatOpen(int fd, FileStatus& status) { return fstat(fd, &status); }
// Non-blocking, so that a FIFO that appears after the first look does not
// wait for a peer; no controlling terminal; not inherited across exec.
int OpenWith(const char* path, int flags) {
    int fd = -1;
    do {
        fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
int OpenToRead(const char* path) { return OpenWith(path, O_RDONLY); }
// Truncated only once it is known to be a regular file.
int OpenToWrite(const char* path) { return OpenWith(path, O_WRONLY | O_CREAT); }
int ReadSome(int fd, char* buffer, std::size_t size) {
    ssize_t got = -1;
    do {
        got = read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return static_cast<int>(got);
}
int CloseFile(int fd) { return close(fd); }
std::int64_t ReadSomeAt(int fd, std::uint64_t offset, char* buffer, std::size_t size) {
    ssize_t got = -1;
    do {
        got = pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}
bool Truncate(int fd) { return ftruncate(fd, 0) == 0; }
// Ordinary reads and writes once the file is known to be regular.
bool Blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}
std::FILE* StreamOf(int fd) { return fdopen(fd, "wb"); }
const char* const kFifoText = "it is a FIFO, not a regular file";
#endif

// What the file is when it is not a regular file; null when it is one.
const char* NotRegular(const FileStatus& status) {
    const auto mode = status.st_mode;
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "it is a directory, not a regular file";
    if (S_ISFIFO(mode)) return kFifoText;
    if (S_ISCHR(mode)) return "it is a character device, not a regular file";
#if defined(S_ISBLK)
    if (S_ISBLK(mode)) return "it is a block device, not a regular file";
#endif
#if defined(S_ISSOCK)
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
#endif
    return "it is not a regular file";
}

}  // namespace

#if defined(_WIN32)
std::string SystemErrorText(int errno_value) {
    // The C runtime keeps the system's code of the failure it mapped to errno.
    const DWORD code = static_cast<DWORD>(_doserrno);
    char text[512];
    DWORD length = code == 0
                       ? 0
                       : FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        --length;
    if (length == 0) return std::strerror(errno_value);
    std::string out;
    for (DWORD i = 0; i < length; ++i) {
        // A placeholder (%1) stands for the file the message is about.
        if (text[i] == '%' && i + 1 < length && text[i + 1] >= '0' && text[i + 1] <= '9') {
            out += "the file";
            while (i + 1 < length && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}
#else
std::string SystemErrorText(int errno_value) { return std::strerror(errno_value); }
#endif

namespace {

std::string SystemText(int cause) { return SystemErrorText(cause); }

// Keeps errno's text across the close that follows a failure.
void CloseAfter(int fd, std::string& cause) {
    cause = SystemText(errno);
    CloseFile(fd);
}

// Opens `path` for reading when it is a regular file; -1 with `cause` set
// otherwise. `status` is the open file's.
int OpenRegular(const char* path, FileStatus& status, std::string& cause) {
    // A path that cannot be looked at (Windows devices such as NUL) is
    // judged by what the open finds, or by the open's failure.
    if (StatPath(path, status) == 0) {
        if (const char* what = NotRegular(status)) {
            cause = what;
            return -1;
        }
    }
    const int fd = OpenToRead(path);
    if (fd < 0) {
        cause = SystemText(errno);
        return -1;
    }
    // The path may name something else by now: what counts is what is open.
    if (StatOpen(fd, status) != 0) {
        CloseAfter(fd, cause);
        return -1;
    }
    if (const char* what = NotRegular(status)) {
        CloseFile(fd);
        cause = what;
        return -1;
    }
    return fd;
}

}  // namespace

bool ReadableFile::Open(const char* path, std::string& cause) {
    Close();
    FileStatus status{};
    const int fd = OpenRegular(path, status, cause);
    if (fd < 0) return false;
    if (!Blocking(fd)) {
        CloseAfter(fd, cause);
        return false;
    }
    fd_ = fd;
    size_ = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    return true;
}

void ReadableFile::Close() noexcept {
    if (fd_ >= 0) CloseFile(fd_);
    fd_ = -1;
}

std::int64_t ReadableFile::ReadAt(std::uint64_t offset, char* buffer,
                                  std::size_t size) const noexcept {
    if (fd_ < 0) return -1;
    return ReadSomeAt(fd_, offset, buffer, size);
}

ReadResult ReadRegularFile(const char* path, std::size_t limit, std::string& content,
                           std::string& cause) {
    content.clear();
    FileStatus status{};
    const int fd = OpenRegular(path, status, cause);
    if (fd < 0) return ReadResult::Failed;
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > limit) {
        CloseFile(fd);
        return ReadResult::TooLarge;
    }
    if (!Blocking(fd)) {
        CloseAfter(fd, cause);
        return ReadResult::Failed;
    }
    content.reserve(static_cast<std::size_t>(status.st_size));
    // The size is only a hint (the file may grow, /proc files say 0): read to
    // the end, but never keep more than `limit` bytes.
    char chunk[16384];
    while (true) {
        const int got = ReadSome(fd, chunk, sizeof chunk);
        if (got < 0) {
            CloseAfter(fd, cause);
            content.clear();
            return ReadResult::Failed;
        }
        if (got == 0) break;
        const auto size = static_cast<std::size_t>(got);
        if (size > limit - content.size()) {
            CloseFile(fd);
            content.clear();
            return ReadResult::TooLarge;
        }
        content.append(chunk, size);
    }
    CloseFile(fd);
    return ReadResult::Ok;
}

std::FILE* CreateRegularFile(const char* path, std::string& cause) {
    FileStatus status{};
    // A path that does not exist yet is created; any other path that cannot
    // be looked at is judged as above.
    if (StatPath(path, status) == 0) {
        if (const char* what = NotRegular(status)) {
            cause = what;
            return nullptr;
        }
    }
    const int fd = OpenToWrite(path);
    if (fd < 0) {
        cause = SystemText(errno);
        return nullptr;
    }
    if (StatOpen(fd, status) != 0) {
        CloseAfter(fd, cause);
        return nullptr;
    }
    if (const char* what = NotRegular(status)) {
        CloseFile(fd);
        cause = what;
        return nullptr;
    }
    if (!Truncate(fd) || !Blocking(fd)) {
        CloseAfter(fd, cause);
        return nullptr;
    }
    std::FILE* stream = StreamOf(fd);
    if (stream == nullptr) CloseAfter(fd, cause);
    return stream;
}

}  // namespace qmx27format
