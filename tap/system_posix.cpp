#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "system.h"

namespace qmx27tap::platform {

const char* const kDefaultTargetName = "libqmx27api-real.so";
const char* const kCurrentDirectoryPrefix = "./";

void* LoadLibraryFile(const char* path, TextWriter& why) noexcept {
    // Local: the target's exports must not take the place of the tap's own.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        if (reason == nullptr) reason = "unknown reason";
        // dlerror() starts with the path, which the caller names already.
        const std::size_t length = std::strlen(path);
        if (std::strncmp(reason, path, length) == 0 && std::strncmp(reason + length, ": ", 2) == 0)
            reason += length + 2;
        why.Text(reason);
    }
    return library;
}

void* FindExport(void* library, const char* name) noexcept { return dlsym(library, name); }

void UnloadLibrary(void* library) noexcept { dlclose(library); }

bool DirectoryOf(const void* address, TextWriter& out) noexcept {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    const char* slash = std::strrchr(info.dli_fname, '/');
    if (slash == nullptr) return false;
    out.Text(
        std::string_view(info.dli_fname, static_cast<std::size_t>(slash - info.dli_fname) + 1));
    return true;
}

bool SameModule(const void* a, const void* b) noexcept {
    Dl_info first{}, second{};
    return dladdr(a, &first) != 0 && dladdr(b, &second) != 0 && first.dli_fbase == second.dli_fbase;
}

bool ModuleSpan(const void* address, std::uintptr_t& begin, std::uintptr_t& end) noexcept {
    struct Search {
        std::uintptr_t address, begin, end;
        bool found;
    } search{reinterpret_cast<std::uintptr_t>(address), 0, 0, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* context) -> int {
            auto& s = *static_cast<Search*>(context);
            std::uintptr_t low = UINTPTR_MAX, high = 0;
            bool holds = false;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD) continue;
                const std::uintptr_t from = info->dlpi_addr + segment.p_vaddr;
                const std::uintptr_t to = from + segment.p_memsz;
                if (from < low) low = from;
                if (to > high) high = to;
                holds = holds || (s.address >= from && s.address < to);
            }
            if (!holds) return 0;
            s = {s.address, low, high, true};
            return 1;
        },
        &search);
    if (!search.found) return false;
    begin = search.begin;
    end = search.end;
    return true;
}

bool FullPath(const char* path, TextWriter& out) noexcept {
    char full[PATH_MAX];
    if (realpath(path, full) == nullptr) return false;
    out.Text(full);
    return true;
}

void WriteStandardError(std::string_view line) noexcept {
    char text[PATH_MAX + 128];
    TextWriter out(text);
    out.Text(line).Char('\n');
    // Only as much as standard error takes now: a notice never holds the call.
    pollfd ready{STDERR_FILENO, POLLOUT, 0};
    if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
    const std::string_view all = out.View();
    while (write(STDERR_FILENO, all.data(), all.size()) < 0 && errno == EINTR) {
    }
}

bool HasDirectoryPart(const char* path) noexcept { return std::strchr(path, '/') != nullptr; }

namespace {

// Whether the file of `status` is mapped into the process (the program, a
// library, a file a library mapped): from /proc/self/maps, whose lines give
// each mapping's device and inode; else the loaded objects' files by name.
bool IsLoaded(const struct stat& status) noexcept {
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buffer[8192];
        std::size_t kept = 0;
        bool found = false;
        for (;;) {
            const ssize_t got = read(maps, buffer + kept, sizeof buffer - kept);
            if (got <= 0) break;
            std::size_t size = kept + static_cast<std::size_t>(got), line = 0;
            for (std::size_t i = 0; i < size && !found; ++i) {
                if (buffer[i] != '\n') continue;
                buffer[i] = '\0';
                // address perms offset major:minor inode path
                unsigned major_number = 0, minor_number = 0;
                unsigned long long inode = 0;
                if (std::sscanf(buffer + line, "%*s %*s %*s %x:%x %llu", &major_number,
                                &minor_number, &inode) == 3 &&
                    inode == static_cast<unsigned long long>(status.st_ino) &&
                    makedev(major_number, minor_number) == status.st_dev)
                    found = true;
                line = i + 1;
            }
            if (found) break;
            // A line longer than the buffer is dropped; the rest is kept.
            kept = line == 0 ? 0 : size - line;
            std::memmove(buffer, buffer + line, kept);
        }
        close(maps);
        return found;
    }
    struct Search {
        const struct stat* status;
        bool found;
    } search{&status, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* context) -> int {
            auto& s = *static_cast<Search*>(context);
            struct stat loaded {};
            const char* name = info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
            if (stat(name, &loaded) == 0 && loaded.st_dev == s.status->st_dev &&
                loaded.st_ino == s.status->st_ino)
                s.found = true;
            return s.found ? 1 : 0;
        },
        &search);
    return search.found;
}

}  // namespace

