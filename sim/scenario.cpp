#include "scenario.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <tuple>

#include "fault.h"
#include "qmx27api.h"
#include "regular_file.h"

namespace qmx27sim {

std::optional<std::int32_t> Scenario::ResultFor(Op op, std::int32_t call) const noexcept {
    const auto nth = result_nth.find({op, call});
    if (nth != result_nth.end()) return nth->second;
    return result_every[static_cast<std::size_t>(op)];
}

std::optional<std::int32_t> Scenario::RecvFor(std::int32_t call) const noexcept {
    const auto nth = recv_nth.find(call);
    if (nth != recv_nth.end()) return nth->second;
    return recv_every;
}

Fault Scenario::FaultFor(Op op, std::int32_t call) const noexcept {
    const auto nth = fault_nth.find({op, call});
    if (nth != fault_nth.end()) return nth->second;
    return fault_every[static_cast<std::size_t>(op)];
}

Interrupt Scenario::InterruptFor(Op op, std::int32_t call) const noexcept {
    const auto nth = raise_nth.find({op, call});
    if (nth != raise_nth.end()) return nth->second;
    return raise_every[static_cast<std::size_t>(op)];
}

const TextOrNull* Scenario::TextFor(std::int32_t code) const noexcept {
    const auto found = texts.find(code);
    return found == texts.end() ? nullptr : &found->second;
}

const double* Scenario::FreqFor(std::int32_t portion, std::int32_t channel) const noexcept {
    const auto found = freq.find({portion, channel});
    return found == freq.end() ? nullptr : &found->second;
}

const std::uint64_t* Scenario::DurationFor(Op op, std::int32_t call) const noexcept {
    const auto found = duration_nth.find({op, call});
    return found == duration_nth.end() ? nullptr : &found->second;
}

const std::vector<DescWrite>* Scenario::DescFor(Op op, std::int32_t call) const noexcept {
    const auto found = desc_nth.find({op, call});
    return found == desc_nth.end() ? nullptr : &found->second;
}

const TextOrNull* Scenario::TextFor(std::int32_t code, std::int32_t call) const noexcept {
    const auto found = text_nth.find({code, call});
    return found == text_nth.end() ? nullptr : &found->second;
}

const TextOrNull* Scenario::LastTextFor(std::int32_t code) const noexcept {
    const auto after = text_nth.upper_bound({code, std::numeric_limits<std::int32_t>::max()});
    if (after != text_nth.begin() && std::prev(after)->first.first == code)
        return &std::prev(after)->second;
    return TextFor(code);
}

bool Scenario::Recorded(Op op, std::int32_t call) const noexcept {
    if (DurationFor(op, call) != nullptr || fault_nth.count({op, call}) != 0) return true;
    switch (op) {
        case Op::Recv:
            return recv_nth.count(call) != 0;
        case Op::CreateLChannel:
            return lchannel_nth.count(call) != 0;
        case Op::GetErrorString:
            return false;
        default:
            return result_nth.count({op, call}) != 0;
    }
}

namespace {

// ---- The settings ---------------------------------------------------------

// What a setting's value must be.
enum class Kind {
    Int32,
    UInt16,
    UInt32,
    UInt64,
    Real,             // any real, NaN and infinities included
    NonNegativeReal,  // finite, >= 0
    FiniteReal,       // finite
    Ppm,              // finite, within +-kMaxTimebasePpm
    Text,
    TextOrNull,
    Path,   // non-empty text without zero bytes
    Words,  // uint32 values separated by blanks
    OnOff,
    PaceName,
    FaultName,
    InterruptName,
};

struct Value {
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double real = 0.0;
    TextOrNull text;
    std::vector<std::uint32_t> words;
    bool on = false;
    Pace pace = Pace::Real;
    Fault fault = Fault::None;
    Interrupt interrupt = Interrupt::None;
};

inline constexpr std::size_t kMaxPlaceholders = 2;  // in one key

// Numbers taken from a key's placeholders ({op}, {n}, ...), and the line.
struct Context {
    std::int64_t index[kMaxPlaceholders] = {0, 0};
    int line = 0;
};

using Apply = void (*)(Scenario&, const Context&, Value&);

struct Setting {
    std::string_view pattern;  // segments separated by '.'; placeholders in braces
    Kind kind;
    Apply apply;
    std::size_t max_text = 0;  // 0: no limit
    bool replay_only = false;  // allowed only with replay = on
};

Op OpAt(const Context& c, int i) { return static_cast<Op>(c.index[i]); }
std::int32_t I32(const Context& c, int i) { return static_cast<std::int32_t>(c.index[i]); }
std::int32_t I32(const Value& v) { return static_cast<std::int32_t>(v.integer); }
InputSignal& Input(Scenario& s, const Context& c) {
    return s.signals[static_cast<std::size_t>(c.index[0] - 1)];
}
void SetIdent(Scenario& s, IdentField field, Value& v) {
    s.ident[static_cast<std::size_t>(field)] = std::move(v.text.bytes);
    s.ident_given |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(field));
}

// desc.<Op>.<N>.<Field>: kept by call, applied after it.
template <DescField F>
void SetDesc(Scenario& s, const Context& c, Value& v) {
    DescWrite write{F, v.integer, v.real, std::move(v.text.bytes)};
    s.desc_nth[{OpAt(c, 0), I32(c, 1)}].push_back(std::move(write));
}

// Placeholders: {op} any operation, {rop} a code-returning one, {n} a call or
// portion number from 1, {code} any int32, {ch} a logical channel 0..15,
// {in} a physical input 1..8.
constexpr Setting kSettings[] = {
    {"log", Kind::Path,
     [](Scenario& s, const Context& c, Value& v) {
         s.log_path = std::move(v.text.bytes);
         s.log_line = c.line;
     }},
    {"replay", Kind::OnOff, [](Scenario& s, const Context&, Value& v) { s.replay = v.on; }},
    {"pace", Kind::PaceName, [](Scenario& s, const Context&, Value& v) { s.pace = v.pace; }},
    {"seed", Kind::UInt64,
     [](Scenario& s, const Context&, Value& v) { s.seed = v.unsigned_integer; }},
    {"result.{rop}", Kind::Int32,
     [](Scenario& s, const Context& c, Value& v) {
         s.result_every[static_cast<std::size_t>(c.index[0])] = I32(v);
     }},
    {"result.{rop}.{n}", Kind::Int32,
     [](Scenario& s, const Context& c, Value& v) {
         s.result_nth[{OpAt(c, 0), I32(c, 1)}] = I32(v);
     }},
    {"recv", Kind::Int32, [](Scenario& s, const Context&, Value& v) { s.recv_every = I32(v); }},
    {"recv.{n}", Kind::Int32,
     [](Scenario& s, const Context& c, Value& v) { s.recv_nth[I32(c, 0)] = I32(v); }},
    {"text.{code}", Kind::TextOrNull,
     [](Scenario& s, const Context& c, Value& v) { s.texts[I32(c, 0)] = std::move(v.text); }},
    {"text.{code}.{n}", Kind::TextOrNull,
     [](Scenario& s, const Context& c, Value& v) {
         s.text_nth[{I32(c, 0), I32(c, 1)}] = std::move(v.text);
     },
     0, true},
    {"duration.{op}.{n}", Kind::UInt64,
     [](Scenario& s, const Context& c, Value& v) {
         s.duration_nth[{OpAt(c, 0), I32(c, 1)}] = v.unsigned_integer;
     },
     0, true},
    {"lchannel.{n}", Kind::UInt32,
     [](Scenario& s, const Context& c, Value& v) {
         s.lchannel_nth[I32(c, 0)] = static_cast<std::uint32_t>(v.unsigned_integer);
     },
     0, true},
    {"words.{n}", Kind::Words,
     [](Scenario& s, const Context& c, Value& v) { s.words_nth[I32(c, 0)] = std::move(v.words); },
     0, true},
    {"desc.{op}.{n}.ConnAddr", Kind::UInt32, SetDesc<DescField::ConnAddr>, 0, true},
    {"desc.{op}.{n}.ConnPort", Kind::UInt16, SetDesc<DescField::ConnPort>, 0, true},
    {"desc.{op}.{n}.CrateId", Kind::Text, SetDesc<DescField::CrateId>, QMX27_CRATE_ID_FIELD_SIZE,
     true},
    {"desc.{op}.{n}.ConfigFlag", Kind::Int32, SetDesc<DescField::ConfigFlag>, 0, true},
    {"desc.{op}.{n}.LChannelCount", Kind::Int32, SetDesc<DescField::LChannelCount>, 0, true},
    {"desc.{op}.{n}.Fs", Kind::Real, SetDesc<DescField::Fs>, 0, true},
    {"desc.{op}.{n}.Base", Kind::UInt16, SetDesc<DescField::Base>, 0, true},
    {"desc.{op}.{n}.AcqTime", Kind::Int32, SetDesc<DescField::AcqTime>, 0, true},
    {"desc.{op}.{n}.TbaseQnt", Kind::Int32, SetDesc<DescField::TbaseQnt>, 0, true},
    {"desc.{op}.{n}.ModuleName", Kind::Text, SetDesc<DescField::ModuleName>, QMX27_MODULE_NAME_SIZE,
     true},
    {"desc.{op}.{n}.SerialNumber", Kind::Text, SetDesc<DescField::SerialNumber>,
     QMX27_SERIAL_NUMBER_SIZE, true},
    {"desc.{op}.{n}.FirmwareVersion", Kind::Text, SetDesc<DescField::FirmwareVersion>,
     QMX27_FIRMWARE_VERSION_SIZE, true},
    {"desc.{op}.{n}.FirmwareDate", Kind::Text, SetDesc<DescField::FirmwareDate>,
     QMX27_FIRMWARE_DATE_SIZE, true},
    {"desc.{op}.{n}.FPGA_Version", Kind::Text, SetDesc<DescField::FpgaVersion>,
     QMX27_FPGA_VERSION_SIZE, true},
    {"ident.ModuleName", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::ModuleName, v); }},
    {"ident.SerialNumber", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::SerialNumber, v); }},
    {"ident.FirmwareVersion", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::FirmwareVersion, v); }},
    {"ident.FirmwareDate", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::FirmwareDate, v); }},
    {"ident.FPGA_Version", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::FpgaVersion, v); }},
    {"crate.ConnAddr", Kind::UInt32,
     [](Scenario& s, const Context&, Value& v) {
         s.conn_addr = static_cast<std::uint32_t>(v.unsigned_integer);
         s.crate_given |= Scenario::kGivenConnAddr;
     }},
    {"crate.ConnPort", Kind::UInt16,
     [](Scenario& s, const Context&, Value& v) {
         s.conn_port = static_cast<std::uint16_t>(v.unsigned_integer);
         s.crate_given |= Scenario::kGivenConnPort;
     }},
    {"crate.CrateId", Kind::Text,
     [](Scenario& s, const Context&, Value& v) {
         s.crate_id = std::move(v.text.bytes);
         s.crate_given |= Scenario::kGivenCrateId;
     },
     kMaxCrateIdLength},
    {"crate.Slot", Kind::Int32, [](Scenario& s, const Context&, Value& v) { s.slot = I32(v); }},
    {"fault.{op}", Kind::FaultName,
     [](Scenario& s, const Context& c, Value& v) {
         s.fault_every[static_cast<std::size_t>(c.index[0])] = v.fault;
     }},
    {"fault.{op}.{n}", Kind::FaultName,
     [](Scenario& s, const Context& c, Value& v) {
         s.fault_nth[{OpAt(c, 0), I32(c, 1)}] = v.fault;
     }},
    {"raise.{op}", Kind::InterruptName,
     [](Scenario& s, const Context& c, Value& v) {
         s.raise_every[static_cast<std::size_t>(c.index[0])] = v.interrupt;
     }},
    {"raise.{op}.{n}", Kind::InterruptName,
     [](Scenario& s, const Context& c, Value& v) {
         s.raise_nth[{OpAt(c, 0), I32(c, 1)}] = v.interrupt;
     }},
    {"config.Fs", Kind::Real, [](Scenario& s, const Context&, Value& v) { s.config_fs = v.real; }},
    {"config.Base", Kind::UInt16,
     [](Scenario& s, const Context&, Value& v) {
         s.config_base = static_cast<std::uint16_t>(v.unsigned_integer);
     }},
    {"config.AcqTime", Kind::Int32,
     [](Scenario& s, const Context&, Value& v) { s.config_acq_time = I32(v); }},
    {"config.TbaseQnt", Kind::Int32,
     [](Scenario& s, const Context&, Value& v) { s.config_tbase_qnt = I32(v); }},
    {"config.LChannelCount", Kind::Int32,
     [](Scenario& s, const Context&, Value& v) { s.config_lchannel_count = I32(v); }},
    {"freq.{n}.{ch}", Kind::Real,
     [](Scenario& s, const Context& c, Value& v) {
         s.freq[{I32(c, 0), I32(c, 1)}] = v.real;
     }},
    {"signal.{in}.frequency", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).frequency = v.real; }},
    {"signal.{in}.amplitude", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).amplitude = v.real; }},
    {"signal.{in}.offset", Kind::FiniteReal,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).offset = v.real; }},
    {"signal.{in}.noise", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).noise = v.real; }},
    {"timebase.ppm", Kind::Ppm,
     [](Scenario& s, const Context&, Value& v) { s.timebase_ppm = v.real; }},
};

