#include "scenario_reader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <tuple>

#include "line_source.h"
#include "regular_file.h"
#include "scenario_keys.h"
#include "scenario_line.h"
#include "scenario_settings.h"
#include "scenario_values.h"
#include "session_format.h"

namespace qmx27format {
namespace {

using namespace scenario_syntax;

std::string TooLargeText(std::string_view name) {
    return "Scenario " + std::string(name) + ": the file is larger than " +
           std::to_string(kMaxScenarioBytes) + " bytes, the limit for a scenario";
}

// True when one of the lines of `head` sets replay = on: the scenario is a
// recording. Only the shape is looked at; the reading proper judges. As
// there, a line that starts with a zero byte ends the lines.
bool SaysReplayOn(std::string_view head) {
    if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);  // UTF-8 byte-order mark
    LineSource lines;
    lines.OpenText(head);
    lines.EndAtZero(true);
    std::string_view line;
    while (lines.Next(line) == LineSource::Got::Line) {
        line = Trim(line);
        const std::size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
        if (Trim(line.substr(0, equals)) == "replay" && Trim(line.substr(equals + 1)) == "on")
            return true;
    }
    return false;
}

// The reading of one scenario.
class Reader {
  public:
    // `in_order`: the recording's calls must come in order (it is not
    // read whole).
    Reader(std::string_view name, bool recording, bool in_order, SettingSink* sink)
        : name_(name), recording_(recording), in_order_(in_order), sink_(sink) {
        prefix_ = "Scenario " + std::string(name) + " line ";
        if (recording_) {
            // Room for a line's words and texts, so that reading the
            // recording again as the calls come allocates nothing.
            value_.words.reserve(kMaxRecordingLineBytes / 2);
            value_.text.bytes.reserve(kMaxRecordingLineBytes);
        }
    }

    bool Read(LineSource& lines, RecordingSource* source, std::string& error);
    // One line as `lines` gave it (not the end), taken before the Next
    // at `place`; false with `error` set when the scenario is refused.
    bool Line(LineSource::Place place, LineSource::Got got, std::string_view line,
              std::uint64_t number, RecordingSource* source, std::string& error);
    // After the last of `lines` lines.
    bool Finish(std::uint64_t lines, RecordingSource* source, std::string& error);

  private:
    bool Fail(std::uint64_t line, const std::string& what, std::string& error) const {
        error = prefix_ + std::to_string(line) + ": " + what;
        return false;
    }
    // A setting of one call of a recording: in order, not twice, checked.
    bool CallSetting(const ScenarioLine& parsed, std::uint64_t number, Op op, std::int32_t call,
                     std::string& error);

