// Reading a scenario: its lines, each key matched against the settings
// table, each value read in its setting's syntax.
#include <climits>
#include <map>
#include <span>
#include <string>
#include <tuple>

#include "regular_file.h"
#include "scenario.h"
#include "scenario_keys.h"
#include "scenario_settings.h"
#include "scenario_values.h"

namespace qmx27sim {
namespace {

using namespace scenario_syntax;

std::string TooLargeText(std::string_view name) {
    return "Scenario " + std::string(name) + ": the file is larger than " +
           std::to_string(kMaxScenarioBytes) + " bytes, the limit for a scenario";
}

}  // namespace

// Makes one pass over the lines and stops at the first error. Settings are applied as they are
// read, so after a failure out still holds those of the lines before it.
bool ParseScenario(std::string_view content, std::string_view name, Scenario& out,
                   std::string& error) {
    out = Scenario{};
    if (content.size() > kMaxScenarioBytes) {
        error = TooLargeText(name);
        return false;
    }
    out.path = std::string(name);
    const std::string prefix = "Scenario " + std::string(name) + " line ";

    // Left in place, the mark would stick to the first line, whose key or # would then not be
    // recognised.
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);  // UTF-8 byte-order mark

    // (setting, its placeholders' values) -> line where it was set.
    std::map<std::tuple<std::size_t, std::int64_t, std::int64_t, std::int64_t>, int> seen;
    std::size_t text_budget = kMaxTextBytesTotal;
    // Each line takes at least one byte of the content, so the count stays
    // within kMaxScenarioBytes + 1.
    static_assert(kMaxScenarioBytes < INT_MAX);
    int line_number = 0;
    int first_replay_only = 0;  // line of the first replay setting
    std::string first_replay_key;
    while (!content.empty()) {
        // Blank and comment lines count too, so that messages give the line's place in the file.
        ++line_number;
        const std::size_t end = content.find('\n');
        const std::string_view line = Trim(content.substr(0, end));
        // With a=1, a newline and b=2, end is 3 and 4 bytes go; the last line has no newline, so
        // all the rest goes and the loop ends.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;

        const auto fail = [&](const std::string& what) {
            error = prefix + std::to_string(line_number) + ": " + what;
            return false;
        };
        // Only the first = splits the line: a = b = c has the key a and the value b = c.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return fail("expected \"key = value\", not " + Shown(line));
        }
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view text = Trim(line.substr(equals + 1));
        if (key.empty()) return fail("missing setting name before \"=\"");

        const Setting* setting = nullptr;
        std::size_t setting_index = 0;
        Context context;
        context.line = line_number;
        std::string key_error;
        const std::span<const Setting> settings = Settings();
        for (std::size_t i = 0; i < settings.size(); ++i) {
            // Each pattern fills a copy, so one that fails half-way leaves nothing in context.
            Context candidate = context;
            std::string candidate_error;
            const KeyMatch match = MatchKey(settings[i].pattern, key, candidate, candidate_error);
            if (match == KeyMatch::Yes) {
                setting = &settings[i];
                setting_index = i;
                context = candidate;
                break;
            }
            // A bad placeholder does not end the search, since a later pattern may still fit the
            // key. The first such error is kept and reported only if none does.
            if (match == KeyMatch::BadPlaceholder && key_error.empty()) key_error = candidate_error;
        }
        if (setting == nullptr) {
            if (!key_error.empty()) return fail(Shown(key, false) + ": " + key_error);
            return fail("unknown setting " + Shown(key));
        }
        // The placeholder values are part of the identity: calls 1 and 2 of one operation may both
        // have a result, but neither may have two. The check comes before the value is read, so a
        // repeated key is reported even if its value is bad.
        const auto [previous, inserted] = seen.emplace(
            std::make_tuple(setting_index, context.index[0], context.index[1], context.index[2]),
            line_number);
        if (!inserted) {
            return fail("duplicate setting " + Shown(key) + " (first set on line " +
                        std::to_string(previous->second) + ")");
        }
        if (text.empty()) return fail(Shown(key, false) + ": missing value");
        Value value;
        std::string value_error;
        Kind kind = setting->kind;
        std::size_t max_text = 0;
        // Starts from the table's kind and no limit; ValueKind may replace both where the key
        // decides them.
        ValueKind(*setting, context, kind, max_text);
        if (!ReadValue(text, kind, max_text, text_budget, value, value_error)) {
            return fail(Shown(key, false) + ": " + value_error);
        }
        setting->apply(out, context, value);
        // Only noted here, as replay = on may stand on a later line.
        if (setting->replay_only && first_replay_only == 0) {
            first_replay_only = line_number;
            first_replay_key = Shown(key, false);
        }
    }
    if (first_replay_only != 0 && !out.replay) {
        error = prefix + std::to_string(first_replay_only) + ": " + first_replay_key +
                ": a setting of a replay, which needs replay = on";
        return false;
    }
    return true;
}

bool LoadScenarioFile(const char* path, Scenario& out, std::string& error) {
    std::string content;
    std::string cause;
    switch (ReadRegularFile(path, kMaxScenarioBytes, content, cause)) {
        case ReadResult::Ok:
            return ParseScenario(content, path, out, error);
        // Gives the same message as ParseScenario does for text that is too long.
        case ReadResult::TooLarge:
            error = TooLargeText(path);
            return false;
        case ReadResult::Failed:
            break;
    }
    error = "Scenario " + std::string(path) + ": cannot be read (" + cause + ")";
    return false;
}

}  // namespace qmx27sim
