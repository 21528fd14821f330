// The stand-in speaks the session format (format/): its operations, faults,
// interrupts, keys and values are the format's own, named in sim/ without
// their namespace.
#pragma once

#include "scenario_values.h"
#include "session_format.h"

namespace qmx27sim {
using namespace qmx27format;
}  // namespace qmx27sim
