// What each setting of a scenario does to the simulated module: the
// Scenario's side of the settings table (format/scenario_settings.h), which
// gives the keys and the kinds of their values.
#pragma once

#include <cstddef>

#include "scenario.h"
#include "scenario_keys.h"
#include "scenario_values.h"

namespace qmx27sim {

using Effect = void (*)(Scenario&, const scenario_syntax::Context&, scenario_syntax::Value&);

// The effect of the setting at `setting_index` in Settings(); null for a
// setting that only a recording's calls hold (it goes into a call's record).
Effect EffectOf(std::size_t setting_index) noexcept;

// The patterns of the effects that name no setting of the table: none.
std::size_t EffectsWithoutSetting() noexcept;

}  // namespace qmx27sim
