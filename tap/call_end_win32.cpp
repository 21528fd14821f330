#include <windows.h>

#include <csignal>

#include "call_end.h"

namespace qmx27tap::call_end {
namespace {

using qmx27format::Interrupt;

Recording* g_recording = nullptr;
volatile LONG g_armed = 0;
// The first interrupt of the call in progress, or of the time between two
// calls (the program acts on it after its next call).
volatile LONG g_interrupt = 0;

LONG CALLBACK Look(EXCEPTION_POINTERS* exception) {
    if (g_armed == 0 || exception == nullptr || exception->ExceptionRecord == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    const char* name = nullptr;
    switch (exception->ExceptionRecord->ExceptionCode) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
            name = "SIGSEGV";
            break;
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_STACK_CHECK:
            name = "SIGFPE";
            break;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
            name = "SIGILL";
            break;
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            name = "SIGBUS";
            break;
        default:
            break;
    }
    // The last one seen: a call that returns replaces the mark.
    if (name != nullptr) g_recording->MarkEnded(qmx27format::key::kFault, name);
    return EXCEPTION_CONTINUE_SEARCH;
}

BOOL WINAPI Control(DWORD event) {
    const LONG interrupt = event == CTRL_C_EVENT       ? static_cast<LONG>(Interrupt::Int)
                           : event == CTRL_BREAK_EVENT ? static_cast<LONG>(Interrupt::Term)
                                                       : static_cast<LONG>(Interrupt::Hup);
    InterlockedCompareExchange(&g_interrupt, interrupt, 0);
    return FALSE;  // the program's handler runs next
}

// abort() raises SIGABRT in the C runtime: while a call is forwarded the
// tap's handler takes the program's place there and passes it on.
using SignalHandler = void (*)(int);
SignalHandler g_program_abort = SIG_DFL;
volatile LONG g_abort_installed = 0;

void OnAbort(int signal) {
    g_recording->MarkEnded(qmx27format::key::kFault, "SIGABRT");
    // The runtime resets the action before calling a handler: so it is for
    // the program's too.
    const SignalHandler program = g_program_abort;
    g_program_abort = SIG_DFL;
    if (program != SIG_DFL && program != SIG_IGN && program != SIG_ERR) program(signal);
}

// The session ends while a call is forwarded (exit() or ExitProcess): the
// status is known by then.
void Detached() {
    if (g_armed == 0 || g_recording == nullptr) return;
    DWORD status = 0;
    if (!GetExitCodeProcess(GetCurrentProcess(), &status) || status == STILL_ACTIVE || status > 255)
        return;
    g_recording->MarkExited(status);
}

}  // namespace

void Install(Recording& recording) noexcept {
    if (g_recording != nullptr) return;
    g_recording = &recording;
    // The handlers must outlive a FreeLibrary of the tap: it stays loaded.
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCSTR>(&Look), &self))
        return;
    AddVectoredExceptionHandler(1, Look);
    SetConsoleCtrlHandler(Control, TRUE);
}

void Arm() noexcept {
    const SignalHandler program = std::signal(SIGABRT, OnAbort);
    if (program == SIG_IGN) {
        std::signal(SIGABRT, SIG_IGN);
    } else if (program != SIG_ERR) {
        g_program_abort = program;
        InterlockedExchange(&g_abort_installed, 1);
    }
    InterlockedExchange(&g_armed, 1);
}

Interrupt Disarm() noexcept {
    InterlockedExchange(&g_armed, 0);
    if (InterlockedExchange(&g_abort_installed, 0) != 0) std::signal(SIGABRT, g_program_abort);
    return static_cast<Interrupt>(InterlockedExchange(&g_interrupt, 0));
}

}  // namespace qmx27tap::call_end

// The process ends: DLL_PROCESS_DETACH with a reserved pointer.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) qmx27tap::call_end::Detached();
    return TRUE;
}
