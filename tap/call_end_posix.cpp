#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include "call_end.h"
#include "system.h"

namespace qmx27tap::call_end {
namespace {

using qmx27format::Interrupt;

struct Watched {
    int signal;
    bool fault;
    const char* name;
    Interrupt interrupt;
    struct sigaction chained;  // the action the tap's took the place of
    volatile sig_atomic_t deferred;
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
volatile sig_atomic_t g_deferred = 0;

bool IsDefault(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}
bool IsIgnored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// The signal's default action, now: the process ends as it would have.
void ByDefault(Watched& w) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(w.signal, &action, nullptr);
    w.chained = action;
}

// Only async-signal-safe work: loads and stores, the mapped file, sigaction,
// raise.
void Observe(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    std::size_t i = 0;
    while (i < sizeof g_watched / sizeof g_watched[0] && g_watched[i].signal != signal) ++i;
    if (i == sizeof g_watched / sizeof g_watched[0]) return;
    Watched& w = g_watched[i];
    Recording& recording = *g_recording;
    const bool sent = info == nullptr || info->si_code <= 0;
    // While this thread writes the recording an interrupt waits for the end
    // of it: a handler of the program may leave by a jump.
    if (!w.fault && recording.WritingOnThisThread()) {
        w.deferred = 1;
        g_deferred = 1;
        errno = saved_errno;
        return;
    }
    CallSlot* own = recording.SlotOfThisThread();
    CallSlot* call = own != nullptr || w.fault ? own : recording.Oldest();
    const struct sigaction chained = w.chained;
    if (IsIgnored(chained) && !(w.fault && !sent)) {
        errno = saved_errno;
        return;
    }
    if (IsDefault(chained) || IsIgnored(chained)) {
        // The session ends here, by the default action.
        if (call != nullptr) {
            recording.MarkEnded(
                *call, w.fault ? qmx27format::key::kFault : qmx27format::key::kRaise, w.name);
        }
        ByDefault(w);
        // A fault of the instruction comes again when it runs again; a sent
        // signal is sent again (blocked until this handler returns).
        if (!w.fault || sent) raise(signal);
        errno = saved_errno;
        return;
    }
    if (call != nullptr) {
        if (w.fault) {
            // The handler may end the process or recover; a call that
            // returns replaces the mark.
            recording.MarkEnded(*call, qmx27format::key::kFault, w.name);
        } else if (call->interrupt == 0) {
            call->interrupt_at = platform::NowMicroseconds();
            call->interrupt = static_cast<sig_atomic_t>(w.interrupt);
        }
    }
    // The handler's SA_RESETHAND, as the system would have applied it.
    if ((chained.sa_flags & SA_RESETHAND) != 0) ByDefault(w);
    if (own != nullptr) {
        own->handler_frame.store(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
        own->handlers.fetch_add(1);
    }
    errno = saved_errno;
    if ((chained.sa_flags & SA_SIGINFO) != 0) {
        chained.sa_sigaction(signal, info, context);
    } else {
        chained.sa_handler(signal);
    }
    // Not reached when the handler leaves by a jump: the next call of the
    // thread sees it.
    if (own != nullptr) own->handlers.fetch_sub(1);
}

// The interrupts that came while this thread wrote the recording.
void Resume() noexcept {
    if (g_deferred == 0) return;
    g_deferred = 0;
    for (Watched& w : g_watched) {
        if (w.deferred == 0) continue;
        w.deferred = 0;
        raise(w.signal);
    }
}

void Exited(int status, void*) {
    g_recording->Exited(static_cast<unsigned>(status) & 0xFFu,
                        reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
}

void Child() { g_recording->Forked(); }

}  // namespace

void Install(Recording& recording) noexcept {
    if (g_recording != nullptr) return;
    g_recording = &recording;
    // The handlers must outlive a dlclose of the tap: it stays loaded.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&Exited), &self) == 0 || self.dli_fname == nullptr ||
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr)
        return;
    pthread_atfork(nullptr, nullptr, Child);
    on_exit(Exited, nullptr);
    recording.after_writing = Resume;
    for (Watched& w : g_watched) {
        if (sigaction(w.signal, nullptr, &w.chained) != 0 || IsIgnored(w.chained)) continue;
        // The action's own mask and the flags that matter to the library's
        // calls (SA_RESTART), the handler's stack (SA_ONSTACK) and its
        // signal's delivery (SA_NODEFER); SA_RESETHAND is the handler's.
        struct sigaction ours {};
        ours.sa_sigaction = Observe;
        ours.sa_mask = w.chained.sa_mask;
        ours.sa_flags = SA_SIGINFO | (w.chained.sa_flags & (SA_RESTART | SA_ONSTACK | SA_NODEFER));
        sigaction(w.signal, &ours, nullptr);
    }
}

}  // namespace qmx27tap::call_end
