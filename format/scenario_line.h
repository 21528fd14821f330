// One line of a scenario: blank or a comment, or "key = value" with its key
// matched against the settings table. The value is read separately, in the
// setting's syntax (scenario_values.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "scenario_keys.h"
#include "scenario_settings.h"

namespace qmx27format::scenario_syntax {

struct ScenarioLine {
    std::string_view key;    // trimmed
    std::string_view value;  // trimmed, maybe empty
    const Setting* setting = nullptr;
    std::size_t setting_index = 0;
    Context context;
};

enum class LineKind { Blank, Setting, Bad };

// Bad with `error` set to what is wrong (without the line's number).
LineKind ReadScenarioLine(std::string_view line, ScenarioLine& out, std::string& error);

}  // namespace qmx27format::scenario_syntax
