// qmx27demo: exercises the QMX27 frequency-measurement module in slot 5 of
// the crate through its device library, and reports on the console.
#include "console.h"
#include "run.h"

int main() {
    console::Startup();

    // The one descriptor shared with the library, zero-filled before the
    // first call and alive for the whole run.
    ModuleDescriptor Descriptor{};

    if (sequence::BringUp(Descriptor)) sequence::MeasurementRun(Descriptor);
    return sequence::ClosingTail(Descriptor);
}
