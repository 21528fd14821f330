// Builds texts without the heap: into a fixed, zero-terminated array
// (cut at its end), or through a fixed buffer passed on to a sink in pieces.
// The tap writes its recordings with it too, so that a recording's call
// lines and values have exactly the forms of the call log and the scenario.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qmx27format {

class TextWriter {
  public:
    // Receives the buffered bytes when the buffer is full and on Flush().
    using Sink = void (*)(void* context, const char* data, std::size_t size);

    // Writes into `buffer`, always zero-terminated, cutting what does not fit.
    template <std::size_t N>
    explicit TextWriter(char (&buffer)[N]) noexcept : TextWriter(buffer, N) {}
    TextWriter(char* buffer, std::size_t capacity) noexcept;
    // Writes through `buffer` to `sink`; nothing is cut.
    TextWriter(char* buffer, std::size_t capacity, Sink sink, void* context) noexcept;

    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    TextWriter& Text(std::string_view text) noexcept {
        Put(text.data(), text.size());
        return *this;
    }
    TextWriter& Char(char c) noexcept {
        Put(&c, 1);
        return *this;
    }
    TextWriter& Dec(std::int64_t value) noexcept;
    TextWriter& Hex8(std::uint32_t value) noexcept {  // 0x%08X
        static constexpr char kDigits[] = "0123456789ABCDEF";
        char text[10] = {'0', 'x'};
        for (int i = 0; i < 8; ++i) text[2 + i] = kDigits[(value >> (28 - 4 * i)) & 0xFu];
        Put(text, sizeof text);
        return *this;
    }
    TextWriter& Real(double value) noexcept;  // see ShortestReal
    // As Real, but a NaN whose sign bit is set is "-nan", so that a scenario
    // value reads back with the same sign (the call log writes "nan").
    TextWriter& SignedReal(double value) noexcept;
    // Microseconds as seconds with six decimals: 1234567 -> "1.234567".
    TextWriter& Seconds(std::uint64_t microseconds) noexcept;
    // Double-quoted; bytes outside 0x20..0x7E as \xHH, '"' and '\' as \" and \\.
    TextWriter& Quoted(std::string_view bytes) noexcept;
    // Quoted, for a zero-terminated text of unknown length.
    TextWriter& QuotedUnbounded(const char* text) noexcept;
    // Dotted IPv4 form of an address in host order.
    TextWriter& Ipv4(std::uint32_t address) noexcept;

    // Passes the buffered bytes to the sink (sink mode only).
    void Flush() noexcept;
    // What has been written (array mode only).
    std::string_view View() const noexcept { return {buffer_, size_}; }
    // Drops what was written (array mode only).
    void Reset() noexcept;
    // Bytes written since construction or Reset, flushed, kept or cut.
    std::uint64_t Total() const noexcept { return total_; }
    // True when something did not fit (array mode only).
    bool Cut() const noexcept { return cut_; }

  private:
    // Through a sink, a piece that fits the buffer is one copy (a record of
    // the tap is built of many small pieces).
    void Put(const char* data, std::size_t size) noexcept {
        if (sink_ != nullptr && size <= capacity_ - size_) {
            std::memcpy(buffer_ + size_, data, size);
            size_ += size;
            total_ += size;
            return;
        }
        PutSlow(data, size);
    }
    void PutSlow(const char* data, std::size_t size) noexcept;
    void QuotedByte(char c) noexcept;

    char* buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    std::uint64_t total_ = 0;
    bool cut_ = false;
    Sink sink_ = nullptr;
    void* context_ = nullptr;
};

// The longest shortest form, "-2.2250738585072014e-308", has 24 characters.
inline constexpr std::size_t kRealTextSize = 32;

// Shortest text that reads back as `value`: fixed notation for
// 1e-4 <= |value| < 1e16 (0.2, 100000, -0.2), exponent notation otherwise
// (1e+300, 5e-324); "nan" for every NaN, "inf", "-inf", "0", "-0".
// Returns the length written to `out` (no terminator).
std::size_t ShortestReal(double value, char (&out)[kRealTextSize]) noexcept;

// The bytes of a zero-terminated text, read no further than `limit` bytes.
std::string_view BoundedText(const char* text, std::size_t limit) noexcept;

// Writes `text` into a descriptor's text field of `size` bytes: a shorter
// text is terminated and zero-padded, a longer one fills the field, cut.
void WriteField(char* field, std::size_t size, std::string_view text) noexcept;

}  // namespace qmx27format
