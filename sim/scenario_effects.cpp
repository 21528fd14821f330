/*
 * Carries the settings that a reader finds into the Scenario. ParseScenario and LoadScenarioFile
 * reset the Scenario, then hand the reader an Effects sink, whose Take looks up the effect by the
 * setting's index and runs it on the value. The rows of kEffects name their settings by pattern,
 * so EffectsByRow turns them once into an array ordered like the settings table. Done closes both
 * paths: it clears the Scenario after a failed read and records the path after a good one.
 */
#include "scenario_effects.h"

#include <array>
#include <iterator>
#include <string_view>
#include <utility>

#include "scenario_reader.h"
#include "scenario_settings.h"

namespace qmx27sim {
namespace {

using scenario_syntax::Context;
using scenario_syntax::Value;

// The key's placeholder already holds the operation's number here, so a cast is enough; the same
// number indexes the per-operation arrays.
Op OpAt(const Context& c, int i) { return static_cast<Op>(c.index[i]); }
// Keeps the low 32 bits only, so a value must be in range before it gets here.
std::int32_t I32(const Context& c, int i) { return static_cast<std::int32_t>(c.index[i]); }
std::int32_t I32(const Value& v) { return static_cast<std::int32_t>(v.integer); }
InputSignal& Input(Scenario& s, const Context& c) {
    // Keys count inputs from 1 and the array from 0: signal.3 reaches signals[2]. An index of 0 or
    // above kPhysInputs would fall outside the array.
    return s.signals[static_cast<std::size_t>(c.index[0] - 1)];
}
InputChanges& Changes(Scenario& s, const Context& c) {
    return s.changes[static_cast<std::size_t>(c.index[0] - 1)];
}
void SetIdent(Scenario& s, IdentField field, Value& v) {
    s.ident[static_cast<std::size_t>(field)] = std::move(v.text.bytes);
    // Bit n stands for the field with enum value n: giving SerialNumber (1) and FirmwareDate (3)
    // leaves 2 | 8 = 10. A replay needs these bits, as a text equal to the default can't be told
    // from one never given.
    s.ident_given |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(field));
}

// The effects are lambdas without captures, which convert to plain function pointers; one with a
// capture would not compile here.
struct Row {
    std::string_view pattern;
    Effect effect;
};

// One row per setting that changes the module; the keys are the table's.
constexpr Row kEffects[] = {
    {key::kLog,
     [](Scenario& s, const Context& c, Value& v) {
         s.log_path = std::move(v.text.bytes);
         s.log_line = c.line;
     }},
    {key::kReplay, [](Scenario& s, const Context&, Value& v) { s.replay = v.on; }},
    {key::kPace, [](Scenario& s, const Context&, Value& v) { s.pace = v.pace; }},
    {key::kSeed, [](Scenario& s, const Context&, Value& v) { s.seed = v.unsigned_integer; }},
    {key::kResultEvery,
     [](Scenario& s, const Context& c, Value& v) {
         // The array holds optionals, so a given 0 still differs from no setting.
         s.result_every[static_cast<std::size_t>(c.index[0])] = I32(v);
     }},
    {key::kResult,
     [](Scenario& s, const Context& c, Value& v) {
         s.result_nth[{OpAt(c, 0), I32(c, 1)}] = I32(v);
     }},
    {key::kRecvEvery, [](Scenario& s, const Context&, Value& v) { s.recv_every = I32(v); }},
    {key::kRecv, [](Scenario& s, const Context& c, Value& v) { s.recv_nth[I32(c, 0)] = I32(v); }},
    {key::kText,
     [](Scenario& s, const Context& c, Value& v) { s.texts[I32(c, 0)] = std::move(v.text); }},
    {key::kEndsEarly,
     [](Scenario& s, const Context&, Value& v) { s.ends_early = std::move(v.text.bytes); }},
    {key::kIdentModuleName,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::ModuleName, v); }},
    {key::kIdentSerialNumber,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::SerialNumber, v); }},
    {key::kIdentFirmwareVersion,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::FirmwareVersion, v); }},
    {key::kIdentFirmwareDate,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::FirmwareDate, v); }},
    {key::kIdentFpgaVersion,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::FpgaVersion, v); }},
    {key::kCrateConnAddr,
     [](Scenario& s, const Context&, Value& v) {
         s.conn_addr = static_cast<std::uint32_t>(v.unsigned_integer);
         s.crate_given |= Scenario::kGivenConnAddr;
     }},
    {key::kCrateConnPort,
     [](Scenario& s, const Context&, Value& v) {
         s.conn_port = static_cast<std::uint16_t>(v.unsigned_integer);
         s.crate_given |= Scenario::kGivenConnPort;
     }},
    {key::kCrateCrateId,
     [](Scenario& s, const Context&, Value& v) {
         s.crate_id = std::move(v.text.bytes);
         s.crate_given |= Scenario::kGivenCrateId;
     }},
    {key::kCrateSlot, [](Scenario& s, const Context&, Value& v) { s.slot = I32(v); }},
    {key::kFaultEvery,
     [](Scenario& s, const Context& c, Value& v) {
         s.fault_every[static_cast<std::size_t>(c.index[0])] = v.fault;
         // Written along with the fault, so that FaultFor and ExitStatusFor fall back together.
         s.exit_status_every[static_cast<std::size_t>(c.index[0])] = v.exit_status;
     }},
    {key::kFault,
     [](Scenario& s, const Context& c, Value& v) {
         s.fault_nth[{OpAt(c, 0), I32(c, 1)}] = v.fault;
         // Both maps get the same key; with only the fault stored, ExitStatusFor would return the
         // status for all calls of the operation.
         s.exit_status_nth[{OpAt(c, 0), I32(c, 1)}] = v.exit_status;
     }},
    {key::kRaiseEvery,
     [](Scenario& s, const Context& c, Value& v) {
         s.raise_every[static_cast<std::size_t>(c.index[0])] = v.interrupt;
     }},
    {key::kRaise,
     [](Scenario& s, const Context& c, Value& v) {
         s.raise_nth[{OpAt(c, 0), I32(c, 1)}] = v.interrupt;
     }},
    {key::kConfigFs, [](Scenario& s, const Context&, Value& v) { s.config_fs = v.real; }},
    {key::kConfigBase,
     [](Scenario& s, const Context&, Value& v) {
         s.config_base = static_cast<std::uint16_t>(v.unsigned_integer);
     }},
    {key::kConfigAcqTime,
     [](Scenario& s, const Context&, Value& v) { s.config_acq_time = I32(v); }},
    {key::kConfigTbaseQnt,
     [](Scenario& s, const Context&, Value& v) { s.config_tbase_qnt = I32(v); }},
    {key::kConfigLChannelCount,
     [](Scenario& s, const Context&, Value& v) { s.config_lchannel_count = I32(v); }},
    {key::kFreq,
     [](Scenario& s, const Context& c, Value& v) {
         s.freq[{I32(c, 0), I32(c, 1)}] = v.real;
     }},
    {key::kSignalFrequency,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).frequency = v.real; }},
    {key::kSignalAmplitude,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).amplitude = v.real; }},
    {key::kSignalOffset,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).offset = v.real; }},
    {key::kSignalNoise,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).noise = v.real; }},
    {key::kTimebasePpm, [](Scenario& s, const Context&, Value& v) { s.timebase_ppm = v.real; }},
    {key::kTransferBuffer,
     [](Scenario& s, const Context&, Value& v) { s.transfer_buffer = I32(v); }},
    {key::kTransferBurst, [](Scenario& s, const Context&, Value& v) { s.transfer_burst = I32(v); }},
    {key::kTransferOverflow,
     [](Scenario& s, const Context&, Value& v) { s.transfer_overflow = v.overflow; }},
    {key::kTransferStall,
     [](Scenario& s, const Context& c, Value& v) { s.transfer_stall[I32(c, 0)] = I32(v); }},
    {key::kTransferShort,
     [](Scenario& s, const Context& c, Value& v) {
         s.transfer_short[I32(c, 0)] = static_cast<std::uint32_t>(v.unsigned_integer);
     }},
    {key::kSignalStepAt,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).step_at = v.real; }},
    {key::kSignalStepFrequency,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).step_frequency = v.real; }},
    {key::kSignalSweep,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).sweep = v.real; }},
    {key::kSignalDrift,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).drift_ppm_per_minute = v.real; }},
    {key::kSignalDropoutAt,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).dropout_at = v.real; }},
    {key::kSignalDropoutFor,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).dropout_for = v.real; }},
    {key::kSignalAmplitudeAt,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).amplitude_at = v.real; }},
    {key::kSignalAmplitudeTo,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).amplitude_to = v.real; }},
};

