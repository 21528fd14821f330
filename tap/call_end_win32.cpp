#include <windows.h>

#include <csignal>

#include "call_end.h"
#include "system.h"

namespace qmx27tap::call_end {
namespace {

using qmx27format::Interrupt;

Recording* g_recording = nullptr;

LONG CALLBACK Look(EXCEPTION_POINTERS* exception) {
    if (g_recording == nullptr || exception == nullptr || exception->ExceptionRecord == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    CallSlot* call = g_recording->SlotOfThisThread();
    if (call == nullptr) return EXCEPTION_CONTINUE_SEARCH;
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
    if (name != nullptr) g_recording->MarkEnded(*call, qmx27format::key::kFault, name);
    return EXCEPTION_CONTINUE_SEARCH;
}

// Runs on a thread of its own: the interrupt goes to the call in flight
// that began first.
BOOL WINAPI Control(DWORD event) {
    const Interrupt interrupt = event == CTRL_C_EVENT       ? Interrupt::Int
                                : event == CTRL_BREAK_EVENT ? Interrupt::Term
                                                            : Interrupt::Hup;
    if (g_recording != nullptr) {
        if (CallSlot* call = g_recording->Oldest(); call != nullptr && call->interrupt == 0) {
            call->interrupt_at = platform::NowMicroseconds();
            call->interrupt = static_cast<sig_atomic_t>(interrupt);
        }
    }
    return FALSE;  // the program's handler runs next
}

// abort() raises SIGABRT in the C runtime: the tap's handler goes in front
// of the one set at the first Init and passes it on.
using SignalHandler = void (*)(int);
SignalHandler g_chained_abort = SIG_DFL;

void OnAbort(int signal) {
    if (CallSlot* call = g_recording->SlotOfThisThread(); call != nullptr)
        g_recording->MarkEnded(*call, qmx27format::key::kFault, "SIGABRT");
    // The runtime resets the action before calling a handler: so it is for
    // the one passed on to.
    const SignalHandler chained = g_chained_abort;
    g_chained_abort = SIG_DFL;
    if (chained != SIG_DFL && chained != SIG_IGN && chained != SIG_ERR) chained(signal);
}

}  // namespace

// The session ends while calls are in flight (exit() or ExitProcess): the
// status is known by then.
void Detached() noexcept {
    if (g_recording == nullptr) return;
    DWORD status = 0;
    if (!GetExitCodeProcess(GetCurrentProcess(), &status) || status == STILL_ACTIVE || status > 255)
        return;
    g_recording->Exited(status, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
}

void Install(Recording& recording) noexcept {
    if (g_recording != nullptr) return;
    // The handlers must outlive a FreeLibrary of the tap: it stays loaded.
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCSTR>(&Look), &self))
        return;
    g_recording = &recording;
    AddVectoredExceptionHandler(1, Look);
    SetConsoleCtrlHandler(Control, TRUE);
    const SignalHandler chained = std::signal(SIGABRT, OnAbort);
    if (chained == SIG_IGN) {
        std::signal(SIGABRT, SIG_IGN);
    } else if (chained != SIG_ERR) {
        g_chained_abort = chained;
    }
}

}  // namespace qmx27tap::call_end

// The process ends: DLL_PROCESS_DETACH with a reserved pointer.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) qmx27tap::call_end::Detached();
    return TRUE;
}