std::intptr_t CreateRecordFile(const char* path, bool exclusive, bool& existed,
                               TextWriter& why) noexcept {
    existed = false;
    // Not truncated yet: the file may be another session's. Non-blocking, so
    // that a FIFO without a reader does not hold the call.
    const int flags =
        O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (exclusive ? O_EXCL : 0);
    int fd = open(path, flags, 0644);
    if (fd < 0) {
        existed = errno == EEXIST;
        struct stat status {};
        // A FIFO without a reader.
        const int error = errno;
        if (error == ENXIO && stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
            why.Text("not a regular file");
        } else if (error == ETXTBSY && stat(path, &status) == 0 && IsLoaded(status)) {
            // The program's own file, which the system keeps from writing.
            why.Text("it is a file the program has loaded");
        } else {
            errno = error;
            why.Text(std::strerror(errno));
        }
        return -1;
    }
    // Never a standard descriptor, where a program's later output would land.
    if (fd <= 2) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int saved = errno;
        close(fd);
        if (moved < 0) {
            why.Text(std::strerror(saved));
            return -1;
        }
        fd = moved;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        why.Text("not a regular file");
        close(fd);
        return -1;
    }
    // Cutting a file the process runs from would take its pages away.
    if (IsLoaded(status)) {
        why.Text("it is a file the program has loaded");
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why.Text(errno == EWOULDBLOCK ? "another session is recording to it"
                                      : std::strerror(errno));
        close(fd);
        return -1;
    }
    if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        why.Text(std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool TruncateAt(std::intptr_t file, std::uint64_t size) noexcept {
    int result = 0;
    do {
        result = ftruncate64(static_cast<int>(file), static_cast<off64_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void CloseRecordFile(std::intptr_t file) noexcept { close(static_cast<int>(file)); }

bool ReserveFile(std::intptr_t file, std::uint64_t reserved, std::uint64_t size) noexcept {
    // A file-size limit is looked at first: going beyond it would raise
    // SIGXFSZ, which ends the process unless the program handles it.
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > static_cast<std::uint64_t>(limit.rlim_cur))
        return false;
    // posix_fallocate allocates the blocks (or writes zeros where the file
    // system cannot): a full disk fails here, never as SIGBUS in a store.
    int error = 0;
    do {
        error = posix_fallocate64(static_cast<int>(file), static_cast<off64_t>(reserved),
                                  static_cast<off64_t>(size - reserved));
    } while (error == EINTR);
    return error == 0;
}

char* MapView(std::intptr_t file, std::uint64_t offset, std::size_t size) noexcept {
    void* view = mmap64(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(file),
                        static_cast<off64_t>(offset));
    return view == MAP_FAILED ? nullptr : static_cast<char*>(view);
}

void UnmapView(char* view, std::size_t size) noexcept { munmap(view, size); }

std::uintptr_t ThreadId() noexcept { return static_cast<std::uintptr_t>(pthread_self()); }

std::intptr_t ProcessId() noexcept { return getpid(); }

void LetOthersRun() noexcept { sched_yield(); }

std::uint64_t NowMicroseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

DateTime LocalNow() noexcept {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace qmx27tap::platform
