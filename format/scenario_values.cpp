#include "scenario_values.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace qmx27format::scenario_syntax {

namespace {

// ---- Text helpers ---------------------------------------------------------

// Only these are trimmed: a form feed, vertical tab or any other byte stays
// part of the key or value (and is shown as \xHH in the message it causes).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string Shown(std::string_view bytes, bool quoted) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    constexpr std::size_t kMaxShown = 64;
    std::string out = quoted ? "\"" : "";
    for (std::size_t i = 0; i < bytes.size() && i < kMaxShown; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (bytes[i] == '"' || bytes[i] == '\\') {
            out += '\\';
            out += bytes[i];
        } else if (byte >= 0x20 && byte <= 0x7E) {
            out += bytes[i];
        } else {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        }
    }
    if (bytes.size() > kMaxShown) out += "...";
    if (quoted) out += '"';
    return out;
}

std::string AsTyped(std::string_view bytes, bool quoted) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = quoted ? "\"" : "";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E) {
            out += c;
        } else {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        }
    }
    if (quoted) out += '"';
    return out;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What is inside a text's quotes, as typed (the closing quote, where there
// is one, is the line's last).
std::string_view InsideQuotes(std::string_view text) {
    if (!text.empty() && text.front() == '"') text.remove_prefix(1);
    const std::size_t close = text.rfind('"');
    return close == std::string_view::npos ? text : text.substr(0, close);
}

// True when a path's text holds a backslash that is no escape a path can
// mean: one before anything but \\, \" and \xHH (C:\bench, C:\temp, where
// \t would be a tab): a Windows path written with single backslashes.
bool HasWindowsSeparator(std::string_view text) {
    const std::string_view inside = InsideQuotes(text);
    for (std::size_t i = 0; i + 1 < inside.size(); ++i) {
        if (inside[i] != '\\') continue;
        const char next = inside[i + 1];
        const auto hex = [&](std::size_t at) {
            return at < inside.size() && std::isxdigit(static_cast<unsigned char>(inside[at]));
        };
        if (next == '\\' || next == '"' || (next == 'x' && hex(i + 2) && hex(i + 3))) {
            ++i;
            continue;
        }
        return true;
    }
    return false;
}

// The refusal of such a path, with the two ways to write it.
std::string WindowsPathFix(std::string_view text) {
    const std::string_view inside = InsideQuotes(text);
    // Each backslash meant: a single one, or one written \\ already.
    std::string slashes, doubled;
    for (std::size_t i = 0; i < inside.size(); ++i) {
        if (inside[i] != '\\') {
            slashes += inside[i];
            doubled += inside[i];
            continue;
        }
        if (i + 1 < inside.size() && inside[i + 1] == '\\') ++i;
        slashes += '/';
        doubled += "\\\\";
    }
    return "the path " + AsTyped(inside) +
           " has single backslashes, which start escapes in a text (\\t is a tab, \\n a line "
           "end): write it " +
           AsTyped(slashes) + " or " + AsTyped(doubled);
}

