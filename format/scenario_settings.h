// The settings table of a scenario, and so of a recording (a scenario with
// replay = on): every key pattern, the kind of its value, and for a setting
// of one call where it goes in the call's record. What a setting does to the
// simulated module is the stand-in's (sim/scenario_effects.h).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "call_record.h"
#include "scenario_keys.h"
#include "scenario_values.h"

// The keys of the scenario's other settings (those of a recording are in
// session_format.h), as patterns: the settings table reads them, and the
// stand-in's effects (sim/scenario_effects.cpp) are keyed by them.
namespace qmx27format::key {
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kPace = "pace";
inline constexpr std::string_view kSeed = "seed";
inline constexpr std::string_view kResultEvery = "result.{rop}";
inline constexpr std::string_view kRecvEvery = "recv";
inline constexpr std::string_view kFaultEvery = "fault.{op}";
inline constexpr std::string_view kRaiseEvery = "raise.{op}";
inline constexpr std::string_view kIdentModuleName = "ident.ModuleName";
inline constexpr std::string_view kIdentSerialNumber = "ident.SerialNumber";
inline constexpr std::string_view kIdentFirmwareVersion = "ident.FirmwareVersion";
inline constexpr std::string_view kIdentFirmwareDate = "ident.FirmwareDate";
inline constexpr std::string_view kIdentFpgaVersion = "ident.FPGA_Version";
inline constexpr std::string_view kCrateConnAddr = "crate.ConnAddr";
inline constexpr std::string_view kCrateConnPort = "crate.ConnPort";
inline constexpr std::string_view kCrateCrateId = "crate.CrateId";
inline constexpr std::string_view kCrateSlot = "crate.Slot";
inline constexpr std::string_view kConfigFs = "config.Fs";
inline constexpr std::string_view kConfigBase = "config.Base";
inline constexpr std::string_view kConfigAcqTime = "config.AcqTime";
inline constexpr std::string_view kConfigTbaseQnt = "config.TbaseQnt";
inline constexpr std::string_view kConfigLChannelCount = "config.LChannelCount";
inline constexpr std::string_view kSignalFrequency = "signal.{in}.frequency";
inline constexpr std::string_view kSignalAmplitude = "signal.{in}.amplitude";
inline constexpr std::string_view kSignalOffset = "signal.{in}.offset";
inline constexpr std::string_view kSignalNoise = "signal.{in}.noise";
inline constexpr std::string_view kTimebasePpm = "timebase.ppm";
inline constexpr std::string_view kTransferBuffer = "transfer.buffer";
inline constexpr std::string_view kTransferBurst = "transfer.burst";
inline constexpr std::string_view kTransferStall = "transfer.stall.{n}";
inline constexpr std::string_view kTransferShort = "transfer.short.{n}";
inline constexpr std::string_view kTransferOverflow = "transfer.overflow";
inline constexpr std::string_view kSignalStepAt = "signal.{in}.step.at";
inline constexpr std::string_view kSignalStepFrequency = "signal.{in}.step.frequency";
inline constexpr std::string_view kSignalSweep = "signal.{in}.sweep";
inline constexpr std::string_view kSignalDrift = "signal.{in}.drift";
inline constexpr std::string_view kSignalDropoutAt = "signal.{in}.dropout.at";
inline constexpr std::string_view kSignalDropoutFor = "signal.{in}.dropout.for";
inline constexpr std::string_view kSignalAmplitudeAt = "signal.{in}.amplitude.at";
inline constexpr std::string_view kSignalAmplitudeTo = "signal.{in}.amplitude.to";
}  // namespace qmx27format::key

namespace qmx27format::scenario_syntax {

using RecordApply = void (*)(CallRecord&, const Context&, Value&);

// The call a setting of one call belongs to: call number index[n_index] of
// the operation in index[op_index], or of `op` when op_index is negative.
struct CallOf {
    std::int8_t op_index = -1;
    Op op = Op::Init;
    std::uint8_t n_index = 0;
};

struct Setting {
    std::string_view pattern;  // segments separated by '.'; placeholders in braces
    Kind kind;
    std::size_t max_text = 0;  // 0: no limit
    bool replay_only = false;  // allowed only with replay = on
    // A setting of one call: in a recording it goes into the call's record
    // as the call comes, not to the reader of the whole scenario.
    RecordApply record = nullptr;
    CallOf call = {};
};

// The call a setting of one call belongs to, from the placeholders of its
// key; false for a setting of the whole scenario.
bool CallOfSetting(const Setting& setting, const Context& context, Op& op,
                   std::int32_t& call) noexcept;

// The operation a key of one call names, found from its text alone (no
// value read, no placeholder checked): a cheap look for a reader that wants
// one operation's calls. False for every other key.
bool OpOfKey(std::string_view key, Op& op) noexcept;

// A key's first segment, and whether it is a setting's (of a row of
// Settings()): only such a setting can match the key.
struct FirstSegment {
    std::string_view text;
    std::uint64_t head = 0;  // its first bytes, for a quick look
};
FirstSegment KeyFirstSegment(std::string_view key) noexcept;
// The indexes in Settings() of the settings whose pattern begins with `c`.
std::span<const std::uint8_t> SettingsStartingWith(char c) noexcept;
bool FirstSegmentIs(const Setting& setting, const FirstSegment& first) noexcept;

// Every setting, in the order keys are matched.
std::span<const Setting> Settings() noexcept;

// The kind and longest text of the value of `setting`, a key of which gave
// `context`: for desc.<Op>.<N>.<Field>, those of the field.
void ValueKind(const Setting& setting, const Context& context, Kind& kind,
               std::size_t& max_text) noexcept;

}  // namespace qmx27format::scenario_syntax
