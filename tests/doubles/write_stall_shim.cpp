// Preloaded into the program: writes to standard output are accepted without
// taking a byte, as some devices do. QMX27_STALLED_WRITES says which: a number
// (that many in a row), "all", or "alternate" (every other write takes
// nothing, the others one byte). Standard output is whatever descriptor
// refers to what descriptor 1 referred to at start.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);

WriteFunction g_write = nullptr;
long g_stalls_left = 0;  // -1: every write
bool g_alternate = false;
bool g_stall_next = true;
struct stat g_output {};

__attribute__((constructor)) void Setup() {
    g_write = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    fstat(STDOUT_FILENO, &g_output);
    const char* setting = std::getenv("QMX27_STALLED_WRITES");
    if (setting == nullptr) return;
    g_alternate = std::strcmp(setting, "alternate") == 0;
    g_stalls_left = std::strcmp(setting, "all") == 0 ? -1 : std::strtol(setting, nullptr, 10);
}

bool IsStandardOutput(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && status.st_dev == g_output.st_dev &&
           status.st_ino == g_output.st_ino;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    if (size == 0 || !IsStandardOutput(fd)) return g_write(fd, data, size);
    if (g_alternate) {
        g_stall_next = !g_stall_next;
        return g_stall_next ? g_write(fd, data, 1) : 0;
    }
    if (g_stalls_left != 0) {
        if (g_stalls_left > 0) --g_stalls_left;
        return 0;
    }
    return g_write(fd, data, size);
}
