// Building the tool's texts: printf-style appending, reals and quoted
// texts in the session format's own forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmx27session {

// Appends printf-style: C99 forms (%zu, %llu) on every platform; MinGW
// builds use its own printf family for them (__USE_MINGW_ANSI_STDIO).
void AppendF(std::string& out, const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 2, 3)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// The shortest text that reads back as `value` (the recording's form).
std::string Real(double value);
// A real to `digits` significant digits, for derived values (means, deviations).
std::string Approx(double value, int digits = 10);
// Double-quoted, bytes outside printable ASCII as \xHH (the recording's form).
std::string Quoted(std::string_view bytes);
// A code in decimal and, for a negative or large one, hexadecimal: "23562 (0x5C0A)".
std::string Code(std::int64_t code);
// Microseconds as seconds with six decimals.
std::string Seconds(std::uint64_t microseconds);

// Writes `text` to standard output; false (with errno's text in `why`) when it fails.
bool WriteOut(std::string_view text, std::string& why);

}  // namespace qmx27session
