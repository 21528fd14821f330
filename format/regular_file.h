// The library's files, the scenario and the call log, are regular files and
// nothing else: a directory, a FIFO or pipe, a device or a socket is refused
// with what it is, looked at before it is opened so that nothing blocks on it
// and no device is touched, and looked at again once open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qmx27format {

enum class ReadResult { Ok, Failed, TooLarge };

// The system's text for a failed file call of the C runtime that set
// `errno_value`: strerror's on POSIX; on Windows the system's own message
// (FormatMessage, as the tap words it: "Access is denied", not the C
// runtime's "Permission denied"), without its final period.
std::string SystemErrorText(int errno_value);

// Reads the regular file at `path` whole into `content`. TooLarge: it holds
// more than `limit` bytes, and no more than `limit` bytes were ever held for
// it. Failed: `cause` says why, the system's text or what the path is instead
// of a regular file ("it is a directory, not a regular file").
ReadResult ReadRegularFile(const char* path, std::size_t limit, std::string& content,
                           std::string& cause);

// A regular file open for reading at any offset: the long recordings a
// replay reads piece by piece.
class ReadableFile {
  public:
    ReadableFile() = default;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile() { Close(); }

    // False with `cause` set as for ReadRegularFile.
    bool Open(const char* path, std::string& cause);
    void Close() noexcept;
    bool IsOpen() const noexcept { return fd_ >= 0; }
    // Its size when it was opened.
    std::uint64_t size() const noexcept { return size_; }
    // Reads up to `size` bytes at `offset`: the count read, 0 at the end,
    // -1 on failure.
    std::int64_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const noexcept;

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Creates the regular file at `path`, or truncates it, for writing bytes as
// they are. Null with `cause` set as above when it cannot, or when the path
// names anything but a regular file (which is then left as it was).
std::FILE* CreateRegularFile(const char* path, std::string& cause);

}  // namespace qmx27format
