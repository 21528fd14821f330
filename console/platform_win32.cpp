// The console's operating-system layer on Windows.
#include <windows.h>
// winuser.h maps this old name to CharToOemA; here it is ours.
#undef AnsiToOem

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform.h"

namespace console::platform {
namespace {

FaultHook g_fault_hook = nullptr;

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

bool InterruptCame();
bool WindDownTimeLeft();

// ---- Giving up a blocked write ---------------------------------------------

// A write to a blocking pipe or a paused console that takes nothing can be
// ended only from another thread, by CancelSynchronousIo (Vista and later;
// looked up at start, since Windows XP lacks it). Where it exists, the first
// interrupt starts a watchdog that cancels a write of the program's thread
// once the wind-down's time for room is over (see WindDownTimeLeft); the
// write then fails with ERROR_OPERATION_ABORTED, which after an interrupt
// drops the rest of the report. On XP such a write goes on waiting.
using CancelSynchronousIoFunction = BOOL(WINAPI*)(HANDLE);
CancelSynchronousIoFunction g_cancel_synchronous_io = nullptr;
HANDLE g_program_thread = nullptr;
DWORD g_program_thread_id = 0;

// The program's thread marks its writes, and the watchdog cancels only while
// one is marked: nothing else the thread does (the device library's own
// input and output) is ever cancelled.
constexpr LONG kNotWriting = 0, kWriting = 1, kCancelling = 2;
volatile LONG g_write_state = kNotWriting;

// How often the watchdog looks.
constexpr DWORD kWatchdogPauseMs = 10;

DWORD WINAPI GiveUpBlockedWrites(void*) {
    for (;;) {
        Sleep(kWatchdogPauseMs);
        // A write still going on counts as a wait for room.
        if (g_write_state != kWriting || WindDownTimeLeft()) continue;
        if (InterlockedCompareExchange(&g_write_state, kCancelling, kWriting) == kWriting) {
            g_cancel_synchronous_io(g_program_thread);
            InterlockedExchange(&g_write_state, kWriting);
        }
    }
}

void StartWatchdog() {
    if (g_cancel_synchronous_io == nullptr || g_program_thread == nullptr) return;
    const HANDLE thread = CreateThread(nullptr, 64 * 1024, &GiveUpBlockedWrites, nullptr,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread != nullptr) CloseHandle(thread);
}

BOOL WriteCancellably(HANDLE handle, const char* data, DWORD size, DWORD& written) {
    if (GetCurrentThreadId() != g_program_thread_id) {
        return WriteFile(handle, data, size, &written, nullptr);
    }
    InterlockedExchange(&g_write_state, kWriting);
    const BOOL done = WriteFile(handle, data, size, &written, nullptr);
    const DWORD code = GetLastError();
    // Not while the watchdog is cancelling, which could reach what the
    // thread does next.
    while (InterlockedCompareExchange(&g_write_state, kNotWriting, kWriting) != kWriting) Sleep(1);
    SetLastError(code);
    return done;
}

bool WriteAll(HANDLE handle, const char* data, std::size_t size, IoError& error) {
    int stalled = 0;
    while (size > 0) {
        const DWORD chunk = size < kMaxWrite ? static_cast<DWORD>(size) : kMaxWrite;
        DWORD written = 0;
        if (!WriteCancellably(handle, data, chunk, written)) {
            error.code = GetLastError();
            return false;
        }
        if (written == 0) {
            if (InterruptCame() && !WindDownTimeLeft()) {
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

// ---- Interrupts ------------------------------------------------------------

// The control event that interrupted the run, plus one; 0 until one came.
volatile LONG g_interrupt = 0;
// When it came (GetTickCount).
volatile DWORD g_interrupted_at = 0;
// When the first wait for room after the interrupt began (GetTickCount, 0
// until then); the program's thread and the watchdog share it.
volatile LONG g_wind_down_started = 0;
// Set once Close has returned: an interrupt then has nothing to release.
volatile LONG g_module_released = 0;

// A Ctrl-C or Ctrl-Break this long after the first interrupt leaves the
// module as it is; earlier ones count as the first.
constexpr DWORD kAbandonAfterMs = 1000;
// After an interrupt, the console waits this long in all for standard output
// to take more; then the rest of the report is dropped.
constexpr DWORD kWindDownWaitMs = 500;

bool InterruptCame() { return g_interrupt != 0; }

bool WindDownTimeLeft() {
    const DWORD now = GetTickCount();
    // A start at tick 0 is taken as tick 1.
    InterlockedCompareExchange(&g_wind_down_started, static_cast<LONG>(now != 0 ? now : 1), 0);
    return now - static_cast<DWORD>(g_wind_down_started) < kWindDownWaitMs;
}

// Whether the program's thread is inside a read of standard input, the final
// wait. Such a read cannot be ended from another thread everywhere (a pipe
// under Wine), so there the control thread ends the run itself: the module
// is closed by then and the program's thread touches nothing until the read
// returns. Whoever moves the state off kInRead first goes on.
volatile LONG g_input_read = 0;
constexpr LONG kNotInRead = 0, kInRead = 1, kTakenOver = 2;

InterruptHook g_interrupt_hook = nullptr;

// Windows ends the process a few seconds (5) after a close, logoff or
// shutdown event has been handed to the handlers; the closing runs within
// that.
constexpr DWORD kCloseGraceMs = 4500;

const char* EventName(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        case CTRL_CLOSE_EVENT:
            return "console closed";
        case CTRL_LOGOFF_EVENT:
            return "logoff";
        case CTRL_SHUTDOWN_EVENT:
            return "shutdown";
        default:
            return "interrupt";
    }
}

// One write to standard error; from the control thread.
void Note(DWORD event, const char* what) {
    char note[160];
    std::size_t length = 0;
    for (const char* piece : {"qmx27demo: ", EventName(event), what, "\r\n"}) {
        for (; *piece != '\0' && length < sizeof note; ++piece) note[length++] = *piece;
    }
    const StandardHandle standard_error = g_handles[kError];
    DWORD written = 0;
    if (standard_error.handle != nullptr) {
        WriteFile(standard_error.handle, note, static_cast<DWORD>(length), &written, nullptr);
    }
}

// Runs in a thread of its own that the system starts for the event; it only
// records the interrupt, the program's thread acts on it.
BOOL WINAPI OnControl(DWORD event) {
    const bool user_break = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    const bool session_end =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!user_break && !session_end) return FALSE;
    const DWORD now = GetTickCount();
    if (InterlockedCompareExchange(&g_interrupt, static_cast<LONG>(event) + 1, 0) == 0) {
        g_interrupted_at = now;
        StartWatchdog();
        if (g_module_released == 0) {
            Note(event, ": stopping and closing the module (Ctrl-C again leaves it as it is)");
        }
        if (g_interrupt_hook != nullptr &&
            InterlockedCompareExchange(&g_input_read, kTakenOver, kInRead) == kInRead) {
            g_interrupt_hook();
        }
    } else if (user_break && now - g_interrupted_at >= kAbandonAfterMs) {
        // Asked for again: no further library call, nothing more passed on.
        Note(event, " again: the module is left as it is");
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
    // After a close, logoff or shutdown event returns, the system ends the
    // process; the program's thread ends it itself once the module is
    // closed.
    if (session_end) Sleep(kCloseGraceMs);
    return TRUE;
}

void InstallInterruptHandler() { SetConsoleCtrlHandler(&OnControl, TRUE); }

// abort() in the device library is a fault like the others.
void __cdecl OnAbort(int) {
    if (g_fault_hook != nullptr) g_fault_hook("abort (SIGABRT)");
}

// A device library built with another compiler brings a C runtime of its
// own, whose abort() and exit() know nothing of ours: its signal table and
// its exit handlers are told too. The runtimes Visual C++ has shipped; ours
// (msvcrt.dll) is told through the standard functions.
constexpr const char* kForeignRuntimes[] = {
    "ucrtbase.dll", "ucrtbased.dll", "msvcr120.dll", "msvcr110.dll", "msvcr100.dll",
    "msvcr90.dll",  "msvcr80.dll",   "msvcr71.dll",  "msvcr70.dll",
};
constexpr int kRuntimeSigabrt = 22;  // SIGABRT in every one of them

using ExitHandler = void(__cdecl*)();
ExitHandler g_exit_hook = nullptr;

template <typename Function>
Function Export(HMODULE runtime, const char* name) {
    const FARPROC found = GetProcAddress(runtime, name);
    return found != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found))
                            : nullptr;
}

void TellForeignRuntimes() {
    using Signal = void(__cdecl*)(int);
    using SignalFunction = Signal(__cdecl*)(int, Signal);
    using AtExitFunction = int(__cdecl*)(ExitHandler);
    for (const char* name : kForeignRuntimes) {
        const HMODULE runtime = GetModuleHandleA(name);
        if (runtime == nullptr) continue;
        if (const auto signal = Export<SignalFunction>(runtime, "signal")) {
            signal(kRuntimeSigabrt, &OnAbort);
        }
        if (g_exit_hook == nullptr) continue;
        // The universal runtime's exit handlers of the process; the older
        // runtimes' own.
        auto at_exit = Export<AtExitFunction>(runtime, "_crt_atexit");
        if (at_exit == nullptr) at_exit = Export<AtExitFunction>(runtime, "atexit");
        if (at_exit != nullptr) at_exit(g_exit_hook);
    }
}

const char* FaultName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return "access violation (EXCEPTION_ACCESS_VIOLATION)";
        case EXCEPTION_IN_PAGE_ERROR:
            return "in-page error (EXCEPTION_IN_PAGE_ERROR)";
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            return "datatype misalignment (EXCEPTION_DATATYPE_MISALIGNMENT)";
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
            return "array bounds exceeded (EXCEPTION_ARRAY_BOUNDS_EXCEEDED)";
        case EXCEPTION_STACK_OVERFLOW:
            return "stack overflow (EXCEPTION_STACK_OVERFLOW)";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
            return "illegal instruction (EXCEPTION_ILLEGAL_INSTRUCTION)";
        case EXCEPTION_PRIV_INSTRUCTION:
            return "privileged instruction (EXCEPTION_PRIV_INSTRUCTION)";
        case EXCEPTION_BREAKPOINT:
            return "breakpoint (EXCEPTION_BREAKPOINT)";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return "integer division by zero (EXCEPTION_INT_DIVIDE_BY_ZERO)";
        case EXCEPTION_INT_OVERFLOW:
            return "integer overflow (EXCEPTION_INT_OVERFLOW)";
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
            return "floating-point division by zero (EXCEPTION_FLT_DIVIDE_BY_ZERO)";
        case EXCEPTION_FLT_INVALID_OPERATION:
            return "floating-point invalid operation (EXCEPTION_FLT_INVALID_OPERATION)";
        case EXCEPTION_FLT_OVERFLOW:
            return "floating-point overflow (EXCEPTION_FLT_OVERFLOW)";
        case EXCEPTION_FLT_UNDERFLOW:
            return "floating-point underflow (EXCEPTION_FLT_UNDERFLOW)";
        case EXCEPTION_FLT_INEXACT_RESULT:
            return "floating-point inexact result (EXCEPTION_FLT_INEXACT_RESULT)";
        case EXCEPTION_FLT_DENORMAL_OPERAND:
            return "floating-point denormal operand (EXCEPTION_FLT_DENORMAL_OPERAND)";
        case EXCEPTION_FLT_STACK_CHECK:
            return "floating-point stack check (EXCEPTION_FLT_STACK_CHECK)";
        case EXCEPTION_NONCONTINUABLE_EXCEPTION:
            return "noncontinuable exception (EXCEPTION_NONCONTINUABLE_EXCEPTION)";
        case EXCEPTION_INVALID_DISPOSITION:
            return "invalid disposition (EXCEPTION_INVALID_DISPOSITION)";
        default:
            return nullptr;
    }
}

// "exception 0x" and eight hex digits, for codes without a name.
char g_unnamed_fault[sizeof "exception 0x00000000"];

const char* UnnamedFault(DWORD code) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    constexpr char kPrefix[] = "exception 0x";
    std::memcpy(g_unnamed_fault, kPrefix, sizeof kPrefix - 1);
    char* digit = g_unnamed_fault + sizeof kPrefix - 1;
    for (int shift = 28; shift >= 0; shift -= 4) *digit++ = kDigits[(code >> shift) & 0xF];
    *digit = '\0';
    return g_unnamed_fault;
}

