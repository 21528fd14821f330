#include "session_reader.h"

#include <cstdint>
#include <cstring>

#include "recording_stream.h"
#include "scenario_line.h"
#include "scenario_settings.h"
#include "session_format.h"

namespace qmx27session {

using namespace qmx27format::scenario_syntax;
using qmx27format::kDescriptorFields;

namespace {

// True for a comment that starts a call's record (its time after the "#").
bool IsCallComment(std::string_view line) {
    qmx27format::CallCommentView ignored;
    std::string_view why;
    return qmx27format::ReadCallComment(line.substr(1), ignored, why);
}

bool FieldByName(std::string_view name, std::size_t &field) {
    for (std::size_t i = 0; i < qmx27format::kDescriptorFieldCount; ++i) {
        if (kDescriptorFields[i].name == name) {
            field = i;
            return true;
        }
    }
    return false;
}

FieldChange ChangeOf(std::size_t field, Value &value) {
    FieldChange change;
    change.field = static_cast<std::uint8_t>(field);
    change.integer = kDescriptorFields[field].kind == qmx27format::FieldKind::Signed32
                         ? value.integer
                         : static_cast<std::int64_t>(value.unsigned_integer);
    change.real = value.real;
    change.text = value.text.bytes;
    return change;
}

}  // namespace

SessionReader::SessionReader(std::string path) : path_(std::move(path)) {}

// Keeps the first error only, since later ones tend to follow from it. It returns false so that a
// caller can report and leave in one statement. Before the first line is read there is no line
// number to name.
bool SessionReader::Fail(const std::string &what) {
    if (error_.empty()) {
        const std::uint64_t line = lines_.line_number();
        error_ =
            line > 0 ? path_ + " line " + std::to_string(line) + ": " + what : path_ + ": " + what;
    }
    return false;
}

// Must look at error_ before Fail fills it in; otherwise the test would find this very error.
bool SessionReader::Unreadable(const std::string &what) {
    unreadable_ = error_.empty();
    return Fail(what);
}

bool SessionReader::ReadLine() {
    line_start_ = lines_.Here().offset;
    switch (lines_.Next(line_)) {
        case qmx27format::LineSource::Got::Line:
            offset_ = lines_.Here().offset;
            if (lines_.line_number() == 1) crlf_ = !line_.empty() && line_.back() == '\r';
            return true;
        case qmx27format::LineSource::Got::End:
            return false;
        case qmx27format::LineSource::Got::TooLong:
            return Fail("a line longer than " +
                        std::to_string(qmx27format::kMaxRecordingLineBytes) + " bytes");
        case qmx27format::LineSource::Got::Failed:
            break;
    }
    return Unreadable("cannot be read");
}

bool SessionReader::Open() {
    std::string cause;
    if (!file_.Open(path_.c_str(), cause)) return Fail("cannot be read (" + cause + ")");
    lines_.OpenFile(file_, qmx27format::kMaxRecordingLineBytes);
    // What a tap had reserved and not yet written ends the recording.
    lines_.EndAtZero(true);
    record_.Reserve(qmx27format::RecordingStream::kMaxWords);
    // The header: comments and settings before the first call comment.
    while (ReadLine()) {
        std::string_view line = Trim(line_);
        if (lines_.line_number() == 1 && line.substr(0, 3) == "\xEF\xBB\xBF")
            line = Trim(line.substr(3));
        if (line.empty()) continue;
        if (line.front() == '#') {
            if (IsCallComment(line)) {
                have_line_ = true;
                header_end_ = line_start_;
                break;
            }
            HeaderComment(line.substr(1));
            continue;
        }
        if (!ReadSetting(line, nullptr)) return false;
    }
    if (failed()) return false;
    if (!replay_) return Fail("not a recording: it has no \"replay = on\" before its first call");
    if (!have_line_) header_end_ = offset_;
    return true;
}

void SessionReader::HeaderComment(std::string_view comment) {
    const std::size_t at = comment.find(qmx27format::kHeaderLibrary);
    if (at != std::string_view::npos && header_.library.empty()) {
        std::string ignored;
        std::size_t budget = qmx27format::kMaxRecordingLineBytes;
        if (ReadValue(Trim(comment.substr(at + qmx27format::kHeaderLibrary.size())), Kind::Text, 0,
                      budget, value_, ignored)) {
            header_.library = value_.text.bytes;
        }
    }
    const std::string_view started = qmx27format::kHeaderStarted;
    if (comment.substr(0, started.size()) == started && header_.started.empty()) {
        std::string_view rest = comment.substr(started.size());
        if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
        header_.started = std::string(rest);
    }
}

bool SessionReader::StartCall(std::string_view comment, Call &call) {
    qmx27format::CallCommentView line;
    std::string_view why;
    qmx27format::ReadCallComment(comment, line, why);
    if (!why.empty()) return Fail(std::string(why));
    call.at_us = line.at_us;
    call.op = line.op;
    call.line = "QMX27_";
    call.line += qmx27format::OpName(line.op);
    call.line += line.args;
    if (line.result == qmx27format::kDidNotReturn) {
        call.returned = false;
        call.fault = std::string(qmx27format::kDidNotReturn);
    } else if (call.op != Op::GetErrorString) {
        bool negative = false;
        std::uint64_t magnitude = 0;
        if (ParseInteger(line.result, negative, magnitude) == IntParse::Ok &&
            magnitude <= (std::uint64_t{1} << 32)) {
            call.result = SignedValue(negative, magnitude);
        }
    }
    if (call.op == Op::GetErrorString) {
        const std::string_view code = qmx27format::args::kCode;
        const std::size_t code_at = call.line.find(code);
        bool negative = false;
        std::uint64_t magnitude = 0;
        if (code_at != std::string::npos &&
            ParseInteger(std::string_view(call.line).substr(code_at + code.size()), negative,
                         magnitude) == IntParse::Ok &&
            magnitude <= (std::uint64_t{1} << 31)) {
            call.code = static_cast<std::int32_t>(SignedValue(negative, magnitude));
        }
    }
    const auto op = static_cast<std::size_t>(call.op);
    if (numbers_[op] == INT32_MAX)
        return Fail("more calls of an operation than a call number counts");
    call.number = ++numbers_[op];
    numbered_ = false;
    call.index = ++calls_;
    record_.Clear(call.op, call.number);
    return true;
}

bool SessionReader::ReadSetting(std::string_view line, Call *call) {
    ScenarioLine setting_line;
    std::string error;
    if (ReadScenarioLine(line, setting_line, error) != LineKind::Setting) return Fail(error);
    const Setting &setting = *setting_line.setting;
    const std::string_view key = setting_line.key;
    if (setting_line.value.empty()) return Fail(Shown(key, false) + ": missing value");
    Kind kind = setting.kind;
    std::size_t max_text = 0;
    ValueKind(setting, setting_line.context, kind, max_text);
    std::size_t budget = qmx27format::kMaxRecordingLineBytes;
    if (!ReadValue(setting_line.value, kind, max_text, budget, value_, error)) {
        return Fail(Shown(key, false) + ": " + error);
    }

    const std::string_view pattern = setting.pattern;
    if (pattern == qmx27format::key::kReplay) {
        replay_ = value_.on;
        return true;
    }
    if (pattern == qmx27format::key::kEndsEarly) {
        ends_early_ = value_.text.bytes;
        return true;
    }
    if (call == nullptr) return true;  // a setting of the scenario before the first call

    // A setting of one call: it must be the call it follows; its record is
    // kept as a replay keeps it.
    Op op = Op::Init;
    std::int32_t number = 0;
    if (CallOfSetting(setting, setting_line.context, op, number)) {
        if (op != call->op || (number != call->number && (numbered_ || number < call->number))) {
            return Fail(Shown(key, false) + ": a setting of " +
                        std::string(qmx27format::OpName(op)) + "." + std::to_string(number) +
                        " in the record of " + CallName(*call));
        }
        if (number != call->number) {
            // A recording cut from a later call on numbers its calls from
            // there: the first setting of a call gives its number.
            call->number = number;
            numbers_[static_cast<std::size_t>(op)] = number;
            record_.call = number;
        }
        numbered_ = true;
        if (pattern == qmx27format::key::kRaise && interrupt_.empty()) {
            interrupt_ = std::string(setting_line.value) + " during " + CallName(*call);
        }
        setting.record(record_, setting_line.context, value_);
        return true;
    }
    if (pattern == qmx27format::key::kText) {
        if (call->op != Op::GetErrorString) {
            return Fail(Shown(key, false) + ": a text in the record of " + CallName(*call));
        }
        call->text_given = true;
        call->text_null = value_.text.is_null;
        call->text = value_.text.bytes;
        return true;
    }
    // crate.*, ident.*, config.*: the fields the first call of an operation
    // fills; other settings of the stand-in play no part.
    const std::size_t dot = pattern.find('.');
    std::size_t field = 0;
    if (dot != std::string_view::npos && FieldByName(pattern.substr(dot + 1), field) &&
        kDescriptorFields[field].setting == pattern.substr(0, dot)) {
        call->desc.push_back(ChangeOf(field, value_));
    }
    return true;
}

void SessionReader::EndCall(Call &call) {
    const qmx27format::CallRecord &r = record_;
    if (r.result) call.result = *r.result;
    if (r.lchannel) call.result = *r.lchannel;
    if (r.duration) call.duration_us = *r.duration;
    if (r.fault_given) {
        call.returned = false;
        call.fault = qmx27format::FaultName(r.fault);
    }
    if (r.words_given) call.words.assign(r.words.begin(), r.words.end());
    call.freq = r.freq;
    call.freq_set = r.freq_given;
    for (std::size_t i = 0; i < r.field_count; ++i) {
        const qmx27format::CallRecord::Field &f = r.fields[i];
        call.desc.push_back({f.field, f.integer, f.real, std::string(f.Text())});
    }
    if (call.op != Op::GetErrorString) return;
    if (const qmx27format::CallRecord::Text *text = r.TextFor(call.code)) {
        call.text_given = true;
        call.text_null = text->is_null;
        call.text.assign(r.TextBytes(*text), text->size);
    }
    auto known = texts_.find(call.code);
    if (call.text_given) {
        if (known != texts_.end()) {
            known->second = {call.text_null, call.text};
        } else if (texts_.size() < kMaxCodes) {
            texts_.emplace(call.code, std::make_pair(call.text_null, call.text));
        }
    } else if (known != texts_.end()) {
        call.text_null = known->second.first;
        call.text = known->second.second;
    } else {
        call.text_null = true;
    }
}

// Returns false at the end as well as on an error; failed() tells them apart. On an error within a
// record the call is only partly filled and must not be used.
bool SessionReader::Next(Call &call) {
    call.Clear();
    if (!file_.IsOpen() || failed()) return false;
    if (!have_line_) {
        Finish();
        return false;
    }
    have_line_ = false;
    // Still the start of the waiting call comment, as no line has been read since.
    record_begin_ = line_start_;
    if (!StartCall(Trim(line_).substr(1), call)) return false;
    // The record's end moves on with each setting and ordinary comment, but not with blank lines,
    // so blanks between two calls belong to neither record.
    record_end_ = offset_;
    while (ReadLine()) {
        const std::string_view line = Trim(line_);
        if (line.empty()) continue;
        if (line.front() == '#') {
            if (IsCallComment(line)) {
                have_line_ = true;
                break;
            }
            record_end_ = offset_;
            continue;
        }
        if (!ReadSetting(line, &call)) return false;
        record_end_ = offset_;
    }
    if (failed()) return false;
    EndCall(call);
    // Finish describes the last call from these copies, since the Call itself belongs to the
    // caller.
    last_op_ = call.op;
    last_name_ = CallName(call);
    last_returned_ = call.returned;
    last_fault_ = call.fault;
    last_complete_ = call.duration_us.has_value();
    // No further call comment was found, so the ending is settled together with the last call, not
    // one Next later.
    if (!have_line_) Finish();
    return true;
}

// Decides the ending once; later calls change nothing. The order of the tests is the order of
// precedence: an explicit note that the recording ends early comes first, and a call that did not
// return comes before the missing duration, which it may well lack too. An interrupt or a zero
// tail counts only when the last call is complete.
void SessionReader::Finish() {
    if (finished_) return;
    finished_ = true;
    const std::string last = "call " + std::to_string(calls_) + ", " + last_name_;
    if (ends_early_) {
        end_ = {Ending::EndsEarly, *ends_early_ + " (after " + last + ")"};
    } else if (calls_ == 0) {
        end_ = {Ending::Incomplete, "the recording holds no call"};
    } else if (!last_returned_) {
        end_ = {Ending::DidNotReturn, last + ": " + last_fault_};
    } else if (!last_complete_) {
        end_ = {Ending::Incomplete,
                "the record of the last call (" + last + ") stops before its duration"};
    } else if (!interrupt_.empty()) {
        end_ = {Ending::Interrupted, interrupt_ + "; the recording goes on to " + last};
    } else if (lines_.ended_at_zero()) {
        // The tap's reserved space, never cut to the recording's length: the
        // process did not end its own way.
        end_ = {Ending::Signalled, "the process ended after " + last +
                                       " without closing the recording (a signal such as an "
                                       "interrupt, killed, or a fault outside the library)"};
    } else {
        end_ = {Ending::Whole, std::to_string(calls_) + " calls, the last " + last_name_};
    }
}

}  // namespace qmx27session
