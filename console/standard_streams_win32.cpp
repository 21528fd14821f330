// The report's standard streams on Windows.
#include <windows.h>
// winuser.h maps this old name to CharToOemA; here it is ours.
#undef AnsiToOem

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "process_guard.h"
#include "standard_streams.h"

namespace console::streams {
namespace {

// The standard handles as they were at start, with the error that made one
// unusable. Taken once, before the device library runs: a library that
// changes the process's standard handles does not redirect the report, and
// a handle value the parent passed without an open handle behind it (which
// a file the library opens could take over) is treated as missing.
struct StandardHandle {
    HANDLE handle = nullptr;
    DWORD error = NO_ERROR;  // why `handle` is null
};

enum StandardIndex { kInput, kOutput, kError };
constexpr DWORD kStandardIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

StandardHandle g_handles[3];
bool g_handles_taken = false;

StandardHandle Inspect(DWORD id) {
    StandardHandle result;
    HANDLE handle = GetStdHandle(id);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        // Null: the process was started without this handle.
        const DWORD code = handle == nullptr ? NO_ERROR : GetLastError();
        result.error = code != NO_ERROR ? code : ERROR_INVALID_HANDLE;
        return result;
    }
    SetLastError(NO_ERROR);
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE) {
        result.error = ERROR_INVALID_HANDLE;
        return result;
    }
    result.handle = handle;
    return result;
}

// The handle taken at start; before Startup, the current one.
StandardHandle Standard(StandardIndex index) {
    return g_handles_taken ? g_handles[index] : Inspect(kStandardIds[index]);
}

// Longest single WriteFile: older consoles refuse very large writes.
constexpr DWORD kMaxWrite = 32 * 1024;

// A write that succeeds without taking a byte is tried again after a pause.
// On a non-blocking (PIPE_NOWAIT) pipe that only means the pipe is full: it
// is waited on as long as it takes, as a blocking one is. Elsewhere it is
// tried this often in a row before it counts as failed.
constexpr int kStalledWriteTries = 64;
constexpr DWORD kStalledWritePauseMs = 10;

// The same pause between looks at a non-blocking pipe that has no input yet.
constexpr DWORD kEmptyPipePauseMs = 10;

bool IsNonBlockingPipe(HANDLE handle) {
    DWORD state = 0;
    return GetFileType(handle) == FILE_TYPE_PIPE &&
           GetNamedPipeHandleState(handle, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
           (state & PIPE_NOWAIT) != 0;
}

bool WriteAll(HANDLE handle, const char* data, std::size_t size, IoError& error) {
    int stalled = 0;
    while (size > 0) {
        const DWORD chunk = size < kMaxWrite ? static_cast<DWORD>(size) : kMaxWrite;
        DWORD written = 0;
        if (!guard::WriteFileWithinWindDown(handle, data, chunk, written)) {
            error.code = GetLastError();
            return false;
        }
        if (written == 0) {
            if (guard::WindDownLeftMs() == 0) {
                error.code = ERROR_TIMEOUT;
                return false;
            }
            if (!IsNonBlockingPipe(handle) && ++stalled == kStalledWriteTries) {
                error.code = ERROR_WRITE_FAULT;
                return false;
            }
            Sleep(kStalledWritePauseMs);
            continue;
        }
        stalled = 0;
        data += written;
        size -= written;
    }
    return true;
}

// A note from a control handler is written by a thread of its own, waited
// for only this long: a full pipe or a paused console never holds the
// handler, so the next Ctrl-C still counts.
constexpr DWORD kNoteWaitMs = 100;

struct PendingNote {
    HANDLE handle;
    DWORD size;
    char text[256];
};
// A run makes two notes at most (the interrupt, then the Ctrl-C that
// abandons the module); later ones are dropped rather than written over.
PendingNote g_notes[4];
volatile LONG g_notes_used = 0;

DWORD WINAPI WriteNote(void* argument) {
    const auto* note = static_cast<const PendingNote*>(argument);
    DWORD written = 0;
    WriteFile(note->handle, note->text, note->size, &written, nullptr);
    return 0;
}

}  // namespace

void Take() noexcept {
    for (StandardIndex index : {kInput, kOutput, kError}) {
        g_handles[index] = Inspect(kStandardIds[index]);
    }
    g_handles_taken = true;
}

bool OpenStandardOutput(OutputKind& kind, IoError& error) noexcept {
    const StandardHandle output = Standard(kOutput);
    if (output.handle == nullptr) {
        error.code = output.error;
        return false;
    }
    // A console, NUL and other devices are character devices; a file,
    // a pipe and anything unknown get whole blocks.
    kind = GetFileType(output.handle) == FILE_TYPE_CHAR ? OutputKind::CharacterDevice
                                                        : OutputKind::FileOrPipe;
    return true;
}

