#include "fault.h"

#include <cstdint>

// The sanitizers would report these faults themselves and end the process;
// keep them out so the signal reaches the program's own handler.
#if defined(__GNUC__) || defined(__clang__)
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

}  // namespace

const char* FaultName(Fault fault) noexcept {
    switch (fault) {
        case Fault::Segv:
            return "SIGSEGV";
        case Fault::Fpe:
            return "SIGFPE";
        case Fault::None:
            break;
    }
    return "none";
}

void RaiseFault(Fault fault) noexcept {
    switch (fault) {
        case Fault::Segv:
            WriteThroughNull();
            break;
        case Fault::Fpe:
            DivideByZero();
            break;
        case Fault::None:
            break;
    }
}

}  // namespace qmx27sim
