// Real processor faults, abort(), exit() and interrupts, raised on the
// scenario's request.
#pragma once

#include <string_view>

#include "types.h"

namespace qmx27sim {

// "SIGSEGV", "SIGFPE", "SIGABRT" or "exit": the name the scenario and the
// call log use.
const char* FaultName(Fault fault) noexcept;

// The fault of that name; false for a name that is none.
bool FaultFromName(std::string_view name, Fault& fault) noexcept;
inline constexpr const char* kFaultNames = "SIGSEGV, SIGFPE, SIGABRT, exit";

// Raises `fault` (a write through a null pointer, an integer division by
// zero, abort(), or exit(kFaultExitStatus)). Returns only if `fault` is
// Fault::None or the platform survives it.
void RaiseFault(Fault fault) noexcept;
inline constexpr int kFaultExitStatus = 3;

// The interrupt of that name ("SIGINT", "SIGTERM", "SIGHUP"); false for
// another name.
bool InterruptFromName(std::string_view name, Interrupt& interrupt) noexcept;
inline constexpr const char* kInterruptNames = "SIGINT, SIGTERM, SIGHUP";

// Sends `interrupt` to this process and returns. On POSIX the signal goes to
// the calling thread, so its handler has run when this returns. On Windows
// SIGINT becomes CTRL_C_EVENT and the others CTRL_BREAK_EVENT, sent to the
// processes of the console; the handlers run in threads of their own.
void SendInterrupt(Interrupt interrupt) noexcept;

}  // namespace qmx27sim
