// The settings table of a scenario: every key pattern, the kind of its
// value and where it goes in the Scenario.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "scenario.h"
#include "scenario_keys.h"
#include "scenario_values.h"

namespace qmx27sim::scenario_syntax {

using Apply = void (*)(Scenario&, const Context&, Value&);

struct Setting {
    std::string_view pattern;  // segments separated by '.'; placeholders in braces
    Kind kind;
    Apply apply;
    std::size_t max_text = 0;  // 0: no limit
    bool replay_only = false;  // allowed only with replay = on
};

// Every setting, in the order keys are matched.
std::span<const Setting> Settings() noexcept;

// The kind and longest text of the value of `setting`, a key of which gave
// `context`: for desc.<Op>.<N>.<Field>, those of the field.
void ValueKind(const Setting& setting, const Context& context, Kind& kind,
               std::size_t& max_text) noexcept;

}  // namespace qmx27sim::scenario_syntax
