// Builds the recording's text without the heap: into a fixed array (cut at
// its end), or through a fixed buffer handed to a sink whenever it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qmx27tap {

class TextWriter {
  public:
    // Receives the buffered bytes when the buffer is full and on Flush().
    using Sink = void (*)(void* context, const char* data, std::size_t size);

    // Array mode: writes into `buffer`, always zero-terminated, cutting what
    // does not fit.
    TextWriter(char* buffer, std::size_t capacity) noexcept;
    // Sink mode: writes through `buffer` to `sink`; nothing is cut.
    TextWriter(char* buffer, std::size_t capacity, Sink sink, void* context) noexcept;

    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    TextWriter& Text(std::string_view text) noexcept;
    TextWriter& Char(char c) noexcept;
    TextWriter& Dec(std::int64_t value) noexcept;
    TextWriter& Hex8(std::uint32_t value) noexcept;  // 0x%08X
    TextWriter& Real(double value) noexcept;         // see FormatReal
    // Microseconds as seconds with six decimals: 1234567 -> "1.234567".
    TextWriter& Seconds(std::uint64_t microseconds) noexcept;
    // Double-quoted; bytes outside 0x20..0x7E as \xHH, '"' and '\' as \" and \\.
    TextWriter& Quoted(std::string_view bytes) noexcept;
    // Quoted, for a zero-terminated text of unknown length.
    TextWriter& QuotedUnbounded(const char* text) noexcept;

    // Sink mode: passes the buffered bytes on.
    void Flush() noexcept;
    // Bytes written since construction (or Reset), flushed or not.
    std::uint64_t Total() const noexcept { return total_; }
    // Array mode: drops what was written.
    void Reset() noexcept;
    // Array mode: what has been written.
    std::string_view View() const noexcept { return {buffer_, size_}; }
    // Array mode: true when something was cut.
    bool Cut() const noexcept { return cut_; }

  private:
    void Put(const char* data, std::size_t size) noexcept;
    void QuotedByte(char c) noexcept;

    char* buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    std::uint64_t total_ = 0;
    bool cut_ = false;
    Sink sink_ = nullptr;
    void* context_ = nullptr;
};

inline constexpr std::size_t kRealTextSize = 32;

// Shortest text that reads back as `value`: fixed notation for
// 1e-4 <= |value| < 1e16 (0.2, 100000, -0.2), exponent notation otherwise
// (1e+300, 5e-324); "nan" or "-nan" by the sign bit, "inf", "-inf", "0", "-0".
// Returns the length written to `out` (no terminator).
std::size_t FormatReal(double value, char (&out)[kRealTextSize]) noexcept;

}  // namespace qmx27tap
