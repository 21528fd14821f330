// The lines of a scenario, from text in memory or from a file read piece by
// piece through a buffer of bounded size, so that a recording of any length
// is read in the same memory. Several sources may read one file, each from
// its own place. Nothing is allocated after Open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "regular_file.h"

namespace qmx27format {

class LineSource {
  public:
    enum class Got {
        Line,     // a line, without its "\n"
        End,      // no more lines
        TooLong,  // the line does not fit the buffer
        Failed,   // the file could not be read
    };

    // Lines of `text`, which must outlive the source.
    void OpenText(std::string_view text) noexcept;
    // Lines of `file` (which must outlive the source), through a buffer of
    // `capacity` bytes: no line may be longer.
    void OpenFile(const ReadableFile& file, std::size_t capacity);

    // A line that begins with a zero byte ends the lines: the rest of a
    // recording whose writer stopped in space it had reserved.
    void EndAtZero(bool on) noexcept { end_at_zero_ = on; }

    // The next line, counted from 1. `line` stays valid until the next call.
    Got Next(std::string_view& line) noexcept;

    // Where the next line starts, and its number less one: a place to come back to.
    struct Place {
        std::uint64_t offset = 0;
        std::uint64_t line = 0;
    };
    Place Here() const noexcept { return {consumed_, line_}; }
    void Seek(Place place) noexcept;
    // Back to `place`, taken just before the last Next: that line comes
    // again, from the buffer.
    void Back(Place place) noexcept;
    // The number of the last line that Next gave.
    std::uint64_t line_number() const noexcept { return line_; }
    // True once Next stopped at a zero byte.
    bool ended_at_zero() const noexcept { return ended_at_zero_; }

  private:
    // Reads more of the file after what the buffer holds; false at the end
    // or on failure (failed_ set).
    bool Fill() noexcept;

    std::string_view text_;  // in memory: all of it
    const ReadableFile* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
    std::size_t begin_ = 0;            // unread bytes: buffer_[begin_, end_)
    std::size_t end_ = 0;
    std::uint64_t consumed_ = 0;  // offset where the next line starts
    std::uint64_t line_ = 0;
    bool at_eof_ = false;
    bool failed_ = false;
    bool end_at_zero_ = false;
    bool ended_at_zero_ = false;
};

}  // namespace qmx27format
