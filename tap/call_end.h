// What ends the session during a call of the program, and the interrupts
// that come during one, seen without changing what the program sees.
//
// POSIX: at the first Init the tap's handler takes the place of the action
// then set for the faults (SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGABRT) and the
// interrupts (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU)
// that are not ignored, once, with that action's mask and flags, and passes
// every signal on to it. Nothing is done to the signal actions per call: a
// call is in flight while its slot is (recording.h). The handler marks the
// call in flight on its thread (a fault) or any call in flight (an
// interrupt) and passes the signal on: to the handler it took the place of,
// or by the default action, which ends the process as it would have.
// An action installed later by the program or the library stays theirs.
// exit() is seen by an on_exit handler, a fork by pthread_atfork.
//
// Windows: a console control handler registered at the first Init (called
// before the program's, it returns FALSE so the program's still runs), a
// vectored exception handler that only looks (EXCEPTION_CONTINUE_SEARCH),
// the C runtime's SIGABRT handler in front of the one set at that Init, and
// the exit status read when the process ends during a call
// (DLL_PROCESS_DETACH); an end the system gives no status for stays
// "unknown".
#pragma once

#include "recording.h"

namespace qmx27tap::call_end {

// Once, when the recording is open; the tap stays loaded from then on.
void Install(Recording& recording) noexcept;

}  // namespace qmx27tap::call_end