// Called for an exception nobody handled, the device library's own handlers
// included; exceptions the library handles itself never get here.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
    if (g_fault_hook == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    const char* name = FaultName(code);
    g_fault_hook(name != nullptr ? name : UnnamedFault(code));
    // The hook does not return; should it, the system ends the process.
    return EXCEPTION_CONTINUE_SEARCH;
}

// Keeps enough stack after an overflow for the fault report. Looked up at run
// time, since older systems lack it; without it the report may not get out.
void ReserveStackForFaultReport() {
    using Guarantee = BOOL(WINAPI*)(PULONG);
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr) return;
    const FARPROC found = GetProcAddress(kernel, "SetThreadStackGuarantee");
    if (found == nullptr) return;
    const auto guarantee = reinterpret_cast<Guarantee>(reinterpret_cast<void (*)()>(found));
    ULONG size = 32 * 1024;
    guarantee(&size);
}

// Looks up CancelSynchronousIo and takes a handle of the program's thread
// for the watchdog (see GiveUpBlockedWrites).
void PrepareToGiveUpWrites() {
    g_program_thread_id = GetCurrentThreadId();
    g_cancel_synchronous_io = Export<CancelSynchronousIoFunction>(GetModuleHandleA("kernel32.dll"),
                                                                  "CancelSynchronousIo");
    if (g_cancel_synchronous_io == nullptr) return;
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, GetCurrentThread(), process, &g_program_thread, THREAD_TERMINATE,
                         FALSE, 0)) {
        g_program_thread = nullptr;
    }
}

}  // namespace