// Digit values by byte, -1 for none: a look-up per digit.
constexpr std::array<signed char, 256> kHexDigits = [] {
    std::array<signed char, 256> digits{};
    for (auto& d : digits) d = -1;
    for (int c = '0'; c <= '9'; ++c)
        digits[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        digits[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        digits[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
    return digits;
}();

int HexDigit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

}  // namespace

// ---- Values ---------------------------------------------------------------

IntParse ParseInteger(std::string_view text, bool& negative, std::uint64_t& magnitude) {
    negative = false;
    magnitude = 0;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::uint64_t base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return IntParse::NotInteger;
    // Up to 15 hexadecimal or 19 decimal digits cannot overflow: no checks
    // per digit (long recordings are mostly such numbers).
    if (text.size() <= (base == 16 ? 15u : 19u)) {
        for (const char c : text) {
            const int digit = base == 16 ? HexDigit(c) : (IsDigit(c) ? c - '0' : -1);
            if (digit < 0) return IntParse::NotInteger;
            magnitude = magnitude * base + static_cast<std::uint64_t>(digit);
        }
        return IntParse::Ok;
    }
    bool too_large = false;
    for (const char c : text) {
        const int digit = base == 16 ? HexDigit(c) : (IsDigit(c) ? c - '0' : -1);
        if (digit < 0) return IntParse::NotInteger;
        const auto d = static_cast<std::uint64_t>(digit);
        if (too_large) continue;  // still checking that every byte is a digit
        std::uint64_t next = 0;
        if (__builtin_mul_overflow(magnitude, base, &next) ||
            __builtin_add_overflow(next, d, &next)) {
            too_large = true;
            continue;
        }
        magnitude = next;
    }
    return too_large ? IntParse::TooLarge : IntParse::Ok;
}

// The signed value of a sign and magnitude, for magnitudes of at most 2^63
// (computed in unsigned arithmetic: -2^63 has no positive counterpart).
std::int64_t SignedValue(bool negative, std::uint64_t magnitude) {
    return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

namespace {

struct IntRange {
    const char* name;
    std::int64_t min;
    std::uint64_t max;
};

IntRange RangeOf(Kind kind) {
    switch (kind) {
        case Kind::Int32:
            return {"int32", std::numeric_limits<std::int32_t>::min(),
                    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())};
        case Kind::Count:
            return {"a count", 1,
                    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())};
        case Kind::Millis:
            return {"milliseconds", 0,
                    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())};
        case Kind::UInt16:
            return {"uint16", 0, std::numeric_limits<std::uint16_t>::max()};
        case Kind::UInt32:
            return {"uint32", 0, std::numeric_limits<std::uint32_t>::max()};
        default:
            return {"uint64", 0, std::numeric_limits<std::uint64_t>::max()};
    }
}

// Reads an integer of `kind` into `value`; false with `error` set otherwise.
bool ReadInteger(std::string_view text, Kind kind, Value& value, std::string& error) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    const IntParse parsed = ParseInteger(text, negative, magnitude);
    if (parsed == IntParse::NotInteger) {
        error = Shown(text) + " is not an integer (decimal, or hexadecimal with 0x)";
        return false;
    }
    const IntRange range = RangeOf(kind);
    // Largest magnitude below zero: -(min) without overflowing.
    const std::uint64_t negative_limit =
        range.min >= 0 ? 0 : static_cast<std::uint64_t>(-(range.min + 1)) + 1;
    // A kind that starts above zero takes no negative value, -0 included.
    const bool below_min =
        range.min > 0 && (negative || magnitude < static_cast<std::uint64_t>(range.min));
    if (parsed == IntParse::TooLarge || magnitude > (negative ? negative_limit : range.max) ||
        below_min) {
        error = Shown(text, false) + " is out of range for " + range.name + " (" +
                std::to_string(range.min) + ".." + std::to_string(range.max) + ")";
        return false;
    }
    value.unsigned_integer = negative ? 0 : magnitude;
    // Signed kinds are at most 32 bits wide; for uint64 only unsigned_integer is used.
    value.integer = SignedValue(negative, magnitude);
    return true;
}

// Index past the digits (hexadecimal ones with `hex`) from `i`.
std::size_t SkipDigits(std::string_view text, std::size_t i, bool hex) {
    while (i < text.size() && (hex ? HexDigit(text[i]) >= 0 : IsDigit(text[i]))) ++i;
    return i;
}

// True when `text` is a mantissa with at least one digit (before or after an
// optional point) and an optional exponent: e or E with decimal digits, or p
// or P for hexadecimal (binary exponent, decimal digits), with optional sign.
bool IsRealBody(std::string_view text, bool hex) {
    std::size_t i = SkipDigits(text, 0, hex);
    std::size_t digits = i;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction_end = SkipDigits(text, i + 1, hex);
        digits += fraction_end - (i + 1);
        i = fraction_end;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == (hex ? 'p' : 'e') || text[i] == (hex ? 'P' : 'E'))) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent_end = SkipDigits(text, i, false);
        if (exponent_end == i) return false;
        i = exponent_end;
    }
    return i == text.size();
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c =
            text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lower[i]) return false;
    }
    return true;
}

