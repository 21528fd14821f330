/* A device library for Windows with a C runtime of its own (ucrtbase or
 * msvcr100, chosen at link time), as a library built with Visual C++ has:
 * every operation succeeds, and QMX27_Recv ends the process through that
 * runtime, by abort() or by exit(4), or by ExitProcess(5) as a runtime linked
 * into the library does, as QMX27_CRT_END says ("abort", "exit",
 * "exitprocess"); with "none" it returns, and QMX27_Stop then creates the
 * file QMX27_STOP_MARKER and takes QMX27_STOP_MS milliseconds. Built without the compiler's own runtime, so
 * that the one named is the only one it uses.
 *
 * Built with QMX27_LATE_RUNTIME, the library has no runtime itself: its
 * QMX27_Init loads qmx27crtend.dll beside it, and QMX27_Recv ends the
 * process through that DLL's runtime. Built with QMX27_RUNTIME_END_ONLY, this
 * is that DLL: it exports only QMX27_End. */
#include <windows.h>

#include "qmx27api.h"

#if !defined(QMX27_LATE_RUNTIME)
/* Declared here: the compiler's headers describe its own runtime. */
__declspec(dllimport) void __cdecl abort(void);
__declspec(dllimport) void __cdecl exit(int status);

static void End(void) {
    char how[16];
    const DWORD length = GetEnvironmentVariableA("QMX27_CRT_END", how, sizeof how);
    if (length == 4 && how[0] == 'n') return;
    if (length == 4 && how[0] == 'e') exit(4);
    if (length == 11 && how[0] == 'e') ExitProcess(5);
    abort();
}
#else
static HMODULE g_ender;

static void End(void) {
    typedef void(__cdecl * EndFunction)(void);
    const EndFunction end =
        g_ender != NULL ? (EndFunction)(void (*)(void))GetProcAddress(g_ender, "QMX27_End") : NULL;
    if (end != NULL) end();
}
#endif

BOOL WINAPI DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

#if defined(QMX27_RUNTIME_END_ONLY)
__declspec(dllexport) void __cdecl QMX27_End(void) { End(); }
#else
QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc) {
    (void)desc;
#if defined(QMX27_LATE_RUNTIME)
    g_ender = LoadLibraryA("qmx27crtend.dll");
#endif
    return 0;
}

QMX27_Result QMX27_CALL QMX27_Open(ModuleDescriptor* desc, uint32_t ConnAddr, uint16_t ConnPort,
                                   char* CrateId, int32_t Slot, const char* Firmware) {
    (void)desc;
    (void)ConnAddr;
    (void)ConnPort;
    (void)CrateId;
    (void)Slot;
    (void)Firmware;
    return 0;
}

uint32_t QMX27_CALL QMX27_CreateLChannel(int32_t PhysChannel, double* LevelHigh,
                                               double* LevelLow, int32_t Option1,
                                               int32_t Option2) {
    (void)LevelHigh;
    (void)LevelLow;
    (void)Option1;
    (void)Option2;
    return (uint32_t)PhysChannel;
}

QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor* desc) {
    (void)desc;
    return 0;
}

QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor* desc) {
    (void)desc;
    return 0;
}

int32_t QMX27_CALL QMX27_Recv(ModuleDescriptor* desc, uint32_t* Buffer, uint32_t* Reserved,
                              uint32_t WordCount, int32_t TimeoutMs) {
    (void)desc;
    (void)Buffer;
    (void)Reserved;
    (void)TimeoutMs;
    End();
    return (int32_t)WordCount;
}

QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor* desc, uint32_t* Raw,
                                          uint32_t* Processed, double* Frequency,
                                          uint32_t* WordCount) {
    (void)desc;
    (void)Raw;
    (void)Processed;
    (void)Frequency;
    (void)WordCount;
    return 0;
}

QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor* desc) {
    char digits[16];
    DWORD delay = 0;
    const DWORD length = GetEnvironmentVariableA("QMX27_STOP_MS", digits, sizeof digits);
    for (DWORD i = 0; i < length && i < sizeof digits && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        delay = delay * 10 + (DWORD)(digits[i] - '0');
    }
    char marker[MAX_PATH];
    (void)desc;
    if (GetEnvironmentVariableA("QMX27_STOP_MARKER", marker, sizeof marker) - 1 < sizeof marker - 1) {
        CloseHandle(CreateFileA(marker, GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    }
    Sleep(delay);
    return 0;
}

QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor* desc) {
    (void)desc;
    return 0;
}

const char* QMX27_CALL QMX27_GetErrorString(QMX27_Result code) {
    (void)code;
    return "";
}
#endif
