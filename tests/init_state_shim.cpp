// Preloaded into the program: a device library that changes the process's
// signal state inside QMX27_Init, as a library may. QMX27_INIT_CHANGES names
// what, in words separated by blanks: "sigpipe" and "sigxfsz" put that
// signal's default action back, "mask" blocks every signal.
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <string_view>

#include "qmx27api.h"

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