    std::string_view name_;
    bool recording_;
    bool in_order_;
    SettingSink* sink_;
    bool replay_ = false;                  // replay = on
    std::uint64_t first_replay_only_ = 0;  // line of the first replay setting
    std::string first_replay_key_;
    std::string prefix_;
    Value value_;
    std::size_t text_budget_ = kMaxTextBytesTotal;
    // (setting, its placeholders' values) -> line where it was set; in a
    // recording only the settings of the whole scenario.
    std::map<std::tuple<std::size_t, std::int64_t, std::int64_t, std::int64_t>, std::uint64_t>
        seen_;
    // A recording: per operation, the call whose settings come now and
    // those settings.
    std::array<std::int32_t, kOpCount> call_{};
    struct Seen {
        std::size_t setting = 0;
        std::int64_t index[kMaxPlaceholders] = {};
        std::uint64_t line = 0;
    };
    std::array<std::array<Seen, kMaxCallSettings>, kOpCount> call_seen_{};
    std::array<std::size_t, kOpCount> call_seen_count_{};
    std::array<bool, kOpCount> out_of_order_{};
};

bool Reader::CallSetting(const ScenarioLine& parsed, std::uint64_t number, Op op, std::int32_t call,
                         std::string& error) {
    const auto o = static_cast<std::size_t>(op);
    if (call < call_[o]) {
        return Fail(number,
                    Shown(parsed.key, false) + ": call " + std::to_string(call) + " of QMX27_" +
                        std::string(OpName(op)) + " comes after call " + std::to_string(call_[o]) +
                        " of it; a recording holds the calls of each operation in their order",
                    error);
    }
    if (call > call_[o]) {
        call_[o] = call;
        call_seen_count_[o] = 0;
    }
    auto& seen = call_seen_[o];
    for (std::size_t i = 0; i < call_seen_count_[o]; ++i) {
        const Seen& s = seen[i];
        if (s.setting == parsed.setting_index && s.index[0] == parsed.context.index[0] &&
            s.index[1] == parsed.context.index[1] && s.index[2] == parsed.context.index[2]) {
            return Fail(number,
                        "duplicate setting " + Shown(parsed.key) + " (first set on line " +
                            std::to_string(s.line) + ")",
                        error);
        }
    }
    if (call_seen_count_[o] == seen.size()) {
        return Fail(number,
                    Shown(parsed.key, false) + ": more than " + std::to_string(kMaxCallSettings) +
                        " settings for call " + std::to_string(call) + " of QMX27_" +
                        std::string(OpName(op)) + ", the limit for one call of a recording",
                    error);
    }
    Seen& s = seen[call_seen_count_[o]++];
    s.setting = parsed.setting_index;
    std::copy(std::begin(parsed.context.index), std::end(parsed.context.index), s.index);
    s.line = number;
    return true;
}

bool Reader::Read(LineSource& lines, RecordingSource* source, std::string& error) {
    while (true) {
        const LineSource::Place place = lines.Here();
        std::string_view line;
        const LineSource::Got got = lines.Next(line);
        if (got == LineSource::Got::End) break;
        if (!Line(place, got, line, lines.line_number(), source, error)) return false;
    }
    return Finish(lines.line_number(), source, error);
}

bool Reader::Line(LineSource::Place place, LineSource::Got got, std::string_view line,
                  std::uint64_t number, RecordingSource* source, std::string& error) {
    if (got == LineSource::Got::TooLong) {
        return Fail(number + 1,
                    "the line is longer than " + std::to_string(kMaxRecordingLineBytes) +
                        " bytes, the limit for a line of a recording",
                    error);
    }
    if (got == LineSource::Got::Failed) {
        error = "Scenario " + std::string(name_) + ": cannot be read (a read failed)";
        return false;
    }
    if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);

    ScenarioLine parsed;
    std::string what;
    switch (ReadScenarioLine(line, parsed, what)) {
        case LineKind::Blank:
            return true;
        case LineKind::Bad:
            return Fail(number, what, error);
        case LineKind::Setting:
            break;
    }
    const Setting& setting = *parsed.setting;
    parsed.context.line = number > INT_MAX ? INT_MAX : static_cast<int>(number);
    Op op = Op::Init;
    std::int32_t call = 0;
    const bool of_call = recording_ && CallOfSetting(setting, parsed.context, op, call);
    // The simulated module's numbered settings (transfer.stall.<P>, ...)
    // have no effect in a replay: a long recording checks their values
    // but keeps neither them nor their keys, whose number is unbounded.
    const bool unkept =
        in_order_ && !of_call && setting.pattern.find("{n}") != std::string_view::npos;
    if (of_call && in_order_) {
        if (!CallSetting(parsed, number, op, call, error)) return false;
    } else if (!unkept) {
        const auto [previous, inserted] =
            seen_.emplace(std::make_tuple(parsed.setting_index, parsed.context.index[0],
                                          parsed.context.index[1], parsed.context.index[2]),
                          number);
        if (!inserted) {
            return Fail(number,
                        "duplicate setting " + Shown(parsed.key) + " (first set on line " +
                            std::to_string(previous->second) + ")",
                        error);
        }
    }
    if (parsed.value.empty())
        return Fail(number, Shown(parsed.key, false) + ": missing value", error);
    Kind kind = setting.kind;
    std::size_t max_text = 0;
    ValueKind(setting, parsed.context, kind, max_text);
    // A call's texts are its own, not the session's: each within a line.
    std::size_t call_budget = kMaxCallTextBytes;
    if (of_call && (max_text == 0 || max_text > kMaxCallTextBytes)) max_text = kMaxCallTextBytes;
    std::size_t& budget = of_call ? call_budget : text_budget_;
    // A text kept for the whole session costs a little more than its bytes.
    if (recording_ && !of_call && setting.kind == Kind::TextOrNull) {
        if (budget < kKeptTextCost)
            return Fail(number,
                        Shown(parsed.key, false) + ": the scenario's texts would exceed " +
                            std::to_string(kMaxTextBytesTotal) +
                            " bytes, the limit for all its texts together",
                        error);
        budget -= kKeptTextCost;
    }
    std::string value_error;
    value_.text.is_null = false;
    if (!ReadValue(parsed.value, kind, max_text, budget, value_, value_error))
        return Fail(number, Shown(parsed.key, false) + ": " + value_error, error);
    if (of_call) {
        const auto o = static_cast<std::size_t>(op);
        if (!source->any[o]) source->first[o] = place;
        source->any[o] = true;
        source->last[o] = place;
        if (!in_order_) {
            source->index[o].emplace_back(call, place);
            if (call < call_[o]) out_of_order_[o] = true;
            call_[o] = std::max(call_[o], call);
        }
        // The last text of each code, for the calls after the recording.
        if (op == Op::GetErrorString && setting.kind == Kind::TextOrNull) {
            const auto code = static_cast<std::int32_t>(parsed.context.index[0]);
            auto& kept = source->last_texts[code];
            if (kept.first == 0) text_budget_ -= std::min(text_budget_, kKeptTextCost);
            if (call >= kept.first) {
                const std::size_t size = value_.text.bytes.size();
                text_budget_ += kept.second.bytes.size();
                if (size > text_budget_) {
                    return Fail(number,
                                Shown(parsed.key, false) + ": the scenario's texts would exceed " +
                                    std::to_string(kMaxTextBytesTotal) +
                                    " bytes, the limit for all its texts together",
                                error);
                }
                text_budget_ -= size;
                kept.first = call;
                kept.second = value_.text;
            }
        }
    } else if (!unkept) {
        if (setting.pattern == key::kReplay) replay_ = value_.on;
        if (sink_ != nullptr) sink_->Take(parsed, value_);
    }
    value_.words.clear();
    if (setting.replay_only && first_replay_only_ == 0) {
        first_replay_only_ = number;
        first_replay_key_ = Shown(parsed.key, false);
    }
    return true;
}

