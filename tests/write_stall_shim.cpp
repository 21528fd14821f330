// Preloaded into the program: writes to standard output are accepted without
// taking a byte, as some devices do. QMX27_STALLED_WRITES says how many in a
// row (a number, or "all").
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);

WriteFunction g_write = nullptr;
long g_stalls_left = 0;  // -1: every write

__attribute__((constructor)) void Setup() {
    g_write = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    const char* setting = std::getenv("QMX27_STALLED_WRITES");
    if (setting == nullptr) return;
    g_stalls_left = std::strcmp(setting, "all") == 0 ? -1 : std::strtol(setting, nullptr, 10);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    if (fd == STDOUT_FILENO && size > 0 && g_stalls_left != 0) {
        if (g_stalls_left > 0) --g_stalls_left;
        return 0;
    }
    return g_write(fd, data, size);
}
