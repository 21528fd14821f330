// A device library for the tap's benchmark that is not the stand-in: each
// operation fills what a vendor's library fills and returns at once, so
// that a call through the tap costs the tap's work and little else.
#include <cstring>

#include "qmx27api.h"

namespace {

char g_text[] = "QMX27 bench library: error";

}  // namespace

extern "C" {

QMX27_API QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc) {
    desc->ConnAddr = 0xC0A80105;
    desc->ConnPort = 5025;
    std::memcpy(desc->CrateId, "CRATE-01", 9);
    return 0;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Open(ModuleDescriptor* desc, uint32_t, uint16_t, char*,
                                             int32_t, const char*) {
    std::memcpy(desc->ModuleName, "QMX27", 6);
    std::memcpy(desc->SerialNumber, "SN-0001", 8);
    std::memcpy(desc->FirmwareVersion, "2.14", 5);
    std::memcpy(desc->FirmwareDate, "2026-03-18", 11);
    std::memcpy(desc->FPGA_Version, "1.07", 5);
    return 0;
}

QMX27_API uint32_t QMX27_CALL QMX27_CreateLChannel(int32_t PhysChannel, double*, double*, int32_t,
                                                   int32_t) {
    return 0x00010000u | static_cast<uint32_t>(PhysChannel);
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor* desc) {
    desc->TbaseQnt = 15;
    return 0;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor*) { return 0; }

QMX27_API int32_t QMX27_CALL QMX27_Recv(ModuleDescriptor*, uint32_t* Buffer, uint32_t*,
                                        uint32_t Wanted, int32_t) {
    for (uint32_t i = 0; i < Wanted; ++i) Buffer[i] = 0xC5000000u | i;
    return static_cast<int32_t>(Wanted);
}

QMX27_API QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor* desc, uint32_t*, uint32_t*,
                                                    double* Frequency, uint32_t* WordCount) {
    for (int32_t ch = 0; ch < desc->LChannelCount && ch < QMX27_MAX_LCHANNELS; ++ch)
        Frequency[ch] = 47.3081653893462 + ch;
    *WordCount = 0;
    return 0;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor*) { return 0; }

QMX27_API QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor*) { return 0; }

QMX27_API const char* QMX27_CALL QMX27_GetErrorString(QMX27_Result) { return g_text; }
}
