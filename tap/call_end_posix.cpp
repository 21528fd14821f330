#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>

#include "call_end.h"

namespace qmx27tap::call_end {
namespace {

using qmx27format::Interrupt;

struct Watched {
    int signal;
    bool fault;
    const char* name;
    Interrupt interrupt;
    struct sigaction program;  // the program's action, saved by Arm
    volatile sig_atomic_t installed;
};

Watched g_watched[] = {
    {SIGSEGV, true, "SIGSEGV", Interrupt::None, {}, 0},
    {SIGFPE, true, "SIGFPE", Interrupt::None, {}, 0},
    {SIGILL, true, "SIGILL", Interrupt::None, {}, 0},
    {SIGBUS, true, "SIGBUS", Interrupt::None, {}, 0},
    {SIGABRT, true, "SIGABRT", Interrupt::None, {}, 0},
    {SIGINT, false, "SIGINT", Interrupt::Int, {}, 0},
    {SIGTERM, false, "SIGTERM", Interrupt::Term, {}, 0},
    {SIGHUP, false, "SIGHUP", Interrupt::Hup, {}, 0},
    {SIGQUIT, false, "SIGQUIT", Interrupt::Quit, {}, 0},
    {SIGUSR1, false, "SIGUSR1", Interrupt::Usr1, {}, 0},
    {SIGALRM, false, "SIGALRM", Interrupt::Alrm, {}, 0},
    {SIGXCPU, false, "SIGXCPU", Interrupt::Xcpu, {}, 0},
};

Recording* g_recording = nullptr;
volatile sig_atomic_t g_armed = 0;
volatile sig_atomic_t g_interrupt = 0;  // index + 1 in g_watched of the first one

bool IsDefault(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}
bool IsIgnored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Equal bytes are the same set, the usual case (a mask read back as it was
// put in), decided without a call per signal; otherwise signal by signal.
bool SameMask(const sigset_t& a, const sigset_t& b) {
    if (std::memcmp(&a, &b, sizeof a) == 0) return true;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&a, signal) != sigismember(&b, signal)) return false;
    }
    return true;
}

// Only async-signal-safe work: stores, sigaction, raise, one pwrite.
void Observe(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    std::size_t i = 0;
    while (i < sizeof g_watched / sizeof g_watched[0] && g_watched[i].signal != signal) ++i;
    if (i == sizeof g_watched / sizeof g_watched[0]) return;
    Watched& w = g_watched[i];
    if (w.fault || IsDefault(w.program)) {
        // The session ends here, by the program's action for it.
        g_recording->MarkEnded(w.fault ? qmx27format::key::kFault : qmx27format::key::kRaise,
                               w.name);
        sigaction(signal, &w.program, nullptr);
        w.installed = 0;
        // A fault of the instruction comes again when it runs again; a sent
        // signal is sent again (blocked until this handler returns).
        if (!w.fault || info == nullptr || info->si_code <= 0) raise(signal);
        errno = saved_errno;
        return;
    }
    if (g_interrupt == 0) g_interrupt = static_cast<sig_atomic_t>(i + 1);
    const struct sigaction program = w.program;
    if ((program.sa_flags & SA_RESETHAND) != 0) {
        // The program's action is reset by its delivery: so it is after the call.
        w.program.sa_handler = SIG_DFL;
        w.program.sa_flags &= ~(SA_SIGINFO | SA_RESETHAND);
    }
    errno = saved_errno;
    if ((program.sa_flags & SA_SIGINFO) != 0) {
        program.sa_sigaction(signal, info, context);
    } else {
        program.sa_handler(signal);
    }
}

void Exited(int status, void*) {
    if (g_armed != 0) g_recording->MarkExited(static_cast<unsigned>(status) & 0xFFu);
}

}  // namespace

void Install(Recording& recording) noexcept {
    if (g_recording != nullptr) return;
    g_recording = &recording;
    // The handler must outlive a dlclose of the tap: it stays loaded.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&Exited), &self) == 0 || self.dli_fname == nullptr ||
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr)
        return;
    on_exit(Exited, nullptr);
}

void Arm() noexcept {
    g_interrupt = 0;
    for (Watched& w : g_watched) {
        // One system call per signal: the program's action is read as ours
        // takes its place, with the program's mask and the flags that
        // matter to the library's calls (SA_RESTART) and to the handler's
        // stack (SA_ONSTACK), as they were when last seen.
        struct sigaction ours {};
        ours.sa_sigaction = Observe;
        ours.sa_mask = w.program.sa_mask;
        ours.sa_flags = SA_SIGINFO | (w.program.sa_flags & (SA_RESTART | SA_ONSTACK));
        w.installed = 1;
        if (sigaction(w.signal, &ours, &w.program) != 0) {
            w.installed = 0;
            continue;
        }
        if (IsIgnored(w.program) ||
            (w.program.sa_flags & (SA_RESTART | SA_ONSTACK)) !=
                (ours.sa_flags & (SA_RESTART | SA_ONSTACK)) ||
            !SameMask(w.program.sa_mask, ours.sa_mask)) {
            // Ignored, or the program changed its action since: its own
            // flags and mask (or no handler at all for an ignored signal).
            ours.sa_mask = w.program.sa_mask;
            ours.sa_flags = SA_SIGINFO | (w.program.sa_flags & (SA_RESTART | SA_ONSTACK));
            const bool ignored = IsIgnored(w.program);
            sigaction(w.signal, ignored ? &w.program : &ours, nullptr);
            if (ignored) w.installed = 0;
        }
    }
    g_armed = 1;
}

Interrupt Disarm() noexcept {
    g_armed = 0;
    for (Watched& w : g_watched) {
        if (w.installed == 0) continue;
        w.installed = 0;
        sigaction(w.signal, &w.program, nullptr);
    }
    const sig_atomic_t seen = g_interrupt;
    g_interrupt = 0;
    return seen == 0 ? Interrupt::None : g_watched[seen - 1].interrupt;
}

}  // namespace qmx27tap::call_end
