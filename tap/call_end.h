// What ends the session during a call of the program, and the interrupts
// that come during one, seen without changing what the program sees.
//
// POSIX: while a call is forwarded, the tap's handler takes the place of the
// program's for the faults (SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGABRT) and the
// interrupts (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU)
// that the program does not ignore;
// when the call returns, the program's own actions are back exactly as they
// were. The handler marks the call (Recording::MarkEnded) and passes the
// signal on: an interrupt to the program's handler (or, by default, it ends
// the process as it would have); a fault returns to the program's action, so
// that the faulting instruction runs again, or is sent again when it was sent.
// exit() is seen by an on_exit handler, registered once.
//
// Windows: a console control handler registered at the first Init (called
// before the program's, it returns FALSE so the program's still runs), a
// vectored exception handler that only looks (EXCEPTION_CONTINUE_SEARCH), the
// C runtime's SIGABRT taken and passed on as above while a call is forwarded,
// and the exit status read when the process ends during a call
// (DLL_PROCESS_DETACH); an end the system gives no status for stays "unknown".
#pragma once

#include <cstdint>

#include "format/session_format.h"
#include "recording.h"

namespace qmx27tap::call_end {

// Once, when the recording is open; the tap stays loaded from then on.
void Install(Recording& recording) noexcept;
// Around each recorded call: Arm before it is forwarded, Disarm when it
// returns. Disarm gives the first interrupt that came during the call
// (Interrupt::None for none).
void Arm() noexcept;
qmx27format::Interrupt Disarm() noexcept;

}  // namespace qmx27tap::call_end
