// Preloaded into the program to count its heap allocations: those made until
// the device library's QMX27_Init returns (start-up, and the library's own
// set-up) and those made after it, up to the end of the process. The counts
// go to the file named by QMX27_ALLOC_REPORT when the process exits.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "malloc_counter.h"
#include "qmx27api.h"

namespace {

unsigned long g_before = 0;
unsigned long g_after = 0;

struct Report {
    Report() { CountAllocationsIn(&g_before); }
    ~Report() {
        CountAllocationsIn(nullptr);
        const char* path = std::getenv("QMX27_ALLOC_REPORT");
        if (path == nullptr) return;
        char text[64];
        const int length =
            std::snprintf(text, sizeof text, "before=%lu after=%lu\n", g_before, g_after);
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        const ssize_t written = write(fd, text, static_cast<std::size_t>(length));
        static_cast<void>(written);
        close(fd);
    }
} g_report;

}  // namespace

// Wraps the library's QMX27_Init: the count after it is the run's own.
extern "C" QMX27_Result QMX27_Init(ModuleDescriptor* desc) {
    using InitFunction = QMX27_Result (*)(ModuleDescriptor*);
    static InitFunction real = reinterpret_cast<InitFunction>(dlsym(RTLD_NEXT, "QMX27_Init"));
    const QMX27_Result result = real(desc);
    CountAllocationsIn(&g_after);
    return result;
}