// [sign] decimal | [sign] 0x hexadecimal | [sign] inf, infinity, nan (any case).
// The syntax is checked here rather than left to std::from_chars, which also
// reads forms not documented (0xinf, nan(...)).
bool ReadReal(std::string_view text, Kind kind, Value& value, std::string& error) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    double parsed = 0.0;
    if (EqualsIgnoringCase(body, "inf") || EqualsIgnoringCase(body, "infinity")) {
        parsed = std::numeric_limits<double>::infinity();
    } else if (EqualsIgnoringCase(body, "nan")) {
        parsed = std::numeric_limits<double>::quiet_NaN();
    } else {
        std::chars_format format = std::chars_format::general;
        if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
            format = std::chars_format::hex;
            body.remove_prefix(2);
        }
        if (!IsRealBody(body, format == std::chars_format::hex)) {
            error = Shown(text) + " is not a real number";
            return false;
        }
        const auto result = std::from_chars(body.data(), body.data() + body.size(), parsed, format);
        if (result.ec == std::errc::result_out_of_range) {
            error = Shown(text) + " is out of range for a real (binary64)";
            return false;
        }
        if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
            error = Shown(text) + " is not a real number";
            return false;
        }
    }
    value.real = negative ? -parsed : parsed;
    if ((kind == Kind::FiniteReal || kind == Kind::NonNegativeReal || kind == Kind::Ppm) &&
        !std::isfinite(value.real)) {
        error = Shown(text) + " is not allowed here: the value must be finite";
        return false;
    }
    if (kind == Kind::NonNegativeReal && value.real < 0.0) {
        error = Shown(text) + " is not allowed here: the value must be 0 or more";
        return false;
    }
    if (kind == Kind::Ppm && std::fabs(value.real) > kMaxTimebasePpm) {
        const std::string limit = std::to_string(static_cast<int>(kMaxTimebasePpm));
        error = Shown(text) + " is not allowed here: the value must be within -" + limit + ".." +
                limit + " ppm";
        return false;
    }
    return true;
}

// "TEXT" with escapes, optionally followed by "* COUNT". The length after
// repetition is checked against `max_length` (0: none) and against what is
// left of the scenario's budget for texts before anything is allocated for
// it; `budget` is then reduced by it.
bool ReadText(std::string_view text, std::size_t max_length, std::size_t& budget, std::string& out,
              std::string& error) {
    if (text.empty() || text.front() != '"') {
        error = "expected a double-quoted text, not " + Shown(text);
        return false;
    }
    // The piece is decoded into `out` itself, then repeated there: nothing
    // is allocated when `out` has room (a recording's reader keeps some).
    std::string& piece = out;
    piece.clear();
    std::size_t i = 1;
    for (;; ++i) {
        if (i >= text.size()) {
            error = "unterminated text (no closing \")";
            return false;
        }
        const char c = text[i];
        if (c == '"') break;
        if (c != '\\') {
            piece += c;
            continue;
        }
        if (++i >= text.size()) {
            error = "unterminated text (no closing \")";
            return false;
        }
        switch (text[i]) {
            case '\\':
                piece += '\\';
                break;
            case '"':
                piece += '"';
                break;
            case 'n':
                piece += '\n';
                break;
            case 'r':
                piece += '\r';
                break;
            case 't':
                piece += '\t';
                break;
            case 'x': {
                const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    error = "\\x needs two hexadecimal digits";
                    return false;
                }
                piece += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                error = "unknown escape " + AsTyped(text.substr(i - 1, 2), false) +
                        ": a backslash in a text starts an escape (\\\\ \\\" \\n \\r \\t "
                        "\\xHH); write \\\\ for a backslash itself";
                return false;
        }
    }
    std::string_view rest = Trim(text.substr(i + 1));
    std::uint64_t count = 1;
    if (!rest.empty()) {
        if (rest.front() != '*') {
            error = "unexpected " + Shown(rest) + " after the text";
            return false;
        }
        const std::string_view count_text = Trim(rest.substr(1));
        bool negative = false;
        if (ParseInteger(count_text, negative, count) != IntParse::Ok || (negative && count != 0)) {
            error = "repeat count " + Shown(count_text) + " is not an integer in 0.." +
                    std::to_string(std::numeric_limits<std::uint64_t>::max());
            return false;
        }
    }
    // An empty piece gives an empty text whatever the count, without a loop.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const bool length_fits = piece.empty() || count <= max / piece.size();
    const std::uint64_t length = length_fits ? piece.size() * count : max;
    if (max_length != 0 && length > max_length) {
        error = "text of " +
                (length_fits ? std::to_string(length) : "more than " + std::to_string(max)) +
                " bytes is longer than " + std::to_string(max_length) + " bytes";
        return false;
    }
    if (length > budget) {
        error = "the scenario's texts would exceed " + std::to_string(kMaxTextBytesTotal) +
                " bytes, the limit for all its texts together";
        return false;
    }
    budget -= static_cast<std::size_t>(length);
    if (length == 0) {
        out.clear();
        return true;
    }
    // Doubling: a few copies instead of one append per repetition.
    out.reserve(static_cast<std::size_t>(length));
    while (out.size() < length) {
        out.append(out, 0, std::min(out.size(), static_cast<std::size_t>(length) - out.size()));
    }
    return true;
}

