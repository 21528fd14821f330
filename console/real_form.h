// The report's one real-number form: 23 characters, exponential, 15 digits.
#pragma once

#include <cstddef>

namespace console {

inline constexpr std::size_t kRealFormWidth = 23;

// Writes the 23-character form of `value` into `out` (no terminator):
//   position 1: '-' when the sign bit is set, a blank otherwise;
//   then d.dddddddddddddd, 'E', the exponent's sign and four exponent digits.
// The 15 digits are the exact binary value correctly rounded, ties away from
// zero. NaN is "Nan", the infinities "+Inf" and "-Inf", right-aligned.
void FormatReal(double value, char (&out)[kRealFormWidth]) noexcept;

}  // namespace console
