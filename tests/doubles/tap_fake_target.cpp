// A device library that does what the simulated module never does: a
// channel count that changes with every portion, a CrateId without a
// terminator, texts that change for the same code, writes into the
// descriptor from calls that have no descriptor argument, calls of its own
// exports from its operations and, on POSIX, from a thread of its own
// between the program's calls. Just enough for the program's one run; built
// for the host and for Windows (the tap's tests under Wine).
#include <cstring>

#include "qmx27api.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <time.h>

#include <atomic>
#endif

namespace {

int g_portion = 0;
int g_texts = 0;
char g_text[64];
ModuleDescriptor* g_desc = nullptr;

#if !defined(_WIN32)
std::atomic<bool> g_stop{false};
pthread_t g_thread;
bool g_running = false;

// Calls the library's own export until Close, as a library's worker thread may.
void* Worker(void*) {
    while (!g_stop.load()) {
        QMX27_GetErrorString(0);
        const timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}
#endif

}  // namespace

extern "C" {

QMX27_API QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc) {
    g_desc = desc;
    QMX27_GetErrorString(0);  // its own export, from inside an operation
#if !defined(_WIN32)
    g_stop = false;
    g_running = pthread_create(&g_thread, nullptr, Worker, nullptr) == 0;
#endif
    desc->ConnAddr = 0x0A0B0C0D;
    desc->ConnPort = 7;
    std::memset(desc->CrateId, 'C', sizeof desc->CrateId);
    return 0;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Open(ModuleDescriptor* desc, uint32_t, uint16_t, char*,
                                             int32_t, const char*) {
    std::memcpy(desc->ModuleName, "FAKE", 5);
    std::memcpy(desc->FirmwareVersion, "v\xE4v\xE4v\xE4v\xE4", 8);
    return 0;
}

QMX27_API uint32_t QMX27_CALL QMX27_CreateLChannel(int32_t PhysChannel, double* LevelHigh, double*,
                                                   int32_t, int32_t) {
    *LevelHigh = 0.25;  // written back, as a real module may
    if (PhysChannel == 2 && g_desc != nullptr) g_desc->ConnPort = 8;  // no descriptor argument
    return 0xABC00000u | static_cast<uint32_t>(PhysChannel);
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor* desc) {
    desc->TbaseQnt = 5;
    desc->Fs = 99999.999999999985;
    return 0;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor*) { return 0; }

QMX27_API int32_t QMX27_CALL QMX27_Recv(ModuleDescriptor*, uint32_t* Buffer, uint32_t*,
                                        uint32_t Wanted, int32_t) {
    ++g_portion;
    for (uint32_t i = 0; i < Wanted; ++i) Buffer[i] = static_cast<uint32_t>(g_portion) << 16 | i;
    return static_cast<int32_t>(Wanted);
}

// Portion 1 keeps 16 channels, then 8, 3, 40 and 0.
QMX27_API QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor* desc, uint32_t*, uint32_t*,
                                                    double* Frequency, uint32_t* WordCount) {
    static const int32_t counts[] = {16, 8, 3, 40, 0};
    desc->LChannelCount = counts[(g_portion - 1) % 5];
    for (int ch = 0; ch < QMX27_MAX_LCHANNELS; ++ch) Frequency[ch] = g_portion * 100.0 + ch;
    *WordCount = 1;
    return 0;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor*) { return 0x77; }

QMX27_API QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor*) {
#if !defined(_WIN32)
    if (g_running) {
        g_stop = true;
        pthread_join(g_thread, nullptr);
        g_running = false;
    }
#endif
    g_desc = nullptr;
    return 0;
}

QMX27_API const char* QMX27_CALL QMX27_GetErrorString(QMX27_Result Code) {
    if (Code == 0) return "no error";
    if (g_desc != nullptr) g_desc->TbaseQnt = 6;  // no descriptor argument
    std::memcpy(g_text, "stop failed, time ", 18);
    g_text[18] = static_cast<char>('0' + ++g_texts % 10);
    g_text[19] = '\0';
    return g_text;
}
}
