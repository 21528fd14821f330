#include "record_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform.h"

namespace qmx27tap {

bool RecordFile::Open(std::intptr_t file) noexcept {
    Close(length_);
    file_ = file;
    reserved_ = length_ = 0;
    if (MapStep(0, true)) return true;
    platform::CloseRecordFile(file_);
    file_ = -1;
    return false;
}

bool RecordFile::MapStep(std::uint64_t start, bool reserve) noexcept {
    Unmap();
    // A view covers its step and the spare bytes after it, all reserved
    // before the view is mapped.
    const std::uint64_t needed = start + kStep + kSpare;
    if (needed > reserved_) {
        if (!reserve || !platform::ReserveFile(file_, reserved_, needed)) return false;
        reserved_ = needed;
    }
    view_ = platform::MapView(file_, start, kStep + kSpare);
    if (view_ == nullptr) return false;
    view_offset_ = start;
    return true;
}

void RecordFile::Unmap() noexcept {
    if (view_ != nullptr) platform::UnmapView(view_, kStep + kSpare);
    view_ = nullptr;
}

bool RecordFile::Store(std::uint64_t offset, const char* data, std::size_t size,
                       bool spare) noexcept {
    if (file_ < 0) return false;
    while (size > 0) {
        // Write fills a view's step only; WriteSpare also the spare after it.
        const std::uint64_t reach = spare ? kStep + kSpare : kStep;
        if (view_ == nullptr || offset < view_offset_ || offset >= view_offset_ + reach) {
            const std::uint64_t start = offset - offset % kStep;
            bool mapped = false;
            if (!spare) {
                mapped = MapStep(start, true);
            } else if (start + kStep + kSpare <= reserved_) {
                mapped = MapStep(start, false);
            } else if (start >= kStep && offset < start + kSpare) {
                mapped = MapStep(start - kStep, false);  // the spare of the step before
            }
            if (!mapped) return false;
        }
        const std::uint64_t end = view_offset_ + reach;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end - offset));
        std::memcpy(view_ + (offset - view_offset_), data, n);
        offset += n;
        data += n;
        size -= n;
        length_ = std::max(length_, offset);
    }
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

void RecordFile::Close(std::uint64_t length) noexcept {
    if (file_ < 0) return;
    Unmap();
    platform::TruncateAt(file_, length);
    platform::CloseRecordFile(file_);
    file_ = -1;
    reserved_ = length_ = 0;
}

}  // namespace qmx27tap
