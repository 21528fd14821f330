// The process guard on Windows: console control events, faults, the exit,
// and the device library's C runtimes.
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "process_guard.h"

namespace guard {
namespace {

FaultHook g_fault_hook = nullptr;
NoteSink g_note_sink = nullptr;
InterruptHook g_interrupt_hook = nullptr;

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

// Whether the program's thread is inside a read of standard input, the final
// wait. Such a read cannot be ended from another thread everywhere (a pipe
// under Wine), so there the control thread ends the run itself: the module
// is closed by then and the program's thread touches nothing until the read
// returns. Whoever moves the state off kInRead first goes on.
volatile LONG g_input_read = 0;
constexpr LONG kNotInRead = 0, kInRead = 1, kTakenOver = 2;

// The wait for Enter that holds a console window open after a failure: the
// run is over, a Ctrl-C only ends that wait. The thread that waits, for
// CancelSynchronousIo.
volatile LONG g_holding = 0;
volatile LONG g_hold_ended = 0;
HANDLE g_hold_thread = nullptr;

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

// One note on standard error, which never keeps the handler waiting.
void Note(DWORD event, const char* what) {
    if (g_note_sink == nullptr) return;
    char note[160];
    std::size_t length = 0;
    for (const char* piece : {"qmx27demo: ", EventName(event), what, "\r\n"}) {
        for (; *piece != '\0' && length < sizeof note; ++piece) note[length++] = *piece;
    }
    g_note_sink(note, length);
}

// ---- Giving up a blocked write ---------------------------------------------

// A write to a blocking pipe or a paused console that takes nothing can be
// ended only from another thread, by CancelSynchronousIo (Vista and later;
// looked up at start, since Windows XP lacks it). Where it exists, the first
// interrupt starts a watchdog that cancels a write of the program's thread
// once the wind-down's time for room is over (see WindDownLeftMs); the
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

// The watchdog's start: 0 not started, 1 being started, 2 running. A thread
// still being set up when the process is ended can bring it down by a fault
// instead (Wine), so the ends wait for it to run (AwaitStartedThreads).
volatile LONG g_watchdog = 0;
constexpr LONG kWatchdogNone = 0, kWatchdogStarting = 1, kWatchdogRunning = 2;
// How long an end waits at most for it.
constexpr DWORD kThreadStartWaitMs = 200;

DWORD WINAPI GiveUpBlockedWrites(void*) {
    InterlockedExchange(&g_watchdog, kWatchdogRunning);
    for (;;) {
        Sleep(kWatchdogPauseMs);
        // A write still going on counts as a wait for room.
        if (g_write_state != kWriting || WindDownLeftMs() != 0) continue;
        if (InterlockedCompareExchange(&g_write_state, kCancelling, kWriting) == kWriting) {
            g_cancel_synchronous_io(g_program_thread);
            InterlockedExchange(&g_write_state, kWriting);
        }
    }
}

void StartWatchdog() {
    if (g_cancel_synchronous_io == nullptr || g_program_thread == nullptr) return;
    InterlockedExchange(&g_watchdog, kWatchdogStarting);
    const HANDLE thread = CreateThread(nullptr, 64 * 1024, &GiveUpBlockedWrites, nullptr,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        InterlockedCompareExchange(&g_watchdog, kWatchdogNone, kWatchdogStarting);
        return;
    }
    CloseHandle(thread);
}

// Before the process is ended: a watchdog being started runs first.
void AwaitStartedThreads() {
    for (DWORD waited = 0; g_watchdog == kWatchdogStarting && waited < kThreadStartWaitMs;
         ++waited) {
        Sleep(1);
    }
}

// Runs in a thread of its own that the system starts for the event; it only
// records the interrupt, the program's thread acts on it.
BOOL WINAPI OnControl(DWORD event) {
    const bool user_break = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    const bool session_end =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!user_break && !session_end) return FALSE;
    if (user_break && g_holding != 0) {
        // The run is over: Ctrl-C ends the wait for Enter, nothing else.
        InterlockedExchange(&g_hold_ended, 1);
        if (g_cancel_synchronous_io != nullptr && g_hold_thread != nullptr) {
            g_cancel_synchronous_io(g_hold_thread);
        }
        return TRUE;
    }
    const DWORD now = GetTickCount();
    if (InterlockedCompareExchange(&g_interrupt, static_cast<LONG>(event) + 1, 0) == 0) {
        g_interrupted_at = now;
        // At the final read the run ends from here and writes only from this
        // thread: no write of the program's thread is left to give up.
        if (g_interrupt_hook != nullptr &&
            InterlockedCompareExchange(&g_input_read, kTakenOver, kInRead) == kInRead) {
            g_interrupt_hook();
        }
        StartWatchdog();
        if (g_module_released == 0) {
            Note(event, ": stopping and closing the module (Ctrl-C again leaves it as it is)");
        }
    } else if (user_break && now - g_interrupted_at >= kAbandonAfterMs) {
        // Asked for again: no further library call, nothing more passed on.
        Note(event, " again: the module is left as it is");
        AwaitStartedThreads();
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
    // After a close, logoff or shutdown event returns, the system ends the
    // process; the program's thread ends it itself once the module is
    // closed.
    if (session_end) Sleep(kCloseGraceMs);
    return TRUE;
}

// ---- Faults and the exit -----------------------------------------------------

// abort() in the device library is a fault like the others.
void __cdecl OnAbort(int) {
    if (g_fault_hook != nullptr) g_fault_hook("abort (SIGABRT)");
}

// A device library built with another compiler brings a C runtime of its
// own, whose abort() and exit() know nothing of ours: its signal table and
// its exit handlers are told too, also of a runtime that comes in later (a
// DLL the library loads), after the call that loaded it. The runtimes
// Visual C++ has shipped; ours (msvcrt.dll) is told through the standard
// functions.
constexpr const char* kForeignRuntimes[] = {
    "ucrtbase.dll", "ucrtbased.dll", "msvcr120.dll", "msvcr110.dll", "msvcr100.dll",
    "msvcr90.dll",  "msvcr80.dll",   "msvcr71.dll",  "msvcr70.dll",
};
constexpr int kRuntimeSigabrt = 22;  // SIGABRT in every one of them
// Which of them have been told (bit i for kForeignRuntimes[i]).
unsigned g_runtimes_told = 0;
constexpr unsigned kAllRuntimes = (1u << (sizeof kForeignRuntimes / sizeof *kForeignRuntimes)) - 1;

using ExitHandler = void(__cdecl*)();
ExitHook g_exit_hook = nullptr;
// The exit's report is made once, whichever way the exit went (our runtime's
// exit handlers, another runtime's, or ExitProcess).
volatile LONG g_exit_reported = 0;

void __cdecl RunExitHook() {
    if (g_exit_hook == nullptr || InterlockedExchange(&g_exit_reported, 1) != 0) return;
    g_exit_hook();
}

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
    unsigned bit = 1;
    for (const char* name : kForeignRuntimes) {
        const bool told = (g_runtimes_told & bit) != 0;
        const HMODULE runtime = told ? nullptr : GetModuleHandleA(name);
        bit <<= 1;
        if (runtime == nullptr) continue;
        g_runtimes_told |= bit >> 1;
        if (const auto signal = Export<SignalFunction>(runtime, "signal")) {
            signal(kRuntimeSigabrt, &OnAbort);
        }
        // The universal runtime's exit handlers of the process; the older
        // runtimes' own.
        auto at_exit = Export<AtExitFunction>(runtime, "_crt_atexit");
        if (at_exit == nullptr) at_exit = Export<AtExitFunction>(runtime, "atexit");
        if (at_exit != nullptr) at_exit(&RunExitHook);
    }
}

// A library whose runtime is linked into it ends the process through its
// own import of ExitProcess, past every exit handler the program can reach:
// that import is pointed at ExitThroughTheProgram, which reports the exit
// and then exits as asked.
using ExitProcessFunction = void(WINAPI*)(UINT);
ExitProcessFunction g_exit_process = nullptr;

void WINAPI ExitThroughTheProgram(UINT code) {
    RunExitHook();
    g_exit_process(code);
}

// Points every import of `module` that is ExitProcess (whatever DLL it names:
// kernel32, an API set) at ExitThroughTheProgram.
void RedirectExitProcess(HMODULE module) {
    auto* const base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (module == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) return;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return;
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0 || imports.Size == 0) return;
    const auto target = reinterpret_cast<ULONG_PTR>(g_exit_process);
    for (auto* library =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         library->Name != 0; ++library) {
        for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
             slot->u1.Function != 0; ++slot) {
            if (slot->u1.Function != target) continue;
            DWORD protection = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE,
                                &protection)) {
                continue;
            }
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(&ExitThroughTheProgram);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
        }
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
    // No message boxes: a fault, a missing disk or a file that cannot be
    // found is reported on the console or ends the process quietly.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ReserveStackForFaultReport();
    PrepareToGiveUpWrites();
    SetUnhandledExceptionFilter(&OnUnhandledException);
    std::signal(SIGABRT, &OnAbort);
    SetConsoleCtrlHandler(&OnControl, TRUE);
}

