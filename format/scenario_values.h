// The value syntax of a scenario: integers, reals, quoted texts, word
// lists and names, read into a Value of the kind a setting asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session_format.h"

namespace qmx27format {

// A text setting that may also be null (the bare word `null`).
struct TextOrNull {
    bool is_null = false;
    std::string bytes;
};

// How QMX27_Recv paces portions: `pace = real` or `pace = instant`.
enum class Pace : std::uint8_t { Real, Instant };

// What a full buffer of portions does: `transfer.overflow = stop` (an error
// that stops the acquisition) or `ring` (the oldest portions are lost).
enum class Overflow : std::uint8_t { Stop, Ring };

// Largest time-base error a scenario may set: 0.1 %, twenty times a cheap crystal's.
inline constexpr double kMaxTimebasePpm = 1000.0;

}  // namespace qmx27format

namespace qmx27format::scenario_syntax {

// What a setting's value must be.
enum class Kind {
    Int32,
    Count,   // int32, 1 or more
    Millis,  // int32, 0 or more
    UInt16,
    UInt32,
    UInt64,
    Real,             // any real, NaN and infinities included
    NonNegativeReal,  // finite, >= 0
    FiniteReal,       // finite
    Ppm,              // finite, within +-kMaxTimebasePpm
    Text,
    TextOrNull,
    Path,        // non-empty text without zero bytes
    Words,       // uint32 values separated by blanks
    FieldValue,  // a descriptor field's: see ValueKind (scenario_settings.h)
    OnOff,
    PaceName,
    OverflowName,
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
    Overflow overflow = Overflow::Stop;
    Fault fault = Fault::None;
    std::int32_t exit_status = kFaultExitStatus;  // of Fault::Exit
    Interrupt interrupt = Interrupt::None;
};

// Blanks at both ends taken off (space, tab, carriage return).
std::string_view Trim(std::string_view text);

// Printable form of bytes from the file for a message, cut when long.
std::string Shown(std::string_view bytes, bool quoted = true);
// The bytes as a user typed them, for messages: printable ASCII as it is
// (a backslash stays single, a quote too), anything else as \xHH.
std::string AsTyped(std::string_view bytes, bool quoted = true);

enum class IntParse { Ok, NotInteger, TooLarge };

// Decimal with optional sign, or 0x hexadecimal (a sign is allowed there too).
// TooLarge: the magnitude does not fit 64 bits (then `magnitude` is not used).
IntParse ParseInteger(std::string_view text, bool& negative, std::uint64_t& magnitude);

// The signed value of a sign and magnitude, for magnitudes of at most 2^63.
std::int64_t SignedValue(bool negative, std::uint64_t magnitude);

// Reads `text` as a value of `kind` into `value`; false with `error` set
// otherwise. `max_text`: longest text allowed (0: no limit); `text_budget`:
// bytes left for the scenario's texts, reduced by a text read.
bool ReadValue(std::string_view text, Kind kind, std::size_t max_text, std::size_t& text_budget,
               Value& value, std::string& error);

}  // namespace qmx27format::scenario_syntax
