// A device library that lacks QMX27_Open, QMX27_Recv and
// QMX27_GetErrorString: the tap must refuse it.
#include "qmx27api.h"

extern "C" {

QMX27_API QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor*) { return 0; }
QMX27_API uint32_t QMX27_CALL QMX27_CreateLChannel(int32_t, double*, double*, int32_t, int32_t) {
    return 0;
}
QMX27_API QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor*) { return 0; }
QMX27_API QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor*) { return 0; }
QMX27_API QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor*, uint32_t*, uint32_t*,
                                                    double*, uint32_t*) {
    return 0;
}
QMX27_API QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor*) { return 0; }
QMX27_API QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor*) { return 0; }
}
