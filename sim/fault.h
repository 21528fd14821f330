// Real processor faults, abort(), exit() and interrupts, raised on the
// scenario's request (their names: session_format.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "status.h"

namespace qmx27sim {

// Raises `fault` (a write through a null pointer, an integer division by
// zero, an illegal instruction, SIGBUS, abort(), exit(exit_status), or
// recursion without end). Fault::Unknown ends the process at once with
// kFaultExitStatus, running no exit handlers. Returns only if `fault` is
// Fault::None or the platform survives it.
void RaiseFault(Fault fault, std::int32_t exit_status) noexcept;

// Sends `interrupt` to this process and returns. On POSIX the signal goes to
// the calling thread, so its handler has run when this returns. On Windows
// SIGINT becomes CTRL_C_EVENT and the others CTRL_BREAK_EVENT, sent to the
// processes of the console; the handlers run in threads of their own.
void SendInterrupt(Interrupt interrupt) noexcept;

}  // namespace qmx27sim
