// The report's standard streams as the operating system gives them: standard
// output, error and input, the ANSI-to-OEM conversion and the system's error
// texts. One implementation per platform (standard_streams_posix.cpp,
// standard_streams_win32.cpp); everything above it is portable. The process
// itself (interrupts, faults, exit) is the guard's (guard/process_guard.h).
#pragma once

#include <cstddef>

namespace console::streams {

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

// Called once at start, before the guard's Startup and any library call.
// Takes the standard streams as the parent handed them, without changing
// what is shared with the parent (their file status flags stay as they
// are), and keeps them from being taken over by files the device library
// opens.
void Take() noexcept;

// Finds out what standard output is. Returns false, with `error` set, when it
// cannot be used at all (for example, it is closed).
bool OpenStandardOutput(OutputKind& kind, IoError& error) noexcept;

// Writes all `size` bytes to standard output, waiting while it would block.
// Returns false, with `error` set, when the operating system refuses them or
// takes none of them, try after try. After the interrupt the wait for room
// is bounded (guard::WindDownLeftMs). A terminal that has hung up is taken
// as the hang-up's interrupt (guard::TakeHangUp). Async-signal-safe.
bool WriteOutput(const char* data, std::size_t size, IoError& error) noexcept;

enum class ReadResult {
    Byte,         // one byte was read into `byte`
    End,          // end of input (including a broken pipe on standard input)
    Failed,       // the read failed; `error` is set
    Interrupted,  // an interrupt came before or during the wait for input
};
// Waits for and reads one byte of standard input. Returns Interrupted as soon
// as the run is interrupted.
ReadResult ReadInputByte(char& byte, IoError& error) noexcept;

// Best-effort write of a report to standard error, bounded as WriteOutput.
// Async-signal-safe.
void WriteError(const char* data, std::size_t size) noexcept;

// One try at writing a note to standard error that never waits, from a
// signal or control handler (the guard's NoteSink).
void NoteOnError(const char* data, std::size_t size) noexcept;

// Writes the operating system's text for `error` into `out` (zero-terminated,
// cut to `size`), in the ANSI code page.
void DescribeError(const IoError& error, char* out, std::size_t size) noexcept;

// Converts `size` bytes in place from the ANSI to the OEM code page, one byte
// per character. The identity where the two are the same.
void AnsiToOem(char* text, std::size_t size) noexcept;

// After a failure that ends the run early, before the process ends: when
// the program is alone in a console window that closes with it (Windows,
// started by a double click: all three standard streams are that console
// and no other process shares it), asks for Enter and waits for it, so that
// the failure's report can be read; Ctrl-C ends that wait too. Does nothing
// otherwise, and on POSIX.
void HoldWindowAfterFailure() noexcept;

}  // namespace console::streams
