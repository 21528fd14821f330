#include "text_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qmx27format {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

TextWriter::TextWriter(char* buffer, std::size_t capacity) noexcept
    : buffer_(buffer), capacity_(capacity) {
    if (capacity_ > 0) buffer_[0] = '\0';
}

TextWriter::TextWriter(char* buffer, std::size_t capacity, Sink sink, void* context) noexcept
    : buffer_(buffer), capacity_(capacity), sink_(sink), context_(context) {}

void TextWriter::PutSlow(const char* data, std::size_t size) noexcept {
    total_ += size;
    if (sink_ == nullptr) {
        if (capacity_ == 0) return;
        const std::size_t room = capacity_ - 1 - size_;
        const std::size_t n = size < room ? size : room;
        if (n < size) cut_ = true;
        std::memcpy(buffer_ + size_, data, n);
        size_ += n;
        buffer_[size_] = '\0';
        return;
    }
    while (size > 0) {
        if (size_ == capacity_) Flush();
        const std::size_t room = capacity_ - size_;
        const std::size_t n = size < room ? size : room;
        std::memcpy(buffer_ + size_, data, n);
        size_ += n;
        data += n;
        size -= n;
    }
}

void TextWriter::Flush() noexcept {
    if (sink_ == nullptr || size_ == 0) return;
    sink_(context_, buffer_, size_);
    size_ = 0;
}

void TextWriter::Reset() noexcept {
    size_ = 0;
    total_ = 0;
    cut_ = false;
    if (sink_ == nullptr && capacity_ > 0) buffer_[0] = '\0';
}

TextWriter& TextWriter::Dec(std::int64_t value) noexcept {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    Put(digits, static_cast<std::size_t>(result.ptr - digits));
    return *this;
}

TextWriter& TextWriter::Real(double value) noexcept {
    char text[kRealTextSize];
    Put(text, ShortestReal(value, text));
    return *this;
}

TextWriter& TextWriter::SignedReal(double value) noexcept {
    if (std::isnan(value) && std::signbit(value)) return Text("-nan");
    return Real(value);
}

TextWriter& TextWriter::Seconds(std::uint64_t microseconds) noexcept {
    Dec(static_cast<std::int64_t>(microseconds / 1000000u));
    char fraction[7] = {'.'};
    std::uint64_t rest = microseconds % 1000000u;
    for (int i = 6; i >= 1; --i) {
        fraction[i] = static_cast<char>('0' + rest % 10u);
        rest /= 10u;
    }
    Put(fraction, sizeof fraction);
    return *this;
}

void TextWriter::QuotedByte(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
        const char escaped[2] = {'\\', c};
        Put(escaped, 2);
    } else if (byte >= 0x20 && byte <= 0x7E) {
        Put(&c, 1);
    } else {
        const char escaped[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
        Put(escaped, 4);
    }
}

TextWriter& TextWriter::Quoted(std::string_view bytes) noexcept {
    Char('"');
    for (const char c : bytes) QuotedByte(c);
    return Char('"');
}

TextWriter& TextWriter::QuotedUnbounded(const char* text) noexcept {
    Char('"');
    for (; *text != '\0'; ++text) QuotedByte(*text);
    return Char('"');
}

TextWriter& TextWriter::Ipv4(std::uint32_t address) noexcept {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) Char('.');
        Dec((address >> (24 - 8 * i)) & 0xFFu);
    }
    return *this;
}

std::size_t ShortestReal(double value, char (&out)[kRealTextSize]) noexcept {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    const double magnitude = std::fabs(value);
    const bool fixed =
        magnitude == 0.0 || std::isinf(magnitude) || (magnitude >= 1e-4 && magnitude < 1e16);
    const auto result =
        fixed ? std::to_chars(out, out + kRealTextSize, value, std::chars_format::fixed)
              : std::to_chars(out, out + kRealTextSize, value, std::chars_format::scientific);
    return static_cast<std::size_t>(result.ptr - out);
}

std::string_view BoundedText(const char* text, std::size_t limit) noexcept {
    std::size_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return {text, n};
}

void WriteField(char* field, std::size_t size, std::string_view text) noexcept {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

}  // namespace qmx27format
