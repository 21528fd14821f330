// The tap's own result codes: QMX27_Init returns them when the tap cannot do
// its work, and QMX27_GetErrorString then says why.
#pragma once

#include <cstdint>

namespace qmx27tap::code {

inline constexpr std::int32_t kNotInitialised = 0x7A00;     // no QMX27_Init has succeeded
inline constexpr std::int32_t kTargetNotLoaded = 0x7A01;    // the device library cannot be loaded
inline constexpr std::int32_t kTargetIncomplete = 0x7A02;   // it lacks one of the ten operations
inline constexpr std::int32_t kRecordNotWritable = 0x7A03;  // the recording cannot be written

}  // namespace qmx27tap::code
