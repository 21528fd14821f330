// Preloaded into the program: a device library with helpers of its own, as
// vendor libraries have. Each setting is an environment variable:
//
// QMX27_FORK_HELPER   "init": QMX27_Init forks a helper (no exec) that runs
//                     until QMX27_Close ends it with SIGTERM and waits for it;
//                     "exit-at-open", "exit-at-recv": QMX27_Open (or every
//                     QMX27_Recv) forks a child that calls exit(127), as one
//                     whose exec failed, and waits for it.
// QMX27_OWN_SIGNAL    "sigwaitinfo" or "signalfd", then ":load" or ":init",
//                     then ":" and the signal ("SIGALRM", "SIGRTMIN+3"): the
//                     library blocks that signal when it is loaded (or in
//                     QMX27_Init) and takes it in a thread of its own, with
//                     sigwaitinfo or from a signalfd; every QMX27_Recv sends
//                     it to the process and waits until the thread took it.
// QMX27_LIBRARY_THREAD  a file: QMX27_Init starts a thread that only sleeps
//                     and writes its thread id there.
//
// Whatever the library's side sees goes to standard error as "library: ...".
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qmx27api.h"

namespace {

void Say(std::string_view what) {
    const std::string line = "library: " + std::string(what) + "\r\n";
    const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    static_cast<void>(ignored);
}

std::string_view Setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Waits up to five seconds for `child`; a child that does not end is killed
// and said so, so that a run never hangs on it.
void Reap(pid_t child) {
    for (int waited = 0; waited < 500; ++waited) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            if (WIFSIGNALED(status) && WTERMSIG(status) != SIGTERM) Say("helper ended by a signal");
            if (WIFEXITED(status) && WEXITSTATUS(status) != 127 && WEXITSTATUS(status) != 0) {
                Say("helper exited with " + std::to_string(WEXITSTATUS(status)));
            }
            return;
        }
        const timespec pause{0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    Say("helper did not end");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

void ForkExiting() {
    const pid_t child = fork();
    if (child == 0) std::exit(127);
    if (child > 0) Reap(child);
}

pid_t g_helper = -1;

// ---- The library's own signal ---------------------------------------------

int g_own_signal = 0;
bool g_use_signalfd = false;
int g_signal_fd = -1;
std::atomic<int> g_taken{0};

int SignalNamed(std::string_view name) {
    if (name == "SIGALRM") return SIGALRM;
    if (name == "SIGUSR1") return SIGUSR1;
    if (name.rfind("SIGRTMIN+", 0) == 0) return SIGRTMIN + std::atoi(name.data() + 9);
    return 0;
}

void* TakeOwnSignal(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, g_own_signal);
    for (;;) {
        if (g_use_signalfd) {
            signalfd_siginfo info{};
            if (read(g_signal_fd, &info, sizeof info) != sizeof info) continue;
        } else if (sigwaitinfo(&set, nullptr) != g_own_signal) {
            continue;
        }
        Say("its own signal");
        ++g_taken;
    }
    return nullptr;
}

void TakeOwnSignalFrom(std::string_view when) {
    const std::string_view setting = Setting("QMX27_OWN_SIGNAL");
    const std::size_t first = setting.find(':');
    const std::size_t second = setting.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return;
    if (setting.substr(first + 1, second - first - 1) != when) return;
    g_use_signalfd = setting.substr(0, first) == "signalfd";
    g_own_signal = SignalNamed(setting.substr(second + 1));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, g_own_signal);
    // Blocked in the calling thread, so in every thread started from it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (g_use_signalfd) g_signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
    pthread_t thread;
    pthread_create(&thread, nullptr, &TakeOwnSignal, nullptr);
    pthread_detach(thread);
}

void SendOwnSignal() {
    if (g_own_signal == 0) return;
    const int before = g_taken;
    kill(getpid(), g_own_signal);
    for (int waited = 0; waited < 100 && g_taken == before; ++waited) {
        const timespec pause{0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    if (g_taken == before) Say("its own signal did not come");
}

// ---- A thread of the library's -------------------------------------------

std::atomic<bool> g_thread_named{false};

// Writes its own thread id into the file, then only sleeps.
void* Sleep(void*) {
    const std::string text = std::to_string(gettid());
    const int fd = open(std::string(Setting("QMX27_LIBRARY_THREAD")).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const ssize_t ignored = write(fd, text.data(), text.size());
        static_cast<void>(ignored);
        close(fd);
    }
    g_thread_named = true;
    for (;;) pause();
    return nullptr;
}

void StartThread() {
    if (Setting("QMX27_LIBRARY_THREAD").empty()) return;
    pthread_t thread;
    pthread_create(&thread, nullptr, &Sleep, nullptr);
    pthread_detach(thread);
    while (!g_thread_named) {
        const timespec pause{0, 1000000L};
        nanosleep(&pause, nullptr);
    }
}

__attribute__((constructor)) void AtLoad() { TakeOwnSignalFrom("load"); }

}  // namespace

extern "C" QMX27_Result QMX27_Init(ModuleDescriptor* desc) {
    static auto real = Next<QMX27_Result (*)(ModuleDescriptor*)>("QMX27_Init");
    const QMX27_Result result = real(desc);
    TakeOwnSignalFrom("init");
    StartThread();
    if (Setting("QMX27_FORK_HELPER") == "init") {
        g_helper = fork();
        if (g_helper == 0) {
            // The helper: serves the library until it is told to end.
            for (;;) pause();
        }
    }
    return result;
}

extern "C" QMX27_Result QMX27_Open(ModuleDescriptor* desc, uint32_t ConnAddr, uint16_t ConnPort,
                                   char* CrateId, int32_t Slot, const char* Firmware) {
    static auto real =
        Next<QMX27_Result (*)(ModuleDescriptor*, uint32_t, uint16_t, char*, int32_t, const char*)>(
            "QMX27_Open");
    const QMX27_Result result = real(desc, ConnAddr, ConnPort, CrateId, Slot, Firmware);
    if (Setting("QMX27_FORK_HELPER") == "exit-at-open") ForkExiting();
    return result;
}

extern "C" int32_t QMX27_Recv(ModuleDescriptor* desc, uint32_t* Buffer, uint32_t* Reserved,
                              uint32_t WordCount, int32_t TimeoutMs) {
    static auto real =
        Next<int32_t (*)(ModuleDescriptor*, uint32_t*, uint32_t*, uint32_t, int32_t)>("QMX27_Recv");
    const int32_t received = real(desc, Buffer, Reserved, WordCount, TimeoutMs);
    if (Setting("QMX27_FORK_HELPER") == "exit-at-recv") ForkExiting();
    SendOwnSignal();
    return received;
}

extern "C" QMX27_Result QMX27_Close(ModuleDescriptor* desc) {
    static auto real = Next<QMX27_Result (*)(ModuleDescriptor*)>("QMX27_Close");
    if (g_helper > 0) {
        kill(g_helper, SIGTERM);
        Reap(g_helper);
        g_helper = -1;
    }
    return real(desc);
}
