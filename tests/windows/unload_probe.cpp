// Loads the stand-in beside it, starts an acquisition at the module's pace
// and frees the library amid it, without Stop or Close: the library stays
// loaded while its background thread runs. QMX27_Close, through a second
// load, ends the thread, and the last FreeLibrary then unloads the library.
// Prints each step; exit status 0 when all went so.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "qmx27api.h"

namespace {

template <class Function>
Function Find(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

}  // namespace

int main() {
    HMODULE library = LoadLibraryA("qmx27api.dll");
    if (library == nullptr) return 2;
    const auto init = Find<decltype(&QMX27_Init)>(library, "QMX27_Init");
    const auto open = Find<decltype(&QMX27_Open)>(library, "QMX27_Open");
    const auto channel = Find<decltype(&QMX27_CreateLChannel)>(library, "QMX27_CreateLChannel");
    const auto config = Find<decltype(&QMX27_Config)>(library, "QMX27_Config");
    const auto start = Find<decltype(&QMX27_Start)>(library, "QMX27_Start");
    const auto recv = Find<decltype(&QMX27_Recv)>(library, "QMX27_Recv");
    if (!init || !open || !channel || !config || !start || !recv) return 2;
    static ModuleDescriptor d{};
    if (init(&d) != 0 || open(&d, d.ConnAddr, d.ConnPort, d.CrateId, 5, "qmx27.ttf") != 0) return 2;
    d.LChannelCount = 16;
    for (int i = 0; i < 16; ++i) {
        double high = 0.2, low = -0.2;
        d.LChannelTable[i] = channel(i / 2 + 1, &high, &low, 0, 0);
    }
    d.ConfigFlag = 1;
    d.Fs = 1e5;
    d.Base = 4096;
    d.AcqTime = 5000;
    std::uint32_t raw[64];
    if (config(&d) != 0 || start(&d) != 0 || recv(&d, raw, nullptr, 64, 2000) != 64) return 2;
    std::printf("acquiring\n");
    FreeLibrary(library);
    const bool kept = GetModuleHandleA("qmx27api.dll") != nullptr;
    std::printf("loaded after FreeLibrary amid the acquisition: %s\n", kept ? "yes" : "no");
    if (!kept) return 1;
    HMODULE again = LoadLibraryA("qmx27api.dll");
    const auto close = Find<decltype(&QMX27_Close)>(again, "QMX27_Close");
    const bool closed = close != nullptr && close(&d) == 0;
    std::printf("closed: %s\n", closed ? "yes" : "no");
    FreeLibrary(again);
    const bool gone = GetModuleHandleA("qmx27api.dll") == nullptr;
    std::printf("unloaded after Close and FreeLibrary: %s\n", gone ? "yes" : "no");
    return closed && gone ? 0 : 1;
}
