#include "line_source.h"

#include <cstring>

namespace qmx27format {
namespace {

// Read at a time from a file: big enough for few reads, small enough that
// what a source touches of its buffer stays small for short lines.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

void LineSource::OpenText(std::string_view text) noexcept {
    text_ = text;
    file_ = nullptr;
    Seek({});
}

void LineSource::OpenFile(const ReadableFile& file, std::size_t capacity) {
    text_ = {};
    file_ = &file;
    if (capacity_ != capacity) {
        buffer_.reset(new char[capacity]);
        capacity_ = capacity;
    }
    Seek({});
}

void LineSource::Seek(Place place) noexcept {
    consumed_ = place.offset;
    line_ = place.line;
    buffer_offset_ = place.offset;
    begin_ = end_ = 0;
    at_eof_ = failed_ = ended_at_zero_ = false;
}

void LineSource::Back(Place place) noexcept {
    if (file_ != nullptr &&
        (place.offset < buffer_offset_ || place.offset > buffer_offset_ + end_)) {
        Seek(place);
        return;
    }
    if (file_ != nullptr) begin_ = static_cast<std::size_t>(place.offset - buffer_offset_);
    consumed_ = place.offset;
    line_ = place.line;
    ended_at_zero_ = false;
}

bool LineSource::Fill() noexcept {
    if (at_eof_ || failed_) return false;
    // Keep the unread bytes, at the front.
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        buffer_offset_ += begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    const std::size_t room = capacity_ - end_;
    if (room == 0) return false;
    const std::size_t want = room < kReadSize ? room : kReadSize;
    const std::int64_t got = file_->ReadAt(buffer_offset_ + end_, buffer_.get() + end_, want);
    if (got < 0) {
        failed_ = true;
        return false;
    }
    if (got == 0) {
        at_eof_ = true;
        return false;
    }
    end_ += static_cast<std::size_t>(got);
    return true;
}

LineSource::Got LineSource::Next(std::string_view& line) noexcept {
    if (ended_at_zero_) return Got::End;
    if (file_ == nullptr) {
        if (consumed_ >= text_.size()) return Got::End;
        const std::string_view rest = text_.substr(static_cast<std::size_t>(consumed_));
        if (end_at_zero_ && rest.front() == '\0') {
            ended_at_zero_ = true;
            return Got::End;
        }
        const std::size_t newline = rest.find('\n');
        line = rest.substr(0, newline);
        consumed_ += newline == std::string_view::npos ? rest.size() : newline + 1;
        ++line_;
        return Got::Line;
    }
    std::size_t searched = begin_;  // bytes before this hold no '\n'
    while (true) {
        if (end_at_zero_ && begin_ < end_ && buffer_[begin_] == '\0') {
            ended_at_zero_ = true;
            return Got::End;
        }
        const void* found = searched < end_
                                ? std::memchr(buffer_.get() + searched, '\n', end_ - searched)
                                : nullptr;
        if (found != nullptr) {
            const char* start = buffer_.get() + begin_;
            const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - start);
            line = std::string_view(start, length);
            begin_ += length + 1;
            consumed_ += length + 1;
            ++line_;
            return Got::Line;
        }
        const std::size_t unread = end_ - begin_;
        if (!Fill()) {
            if (failed_) return Got::Failed;
            if (!at_eof_) return Got::TooLong;
            if (unread == 0 && begin_ == end_) return Got::End;
            // The last line, without a "\n".
            line = std::string_view(buffer_.get() + begin_, end_ - begin_);
            consumed_ += end_ - begin_;
            begin_ = end_;
            ++line_;
            return Got::Line;
        }
        searched = unread;  // Fill moved the unread bytes to the front
    }
}

}  // namespace qmx27format
