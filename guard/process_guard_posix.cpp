// The process guard on POSIX systems: signals, faults, exit, and the device
// library's own threads, children and signals.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "process_guard.h"

namespace guard {
namespace {

FaultHook g_fault_hook = nullptr;
NoteSink g_note_sink = nullptr;
ExitHook g_exit_hook = nullptr;

// The program's own process and thread. A child that the device library
// forks shares the handlers and exit handlers: in it, none of them does the
// program's work.
pid_t g_program_pid = 0;
pid_t g_program_thread = 0;

bool InTheProgram() { return getpid() == g_program_pid; }

// The signal mask the parent handed over, read before any shared library's
// initialisation ran (from the program's .preinit_array): what is blocked at
// Startup beyond it, a library blocked when it was loaded.
sigset_t g_inherited_mask;
bool g_inherited_mask_known = false;

void RecordInheritedMask(int, char**, char**) {
    g_inherited_mask_known = sigprocmask(SIG_SETMASK, nullptr, &g_inherited_mask) == 0;
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const g_record_inherited_mask)(int, char**, char**) = &RecordInheritedMask;

// The fault handler runs on a stack of its own, so that a stack overflow is
// reported too.
alignas(16) char g_fault_stack[64 * 1024];

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// The signals a user sends to stop a program: they stay the user's whatever
// the library does with the mask.
constexpr int kUserSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Every other signal whose default action ends the process, other than the
// write failures, interrupts the run too while nobody else takes it. The
// real-time signals are added at start (their range is known only then).
constexpr int kOtherInterruptSignals[] = {
    SIGUSR1,   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Signals whose default action would end the process at a failed write.
constexpr int kWriteErrorSignals[] = {SIGPIPE, SIGXFSZ};

// The signal that interrupted the run; 0 until one came. Then the time it
// came (Milliseconds).
volatile sig_atomic_t g_interrupt = 0;
std::atomic<long long> g_interrupted_at{0};
// Set once Close has returned: an interrupt then has nothing to release.
volatile sig_atomic_t g_module_released = 0;

// The interrupts a user gives when the first seems to do nothing (Ctrl-C,
// Ctrl-\): one that comes this long after the first leaves the module as it
// is. Earlier ones count as the first.
constexpr long long kAbandonAfterMs = 1000;

// The end of the wind-down's wait (Milliseconds); 0 until the first wait
// after the interrupt.
std::atomic<long long> g_wind_down_deadline{0};

// Readable from the first interrupt on, for waits in any thread. Made at
// the first wait that has to block (WakeDescriptor): a run that never waits
// makes none.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

long long Milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

template <std::size_t N>
sigset_t SetOf(const int (&signals)[N]) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : signals) sigaddset(&set, signal_number);
    return set;
}

// The interrupts that are the program's: the user's signals and the others
// of kOtherInterruptSignals and the real-time range, less those the library
// has taken.
sigset_t g_interrupt_set;
// Unblocked after every library call: the user's signals among the
// interrupts, and the faults.
sigset_t g_reclaimed;
// Blocked for good, on top of being ignored: a library that puts their
// default action back cannot make a failed write end the process.
sigset_t g_write_error_signals;

sigset_t MakeInterruptSet() {
    sigset_t set = SetOf(kOtherInterruptSignals);
    for (int signal_number : kUserSignals) sigaddset(&set, signal_number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        sigaddset(&set, signal_number);
    }
#endif
    return set;
}

bool IsUserSignal(int signal_number) {
    for (int user : kUserSignals) {
        if (user == signal_number) return true;
    }
    return false;
}

const char* FaultName(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "segmentation fault (SIGSEGV)";
        case SIGBUS:
            return "bus error (SIGBUS)";
        case SIGILL:
            return "illegal instruction (SIGILL)";
        case SIGFPE:
            return "arithmetic fault (SIGFPE)";
        case SIGABRT:
            return "abort (SIGABRT)";
        case SIGTRAP:
            return "trace trap (SIGTRAP)";
        case SIGSYS:
            return "bad system call (SIGSYS)";
        default:
            return "fault";
    }
}

// Takes `signal_number`'s default action, as a process without the
// program's handlers would. Async-signal-safe.
void ActAsByDefault(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
}