constexpr bool PlaceholdersFit() {
    for (const Setting& setting : kSettings) {
        std::size_t count = 0;
        for (const char c : setting.pattern) count += c == '{' ? 1 : 0;
        if (count > kMaxPlaceholders) return false;
    }
    return true;
}
static_assert(PlaceholdersFit(), "a key holds more placeholders than Context::index");

// ---- Text helpers ---------------------------------------------------------

// Only these are trimmed: a form feed, vertical tab or any other byte stays
// part of the key or value (and is shown as \xHH in the message it causes).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Printable form of bytes from the file for a message, cut when long.
std::string Shown(std::string_view bytes, bool quoted = true) {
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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- Values ---------------------------------------------------------------

enum class IntParse { Ok, NotInteger, TooLarge };

// Decimal with optional sign, or 0x hexadecimal (a sign is allowed there too).
// TooLarge: the magnitude does not fit 64 bits (then `magnitude` is not used).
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
    bool too_large = false;
    for (const char c : text) {
        const int digit = base == 16 ? HexDigit(c) : (IsDigit(c) ? c - '0' : -1);
        if (digit < 0) return IntParse::NotInteger;
        const auto d = static_cast<std::uint64_t>(digit);
        if (too_large) continue;  // still checking that every byte is a digit
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            too_large = true;
            continue;
        }
        magnitude = magnitude * base + d;
    }
    return too_large ? IntParse::TooLarge : IntParse::Ok;
}

