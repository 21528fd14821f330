#include "scenario_line.h"

#include <span>

#include "scenario_values.h"

namespace qmx27format::scenario_syntax {

LineKind ReadScenarioLine(std::string_view line, ScenarioLine& out, std::string& error) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') return LineKind::Blank;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        error = "expected \"key = value\", not " + Shown(line);
        return LineKind::Bad;
    }
    out.key = Trim(line.substr(0, equals));
    out.value = Trim(line.substr(equals + 1));
    if (out.key.empty()) {
        error = "missing setting name before \"=\"";
        return LineKind::Bad;
    }
    std::string key_error;
    const std::span<const Setting> settings = Settings();
    const FirstSegment first = KeyFirstSegment(out.key);
    for (const std::size_t i : SettingsStartingWith(out.key.front())) {
        // Only a setting whose first segment is the key's can match it.
        if (!FirstSegmentIs(settings[i], first)) continue;
        Context candidate = out.context;
        std::string candidate_error;
        const KeyMatch match = MatchKey(settings[i].pattern, out.key, candidate, candidate_error);
        if (match == KeyMatch::Yes) {
            out.setting = &settings[i];
            out.setting_index = i;
            out.context = candidate;
            return LineKind::Setting;
        }
        if (match == KeyMatch::BadPlaceholder && key_error.empty()) key_error = candidate_error;
    }
    if (!key_error.empty()) {
        error = Shown(out.key, false) + ": " + key_error;
    } else {
        error = "unknown setting " + Shown(out.key);
    }
    return LineKind::Bad;
}

}  // namespace qmx27format::scenario_syntax