void OnFault(int signal_number) {
    if (g_fault_hook != nullptr && InTheProgram()) g_fault_hook(FaultName(signal_number));
    // No hook, or a child of the library's: the handler was reset on entry,
    // so re-raising takes the default action.
    raise(signal_number);
}

// Ends the process by `signal_number` with its default action. Async-signal-safe.
[[noreturn]] void EndBySignal(int signal_number) {
    // SIGQUIT and SIGXCPU would leave a core file; an interrupt is no fault
    // worth one.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    ActAsByDefault(signal_number);
    // Not reached for the interrupt signals, whose default ends the process.
    _exit(128 + signal_number);
}

// The interrupt's name, "SIGINT" or "SIGRTMIN+3", formed once when it comes.
char g_interrupt_name[sizeof "SIGRTMIN+000"] = "signal";

struct SignalName {
    int number;
    const char* name;
};
constexpr SignalName kSignalNames[] = {
    {SIGINT, "SIGINT"},       {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},     {SIGXCPU, "SIGXCPU"},
#ifdef SIGPOLL
    {SIGPOLL, "SIGPOLL"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
};

// Async-signal-safe.
void NameInterrupt(int signal_number) {
    for (const SignalName& known : kSignalNames) {
        if (known.number == signal_number) {
            std::size_t n = 0;
            while (known.name[n] != '\0' && n + 1 < sizeof g_interrupt_name) {
                g_interrupt_name[n] = known.name[n];
                ++n;
            }
            g_interrupt_name[n] = '\0';
            return;
        }
    }
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
        constexpr char kPrefix[] = "SIGRTMIN+";
        std::memcpy(g_interrupt_name, kPrefix, sizeof kPrefix - 1);
        char* at = g_interrupt_name + sizeof kPrefix - 1;
        const int offset = signal_number - SIGRTMIN;
        if (offset >= 100) *at++ = static_cast<char>('0' + offset / 100);
        if (offset >= 10) *at++ = static_cast<char>('0' + offset / 10 % 10);
        *at++ = static_cast<char>('0' + offset % 10);
        *at = '\0';
    }
#endif
}

// "qmx27demo: <interrupt><first><second>" and a line end on standard error.
// Async-signal-safe.
void Note(const char* first, const char* second) {
    if (g_note_sink == nullptr) return;
    char note[256];
    std::size_t length = 0;
    for (const char* piece :
         {"qmx27demo: ", static_cast<const char*>(g_interrupt_name), first, second, "\r\n"}) {
        for (; *piece != '\0' && length < sizeof note; ++piece) note[length++] = *piece;
    }
    g_note_sink(note, length);
}

bool AbandonsTheModule(int signal_number) {
    return signal_number == SIGINT || signal_number == SIGQUIT;
}

// ---- Giving up a blocked write or read -----------------------------------------

// A write to a descriptor of the parent's that blocks (a socket, a pipe or
// terminal the program cannot open anew) cannot be given a time limit. Such
// a write runs with an escape: once the wind-down's wait is over, a timer
// sends the program's thread a signal (SI_TIMER) whose handler jumps out of
// the write. The timer is made at the first such write. The read of
// standard input, which the interrupt ends at once, is escaped the same way
// by the handler itself; one that runs in another thread passes the signal
// on to the program's thread.
sigjmp_buf g_escape;
volatile sig_atomic_t g_in_escapable_write = 0;
volatile sig_atomic_t g_in_escapable_read = 0;
timer_t g_timer{};
bool g_timer_prepared = false;
bool g_have_timer = false;
// The signal the timer sends: one of the user's interrupts, whose handler is
// the program's.
int g_timer_signal = 0;

// Sets the timer to go off when the wind-down's wait ends. Async-signal-safe.
void ArmEscape() {
    if (!g_have_timer) return;
    const long long left = g_wind_down_deadline.load() - Milliseconds();
    itimerspec when{};
    // Zero would disarm it: at least a millisecond.
    const long long ms = left > 0 ? left : 1;
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(ms % 1000 * 1000000);
    timer_settime(g_timer, 0, &when, nullptr);
}

void DisarmEscape() {
    if (!g_have_timer) return;
    const itimerspec never{};
    timer_settime(g_timer, 0, &never, nullptr);
}