void AtExit(ExitHook hook) noexcept {
    g_exit_hook = hook;
    std::atexit(&RunExitHook);
    TellForeignRuntimes();
    g_exit_process = Export<ExitProcessFunction>(GetModuleHandleA("kernel32.dll"), "ExitProcess");
    if (g_exit_process != nullptr) RedirectExitProcess(GetModuleHandleA("qmx27api.dll"));
}

void AfterLibraryCall() noexcept {
    // The standard handles were taken at start, and a write error is never a
    // signal: only a runtime the library loaded since is at stake.
    if (g_exit_hook != nullptr && g_runtimes_told != kAllRuntimes) TellForeignRuntimes();
}

bool Interrupted() noexcept { return g_interrupt != 0; }

bool TakeHangUp() noexcept { return false; }

void ModuleReleased() noexcept { InterlockedExchange(&g_module_released, 1); }

const char* InterruptName() noexcept { return EventName(static_cast<DWORD>(g_interrupt - 1)); }

void EndAsInterrupted() noexcept {
    AwaitStartedThreads();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

void Exit(int status) noexcept {
    // Unlike ExitProcess, no DLL is told of the exit, so no destructor or
    // exit handler runs, the device library's included.
    AwaitStartedThreads();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // Not reached: the call ends this process, this thread included.
    ExitProcess(static_cast<UINT>(status));
}

long WindDownLeftMs() noexcept {
    if (g_interrupt == 0) return -1;
    const DWORD now = GetTickCount();
    // A start at tick 0 is taken as tick 1.
    InterlockedCompareExchange(&g_wind_down_started, static_cast<LONG>(now != 0 ? now : 1), 0);
    const DWORD waited = now - static_cast<DWORD>(g_wind_down_started);
    return waited < static_cast<DWORD>(kWindDownWaitMs)
               ? static_cast<long>(static_cast<DWORD>(kWindDownWaitMs) - waited)
               : 0;
}

int WriteFileWithinWindDown(void* handle, const char* data, unsigned long size,
                            unsigned long& written) noexcept {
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

void SetFaultHook(FaultHook hook) noexcept { g_fault_hook = hook; }

void SetNoteSink(NoteSink sink) noexcept { g_note_sink = sink; }

void SetInterruptHook(InterruptHook hook) noexcept { g_interrupt_hook = hook; }

void EnterFinalRead() noexcept { InterlockedExchange(&g_input_read, kInRead); }

bool LeaveFinalRead() noexcept {
    return InterlockedCompareExchange(&g_input_read, kNotInRead, kInRead) == kInRead;
}

void EnterHold() noexcept {
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, GetCurrentThread(), process, &g_hold_thread, THREAD_TERMINATE,
                         FALSE, 0)) {
        g_hold_thread = nullptr;
    }
    InterlockedExchange(&g_holding, 1);
}

bool HoldEnded() noexcept { return g_hold_ended != 0; }

}  // namespace guard
