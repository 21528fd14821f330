// The program's one run, in the order the user sees it.
#pragma once

#include "qmx27api.h"

namespace sequence {

// Brings the library up, opens and identifies the module, and hands over to
// the measurement run. Returns on every path, successful, failed or
// interrupted; the caller then takes the closing tail.
void BringUp(ModuleDescriptor& Descriptor);

// Defines the channels, configures, starts, takes the portions and stops.
// Returns on every path, with acquisition stopped if it was interrupted;
// the caller then takes the closing tail.
void MeasurementRun(ModuleDescriptor& Descriptor);

// The closing tail, reached exactly once: closes the module, prompts, waits
// for a line, and returns the exit status. An interrupted run ends inside,
// after the close, without the prompt and the wait.
int Close(ModuleDescriptor& Descriptor);

}  // namespace sequence