// The signed value of a sign and magnitude, for magnitudes of at most 2^63
// (computed in unsigned arithmetic: -2^63 has no positive counterpart).
std::int64_t SignedValue(bool negative, std::uint64_t magnitude) {
    return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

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
        range.min == 0 ? 0 : static_cast<std::uint64_t>(-(range.min + 1)) + 1;
    if (parsed == IntParse::TooLarge || magnitude > (negative ? negative_limit : range.max)) {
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
        error = Shown(text) + " is not allowed here: the value must be within -1000..1000 ppm";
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
    std::string piece;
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
                error = "unknown escape " + Shown(text.substr(i - 1, 2)) +
                        " (known: \\\\ \\\" \\n \\r \\t \\xHH)";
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
    out.clear();
    if (length == 0) return true;
    // Doubling: a few copies instead of one append per repetition.
    out.reserve(static_cast<std::size_t>(length));
    out.append(piece);
    while (out.size() < length) {
        out.append(out, 0, std::min(out.size(), static_cast<std::size_t>(length) - out.size()));
    }
    return true;
}

// Words separated by blanks, each a uint32 in the integer syntax. Each takes
// at least two bytes of the file, so the file's limit bounds their number.
bool ReadWords(std::string_view text, Value& value, std::string& error) {
    std::size_t number = 0;
    while (true) {
        while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
        if (text.empty()) return true;
        std::size_t end = 0;
        while (end < text.size() && !IsBlank(text[end])) ++end;
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        ++number;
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

// `text_budget`: bytes left for the scenario's texts (see ReadText).
bool ReadValue(std::string_view text, const Setting& setting, std::size_t& text_budget,
               Value& value, std::string& error) {
    switch (setting.kind) {
        case Kind::Int32:
        case Kind::UInt16:
        case Kind::UInt32:
        case Kind::UInt64:
            return ReadInteger(text, setting.kind, value, error);
        case Kind::Real:
        case Kind::NonNegativeReal:
        case Kind::FiniteReal:
        case Kind::Ppm:
            return ReadReal(text, setting.kind, value, error);
        case Kind::TextOrNull:
            if (text == "null") {
                value.text.is_null = true;
                return true;
            }
            [[fallthrough]];
        case Kind::Text:
        case Kind::Path:
            if (!ReadText(text, setting.max_text, text_budget, value.text.bytes, error))
                return false;
            if (setting.kind == Kind::Path &&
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
        case Kind::FaultName:
            if (FaultFromName(text, value.fault)) return true;
            error = Shown(text) + " is not one of " + kFaultNames;
            return false;
        case Kind::InterruptName:
            if (InterruptFromName(text, value.interrupt)) return true;
            error = Shown(text) + " is not one of " + kInterruptNames;
            return false;
    }
    return false;
}

// ---- Keys -----------------------------------------------------------------

std::string OpList(bool code_returning_only) {
    std::string list;
    for (std::size_t i = 0; i < kOpCount; ++i) {
        const Op op = static_cast<Op>(i);
        if (code_returning_only && !ReturnsCode(op)) continue;
        if (!list.empty()) list += ", ";
        list += OpName(op);
    }
    return list;
}

// Reads one placeholder segment; false with `error` set when it does not fit.
bool ReadPlaceholder(std::string_view name, std::string_view segment, std::int64_t& out,
                     std::string& error) {
    if (name == "op" || name == "rop") {
        for (std::size_t i = 0; i < kOpCount; ++i) {
            const Op op = static_cast<Op>(i);
            if (OpName(op) == segment && (name == "op" || ReturnsCode(op))) {
                out = static_cast<std::int64_t>(i);
                return true;
            }
        }
        error = Shown(segment) + " is not one of " + OpList(name == "rop");
        return false;
    }
    struct Bounds {
        std::string_view name;
        const char* what;
        std::int64_t min, max;
    };
    static constexpr Bounds kBounds[] = {
        {"n", "call number", 1, std::numeric_limits<std::int32_t>::max()},
        {"code", "code", std::numeric_limits<std::int32_t>::min(),
         std::numeric_limits<std::int32_t>::max()},
        {"ch", "logical channel", 0, kMaxLChannels - 1},
        {"in", "physical input", 1, kPhysInputs},
    };
    for (const Bounds& b : kBounds) {
        if (b.name != name) continue;
        bool negative = false;
        std::uint64_t magnitude = 0;
        const bool number = ParseInteger(segment, negative, magnitude) == IntParse::Ok;
        // Every bound is within +-2^32, so a larger magnitude is out of range
        // and is never turned into a signed value.
        const bool fits = number && magnitude <= (std::uint64_t{1} << 32);
        const std::int64_t v = fits ? SignedValue(negative, magnitude) : 0;
        if (!fits || v < b.min || v > b.max) {
            error = std::string(b.what) + " " + Shown(segment) + " is not an integer in " +
                    std::to_string(b.min) + ".." + std::to_string(b.max);
            return false;
        }
        out = v;
        return true;
    }
    return false;
}

enum class KeyMatch { No, Yes, BadPlaceholder };

KeyMatch MatchKey(std::string_view pattern, std::string_view key, Context& context,
                  std::string& error) {
    int captured = 0;
    std::string placeholder_error;
    bool placeholder_failed = false;
    while (true) {
        const std::size_t p_end = pattern.find('.');
        const std::size_t k_end = key.find('.');
        const std::string_view p = pattern.substr(0, p_end);
        const std::string_view k = key.substr(0, k_end);
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            std::int64_t value = 0;
            if (!placeholder_failed &&
                ReadPlaceholder(p.substr(1, p.size() - 2), k, value, placeholder_error)) {
                context.index[captured] = value;
            } else {
                placeholder_failed = true;
            }
            ++captured;
        } else if (p != k) {
            return KeyMatch::No;
        }
        if ((p_end == std::string_view::npos) != (k_end == std::string_view::npos))
            return KeyMatch::No;
        if (p_end == std::string_view::npos) break;
        pattern.remove_prefix(p_end + 1);
        key.remove_prefix(k_end + 1);
    }
    if (placeholder_failed) {
        error = placeholder_error;
        return KeyMatch::BadPlaceholder;
    }
    return KeyMatch::Yes;
}

std::string TooLargeText(std::string_view name) {
    return "Scenario " + std::string(name) + ": the file is larger than " +
           std::to_string(kMaxScenarioBytes) + " bytes, the limit for a scenario";
}

}  // namespace

bool ParseScenario(std::string_view content, std::string_view name, Scenario& out,
                   std::string& error) {
    out = Scenario{};
    if (content.size() > kMaxScenarioBytes) {
        error = TooLargeText(name);
        return false;
    }
    out.path = std::string(name);
    const std::string prefix = "Scenario " + std::string(name) + " line ";

    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);  // UTF-8 byte-order mark

    // (setting, first index, second index) -> line where it was set.
    std::map<std::tuple<std::size_t, std::int64_t, std::int64_t>, int> seen;
    std::size_t text_budget = kMaxTextBytesTotal;
    // Each line takes at least one byte of the content, so the count stays
    // within kMaxScenarioBytes + 1.
    static_assert(kMaxScenarioBytes < INT_MAX);
    int line_number = 0;
    int first_replay_only = 0;  // line of the first replay setting
    std::string first_replay_key;
    while (!content.empty()) {
        ++line_number;
        const std::size_t end = content.find('\n');
        const std::string_view line = Trim(content.substr(0, end));
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;

        const auto fail = [&](const std::string& what) {
            error = prefix + std::to_string(line_number) + ": " + what;
            return false;
        };
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return fail("expected \"key = value\", not " + Shown(line));
        }
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view text = Trim(line.substr(equals + 1));
        if (key.empty()) return fail("missing setting name before \"=\"");

        const Setting* setting = nullptr;
        std::size_t setting_index = 0;
        Context context;
        context.line = line_number;
        std::string key_error;
        for (std::size_t i = 0; i < std::size(kSettings); ++i) {
            Context candidate = context;
            std::string candidate_error;
            const KeyMatch match = MatchKey(kSettings[i].pattern, key, candidate, candidate_error);
            if (match == KeyMatch::Yes) {
                setting = &kSettings[i];
                setting_index = i;
                context = candidate;
                break;
            }
            if (match == KeyMatch::BadPlaceholder && key_error.empty()) key_error = candidate_error;
        }
        if (setting == nullptr) {
            if (!key_error.empty()) return fail(Shown(key, false) + ": " + key_error);
            return fail("unknown setting " + Shown(key));
        }
        const auto [previous, inserted] = seen.emplace(
            std::make_tuple(setting_index, context.index[0], context.index[1]), line_number);
        if (!inserted) {
            return fail("duplicate setting " + Shown(key) + " (first set on line " +
                        std::to_string(previous->second) + ")");
        }
        if (text.empty()) return fail(Shown(key, false) + ": missing value");
        Value value;
        std::string value_error;
        if (!ReadValue(text, *setting, text_budget, value, value_error)) {
            return fail(Shown(key, false) + ": " + value_error);
        }
        setting->apply(out, context, value);
        if (setting->replay_only && first_replay_only == 0) {
            first_replay_only = line_number;
            first_replay_key = Shown(key, false);
        }
    }
    if (first_replay_only != 0 && !out.replay) {
        error = prefix + std::to_string(first_replay_only) + ": " + first_replay_key +
                ": a setting of a replay, which needs replay = on";
        return false;
    }
    return true;
}

bool LoadScenarioFile(const char* path, Scenario& out, std::string& error) {
    std::string content;
    std::string cause;
    switch (ReadRegularFile(path, kMaxScenarioBytes, content, cause)) {
        case ReadResult::Ok:
            return ParseScenario(content, path, out, error);
        case ReadResult::TooLarge:
            error = TooLargeText(path);
            return false;
        case ReadResult::Failed:
            break;
    }
    error = "Scenario " + std::string(path) + ": cannot be read (" + cause + ")";
    return false;
}

}  // namespace qmx27sim
