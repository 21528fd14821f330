// Reading a scenario whole: its lines, each key matched against the settings
// table, each value read in its setting's syntax, and every message for a
// file that is wrong. A recording (replay = on in its first
// kMaxScenarioBytes) may be of any length: its lines are read through a
// bounded buffer and checked here, all of them, but the settings of its
// calls go to no sink; a replay reads them again as the calls come
// (recording_stream.h). The stand-in reads its scenario with this; the
// session tool's check asks it for the replay's verdict.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "recording_stream.h"
#include "scenario_line.h"
#include "scenario_values.h"

namespace qmx27format {

// Takes each setting of the whole scenario (not those of a recording's
// calls), in the file's order, once its value has been read.
class SettingSink {
  public:
    virtual void Take(const scenario_syntax::ScenarioLine& line, scenario_syntax::Value& value) = 0;

  protected:
    ~SettingSink() = default;
};

// Reads scenario text of at most kMaxScenarioBytes (of any length when it
// is a recording: replay = on in its first kMaxScenarioBytes), its settings
// into `sink` (may be null) and, for a recording, its calls' places into
// `recording` (may be null). On failure returns false with `error` set to
// "Scenario <name> line <n>: <what is wrong>" (or "Scenario <name>: ..." for
// the whole text); then what the sink took is no scenario.
bool ReadScenario(std::string_view content, std::string_view name, SettingSink* sink,
                  std::shared_ptr<const RecordingSource>* recording, std::string& error);

// Reads the file at `path` in the same way; it must be a regular file, read
// whole or, for a recording longer than kMaxScenarioBytes, line by line
// through a bounded buffer, every line checked. A path in double quotes
// names the file inside them (UnquotedPath), which the messages name.
bool ReadScenarioFile(const char* path, SettingSink* sink,
                      std::shared_ptr<const RecordingSource>* recording, std::string& error);
std::string_view UnquotedPath(std::string_view path) noexcept;

}  // namespace qmx27format
