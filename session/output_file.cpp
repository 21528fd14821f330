/*
 * Writes output so that a regular target file shows either its old content or the complete new
 * one. The constructor picks one of three routes: standard output, a direct stream to something
 * that is not a regular file, or a new neighbour file named in partial_. A non-empty partial_
 * marks that last route for Close, which renames it over the target, and for the destructor, which
 * deletes it. Failures are kept in why_ instead of thrown, so a caller may go on writing and look
 * at the result of Close.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "regular_file.h"

namespace qmx27session {
namespace {

#if defined(_WIN32)
using FileStatus = struct _stati64;
int StatusOf(const std::string& path, FileStatus& status) {
    return _stati64(path.c_str(), &status);
}
int CreateNew(const std::string& path) {
    // _O_EXCL makes the call fail with EEXIST when the name is taken, which the constructor
    // answers by trying the next number.
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
std::FILE* Stream(int fd) { return _fdopen(fd, "wb"); }
bool Replace(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
    // The system's reason, where SystemErrorText looks for it.
    _doserrno = static_cast<unsigned long>(GetLastError());
    // MoveFileExA does not set errno, but Close reads the reason from there.
    errno = EACCES;
    return false;
}
#else
using FileStatus = struct stat;
int StatusOf(const std::string& path, FileStatus& status) { return stat(path.c_str(), &status); }
int CreateNew(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
std::FILE* Stream(int fd) { return fdopen(fd, "wb"); }
bool Replace(const std::string& from, const std::string& to) {
    // POSIX rename replaces an existing target in one step, but not across file systems; the new
    // file lies beside the target for that reason.
    return std::rename(from.c_str(), to.c_str()) == 0;
}
#endif

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
    standard_output_ = path == "-";
    if (standard_output_) {
#if defined(_WIN32)
        // The bytes as written: line ends are the output's own.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        file_ = stdout;
        return;
    }
#if !defined(_WIN32)
    // A symbolic link keeps pointing where it did: its file is replaced.
    struct stat link {};
    // lstat looks at the link itself, where stat would follow it. Without this step the rename
    // would replace the link and leave its file as it was.
    if (lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = realpath(path_.c_str(), nullptr)) {
            path_ = real;
            std::free(real);
        }
    }
#endif
    FileStatus status{};
    const bool exists = StatusOf(path_, status) == 0;
    if (exists && (status.st_mode & S_IFMT) != S_IFREG) {
        // A device or a FIFO: written to as it is.
        file_ = std::fopen(path_.c_str(), "wb");
        // partial_ stays empty on this route, so Close renames nothing and the destructor removes
        // nothing.
        if (file_ == nullptr) Fail(qmx27format::SystemErrorText(errno));
        return;
    }
    // A new file beside the target, under a name no one else has taken.
    for (int attempt = 0; attempt < 100 && file_ == nullptr && ok(); ++attempt) {
        partial_ = path_ + ".part" + std::to_string(attempt);
        const int fd = CreateNew(partial_);
        if (fd < 0) {
            const int error = errno;
            partial_.clear();
            // A taken name leads to the next attempt; any other error ends the loop through ok().
            if (error != EEXIST) Fail(qmx27format::SystemErrorText(error));
            continue;
        }
#if !defined(_WIN32)
        // The target's own permissions, when it exists.
        if (exists) fchmod(fd, status.st_mode & 07777);
#endif
        file_ = Stream(fd);
        if (file_ == nullptr) Fail(qmx27format::SystemErrorText(errno));
    }
    if (file_ == nullptr) {
        // Also reached after another error, but Fail keeps the first reason, so this text shows
        // only when all 100 names were taken.
        Fail("no free name beside it");

#include "regular_file.h"
        return;
    }
    // Few system calls for a long output.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
}

OutputFile::~OutputFile() {
    // Closed before the removal, since Windows does not remove a file that is still open this way.
    if (file_ != nullptr && !standard_output_) std::fclose(file_);
    if (!partial_.empty()) std::remove(partial_.c_str());
}

void OutputFile::Fail(const std::string& why) {
    if (why_.empty()) why_ = why;
}

void OutputFile::Write(std::string_view bytes) {
    if (!ok() || file_ == nullptr || bytes.empty()) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        Fail(qmx27format::SystemErrorText(errno));
    written_ += bytes.size();

#include "regular_file.h"
}

bool OutputFile::Close() {
    if (file_ == nullptr) return false;
    // Standard output belongs to the whole process, so it is flushed and left open.
    const int closed = standard_output_ ? std::fflush(file_) : std::fclose(file_);
    if (closed != 0) Fail(qmx27format::SystemErrorText(errno));

#include "regular_file.h"
    // After fclose the stream is gone even if it reported an error, so the destructor must not
    // close it again. A second Close returns false.
    file_ = nullptr;
    if (!ok() || partial_.empty()) return ok();
    if (!Replace(partial_, path_)) {
        Fail(qmx27format::SystemErrorText(errno));
        return false;
    }
    // The name has moved to the target; the destructor has nothing left to remove.
    partial_.clear();
    return true;
}

bool SameFile(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    char full_a[_MAX_PATH], full_b[_MAX_PATH];
    return _fullpath(full_a, a.c_str(), sizeof full_a) != nullptr &&
           _fullpath(full_b, b.c_str(), sizeof full_b) != nullptr && _stricmp(full_a, full_b) == 0;
#else
    struct stat sa {
    }, sb{};
    // Device and inode together identify a file, so hard and symbolic links to it compare equal. A
    // path that cannot be looked up gives false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
#endif
}

}  // namespace qmx27session
