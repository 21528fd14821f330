// Preloaded into the program: a system that denies or misleads the program's
// streams as others do.
//
// QMX27_REOPEN        what opening /proc/self/fd/N does: "eacces" fails as
//                     for another user's pipe or terminal, "enoent" as
//                     without /proc (a chroot, a mount namespace), "file:PATH"
//                     opens the regular file PATH instead, as a /proc that is
//                     a plain folder would.
// QMX27_STDIN_TAKEN   a number: that many reads of standard input find
//                     nothing (EAGAIN), as when another reader took the byte
//                     that poll announced.
// QMX27_STDIN_STOLEN  set: the first read of a blocking standard input
//                     finds what poll announced taken by another reader, and
//                     waits for more.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

bool IsReopen(const char* path) { return std::strncmp(path, "/proc/self/fd/", 14) == 0; }

// -1 with errno set, or a descriptor, when the reopen is redirected; -2 when
// the real open is to run.
int Redirect(const char* path, int flags, OpenFunction real) {
    const char* setting = std::getenv("QMX27_REOPEN");
    if (setting == nullptr || !IsReopen(path)) return -2;
    if (std::strcmp(setting, "eacces") == 0) {
        errno = EACCES;
        return -1;
    }
    if (std::strcmp(setting, "enoent") == 0) {
        errno = ENOENT;
        return -1;
    }
    if (std::strncmp(setting, "file:", 5) == 0) return real(setting + 5, flags, 0);
    return -2;
}

int OpenVia(const char* name, const char* path, int flags, mode_t mode) {
    auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, name));
    const int redirected = Redirect(path, flags, real);
    return redirected != -2 ? redirected : real(path, flags, mode);
}

mode_t ModeOf(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

long g_stdin_taken = -1;

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return OpenVia("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return OpenVia("open64", path, flags, mode);
}

extern "C" ssize_t read(int fd, void* data, size_t size) {
    using ReadFunction = ssize_t (*)(int, void*, size_t);
    static auto real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    if (fd == STDIN_FILENO) {
        if (g_stdin_taken < 0) {
            const char* setting = std::getenv("QMX27_STDIN_TAKEN");
            g_stdin_taken = setting != nullptr ? std::strtol(setting, nullptr, 10) : 0;
        }
        if (g_stdin_taken > 0) {
            --g_stdin_taken;
            errno = EAGAIN;
            return -1;
        }
        static bool stolen = false;
        if (!stolen && std::getenv("QMX27_STDIN_STOLEN") != nullptr) {
            stolen = true;
            char taken[4096];
            real(fd, taken, sizeof taken);
        }
    }
    return real(fd, data, size);
}