void Startup() noexcept {
    for (StandardIndex index : {kInput, kOutput, kError}) {
        g_handles[index] = Inspect(kStandardIds[index]);
    }
    g_handles_taken = true;
    // No message boxes: a fault, a missing disk or a file that cannot be
    // found is reported on the console or ends the process quietly.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ReserveStackForFaultReport();
    PrepareToGiveUpWrites();
    SetUnhandledExceptionFilter(&OnUnhandledException);
    std::signal(SIGABRT, &OnAbort);
    InstallInterruptHandler();
}

void AtExit(ExitHook hook) noexcept {
    std::atexit(hook);
    g_exit_hook = hook;
    TellForeignRuntimes();
}

void ReclaimProcessState() noexcept {
    // Nothing here is at stake: the standard handles were taken at start,
    // and a write error is never a signal.
}

bool Interrupted() noexcept { return g_interrupt != 0; }

void ModuleReleased() noexcept { InterlockedExchange(&g_module_released, 1); }

const char* InterruptName() noexcept { return EventName(static_cast<DWORD>(g_interrupt - 1)); }

void EndAsInterrupted() noexcept {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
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
        InterlockedExchange(&g_input_read, kInRead);
        DWORD read = 0;
        const BOOL done = !Interrupted() && ReadFile(input.handle, &byte, 1, &read, nullptr);
        const DWORD code = GetLastError();
        if (InterlockedCompareExchange(&g_input_read, kNotInRead, kInRead) != kInRead) {
            // The control thread is ending the run (see g_input_read).
            Sleep(INFINITE);
        }
        if (Interrupted()) return ReadResult::Interrupted;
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

void SetFaultHook(FaultHook hook) noexcept { g_fault_hook = hook; }

void SetInterruptHook(InterruptHook hook) noexcept { g_interrupt_hook = hook; }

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
    // Up to the end of the line; an interrupt, a failed read or the end of
    // input ends the wait as well.
    char byte = 0;
    DWORD read = 0;
    while (!Interrupted() && ReadFile(Standard(kInput).handle, &byte, 1, &read, nullptr) != 0 &&
           read == 1 && byte != '\n') {
    }
}

void Exit(int status) noexcept {
    // Unlike ExitProcess, no DLL is told of the exit, so no destructor or
    // exit handler runs, the device library's included.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // Not reached: the call ends this process, this thread included.
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace console::platform
