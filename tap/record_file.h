// The recording's file, written through a shared mapping: what is stored
// into a view is the file's contents in the system's file cache at once,
// kept when the process dies at any point, without a system call per
// write. Space is reserved on disk (blocks allocated) before a view of it
// is written, so a full disk, a quota or a file-size limit is a failed
// reservation that Write reports, never a fault in a store. The file grows
// in steps, small at first, at most kStep; Close cuts it to the length
// written. A file left by a process that died is longer than its contents:
// the rest is zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx27tap {

class RecordFile {
  public:
    // The largest view and reservation step: a few system calls per megabyte.
    static constexpr std::size_t kStep = std::size_t{1} << 20;
    // Kept reserved beyond what Write may fill, for WriteSpare.
    static constexpr std::size_t kSpare = 512;

    RecordFile() noexcept = default;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    ~RecordFile() { Release(); }

    // Takes over `file`, an open regular file, empty, opened for reading and
    // writing. False (and the file closed) when its first space cannot be
    // reserved.
    bool Open(std::intptr_t file) noexcept;
    bool IsOpen() const noexcept { return file_ >= 0; }

    // Stores `data` at `offset`, reserving and mapping as needed. False when
    // the space cannot be reserved or mapped: nothing of `data` beyond the
    // space reserved is stored, and the file stays open, so that what is
    // written can still be ended with WriteSpare.
    bool Write(std::uint64_t offset, const char* data, std::size_t size) noexcept;
    // As Write, also into the kSpare bytes kept reserved beyond Write's reach.
    bool WriteSpare(std::uint64_t offset, const char* data, std::size_t size) noexcept;
    // One byte, stored after every store before it (as WriteSpare): a
    // record's last store, which makes it complete.
    bool Commit(std::uint64_t offset, char byte) noexcept;

    // Stores `data` at `offset` only if all of it lies in the view mapped
    // now (as a range just written does): no system call, async-signal-safe.
    bool StoreMapped(std::uint64_t offset, const char* data, std::size_t size) noexcept;

    // The end of what has been written so far (the largest offset + size).
    std::uint64_t length() const noexcept { return length_; }

    // Unmaps, cuts the file to `length` and closes it. Harmless when closed.
    void Close(std::uint64_t length) noexcept;
    // Unmaps and closes it as it is: in a child the process forked, whose
    // copy of the file is the parent's.
    void Release() noexcept;

  private:
    bool Store(std::uint64_t offset, const char* data, std::size_t size, bool spare) noexcept;
    // Reserves at least up to `end` and kSpare bytes more; false when even
    // that much cannot be had.
    bool Grow(std::uint64_t end) noexcept;
    // Maps the step that holds `offset`, as far as it is reserved.
    bool MapFor(std::uint64_t offset) noexcept;
    void Unmap() noexcept;

    std::intptr_t file_ = -1;
    std::uint64_t reserved_ = 0;  // bytes of the file reserved on disk
    std::uint64_t length_ = 0;
    char* view_ = nullptr;
    std::uint64_t view_offset_ = 0;
    std::size_t view_size_ = 0;
};

}  // namespace qmx27tap
