// A POSIX device library for the tap's tests of what a library may do with
// the process: QMX27TEST_TARGET chooses it.
//   handlers   Init installs its own SIGSEGV, SIGUSR1 and SIGALRM handlers;
//              each Recv probes an unreadable page (recovering in its SIGSEGV
//              handler), sends itself SIGUSR1 and SIGALRM, and fails unless
//              its handlers saw all three.
//   fork       Init forks a helper that calls exit(); the third Recv forks
//              one that outlives the program by QMX27TEST_LINGER_MS and
//              then calls exit(), its pid written to QMX27TEST_PID_FILE.
//   hang       Recv waits until a signal handler of the program leaves it.
//   alarm      Init sends the process SIGALRM.
//   long-text  Init fails with code 5, whose text is 100000 bytes.
//   meet       Recv waits until QMX27TEST_MEET other calls have returned
//              (a program of two threads).
// Otherwise a healthy module that fills what a vendor's library fills.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qmx27api.h"

namespace {

std::string Mode() {
    const char* mode = std::getenv("QMX27TEST_TARGET");
    return mode != nullptr ? mode : "";
}

int EnvInt(const char* name, int otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : otherwise;
}

void Pause(int ms) {
    const timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// The library's own handlers.
sigjmp_buf g_probe;
volatile sig_atomic_t g_probing = 0;
volatile sig_atomic_t g_seen_segv = 0, g_seen_usr1 = 0, g_seen_alrm = 0;
char* g_unreadable = nullptr;

void OnSegv(int, siginfo_t*, void*) {
    if (g_probing == 0) {
        signal(SIGSEGV, SIG_DFL);
        return;
    }
    g_seen_segv = g_seen_segv + 1;
    siglongjmp(g_probe, 1);
}
void OnUsr1(int) { g_seen_usr1 = g_seen_usr1 + 1; }
void OnAlrm(int) { g_seen_alrm = g_seen_alrm + 1; }

void InstallOwnHandlers() {
    struct sigaction action {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    struct sigaction plain {};
    plain.sa_handler = OnUsr1;
    sigemptyset(&plain.sa_mask);
    sigaction(SIGUSR1, &plain, nullptr);
    plain.sa_handler = OnAlrm;
    sigaction(SIGALRM, &plain, nullptr);
    g_unreadable =
        static_cast<char*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
}

// True when all three came to the library's own handlers.
bool ProbeAndSignal() {
    const sig_atomic_t segv = g_seen_segv, usr1 = g_seen_usr1, alrm = g_seen_alrm;
    if (sigsetjmp(g_probe, 1) == 0) {
        g_probing = 1;
        [[maybe_unused]] volatile char byte = *g_unreadable;
    }
    g_probing = 0;
    raise(SIGUSR1);
    raise(SIGALRM);
    return g_seen_segv == segv + 1 && g_seen_usr1 == usr1 + 1 && g_seen_alrm == alrm + 1;
}

void ForkHelper(int linger_ms) {
    const pid_t child = fork();
    if (child != 0) {
        if (child > 0 && linger_ms > 0) {
            if (const char* file = std::getenv("QMX27TEST_PID_FILE")) {
                if (FILE* out = std::fopen(file, "w")) {
                    std::fprintf(out, "%d\n", static_cast<int>(child));
                    std::fclose(out);
                }
            }
        }
        return;
    }
    if (linger_ms > 0) Pause(linger_ms);
    std::exit(0);  // the child's exit handlers run
}

std::atomic<int> g_returned{0};
int g_recvs = 0;
char g_long_text[100001];

}  // namespace

extern "C" {

QMX27_API QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc) {
    const std::string mode = Mode();
    if (mode == "handlers") InstallOwnHandlers();
    if (mode == "fork") ForkHelper(0);
    if (mode == "alarm") raise(SIGALRM);
    if (mode == "long-text") return 5;
    desc->ConnAddr = 0xC0A80105;
    desc->ConnPort = 5025;
    std::memcpy(desc->CrateId, "CRATE-01", 9);
    g_returned.fetch_add(1);
    return 0;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Open(ModuleDescriptor* desc, uint32_t, uint16_t, char*,
                                             int32_t, const char*) {
    std::memcpy(desc->ModuleName, "QMX27", 6);
    std::memcpy(desc->SerialNumber, "SN-0001", 8);
    std::memcpy(desc->FirmwareVersion, "2.14", 5);
    std::memcpy(desc->FirmwareDate, "2026-03-18", 11);
    std::memcpy(desc->FPGA_Version, "1.07", 5);
    g_returned.fetch_add(1);
    return 0;
}

QMX27_API uint32_t QMX27_CALL QMX27_CreateLChannel(int32_t PhysChannel, double*, double*, int32_t,
                                                   int32_t) {
    g_returned.fetch_add(1);
    return 0x00010000u | static_cast<uint32_t>(PhysChannel);
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor* desc) {
    desc->TbaseQnt = 15;
    g_returned.fetch_add(1);
    return 0;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor*) {
    g_returned.fetch_add(1);
    return 0;
}

QMX27_API int32_t QMX27_CALL QMX27_Recv(ModuleDescriptor*, uint32_t* Buffer, uint32_t*,
                                        uint32_t Wanted, int32_t) {
    const std::string mode = Mode();
    ++g_recvs;
    if (mode == "handlers" && !ProbeAndSignal()) return -1;
    if (mode == "fork" && g_recvs == 3) ForkHelper(EnvInt("QMX27TEST_LINGER_MS", 300));
    if (mode == "hang") {
        for (;;) pause();
    }
    if (mode == "meet") {
        const int others = EnvInt("QMX27TEST_MEET", 1);
        while (g_returned.load() < others) Pause(1);
    }
    for (uint32_t i = 0; i < Wanted; ++i) Buffer[i] = 0xC5000000u | i;
    return static_cast<int32_t>(Wanted);
}

QMX27_API QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor* desc, uint32_t*, uint32_t*,
                                                    double* Frequency, uint32_t* WordCount) {
    for (int32_t ch = 0; ch < desc->LChannelCount && ch < QMX27_MAX_LCHANNELS; ++ch)
        Frequency[ch] = 47.25 + ch;
    *WordCount = 0;
    return 0;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor*) { return 0; }

QMX27_API QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor*) { return 0; }

QMX27_API const char* QMX27_CALL QMX27_GetErrorString(QMX27_Result Code) {
    if (Code == 5) {
        std::memset(g_long_text, 'x', sizeof g_long_text - 1);
        return g_long_text;
    }
    g_returned.fetch_add(1);
    return "no error";
}
}
