#include "fault.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

// The sanitizers would report these faults themselves and end the process;
// keep them out so the signal reaches the program's own handler.
#if defined(__clang__)
#define QMX27SIM_UNCHECKED __attribute__((noinline, no_sanitize("address", "undefined")))
#elif defined(__GNUC__)
#define QMX27SIM_UNCHECKED __attribute__((noinline, no_sanitize_address, no_sanitize_undefined))
#else
#define QMX27SIM_UNCHECKED
#endif

namespace qmx27sim {
namespace {

// Volatile operands: the compiler can neither see the null pointer or the
// zero divisor nor drop the access.
QMX27SIM_UNCHECKED void WriteThroughNull() noexcept {
    volatile std::uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 27;
}

QMX27SIM_UNCHECKED void DivideByZero() noexcept {
    volatile int dividend = 27;
    volatile int divisor = 0;
    volatile int quotient = dividend / divisor;
    static_cast<void>(quotient);
}

// Each level keeps a page of its own alive across the call below it, so
// the recursion can neither become a loop nor be folded away; no stack
// holds the levels it would take to reach the bound.
volatile int g_overflow_depth = 1 << 30;

QMX27SIM_UNCHECKED int OverflowTheStack(int depth) noexcept {
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    if (depth == g_overflow_depth) return page[0];
    const int below = OverflowTheStack(depth + 1);
    return below + page[0];
}

#if !defined(_WIN32)
int SignalOf(Interrupt interrupt) {
    switch (interrupt) {
        case Interrupt::Int:
            return SIGINT;
        case Interrupt::Term:
            return SIGTERM;
        case Interrupt::Hup:
            return SIGHUP;
        case Interrupt::Quit:
            return SIGQUIT;
        case Interrupt::Usr1:
            return SIGUSR1;
        case Interrupt::Alrm:
            return SIGALRM;
        case Interrupt::Xcpu:
            return SIGXCPU;
        case Interrupt::None:
            break;
    }
    return 0;
}
#endif
QMX27SIM_UNCHECKED void IllegalInstruction() noexcept { __builtin_trap(); }

QMX27SIM_UNCHECKED void BusError() noexcept {
#if defined(_WIN32)
    // The nearest Windows has: a page that could not be read in.
    RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 0, nullptr);
#else
    std::raise(SIGBUS);
#endif
}

}  // namespace

void RaiseFault(Fault fault, std::int32_t exit_status) noexcept {
    switch (fault) {
        case Fault::Segv:
            WriteThroughNull();
            break;
        case Fault::Fpe:
            DivideByZero();
            break;
        case Fault::Ill:
            IllegalInstruction();
            break;
        case Fault::Bus:
            BusError();
            break;
        case Fault::Abort:
            std::abort();
        case Fault::Exit:
            std::exit(exit_status);
        case Fault::StackOverflow:
            OverflowTheStack(0);
            break;
        case Fault::Unknown:
            std::_Exit(kFaultExitStatus);
        case Fault::None:
            break;
    }
}

void SendInterrupt(Interrupt interrupt) noexcept {
    if (interrupt == Interrupt::None) return;
#if defined(_WIN32)
    GenerateConsoleCtrlEvent(interrupt == Interrupt::Int ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0);
#else
    std::raise(SignalOf(interrupt));
#endif
}

}  // namespace qmx27sim
