/* A device library for Windows with a C runtime of its own (ucrtbase or
 * msvcr100, chosen at link time), as a library built with Visual C++ has:
 * every operation succeeds, and QMX27_Recv ends the process through that
 * runtime, by abort() or by exit(4) as QMX27_CRT_END says. Built without the
 * compiler's own runtime, so that the one named is the only one it uses. */
#include <windows.h>

#include "qmx27api.h"

/* Declared here: the compiler's headers describe its own runtime. */
__declspec(dllimport) void __cdecl abort(void);
__declspec(dllimport) void __cdecl exit(int status);

BOOL WINAPI DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc) {
    (void)desc;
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
    char how[8];
    (void)desc;
    (void)Buffer;
    (void)Reserved;
    (void)TimeoutMs;
    if (GetEnvironmentVariableA("QMX27_CRT_END", how, sizeof how) == 4 && how[0] == 'e') {
        exit(4);
    }
    abort();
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
    (void)desc;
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
