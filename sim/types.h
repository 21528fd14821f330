// Small types shared by the parts of the stand-in QMX27 library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scenario_values.h"
#include "session_format.h"

namespace qmx27sim {

// The stand-in speaks the session format: its operations, faults, keys and
// values are the format's own.
using namespace qmx27format;

inline constexpr int kWordsPerChannel = 4;  // raw words per logical channel and portion

// The signal on one physical input: offset + amplitude * sin(2 pi f t + phase) + noise.
struct InputSignal {
    double frequency;  // Hz
    double amplitude;  // volts peak
    double offset;     // volts
    double noise;      // volts RMS
};

// How one input changes over the session. Times are seconds from the first
// Start after Init; a time of infinity means never.
struct InputChanges {
    double step_at = kNever;  // the frequency becomes step_frequency
    double step_frequency = 0.0;
    double sweep = 0.0;                 // Hz per second, added to the frequency
    double drift_ppm_per_minute = 0.0;  // the frequency moves by this, relative
    double dropout_at = kNever;         // the sine is gone (offset and noise stay) ...
    double dropout_for = 0.0;           // ... for this many seconds
    double amplitude_at = kNever;       // the amplitude becomes amplitude_to
    double amplitude_to = 0.0;
    static constexpr double kNever = 1e300;

    bool any() const noexcept {
        return step_at != kNever || sweep != 0.0 || drift_ppm_per_minute != 0.0 ||
               dropout_at != kNever || amplitude_at != kNever;
    }
};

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
