#include "record_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "system.h"

namespace qmx27tap {
namespace {

constexpr std::uint64_t kPage = 4096;

std::uint64_t RoundUp(std::uint64_t value) noexcept { return (value + kPage - 1) / kPage * kPage; }

}  // namespace

bool RecordFile::Open(std::intptr_t file) noexcept {
    Close(length_);
    file_ = file;
    reserved_ = length_ = 0;
    if (Grow(0)) return true;
    platform::CloseRecordFile(file_);
    file_ = -1;
    return false;
}

bool RecordFile::Grow(std::uint64_t end) noexcept {
    // Small steps while the file is small (a file-size limit or a nearly
    // full disk then still takes what fits), a step of kStep at most later.
    const std::uint64_t needed = end + kSpare;
    const std::uint64_t chunk = std::clamp<std::uint64_t>(reserved_ / 4, kPage, kStep);
    const std::uint64_t wanted = std::max(needed, RoundUp(reserved_ + chunk));
    std::uint64_t got = wanted;
    if (!platform::ReserveFile(file_, reserved_, wanted)) {
        if (wanted == needed || !platform::ReserveFile(file_, reserved_, needed)) return false;
        got = needed;
    }
    reserved_ = got;
    Unmap();  // the view grows with the reservation
    return true;
}

bool RecordFile::MapFor(std::uint64_t offset) noexcept {
    Unmap();
    // A view covers the step that holds `offset` and the spare bytes after
    // it, as far as they are reserved.
    const std::uint64_t start = offset - offset % kStep;
    const std::uint64_t end = std::min<std::uint64_t>(start + kStep + kSpare, reserved_);
    if (end <= offset) return false;
    view_size_ = static_cast<std::size_t>(end - start);
    view_ = platform::MapView(file_, start, view_size_);
    if (view_ == nullptr) return false;
    view_offset_ = start;
    return true;
}

void RecordFile::Unmap() noexcept {
    if (view_ != nullptr) platform::UnmapView(view_, view_size_);
    view_ = nullptr;
    view_size_ = 0;
}

bool RecordFile::Store(std::uint64_t offset, const char* data, std::size_t size,
                       bool spare) noexcept {
    if (file_ < 0) return false;
    while (size > 0) {
        // Write leaves the last kSpare reserved bytes to WriteSpare.
        const std::uint64_t limit = spare ? reserved_ : reserved_ - kSpare;
        if (offset >= limit) {
            if (spare || !Grow(offset + size)) return false;
            continue;
        }
        if (view_ == nullptr || offset < view_offset_ || offset >= view_offset_ + view_size_) {
            if (!MapFor(offset)) return false;
        }
        const std::uint64_t end = std::min<std::uint64_t>(view_offset_ + view_size_, limit);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end - offset));
        std::memcpy(view_ + (offset - view_offset_), data, n);
        offset += n;
        data += n;
        size -= n;
        length_ = std::max(length_, offset);
    }
    return true;
}

bool RecordFile::StoreMapped(std::uint64_t offset, const char* data, std::size_t size) noexcept {
    if (view_ == nullptr || offset < view_offset_ || offset + size > view_offset_ + view_size_)
        return false;
    std::memcpy(view_ + (offset - view_offset_), data, size);
    return true;
}

bool RecordFile::Write(std::uint64_t offset, const char* data, std::size_t size) noexcept {
    return Store(offset, data, size, false);
}

bool RecordFile::WriteSpare(std::uint64_t offset, const char* data, std::size_t size) noexcept {
    return Store(offset, data, size, true);
}

bool RecordFile::Commit(std::uint64_t offset, char byte) noexcept {
    // The stores before must not be moved after this one: a process killed
    // between them then leaves the record incomplete, never half-committed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const bool stored = Store(offset, &byte, 1, true);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return stored;
}

void RecordFile::Release() noexcept {
    if (file_ < 0) return;
    Unmap();
    platform::CloseRecordFile(file_);
    file_ = -1;
    reserved_ = length_ = 0;
}

void RecordFile::Close(std::uint64_t length) noexcept {
    if (file_ < 0) return;
    Unmap();
    platform::TruncateAt(file_, length);
    platform::CloseRecordFile(file_);
    file_ = -1;
    reserved_ = length_ = 0;
}

}  // namespace qmx27tap
