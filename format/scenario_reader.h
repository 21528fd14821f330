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

#include "line_source.h"
#include "recording_stream.h"
#include "regular_file.h"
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

// The same verdict on a file that its own reader reads line by line
// (record_reader.h), so that the file is read once: the head is read here,
// which decides all but a recording longer than kMaxScenarioBytes; that one
// is judged by its lines as they come (NeedsLines), read through a
// LineSource of kLineCapacity bytes that ends at a zero byte.
class FileVerdict {
  public:
    static constexpr std::size_t kLineCapacity = kMaxRecordingLineBytes + 1;

    FileVerdict();
    ~FileVerdict();
    FileVerdict(const FileVerdict&) = delete;
    FileVerdict& operator=(const FileVerdict&) = delete;

    // `file` is open; `path` names it in the messages.
    void Begin(const ReadableFile& file, std::string_view path);
    bool NeedsLines() const noexcept;
    // Each line as the LineSource gave it (Got::Line, TooLong or Failed),
    // `place` its Here() before that Next, `number` its line_number() after.
    void Line(LineSource::Place place, LineSource::Got got, std::string_view line,
              std::uint64_t number);
    // After the last line (`lines` of them): true when the replay takes the
    // file; else false with `error` what it says.
    bool End(std::uint64_t lines, std::string& error);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qmx27format
