// Preloaded into the program: a device library whose QMX27_Stop takes
// QMX27_STOP_DELAY_MS milliseconds before it does its work, so that a test
// can interrupt the run again a while after the first interrupt.
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

#include "qmx27api.h"

extern "C" QMX27_Result QMX27_Stop(ModuleDescriptor* desc) {
    using StopFunction = QMX27_Result (*)(ModuleDescriptor*);
    static StopFunction real = reinterpret_cast<StopFunction>(dlsym(RTLD_NEXT, "QMX27_Stop"));
    const char* setting = std::getenv("QMX27_STOP_DELAY_MS");
    const long delay = setting != nullptr ? std::strtol(setting, nullptr, 10) : 0;
    timespec left{delay / 1000, delay % 1000 * 1000000};
    // Interrupts do not shorten the delay.
    while (nanosleep(&left, &left) != 0) {
    }
    return real(desc);
}
