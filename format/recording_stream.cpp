/*
 * Reads a recording line by line and gathers the settings of one call into a CallRecord. Next
 * reads on until a line belongs to another call and puts that line back; Apply reads each value
 * into value_ and has the setting store it in the record. Call answers from current_, filled
 * through the operation's index or by running Next forward. Open must come first, and the
 * reference Call returns is to a member that later calls rewrite.
 */
#include "recording_stream.h"

#include <algorithm>
#include <string>

#include "scenario_line.h"
#include "scenario_settings.h"

namespace qmx27format {

using namespace scenario_syntax;

void RecordingStream::Open(const RecordingSource& source, std::optional<Op> only) {
    source_ = &source;
    only_ = only;
    if (source.file != nullptr) {
        lines_.OpenFile(*source.file, kMaxRecordingLineBytes + 1);
    } else {
        lines_.OpenText(source.text);
    }
    lines_.EndAtZero(true);
    // The room is taken here because Next and Call are noexcept: an allocation that throws there
    // would end the process.
    value_.words.reserve(kMaxWords);
    value_.text.bytes.reserve(kMaxRecordingLineBytes);
    current_.Reserve(kMaxWords);
    absent_.Reserve(0);
    // Number 0 means no record, so Call does not answer from a record of an earlier source.
    current_.Clear(Op::Init, 0);
    at_end_ = false;
    if (only_) {
        const auto o = static_cast<std::size_t>(*only_);
        at_end_ = !source.any[o];
        if (!at_end_) lines_.Seek(source.first[o]);
    }
}

bool RecordingStream::Next(CallRecord& record) noexcept {
    if (source_ == nullptr) return false;
    bool have = false;
    while (!at_end_) {
        const LineSource::Place place = lines_.Here();
        // last is where the last setting's line starts, so that line is still read: with last at
        // 500, a line at 500 passes and one at 540 ends the reading.
        if (only_ && place.offset > source_->last[static_cast<std::size_t>(*only_)].offset) {
            at_end_ = true;  // past the operation's last setting
            break;
        }
        std::string_view line;
        if (lines_.Next(line) != LineSource::Got::Line) {
            at_end_ = true;
            break;
        }
        if (only_) {
            // A glance at the key first: most lines are other operations'.
            if (!line.empty() && line.front() == '#') continue;
            std::string_view key = Trim(line);
            const std::size_t equals = key.find('=');
            if (key.empty() || key.front() == '#' || equals == std::string_view::npos) continue;
            Op op = Op::Init;
            // Lines of other operations are dropped before the comparison with record below, so
            // they do not split a call's record in two.
            if (!OpOfKey(Trim(key.substr(0, equals)), op) || op != *only_) continue;
        }
        ScenarioLine parsed;
        std::string error;
        const LineKind kind = ReadScenarioLine(line, parsed, error);
        if (kind == LineKind::Blank) continue;
        if (kind == LineKind::Bad) {
            at_end_ = true;  // the file changed since it was checked
            break;
        }
        Op op = Op::Init;
        std::int32_t call = 0;
        if (!CallOfSetting(*parsed.setting, parsed.context, op, call)) continue;
        if (only_ && op != *only_) continue;
        if (have && (op != record.op || call != record.number)) {
            lines_.Back(place);  // the next record's first line
            break;
        }
        if (!have) {
            record.Clear(op, call);
            record.first_offset = place.offset;
            record.first_line = place.line + 1;
        }
        have = true;
        if (!Apply(parsed, record)) {
            at_end_ = true;
            break;
        }
        record.end_offset = lines_.Here().offset;
    }
    return have;
}

bool RecordingStream::Apply(std::string_view line, CallRecord& record) noexcept {
    ScenarioLine parsed;
    std::string error;
    if (ReadScenarioLine(line, parsed, error) != LineKind::Setting) return false;
    return Apply(parsed, record);
}

bool RecordingStream::Apply(const scenario_syntax::ScenarioLine& parsed,
                            CallRecord& record) noexcept {
    std::string error;
    Kind value_kind = parsed.setting->kind;
    std::size_t max_text = 0;
    ValueKind(*parsed.setting, parsed.context, value_kind, max_text);
    // A fresh budget for each line, so the limit is not used up over the recording.
    std::size_t budget = kMaxTextBytesTotal;
    // value_ is reused, so a null text of an earlier line must not carry over.
    value_.text.is_null = false;
    if (parsed.setting->record == nullptr ||
        !ReadValue(parsed.value, value_kind, max_text, budget, value_, error))
        return false;
    parsed.setting->record(record, parsed.context, value_);
    value_.words.clear();
    return true;
}

const CallRecord& RecordingStream::Call(std::int32_t call) noexcept {
    if (source_ == nullptr) {
        absent_.Clear(only_.value_or(Op::Init), 0);
        return absent_;
    }
    if (current_.number == call && call != 0) return current_;
    const auto& index = source_->index[static_cast<std::size_t>(only_.value_or(Op::Init))];
    if (only_ && !index.empty()) {
        // Calls out of order (a short recording): each line of the call.
        current_.Clear(*only_, 0);
        // Needs the index sorted by call. With entries for calls 1, 2, 2 and 4, call 2 starts at
        // the second entry and reads two lines; call 3 lands on 4 and reads none, which leaves
        // number 0.
        const auto first =
            std::lower_bound(index.begin(), index.end(), call,
                             [](const auto& entry, std::int32_t c) { return entry.first < c; });
        for (auto at = first; at != index.end() && at->first == call; ++at) {
            lines_.Seek(at->second);
            std::string_view line;
            if (lines_.Next(line) != LineSource::Got::Line) break;
            if (current_.number == 0) current_.Clear(*only_, call);
            if (!Apply(line, current_)) break;
        }
        if (current_.number == call) return current_;
        absent_.Clear(*only_, 0);
        return absent_;
    }
    // If the reading passes the call, the later record stays in current_: from 4, asking for 6
    // when the file goes on with 5 and 8 gives absent_, and asking for 8 then needs no reading.
    while (current_.number < call && Next(current_)) {
    }
    if (current_.number == call) return current_;
    absent_.Clear(only_.value_or(Op::Init), 0);
    return absent_;
}

}  // namespace qmx27format
