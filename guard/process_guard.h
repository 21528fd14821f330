// The process guard: what the program holds of its process around the device
// library's calls. Its signals and console control events (the interrupt),
// its faults, its exit, and the library's own helpers: a child the library
// forks and the signals the library takes for itself. One implementation per
// platform (process_guard_posix.cpp, process_guard_win32.cpp). The report's
// streams are the console's (console/standard_streams.h); the guard only
// hears of them through the hooks below.
#pragma once

#include <cstddef>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace guard {

// Called once at start, before any library call, after the console has taken
// its streams. Installs the fault report (see SetFaultHook) and the interrupt
// handler (see Interrupted); a write to a pipe whose reader has gone or
// beyond the file-size limit becomes a failed write instead of a signal.
// Signals and events the device library took for itself when it was loaded
// (a handler, a blocked signal it waits for) are left to it.
void Startup() noexcept;

// Runs `hook` when the program's own process ends by exit() before the run
// has finished, the device library's exit() included, also through a C
// runtime of its own (Windows). Never in a child the library started.
using ExitHook = void (*)();
void AtExit(ExitHook hook) noexcept;

// Called after every device library call: takes back what the library may
// have changed of the state Startup set up. The user's interrupts (Ctrl-C,
// Ctrl-\, SIGTERM, SIGHUP) and the faults are unblocked again (one that the
// library held off arrives now); any other signal the library blocked is its
// own from then on (it waits for it: sigwaitinfo, signalfd) and is no
// interrupt. A broken pipe or an exceeded file-size limit whose default
// action the library put back is ignored again. On Windows, a C runtime the
// library has loaded since is told of the exit and abort report.
void AfterLibraryCall() noexcept;

// True once the run has been interrupted. The handler records it and notes
// on standard error (NoteSink) that the module is being stopped and closed,
// unless ModuleReleased came first. A repeated Ctrl-C or Ctrl-\ (Ctrl-Break)
// a second or more after the first ends the process at once, from the
// handler; every other repetition changes nothing.
bool Interrupted() noexcept;

// The terminal that standard output or input is has hung up (POSIX): taken
// as SIGHUP, which follows it, when that signal interrupts the run. False
// when it does not (ignored by the parent, or the library's).
bool TakeHangUp() noexcept;

// Called once the module is closed: an interrupt from then on has nothing to
// release and says nothing until the run ends.
void ModuleReleased() noexcept;

// What interrupted the run, for the report ("SIGINT", "Ctrl-C", ...).
const char* InterruptName() noexcept;

// Ends the process as interrupted: by the interrupting signal with its
// default action, or with STATUS_CONTROL_C_EXIT. Runs no exit handlers.
[[noreturn]] void EndAsInterrupted() noexcept;

// Ends the process at once with `status`, running no destructors or exit
// handlers (the device library's among them). Async-signal-safe.
[[noreturn]] void Exit(int status) noexcept;

// After the interrupt the console waits this long in all for its streams to
// take more; then the rest of the report is dropped, so that the stop step
// and the closing follow.
constexpr long kWindDownWaitMs = 500;

// Milliseconds left of the wind-down's wait: -1 before the interrupt (wait
// as long as it takes), else what is left of kWindDownWaitMs, counted from
// the first wait after the interrupt (a slow stop step takes none of it), 0
// once it is over.
long WindDownLeftMs() noexcept;

#if !defined(_WIN32)
// Readable once the run has been interrupted, whichever thread took the
// signal: the console's waits poll it beside their stream. Made at the first
// call, from the program's thread, which looks at Interrupted only after it:
// an interrupt from then on makes it readable. -1 when it cannot be made.
int WakeDescriptor() noexcept;

// write() to a descriptor the program shares with others, whose blocking
// the program cannot change: as long as it takes before the interrupt, and
// given up (-1, errno ETIMEDOUT) once the wind-down's wait is over, even
// when it was blocked when the interrupt came.
ssize_t WriteWithinWindDown(int fd, const void* data, std::size_t size) noexcept;

// read() of standard input, which the parent shares: it may block even
// after poll announced input (another reader took it), and the interrupt
// ends it all the same (-1, errno EINTR), whichever thread took the signal.
ssize_t ReadUntilInterrupted(int fd, void* data, std::size_t size) noexcept;

// After a failed write: a SIGPIPE or SIGXFSZ that it raised is taken out of
// the pending signals, so that a library that lets it through later cannot
// end the process by it.
void DiscardWriteErrorSignals() noexcept;
#endif

// Called from the fault handler with the fault's name ("segmentation fault",
// ...). The hook must be async-signal-safe and must not return.
using FaultHook = void (*)(const char* fault_name) noexcept;
void SetFaultHook(FaultHook hook) noexcept;

// Writes the interrupt's note to standard error: one try that never waits
// (from a signal handler or a control handler). Async-signal-safe.
using NoteSink = void (*)(const char* data, std::size_t size) noexcept;
void SetNoteSink(NoteSink sink) noexcept;

#if defined(_WIN32)
// WriteFile (a HANDLE, a DWORD count) from the program's thread, given up
// once the wind-down's wait is over (CancelSynchronousIo, from Vista on):
// it then fails with ERROR_OPERATION_ABORTED. From other threads a plain
// WriteFile.
int WriteFileWithinWindDown(void* handle, const char* data, unsigned long size,
                            unsigned long& written) noexcept;

// Ends an interrupted run that waits for input where the wait cannot be
// ended: called from the console control thread while the program's thread
// is blocked in that read (after the module was closed). Must not return.
using InterruptHook = void (*)() noexcept;
void SetInterruptHook(InterruptHook hook) noexcept;

// Around the final read of standard input: while it lasts, an interrupt ends
// the run from the control thread (InterruptHook). LeaveFinalRead returns
// false when that has begun; the caller then waits for the end.
void EnterFinalRead() noexcept;
bool LeaveFinalRead() noexcept;

// Around the wait for Enter that keeps a console window open after a failure
// (the run is over by then): a Ctrl-C or Ctrl-Break ends that wait, and is
// no interrupt. HoldEnded tells whether one came.
void EnterHold() noexcept;
bool HoldEnded() noexcept;
#endif

}  // namespace guard
