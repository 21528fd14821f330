// The report's console operations. Every report line goes through these; a
// console failure ends the run here, so callers never see one.
#pragma once

#include <cstdint>
#include <string_view>

#include "qmx27api.h"

namespace console {

// Once, first thing in the program: prepares the standard handles, the fault
// report and the interrupt handler. Must run before any device library call.
// Should the device library end the process itself (exit), what was written
// is still passed on.
void Startup() noexcept;

// True once the user has interrupted the run (Ctrl-C, SIGTERM, SIGHUP,
// Ctrl-Break, closing the console window). The run then reports nothing
// more, stops a running acquisition, closes the module and ends with
// EndInterrupted. A second interrupt ends the program at once.
// Asked after every device library call, it first takes back the process
// state the library may have changed (signal mask, broken-pipe action), so
// that an interrupt the library held off counts now and later console
// failures and faults are still reported.
bool Interrupted() noexcept;

// Ends an interrupted run: passes on what is still buffered, reports the
// interrupt on standard error and ends the process as interrupted.
[[noreturn]] void EndInterrupted() noexcept;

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
// then CR LF; a null text gives an empty line. Writes nothing when an
// interrupt came while the text was fetched.
void WriteLibraryText(QMX27_Result code) noexcept;

// Reads standard input up to the end of the next line (LF, CR LF, Ctrl-Z or
// the end of input) and discards it. An interrupt ends the wait.
void WaitForLine() noexcept;

// Passes on what is still buffered and returns the exit status 0. When that
// last write fails, it is reported like any console failure (exit status 1).
int Finish() noexcept;

}  // namespace console
