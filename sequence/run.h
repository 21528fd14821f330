// The program's one run, in the order the user sees it (main.cpp): bring-up,
// measurement run, closing tail. How each step acts on an interrupt is
// stated in call_rule.h.
#pragma once

#include "qmx27api.h"

namespace sequence {

// Initialises the library, opens and identifies the module. True when the
// measurement run follows; false on a failure or an interrupt.
bool BringUp(ModuleDescriptor& Descriptor);

// Defines the channels, configures, starts, takes the portions and stops.
// Returns on every path, with acquisition stopped if it was interrupted.
void MeasurementRun(ModuleDescriptor& Descriptor);

// The closing tail, reached exactly once: closes the module, prompts, waits
// for a line, and returns the exit status. An interrupted run ends inside,
// after the close, without the prompt and the wait.
int ClosingTail(ModuleDescriptor& Descriptor);

}  // namespace sequence