void StartWindDown() {
    long long expected = 0;
    g_wind_down_deadline.compare_exchange_strong(expected, Milliseconds() + kWindDownWaitMs);
}

void OnInterrupt(int signal_number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (!InTheProgram()) {
        // A child the library forked without exec: the signal does what it
        // would do there without the program.
        ActAsByDefault(signal_number);
        errno = saved_errno;
        return;
    }
    if (info != nullptr && info->si_code == SI_TIMER) {
        // The escape's timer: a write that still blocks is given up, a read
        // of standard input is ended.
        if ((g_in_escapable_write != 0 || g_in_escapable_read != 0) &&
            gettid() == g_program_thread) {
            siglongjmp(g_escape, 1);
        }
        errno = saved_errno;
        return;
    }
    if (sigismember(&g_interrupt_set, signal_number) != 1) {
        // The library's own (it took the signal after the handler went in):
        // not the program's to act on.
        errno = saved_errno;
        return;
    }
    if (g_interrupt == 0) {
        g_interrupted_at = Milliseconds();
        NameInterrupt(signal_number);
        g_interrupt = signal_number;
        if (g_module_released == 0) {
            Note(": stopping and closing the module", " (Ctrl-C again leaves it as it is)");
        }
        // Wakes a wait of the program's, in whatever thread this runs. The
        // interrupt is recorded before the descriptor is looked at, and
        // WakeDescriptor makes it before its caller looks at the interrupt:
        // either the wait sees the interrupt, or this sees the descriptor.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const int wake = g_wake_write.load();
        if (wake >= 0) {
            const char byte = 0;
            const ssize_t ignored = write(wake, &byte, 1);
            static_cast<void>(ignored);
        }
        // A write that already blocks waits from now on.
        if (g_in_escapable_write != 0) {
            StartWindDown();
            ArmEscape();
        }
        // A read of standard input that blocks ends now: here, or in the
        // program's thread, to which the signal is passed on.
        if (g_in_escapable_read != 0) {
            if (gettid() == g_program_thread) siglongjmp(g_escape, 1);
            syscall(SYS_tgkill, g_program_pid, g_program_thread, signal_number);
        }
    } else if (g_in_escapable_read != 0 && gettid() == g_program_thread) {
        // Passed on from another thread (or repeated): the read ends.
        siglongjmp(g_escape, 1);
    } else if (AbandonsTheModule(signal_number) &&
               Milliseconds() - g_interrupted_at.load() >= kAbandonAfterMs) {
        // Asked for again: no further library call, and nothing more
        // passed on.
        NameInterrupt(signal_number);
        Note(" again: the module is left as it is", "");
        EndBySignal(signal_number);
    }
    // Any other repetition changes nothing: the closing goes on.
    errno = saved_errno;
}

void InstallFaultHandlers() {
    stack_t stack{};
    stack.ss_sp = g_fault_stack;
    stack.ss_size = sizeof g_fault_stack;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = &OnFault;
    // No interrupt breaks into the fault report.
    action.sa_mask = g_interrupt_set;
    // A fault inside the report itself ends the process the default way.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int signal_number : kFaultSignals) sigaction(signal_number, &action, nullptr);
}

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_sigaction = &OnInterrupt;
    action.sa_mask = g_interrupt_set;
    // Blocking calls inside the device library carry on as if nothing had
    // happened; the console's own waits poll the wake descriptor, which an
    // interrupt always makes readable.
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    // Held off while the handlers go in: a signal the parent ignores that
    // comes meanwhile is dropped when its SIG_IGN is put back. Startup lets
    // them in again.
    sigset_t held;
    sigprocmask(SIG_BLOCK, &g_interrupt_set, &held);
    sigset_t given_back;
    sigemptyset(&given_back);
    bool any_given_back = false;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&g_interrupt_set, signal_number) != 1) continue;
        // Blocked at start, and not by the parent: a library blocked it when
        // it was loaded, to wait for it (sigwaitinfo in a thread of its own,
        // a signalfd). It is the library's, and stays blocked.
        const bool blocked_by_library =
            g_inherited_mask_known && sigismember(&held, signal_number) == 1 &&
            sigismember(&g_inherited_mask, signal_number) != 1 && !IsUserSignal(signal_number);
        if (blocked_by_library) {
            sigdelset(&g_interrupt_set, signal_number);
            continue;
        }
        struct sigaction inherited {};
        if (sigaction(signal_number, &action, &inherited) != 0) continue;
        // (Set and looked at in one call: start-up makes one system call per
        // signal.)
        const bool has_handler =
            (inherited.sa_flags & SA_SIGINFO) != 0 ||
            (inherited.sa_handler != SIG_DFL && inherited.sa_handler != SIG_IGN);
        if (!has_handler && inherited.sa_handler != SIG_IGN) continue;
        // An interrupt the parent chose to ignore (nohup, a background job)
        // stays ignored.
        sigaction(signal_number, &inherited, nullptr);
        sigdelset(&g_interrupt_set, signal_number);
        if (!has_handler) continue;
        // A signal already handled before the run began is the device
        // library's (its initialisation may use one for its own time-outs,
        // timers or wake-ups): it is no interrupt, and its mask bit is left
        // as it was.
        if (sigismember(&held, signal_number) != 1) {
            sigaddset(&given_back, signal_number);
            any_given_back = true;
        }
    }
    if (any_given_back) sigprocmask(SIG_UNBLOCK, &given_back, nullptr);
}

