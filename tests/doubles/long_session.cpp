// A bench engineer's acquisition program of its own, for the tests of long
// sessions through the tap and their replay: sixteen channels, then N portions
// of 64 words received and converted. It prints a line every 100 portions
// and a digest of everything the library gave, and on standard error its
// peak resident memory as the operating system counts it (/proc on Linux,
// the process's memory counters on Windows).
//
//   long_session <portions> [<kill after call> [<texts>]]
//
// With a second argument other than 0 it kills itself (no clean-up, as
// SIGKILL would) right after that many library calls have returned. A third
// has it fetch and print the texts of that many codes (1, 2, ...) after Open.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qmx27api.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h.
#include <psapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

long g_calls = 0;
long g_kill_after = 0;

// Counts a call that returned; the process dies when the count is reached.
void Returned() {
    if (++g_calls != g_kill_after) return;
    std::fflush(stdout);
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), 9);
#else
    raise(SIGKILL);
#endif
}

// FNV-1a over bytes: the digest of what the library gave.
std::uint64_t g_digest = 1469598103934665603ull;
void Digest(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) g_digest = (g_digest ^ bytes[i]) * 1099511628211ull;
}

long PeakKib() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    // VmHWM: the high-water mark of this program's own memory. (getrusage's
    // ru_maxrss also counts the image of the process before its exec, a
    // copy of whatever started it.)
    // Read without a stream, which would allocate.
    const int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) return -1;
    static char text[8192];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char* at = std::strstr(text, "VmHWM:");
    long kib = -1;
    if (at == nullptr || std::sscanf(at, "VmHWM: %ld kB", &kib) != 1) return -1;
    return kib;
#endif
}

int Fail(const char* what, QMX27_Result code) {
    const char* text = QMX27_GetErrorString(code);
    Returned();
    std::printf("%s failed: %" PRId32 " %s\n", what, code, text != nullptr ? text : "(no text)");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A buffer of its own: nothing of the program's is allocated after Init.
    static char out_buffer[4096];
    setvbuf(stdout, out_buffer, _IOLBF, sizeof out_buffer);
    if (argc < 2) return 64;
    const long portions = std::strtol(argv[1], nullptr, 10);
    if (argc > 2) g_kill_after = std::strtol(argv[2], nullptr, 10);

    static ModuleDescriptor desc;
    QMX27_Result result = QMX27_Init(&desc);
    Returned();
    if (result != 0) return Fail("Init", result);
    result = QMX27_Open(&desc, desc.ConnAddr, desc.ConnPort, desc.CrateId, 5, "qmx27.ttf");
    Returned();
    if (result != 0) return Fail("Open", result);
    const long texts = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
    for (QMX27_Result code = 1; code <= texts; ++code) {
        const char* text = QMX27_GetErrorString(code);
        Returned();
        std::printf("text %" PRId32 ": %s\n", code, text != nullptr ? text : "(no text)");
    }
    constexpr int kChannels = QMX27_MAX_LCHANNELS;
    desc.LChannelCount = kChannels;
    for (int channel = 0; channel < kChannels; ++channel) {
        double high = 0.2, low = -0.2;
        desc.LChannelTable[channel] = QMX27_CreateLChannel(channel / 2 + 1, &high, &low, 0, 0);
        Returned();
    }
    desc.ConfigFlag = 1;
    desc.Fs = 100000.0;
    desc.Base = 256;  // an hour of portions of 256 samples
    desc.AcqTime = 3600000;
    result = QMX27_Config(&desc);
    Returned();
    if (result != 0) return Fail("Config", result);
    result = QMX27_Start(&desc);
    Returned();
    if (result != 0) return Fail("Start", result);

    static std::uint32_t raw[64], processed[64];
    static double frequency[QMX27_MAX_LCHANNELS];
    for (long portion = 1; portion <= portions; ++portion) {
        const std::int32_t received = QMX27_Recv(&desc, raw, nullptr, 64, 2000);
        Returned();
        if (received != 64) {
            std::printf("portion %ld: received %" PRId32 "\n", portion, received);
            if (received < 0) return Fail("Recv", received);
            break;
        }
        Digest(raw, sizeof raw);
        std::uint32_t count = 64;
        result = QMX27_ProcessData(&desc, raw, processed, frequency, &count);
        Returned();
        if (result != 0) return Fail("ProcessData", result);
        Digest(frequency, sizeof(double) * kChannels);
        if (portion % 100 == 0) {
            std::printf("portion %ld:", portion);
            for (int channel = 0; channel < kChannels; ++channel)
                std::printf(" %.17g", frequency[channel]);
            std::printf("\n");
        }
    }
    result = QMX27_Stop(&desc);
    Returned();
    if (result != 0) return Fail("Stop", result);
    result = QMX27_Close(&desc);
    Returned();
    std::printf("calls %ld digest %016" PRIx64 "\n", g_calls, g_digest);
    std::fprintf(stderr, "peak_kib=%ld\n", PeakKib());
    return result == 0 ? 0 : 3;
}
