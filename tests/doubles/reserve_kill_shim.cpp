// Preloaded into the program: the process is killed (SIGKILL) when space is
// reserved in a file from the offset QMX27TEST_KILL_FROM on, as a process
// killed at that moment of the tap's writing would be.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>

#include <cstdlib>

namespace {

template <class Offset>
int Reserved(const char* name, int fd, Offset offset, Offset length) {
    const char* from = std::getenv("QMX27TEST_KILL_FROM");
    if (from != nullptr && static_cast<long long>(offset) >= std::atoll(from)) raise(SIGKILL);
    using Reserve = int (*)(int, Offset, Offset);
    static Reserve next = reinterpret_cast<Reserve>(dlsym(RTLD_NEXT, name));
    return next(fd, offset, length);
}

}  // namespace

extern "C" int posix_fallocate(int fd, off_t offset, off_t length) {
    return Reserved("posix_fallocate", fd, offset, length);
}
extern "C" int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    return Reserved("posix_fallocate64", fd, offset, length);
}
