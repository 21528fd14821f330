// The report's console operations. Every report line goes through these; a
// console failure ends the run here, so callers never see one.
#pragma once

#include <cstdint>
#include <string_view>

namespace console {

// Once, first thing in the program: prepares the standard handles, the fault
// report and the interrupt handler. Must run before any device library call.
// Should the device library end the process itself (exit), what was written
// is still passed on.
void Startup() noexcept;

// After every device library call: takes back the process state the library
// may have changed (the signal mask, the broken-pipe action), so that an
// interrupt the library held off counts now and later console failures and
// faults are still reported.
void ReclaimAfterLibraryCall() noexcept;

// True once the run has been interrupted (Ctrl-C, Ctrl-\, SIGTERM, SIGHUP and
// the other signals that would end the process; on Windows Ctrl-C,
// Ctrl-Break, closing the console window, logoff, shutdown). The handler
// only records it and says at once on standard error that the module is
// being stopped and closed; the run acts on it (sequence/call_rule.h) and
// ends with EndInterrupted. From then on a console failure drops the rest
// of the report instead of ending the run, and a standard output that does
// not take more is given up after a short bound. Repeated interrupts change
// nothing, except Ctrl-C or Ctrl-\ (Ctrl-Break) a second or more after the
// first: that ends the program at once and leaves the module as it is.
bool Interrupted() noexcept;

// Called once the module is closed: an interrupt then has nothing left to
// release.
void ModuleReleased() noexcept;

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

// Writes a text of the device library (QMX27_GetErrorString) in the
// console's code page, then CR LF; a null text gives an empty line.
void WriteLibraryText(const char* text) noexcept;

// Reads standard input up to the end of the next line (LF, CR LF, Ctrl-Z or
// the end of input) and discards it. An interrupt ends the wait.
void WaitForLine() noexcept;

// Passes on what is still buffered and returns the exit status 0. When that
// last write fails, it is reported like any console failure (exit status 1).
int Finish() noexcept;

}  // namespace console