// A child the library forks without exec starts as a plain program's child
// would: without the program's handlers, with the inherited broken-pipe
// and file-size actions and mask.
sigset_t g_handled;  // the signals whose handler is the program's
struct sigaction g_inherited_write_error_actions[2];

void InChildOfTheLibrary() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&g_handled, signal_number) == 1) sigaction(signal_number, &action, nullptr);
    }
    for (int i = 0; i < 2; ++i) {
        sigaction(kWriteErrorSignals[i], &g_inherited_write_error_actions[i], nullptr);
    }
    sigset_t unblock = g_write_error_signals;
    if (g_inherited_mask_known) {
        for (int signal_number : kWriteErrorSignals) {
            if (sigismember(&g_inherited_mask, signal_number) == 1) {
                sigdelset(&unblock, signal_number);
            }
        }
    }
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void PrepareEscapeTimer() {
    for (int signal_number : kUserSignals) {
        if (sigismember(&g_interrupt_set, signal_number) == 1) {
            g_timer_signal = signal_number;
            break;
        }
    }
    if (g_timer_signal == 0) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = g_timer_signal;
    event._sigev_un._tid = g_program_thread;
    g_have_timer = timer_create(CLOCK_MONOTONIC, &event, &g_timer) == 0;
}

// Jumped out of a write or read from the handler, with the handler's mask:
// the program's signals are let in again, and the timer is stopped.
void AfterEscape() {
    sigset_t run_signals = g_interrupt_set;
    for (int signal_number : kFaultSignals) sigaddset(&run_signals, signal_number);
    sigprocmask(SIG_UNBLOCK, &run_signals, nullptr);
    DisarmEscape();
}

void RunExitHook() {
    if (g_exit_hook != nullptr && InTheProgram()) g_exit_hook();
}

}  // namespace

void Startup() noexcept {
    g_program_pid = getpid();
    g_program_thread = gettid();
    g_interrupt_set = MakeInterruptSet();
    g_write_error_signals = SetOf(kWriteErrorSignals);

    // A pipe whose reader has gone makes write fail with EPIPE, and a file
    // beyond the size limit with EFBIG; both are reported, instead of
    // ending the process silently.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int i = 0; i < 2; ++i) {
        sigaction(kWriteErrorSignals[i], &ignore, &g_inherited_write_error_actions[i]);
    }
    sigprocmask(SIG_BLOCK, &g_write_error_signals, nullptr);
    InstallFaultHandlers();
    InstallInterruptHandlers();
    g_handled = g_interrupt_set;
    for (int signal_number : kFaultSignals) sigaddset(&g_handled, signal_number);
    g_reclaimed = SetOf(kFaultSignals);
    for (int signal_number : kUserSignals) {
        if (sigismember(&g_interrupt_set, signal_number) == 1) {
            sigaddset(&g_reclaimed, signal_number);
        }
    }
    pthread_atfork(nullptr, nullptr, &InChildOfTheLibrary);
    // The signal mask is inherited: the program's own interrupts and the
    // faults are let in.
    sigset_t run_signals = g_interrupt_set;
    for (int signal_number : kFaultSignals) sigaddset(&run_signals, signal_number);
    sigprocmask(SIG_UNBLOCK, &run_signals, nullptr);
}

