// Preloaded into the program: a device library that changes the process's
// signal state inside QMX27_Init, as a library may. QMX27_INIT_CHANGES names
// what, in words separated by blanks: "sigpipe" and "sigxfsz" put that
// signal's default action back, "mask" blocks every signal.
//
// QMX27_LOAD_HANDLES makes it a library that handles a signal of its own from
// the moment it is loaded, before the program starts: "SIGALRM" with a plain
// handler, "SIGUSR1" with an SA_SIGINFO one. The handler writes
// "library: its own signal" and a line end to standard error.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "qmx27api.h"

namespace {

void Note() {
    constexpr char kNote[] = "library: its own signal\r\n";
    const ssize_t ignored = write(STDERR_FILENO, kNote, sizeof kNote - 1);
    static_cast<void>(ignored);
}

void OnPlain(int) { Note(); }

void OnWithInfo(int, siginfo_t*, void*) { Note(); }

__attribute__((constructor)) void HandleOwnSignal() {
    const char* setting = std::getenv("QMX27_LOAD_HANDLES");
    const std::string_view name = setting != nullptr ? setting : "";
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (name == "SIGALRM") {
        action.sa_handler = &OnPlain;
        sigaction(SIGALRM, &action, nullptr);
    } else if (name == "SIGUSR1") {
        action.sa_sigaction = &OnWithInfo;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGUSR1, &action, nullptr);
    }
}

}  // namespace

extern "C" QMX27_Result QMX27_Init(ModuleDescriptor* desc) {
    using InitFunction = QMX27_Result (*)(ModuleDescriptor*);
    static InitFunction real = reinterpret_cast<InitFunction>(dlsym(RTLD_NEXT, "QMX27_Init"));
    const QMX27_Result result = real(desc);
    const char* setting = std::getenv("QMX27_INIT_CHANGES");
    const std::string_view changes = setting != nullptr ? setting : "";
    if (changes.find("sigpipe") != std::string_view::npos) signal(SIGPIPE, SIG_DFL);
    if (changes.find("sigxfsz") != std::string_view::npos) signal(SIGXFSZ, SIG_DFL);
    if (changes.find("mask") != std::string_view::npos) {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
    }
    return result;
}