// The effects in the order of the table's rows, and how many found no row.
struct ByRow {
    // Starts with null in each place, which EffectOf passes on for a setting that has no row.
    std::array<Effect, 256> effect{};
    std::size_t unmatched = 0;
};

const ByRow& EffectsByRow() noexcept {
    // Built on the first call; the language makes concurrent first callers wait until it is
    // complete. Later calls only return the reference.
    static const ByRow by_row = [] {
        ByRow b;
        const auto settings = scenario_syntax::Settings();
        for (const Row& row : kEffects) {
            std::size_t i = 0;
            while (i < settings.size() && settings[i].pattern != row.pattern) ++i;
            // The second test keeps the write inside the array: a setting found at index 256 or
            // beyond counts as unmatched.
            if (i < settings.size() && i < b.effect.size()) {
                b.effect[i] = row.effect;
            } else {
                ++b.unmatched;
            }
        }
        return b;
    }();
    return by_row;
}

}  // namespace

Effect EffectOf(std::size_t setting_index) noexcept {
    const ByRow& b = EffectsByRow();
    // An index past the array gives null too, the same answer as for a setting without an effect.
    return setting_index < b.effect.size() ? b.effect[setting_index] : nullptr;
}

std::size_t EffectsWithoutSetting() noexcept { return EffectsByRow().unmatched; }

namespace {

// Each setting of the whole scenario, into the Scenario.
class Effects final : public SettingSink {
  public:
    explicit Effects(Scenario& scenario) noexcept : scenario_(scenario) {}
    void Take(const scenario_syntax::ScenarioLine& line, Value& value) override {
        // A setting without an effect is passed over here, not reported as an error.
        if (const Effect effect = EffectOf(line.setting_index))
            effect(scenario_, line.context, value);
    }

  private:
    Scenario& scenario_;
};

bool Done(bool read, std::string_view path, Scenario& out) {
    if (!read) {
        out = Scenario{};
        return false;
    }
    out.path = std::string(path);
    return true;
}

}  // namespace

bool ParseScenario(std::string_view content, std::string_view name, Scenario& out,
                   std::string& error) {
    // Settings are laid over the defaults, so nothing of an earlier scenario may remain. As this
    // comes first, content and name must not point into out's own strings.
    out = Scenario{};
    Effects effects(out);
    return Done(ReadScenario(content, name, &effects, &out.recording, error), name, out);
}

bool LoadScenarioFile(const char* path, Scenario& out, std::string& error) {
    out = Scenario{};
    Effects effects(out);
    // The recording goes straight into out; the stored path is the one without quotes, while the
    // reader gets it as given.
    return Done(ReadScenarioFile(path, &effects, &out.recording, error), UnquotedPath(path), out);
}

}  // namespace qmx27sim
