// The console's contact with the operating system: the standard handles, the
// ANSI-to-OEM conversion, fault reporting and process exit. One implementation
// per platform (platform_posix.cpp, platform_win32.cpp); everything above it
// is portable.
#pragma once

#include <cstddef>

namespace console::platform {

// What standard output turned out to be when it was opened.
enum class OutputKind {
    CharacterDevice,  // a console or another device: pass each write on at once
    FileOrPipe,       // a file or a pipe: pass on whole 128-byte blocks
};

// Operating-system error of a failed console operation (errno or
// GetLastError), kept so that the report can name it.
struct IoError {
    unsigned long code = 0;
};

// Called once at start, before any library call. Takes charge of the process
// state the report relies on, without changing what is shared with the
// parent (the standard handles' file status flags stay as they are): keeps
// the standard handles from being taken over by files the device library
// opens, turns a broken pipe or an exceeded file-size limit into a write
// error instead of a signal, installs and unblocks the handler that reports
// faults (see SetFaultHook), and installs the interrupt handler (see
// Interrupted).
void Startup() noexcept;

// Runs `hook` when the process ends by exit(), the device library's own
// C runtime's exit() included where it has one (Windows). Called after
// Startup.
using ExitHook = void (*)();
void AtExit(ExitHook hook) noexcept;

// Called after every device library call: takes back what the library may
// have changed of the state Startup set up. Fault and interrupt signals are
// unblocked again (an interrupt the library held off arrives now), and a
// broken pipe or an exceeded file-size limit whose action the library reset
// to the default is ignored again, so that the write fails and is reported.
void ReclaimProcessState() noexcept;

// True once the run has been interrupted (see console::Interrupted). The
// handler records it and notes on standard error that the module is being
// stopped and closed (unless ModuleReleased came first). A repeated Ctrl-C
// or Ctrl-\ (Ctrl-Break) a second or more after the first ends the process
// at once, from the handler; every other repetition changes nothing. After
// the interrupt WriteOutput and WriteError wait at most a short time in all
// for room, then fail (on Windows a write that blocks is cancelled then,
// except on XP, which cannot cancel it).
bool Interrupted() noexcept;

// Called once the module is closed: an interrupt from then on has nothing to
// release and says nothing until the run ends.
void ModuleReleased() noexcept;

// What interrupted the run, for the report ("SIGINT", "Ctrl-C", ...).
const char* InterruptName() noexcept;

// Ends the process as interrupted: by the interrupting signal with its
// default action, or with STATUS_CONTROL_C_EXIT. Runs no exit handlers.
[[noreturn]] void EndAsInterrupted() noexcept;

// Finds out what standard output is. Returns false, with `error` set, when it
// cannot be used at all (for example, it is closed).
bool OpenStandardOutput(OutputKind& kind, IoError& error) noexcept;

// Writes all `size` bytes to standard output, waiting while it would block.
// Returns false, with `error` set, when the operating system refuses them or
// takes none of them, try after try. Async-signal-safe.
bool WriteOutput(const char* data, std::size_t size, IoError& error) noexcept;

enum class ReadResult {
    Byte,         // one byte was read into `byte`
    End,          // end of input (including a broken pipe on standard input)
    Failed,       // the read failed; `error` is set
    Interrupted,  // an interrupt came before or during the wait for input
};
// Waits for and reads one byte of standard input. Returns Interrupted as soon
// as Interrupted() is true.
ReadResult ReadInputByte(char& byte, IoError& error) noexcept;

// Best-effort write of a report to standard error. Async-signal-safe.
void WriteError(const char* data, std::size_t size) noexcept;

// Writes the operating system's text for `error` into `out` (zero-terminated,
// cut to `size`), in the ANSI code page.
void DescribeError(const IoError& error, char* out, std::size_t size) noexcept;

// Converts `size` bytes in place from the ANSI to the OEM code page, one byte
// per character. The identity where the two are the same.
void AnsiToOem(char* text, std::size_t size) noexcept;

// Called from the fault handler with the fault's name ("segmentation fault",
// ...). The hook must be async-signal-safe and must not return.
using FaultHook = void (*)(const char* fault_name) noexcept;
void SetFaultHook(FaultHook hook) noexcept;

// Ends an interrupted run that waits for input where the wait cannot be
// ended: called from the console control thread on Windows while the
// program's thread is blocked in that read (after the module was closed).
// Must not return.
using InterruptHook = void (*)() noexcept;
void SetInterruptHook(InterruptHook hook) noexcept;

// After a failure that ends the run early, before the process ends: when
// the program is alone in a console window that closes with it (Windows,
// started by a double click: all three standard streams are that console
// and no other process shares it), asks for Enter and waits for it, so that
// the failure's report can be read. Does nothing otherwise, and on POSIX.
void HoldWindowAfterFailure() noexcept;

// Ends the process at once with `status`, running no destructors or exit
// handlers (the device library's among them). Async-signal-safe.
[[noreturn]] void Exit(int status) noexcept;

}  // namespace console::platform
