// The report's console operations. Every report line goes through these; a
// console failure ends the run here, so callers never see one.
#pragma once

#include <cstdint>
#include <string_view>

#include "qmx27api.h"

namespace console {

// Once, first thing in the program: prepares the standard handles and the
// fault report. Must run before any device library call.
void Startup() noexcept;

// Writes `text` without a line end; the next write continues the same line.
void Write(std::string_view text) noexcept;

// Writes `text`, then CR LF. An empty text gives an empty line.
void WriteLine(std::string_view text = {}) noexcept;

// Writes `value` in decimal, "-" only for negative values. Unsigned 16- and
// 32-bit fields widen to this type without sign.
void WriteInt(std::int64_t value) noexcept;

// Writes `value` in the 23-character exponential form of real_form.h.
void WriteReal(double value) noexcept;

// Writes the device library's text for `code` in the console's code page,
// then CR LF; a null text gives an empty line.
void WriteLibraryText(QMX27_Result code) noexcept;

// Reads standard input up to the end of the next line (LF, CR LF, Ctrl-Z or
// the end of input) and discards it.
void WaitForLine() noexcept;

// Passes on what is still buffered and returns the exit status 0. When that
// last write fails, it is reported like any console failure (exit status 1).
int Finish() noexcept;

}  // namespace console