// Words separated by blanks, each a uint32 in the integer syntax. Each takes
// at least two bytes of the file, so the file's limit bounds their number.
bool ReadWords(std::string_view text, Value& value, std::string& error) {
    std::size_t number = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (true) {
        while (p < end && IsBlank(*p)) ++p;
        if (p == end) return true;
        const char* const start = p;
        while (p < end && !IsBlank(*p)) ++p;
        const std::string_view word(start, static_cast<std::size_t>(p - start));
        ++number;
        // The tap's form, 0x and up to eight hexadecimal digits, first.
        if (word.size() >= 3 && word.size() <= 10 && word[0] == '0' &&
            (word[1] == 'x' || word[1] == 'X')) {
            std::uint32_t v = 0;
            std::size_t i = 2;
            for (; i < word.size(); ++i) {
                const int digit = HexDigit(word[i]);
                if (digit < 0) break;
                v = v << 4 | static_cast<std::uint32_t>(digit);
            }
            if (i == word.size()) {
                value.words.push_back(v);
                continue;
            }
        }
        bool negative = false;
        std::uint64_t magnitude = 0;
        if (ParseInteger(word, negative, magnitude) != IntParse::Ok ||
            (negative && magnitude != 0) || magnitude > 0xFFFFFFFFu) {
            error = "word " + std::to_string(number) + ", " + Shown(word) +
                    ", is not a uint32 (0..4294967295)";
            return false;
        }
        value.words.push_back(static_cast<std::uint32_t>(magnitude));
    }
}

}  // namespace

bool ReadValue(std::string_view text, Kind kind, std::size_t max_text, std::size_t& text_budget,
               Value& value, std::string& error) {
    switch (kind) {
        case Kind::Int32:
        case Kind::Count:
        case Kind::Millis:
        case Kind::UInt16:
        case Kind::UInt32:
        case Kind::UInt64:
            return ReadInteger(text, kind, value, error);
        case Kind::Real:
        case Kind::NonNegativeReal:
        case Kind::FiniteReal:
        case Kind::Ppm:
            return ReadReal(text, kind, value, error);
        case Kind::TextOrNull:
            if (text == "null") {
                value.text.is_null = true;
                return true;
            }
            [[fallthrough]];
        case Kind::Text:
        case Kind::Path:
            if (kind == Kind::Path && HasWindowsSeparator(text)) {
                error = WindowsPathFix(text);
                return false;
            }
            if (!ReadText(text, max_text, text_budget, value.text.bytes, error)) return false;
            if (kind == Kind::Path &&
                (value.text.bytes.empty() || value.text.bytes.find('\0') != std::string::npos)) {
                error = "the path must be non-empty and hold no zero byte";
                return false;
            }
            return true;
        case Kind::Words:
            return ReadWords(text, value, error);
        case Kind::OnOff:
            if (text == "on" || text == "off") {
                value.on = text == "on";
                return true;
            }
            error = Shown(text) + " is not one of on, off";
            return false;
        case Kind::PaceName:
            if (text == "instant" || text == "real") {
                value.pace = text == "instant" ? Pace::Instant : Pace::Real;
                return true;
            }
            error = Shown(text) + " is not one of instant, real";
            return false;
        case Kind::OverflowName:
            if (text == "stop" || text == "ring") {
                value.overflow = text == "ring" ? Overflow::Ring : Overflow::Stop;
                return true;
            }
            error = Shown(text) + " is not one of stop, ring";
            return false;
        case Kind::FaultName:
            if (FaultFromName(text, value.fault, value.exit_status)) return true;
            error = Shown(text) + " is not one of " + kFaultNames;
            return false;
        case Kind::InterruptName:
            if (InterruptFromName(text, value.interrupt)) return true;
            error = Shown(text) + " is not one of " + kInterruptNames;
            return false;
        case Kind::FieldValue:
            break;  // resolved to the field's kind before reading
    }
    return false;
}

}  // namespace qmx27format::scenario_syntax
