// Preloaded into the program to count its heap allocations: those made until
// the device library's QMX27_Init returns (start-up, and the library's own
// set-up) and those made after it, up to the end of the process. The counts
// go to the file named by QMX27_ALLOC_REPORT when the process exits.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qmx27api.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

bool g_after_init = false;
unsigned long g_before = 0;
unsigned long g_after = 0;

void Count() {
    if (g_after_init) {
        ++g_after;
    } else {
        ++g_before;
    }
}

struct Report {
    ~Report() {
        const char* path = std::getenv("QMX27_ALLOC_REPORT");
        if (path == nullptr) return;
        char text[64];
        const int length = std::snprintf(text, sizeof text, "before=%lu after=%lu\n", g_before, g_after);
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        const ssize_t written = write(fd, text, static_cast<std::size_t>(length));
        static_cast<void>(written);
        close(fd);
    }
} g_report;

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    Count();
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    Count();
    return __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    Count();
    *result = __libc_memalign(alignment, size);
    return *result != nullptr ? 0 : 12;
}

// Wraps the library's QMX27_Init: the count after it is the run's own.
QMX27_Result QMX27_Init(ModuleDescriptor* desc) {
    using InitFunction = QMX27_Result (*)(ModuleDescriptor*);
    static InitFunction real = reinterpret_cast<InitFunction>(dlsym(RTLD_NEXT, "QMX27_Init"));
    const QMX27_Result result = real(desc);
    g_after_init = true;
    return result;
}

}  // extern "C"