bool WriteOutput(const char* data, std::size_t size, IoError& error) noexcept {
    const StandardHandle output = Standard(kOutput);
    if (output.handle == nullptr) {
        error.code = output.error;
        return false;
    }
    // The bytes are already in the console's code page: no conversion, also
    // when the handle is a console.
    return WriteAll(output.handle, data, size, error);
}

ReadResult ReadInputByte(char& byte, IoError& error) noexcept {
    const StandardHandle input = Standard(kInput);
    if (input.handle == nullptr) {
        error.code = input.error;
        return ReadResult::Failed;
    }
    for (;;) {
        guard::EnterFinalRead();
        DWORD read = 0;
        const BOOL done = !guard::Interrupted() && ReadFile(input.handle, &byte, 1, &read, nullptr);
        const DWORD code = GetLastError();
        if (!guard::LeaveFinalRead()) {
            // The control thread is ending the run.
            Sleep(INFINITE);
        }
        if (guard::Interrupted()) return ReadResult::Interrupted;
        if (done) {
            // Zero bytes: end of a file, or Ctrl-Z typed first on a console
            // line.
            return read == 1 ? ReadResult::Byte : ReadResult::End;
        }
        // The writer of a pipe has closed it: the input has ended.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return ReadResult::End;
        // A non-blocking pipe without input yet: looked at again, as long as
        // it takes.
        if (code == ERROR_NO_DATA && IsNonBlockingPipe(input.handle)) {
            Sleep(kEmptyPipePauseMs);
            continue;
        }
        // Ctrl-C cancels a console read; where Ctrl-C is ignored, the line
        // goes on.
        if (code == ERROR_OPERATION_ABORTED) continue;
        error.code = code;
        return ReadResult::Failed;
    }
}

void WriteError(const char* data, std::size_t size) noexcept {
    const StandardHandle standard_error = Standard(kError);
    if (standard_error.handle == nullptr) return;
    IoError ignored;
    WriteAll(standard_error.handle, data, size, ignored);
}

void NoteOnError(const char* data, std::size_t size) noexcept {
    const HANDLE handle = g_handles[kError].handle;
    if (handle == nullptr) return;
    const LONG slot = InterlockedIncrement(&g_notes_used) - 1;
    if (slot >= static_cast<LONG>(sizeof g_notes / sizeof *g_notes)) return;
    PendingNote* note = &g_notes[slot];
    note->handle = handle;
    note->size = static_cast<DWORD>(size < sizeof note->text ? size : sizeof note->text);
    std::memcpy(note->text, data, note->size);
    const HANDLE writer = CreateThread(nullptr, 64 * 1024, &WriteNote, note,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (writer == nullptr) return;
    WaitForSingleObject(writer, kNoteWaitMs);
    CloseHandle(writer);
}

void DescribeError(const IoError& error, char* out, std::size_t size) noexcept {
    if (size == 0) return;
    char text[512];
    // One line, in the user's language and the ANSI code page.
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        nullptr, static_cast<DWORD>(error.code), 0, text, sizeof text, nullptr);
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
        --length;
    }
    if (length == 0) {
        // No system text for the code: name it by number.
        constexpr char kPrefix[] = "error ";
        std::memcpy(text, kPrefix, sizeof kPrefix - 1);
        char digits[10];
        int count = 0;
        unsigned long code = error.code;
        do {
            digits[count++] = static_cast<char>('0' + code % 10);
            code /= 10;
        } while (code != 0 && count < static_cast<int>(sizeof digits));
        length = sizeof kPrefix - 1;
        while (count > 0) text[length++] = digits[--count];
    }
    const std::size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

void AnsiToOem(char* text, std::size_t size) noexcept {
    while (size > 0) {
        const DWORD n = size < MAXDWORD ? static_cast<DWORD>(size) : MAXDWORD;
        CharToOemBuffA(text, text, n);
        text += n;
        size -= n;
    }
}

void HoldWindowAfterFailure() noexcept {
    // Redirected streams, or a console shared with cmd or a script: the
    // window stays after the program, with the report in it.
    DWORD mode = 0;
    for (StandardIndex index : {kInput, kOutput, kError}) {
        const HANDLE handle = Standard(index).handle;
        if (handle == nullptr || GetConsoleMode(handle, &mode) == 0) return;
    }
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1) return;
    constexpr char kPrompt[] = "\r\nPress Enter to close this window.\r\n";
    IoError ignored;
    if (!WriteAll(Standard(kError).handle, kPrompt, sizeof kPrompt - 1, ignored)) return;
    // Up to the end of the line; a Ctrl-C, a failed read or the end of
    // input ends the wait as well.
    guard::EnterHold();
    char byte = 0;
    DWORD read = 0;
    while (!guard::HoldEnded() &&
           ReadFile(Standard(kInput).handle, &byte, 1, &read, nullptr) != 0 && read == 1 &&
           byte != '\n') {
    }
}

}  // namespace console::streams