bool Reader::Finish(std::uint64_t lines, RecordingSource* source, std::string& error) {
    if (first_replay_only_ != 0 && !replay_) {
        return Fail(first_replay_only_,
                    first_replay_key_ + ": a setting of a replay, which needs replay = on", error);
    }
    if (source != nullptr) {
        source->lines = lines;
        // An index only where the calls are out of order.
        for (std::size_t o = 0; o < kOpCount; ++o) {
            auto& index = source->index[o];
            if (!out_of_order_[o]) {
                std::vector<std::pair<std::int32_t, LineSource::Place>>().swap(index);
                continue;
            }
            std::stable_sort(index.begin(), index.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        }
    }
    return true;
}

// Reads `lines`, a recording when `recording`; `source` (a recording's)
// gets the places of its operations and goes into `recording_out`.
bool Read(LineSource& lines, std::string_view name, bool recording,
          std::shared_ptr<RecordingSource> source, SettingSink* sink,
          std::shared_ptr<const RecordingSource>* recording_out, std::string& error) {
    lines.EndAtZero(recording);
    Reader reader(name, recording, source->text.empty() && source->file != nullptr, sink);
    if (!reader.Read(lines, source.get(), error)) return false;
    if (recording && recording_out != nullptr) *recording_out = std::move(source);
    return true;
}

// A UTF-16 file (what Notepad saves as "Unicode") starts with its byte-order
// mark; read as bytes it would fail on its first line as an unknown setting.
bool RefusedAsUtf16(std::string_view head, std::string_view name, std::string& error) {
    if (head.substr(0, 2) != "\xFF\xFE" && head.substr(0, 2) != "\xFE\xFF") return false;
    error = "Scenario " + std::string(name) +
            ": the file is UTF-16 (Notepad's \"Unicode\"), which is not read: save it as UTF-8 "
            "or ANSI";
    return true;
}

// The head of `file`, as far as a scenario may go: all of an ordinary one.
// The size is only a hint (a file may grow, /proc files say 0): what counts
// is what can be read.
bool ReadHead(const ReadableFile& file, std::string_view path, std::string& head,
              std::string& error) {
    // Read in pieces of a size that any file takes (some /proc files refuse
    // reads of odd sizes), to one piece beyond the limit.
    constexpr std::size_t kPiece = 16384;
    head.assign(kMaxScenarioBytes + kPiece, '\0');
    std::size_t got = 0;
    while (got <= kMaxScenarioBytes) {
        const std::int64_t n = file.ReadAt(got, head.data() + got, kPiece);
        if (n < 0) {
            // A file that says it is larger than a scenario may be, and
            // cannot be read to show that it is a recording, is too large.
            error = file.size() > kMaxScenarioBytes
                        ? TooLargeText(path)
                        : "Scenario " + std::string(path) + ": cannot be read (" +
                              std::strerror(errno) + ")";
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    return true;
}

}  // namespace

bool ReadScenario(std::string_view content, std::string_view name, SettingSink* sink,
                  std::shared_ptr<const RecordingSource>* recording_out, std::string& error) {
    if (RefusedAsUtf16(content, name, error)) return false;
    const bool recording = SaysReplayOn(content.substr(0, kMaxScenarioBytes));
    if (content.size() > kMaxScenarioBytes && !recording) {
        error = TooLargeText(name);
        return false;
    }
    auto source = std::make_shared<RecordingSource>();
    LineSource lines;
    if (recording) {
        source->text = std::string(content);
        lines.OpenText(source->text);
    } else {
        lines.OpenText(content);
    }
    return Read(lines, name, recording, std::move(source), sink, recording_out, error);
}

std::string_view UnquotedPath(std::string_view path) noexcept {
    // A path in double quotes, as `set QMX27SIM_SCENARIO="C:\My bench\x.txt"`
    // leaves it in the variable, names the file inside them.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
        path = path.substr(1, path.size() - 2);
    }
    return path;
}

bool ReadScenarioFile(const char* named, SettingSink* sink,
                      std::shared_ptr<const RecordingSource>* recording_out, std::string& error) {
    const std::string path(UnquotedPath(named));
    auto file = std::make_shared<ReadableFile>();
    std::string cause;
    if (!file->Open(path.c_str(), cause)) {
        error = "Scenario " + std::string(path) + ": cannot be read (" + cause + ")";
        return false;
    }
    std::string head;
    if (!ReadHead(*file, path, head, error)) return false;
    if (RefusedAsUtf16(head, path, error)) return false;
    if (head.size() <= kMaxScenarioBytes)
        return ReadScenario(head, path, sink, recording_out, error);
    if (!SaysReplayOn(std::string_view(head).substr(0, kMaxScenarioBytes))) {
        error = TooLargeText(path);
        return false;
    }
    auto source = std::make_shared<RecordingSource>();
    source->file = file;
    LineSource lines;
    lines.OpenFile(*file, kMaxRecordingLineBytes + 1);
    return Read(lines, path, true, std::move(source), sink, recording_out, error);
}

struct FileVerdict::State {
    std::string path;
    RecordingSource source;
    std::unique_ptr<Reader> reader;  // for the lines: a recording read line by line
    bool decided = false;
    bool taken = false;
    std::string error;
};

FileVerdict::FileVerdict() : state_(std::make_unique<State>()) {}
FileVerdict::~FileVerdict() = default;

void FileVerdict::Begin(const ReadableFile& file, std::string_view path) {
    State& s = *state_;
    s = State{};
    s.path = std::string(path);
    s.decided = true;
    std::string head;
    if (!ReadHead(file, s.path, head, s.error) || RefusedAsUtf16(head, s.path, s.error)) return;
    if (head.size() <= kMaxScenarioBytes) {
        s.taken = ReadScenario(head, s.path, nullptr, nullptr, s.error);
        return;
    }
    if (!SaysReplayOn(std::string_view(head).substr(0, kMaxScenarioBytes))) {
        s.error = TooLargeText(s.path);
        return;
    }
    s.reader = std::make_unique<Reader>(s.path, true, true, nullptr);
    s.decided = false;
}

bool FileVerdict::NeedsLines() const noexcept { return state_->reader != nullptr; }

void FileVerdict::Line(LineSource::Place place, LineSource::Got got, std::string_view line,
                       std::uint64_t number) {
    State& s = *state_;
    if (s.decided || got == LineSource::Got::End) return;
    if (!s.reader->Line(place, got, line, number, &s.source, s.error)) s.decided = true;
}

bool FileVerdict::End(std::uint64_t lines, std::string& error) {
    State& s = *state_;
    if (!s.decided) {
        s.decided = true;
        s.taken = s.reader->Finish(lines, &s.source, s.error);
    }
    if (!s.taken) error = s.error;
    return s.taken;
}

}  // namespace qmx27format