void AtExit(ExitHook hook) noexcept {
    g_exit_hook = hook;
    std::atexit(&RunExitHook);
}

void AfterLibraryCall() noexcept {
    // One system call in the usual case: an interrupt that the library held
    // off arrives here.
    sigset_t before;
    sigprocmask(SIG_UNBLOCK, &g_reclaimed, &before);
    // Any other interrupt the library blocked it now waits for itself.
    sigset_t taken;
    sigandset(&taken, &before, &g_interrupt_set);
    for (int signal_number : kUserSignals) sigdelset(&taken, signal_number);
    if (!sigisemptyset(&taken)) {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            if (sigismember(&taken, signal_number) == 1) sigdelset(&g_interrupt_set, signal_number);
        }
    }
    if (sigismember(&before, SIGPIPE) != 1 || sigismember(&before, SIGXFSZ) != 1) {
        sigprocmask(SIG_BLOCK, &g_write_error_signals, nullptr);
    }
}

bool Interrupted() noexcept { return g_interrupt != 0; }

bool TakeHangUp() noexcept {
    if (sigismember(&g_interrupt_set, SIGHUP) != 1) return false;
    // As if the hang-up's SIGHUP had come already: its handler runs here.
    raise(SIGHUP);
    return g_interrupt != 0;
}

void ModuleReleased() noexcept { g_module_released = 1; }

const char* InterruptName() noexcept { return g_interrupt_name; }

void EndAsInterrupted() noexcept { EndBySignal(g_interrupt != 0 ? g_interrupt : SIGINT); }

void Exit(int status) noexcept { _exit(status); }

long WindDownLeftMs() noexcept {
    if (g_interrupt == 0) return -1;
    StartWindDown();
    const long long left = g_wind_down_deadline.load() - Milliseconds();
    return left > 0 ? static_cast<long>(left) : 0;
}

int WakeDescriptor() noexcept {
    if (g_wake_read.load() < 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        g_wake_read.store(ends[0]);
        g_wake_write.store(ends[1]);
        // Made before the caller looks at the interrupt (see OnInterrupt).
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return g_wake_read.load();
}

ssize_t WriteWithinWindDown(int fd, const void* data, std::size_t size) noexcept {
    if (!g_timer_prepared) {
        g_timer_prepared = true;
        PrepareEscapeTimer();
    }
    // No interrupt of the program's to time it: nothing could end the wait.
    if (!g_have_timer) return write(fd, data, size);
    if (sigsetjmp(g_escape, 0) != 0) {
        g_in_escapable_write = 0;
        AfterEscape();
        errno = ETIMEDOUT;
        return -1;
    }
    g_in_escapable_write = 1;
    const bool interrupted = g_interrupt != 0;
    if (interrupted) {
        if (WindDownLeftMs() == 0) {
            g_in_escapable_write = 0;
            errno = ETIMEDOUT;
            return -1;
        }
        ArmEscape();
    }
    const ssize_t written = write(fd, data, size);
    const int write_error = errno;
    g_in_escapable_write = 0;
    if (g_interrupt != 0) DisarmEscape();
    errno = write_error;
    return written;
}

ssize_t ReadUntilInterrupted(int fd, void* data, std::size_t size) noexcept {
    if (sigsetjmp(g_escape, 0) != 0) {
        g_in_escapable_read = 0;
        AfterEscape();
        errno = EINTR;
        return -1;
    }
    g_in_escapable_read = 1;
    if (g_interrupt != 0) {
        g_in_escapable_read = 0;
        errno = EINTR;
        return -1;
    }
    const ssize_t got = read(fd, data, size);
    const int read_error = errno;
    g_in_escapable_read = 0;
    errno = read_error;
    return got;
}

void DiscardWriteErrorSignals() noexcept {
    const timespec no_wait{};
    while (sigtimedwait(&g_write_error_signals, nullptr, &no_wait) > 0) {
    }
}

void SetFaultHook(FaultHook hook) noexcept { g_fault_hook = hook; }

void SetNoteSink(NoteSink sink) noexcept { g_note_sink = sink; }

}  // namespace guard
