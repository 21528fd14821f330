// Real processor faults, raised on the scenario's request.
#pragma once

#include "types.h"

namespace qmx27sim {

// "SIGSEGV" or "SIGFPE": the name the scenario and the call log use.
const char* FaultName(Fault fault) noexcept;

// Raises `fault` (a write through a null pointer, or an integer division by
// zero). Returns only if `fault` is Fault::None or the platform survives it.
void RaiseFault(Fault fault) noexcept;

}  // namespace qmx27sim
