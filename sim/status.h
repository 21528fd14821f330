// The stand-in's own result codes, and the outcome of a checked step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format_names.h"

namespace qmx27sim {

// The library's own result codes.
namespace code {
inline constexpr std::int32_t kScenarioInvalid = 0x5C00;      // scenario file unusable
inline constexpr std::int32_t kBadDescriptor = 0x5C01;        // not the descriptor given to Init
inline constexpr std::int32_t kNotInitialised = 0x5C02;       // no successful Init
inline constexpr std::int32_t kWrongState = 0x5C03;           // call out of order
inline constexpr std::int32_t kCrateNotFound = 0x5C04;        // ConnAddr/ConnPort mismatch
inline constexpr std::int32_t kCrateIdMismatch = 0x5C05;      // CrateId mismatch
inline constexpr std::int32_t kNoModuleInSlot = 0x5C06;       // slot holds no QMX27
inline constexpr std::int32_t kFirmwareNameMissing = 0x5C07;  // firmware file name null/empty
inline constexpr std::int32_t kBadConfigFlag = 0x5C08;        // unsupported ConfigFlag
inline constexpr std::int32_t kBadChannelCount = 0x5C09;      // LChannelCount out of range
inline constexpr std::int32_t kBadChannelWord = 0x5C0A;       // LChannelTable word not issued
inline constexpr std::int32_t kBadSamplingRate = 0x5C0B;      // Fs out of range
inline constexpr std::int32_t kBadTimeBase = 0x5C0C;          // Base out of range
inline constexpr std::int32_t kBadAcqTime = 0x5C0D;           // AcqTime out of range
inline constexpr std::int32_t kBadArgument = 0x5C0E;          // null pointer argument
inline constexpr std::int32_t kBadWordCount = 0x5C0F;         // WordCount is not one portion
inline constexpr std::int32_t kCorruptPortion = 0x5C10;       // Source is not a portion
inline constexpr std::int32_t kPortionOfOtherFs = 0x5C11;     // acquired at another Fs
inline constexpr std::int32_t kFirst = kScenarioInvalid;
inline constexpr std::int32_t kLast = kPortionOfOtherFs;

// QMX27_Recv's own failures (negative; the header gives them no text).
inline constexpr std::int32_t kRecvBadDescriptor = -1;  // not initialised, or another descriptor
inline constexpr std::int32_t kRecvNotRunning = -2;     // no acquisition running
inline constexpr std::int32_t kRecvBadArgument = -3;    // Buffer/Second/TimeoutMs unusable
inline constexpr std::int32_t kRecvPortionsLost = -4;   // the buffer overflowed (has a text)
}  // namespace code

// Detailed texts are cut to this size, terminator included; all fit but a
// crate mismatch that quotes two identifiers full of escaped bytes.
inline constexpr std::size_t kStatusTextSize = 256;

// Outcome of a checked step: 0, or a library code with its zero-terminated text.
struct Status {
    std::int32_t code = 0;
    char text[kStatusTextSize] = {};
    bool ok() const noexcept { return code == 0; }
};

}  // namespace qmx27sim
