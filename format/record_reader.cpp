#include "record_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "recording_stream.h"
#include "scenario_line.h"
#include "scenario_reader.h"
#include "scenario_settings.h"

namespace qmx27format {

using namespace scenario_syntax;

namespace {

// True for a comment that starts a call's record (its time after the "#").
bool IsCallComment(std::string_view line) {
    CallCommentView ignored;
    std::string_view why;
    return ReadCallComment(line.substr(1), ignored, why);
}

bool FieldByName(std::string_view name, std::size_t &field) {
    for (std::size_t i = 0; i < kDescriptorFieldCount; ++i) {
        if (kDescriptorFields[i].name == name) {
            field = i;
            return true;
        }
    }
    return false;
}

void SetField(CallRecord::Field &change, std::size_t field, const Value &value) {
    change.field = static_cast<std::uint8_t>(field);
    change.integer = kDescriptorFields[field].kind == FieldKind::Signed32
                         ? value.integer
                         : static_cast<std::int64_t>(value.unsigned_integer);
    change.real = value.real;
    change.text = value.text.bytes;
}

}  // namespace

RecordReader::RecordReader(std::string path) : path_(std::move(path)) {}

RecordReader::~RecordReader() = default;

void RecordReader::AskVerdict() { verdict_ = std::make_unique<FileVerdict>(); }

bool RecordReader::Verdict(std::string &error) {
    if (verdict_ == nullptr) return true;
    // A file this reader could not open is for the verdict to open.
    if (!verdict_begun_) return ReadScenarioFile(path_.c_str(), nullptr, nullptr, error);
    if (verdict_lines_) {
        // The lines this reader has not read, for the verdict alone.
        while (!lines_over_) {
            const LineSource::Place place = lines_.Here();
            std::string_view line;
            const LineSource::Got got = lines_.Next(line);
            if (got != LineSource::Got::Line) lines_over_ = true;
            verdict_->Line(place, got, line, lines_.line_number());
        }
    }
    return verdict_->End(lines_.line_number(), error);
}

std::string RecordReader::TooLongText() {
    return "a line longer than " + std::to_string(kMaxRecordingLineBytes) + " bytes";
}

bool RecordReader::Fail(const std::string &what) { return FailAt(lines_.line_number(), what); }

bool RecordReader::FailAt(std::uint64_t line, const std::string &what) {
    if (error_.empty()) {
        error_ =
            line > 0 ? path_ + " line " + std::to_string(line) + ": " + what : path_ + ": " + what;
    }
    return false;
}

bool RecordReader::Unreadable(const std::string &what) {
    unreadable_ = error_.empty();
    return Fail(what);
}

bool RecordReader::ReadLine() {
    const LineSource::Place place = lines_.Here();
    line_start_ = place.offset;
    const LineSource::Got got = lines_.Next(line_);
    if (got != LineSource::Got::Line) lines_over_ = true;
    if (verdict_lines_) verdict_->Line(place, got, line_, lines_.line_number());
    switch (got) {
        case LineSource::Got::Line:
            // Read for the verdict through a buffer one byte larger, a
            // line is held to the same length as without it.
            if (verdict_lines_ && line_.size() >= kMaxRecordingLineBytes)
                return FailAt(lines_.line_number() - 1, TooLongText());
            offset_ = lines_.Here().offset;
            if (lines_.line_number() == 1) crlf_ = !line_.empty() && line_.back() == '\r';
            return true;
        case LineSource::Got::End:
            return false;
        case LineSource::Got::TooLong:
            return Fail(TooLongText());
        case LineSource::Got::Failed:
            break;
    }
    return Unreadable("cannot be read");
}

bool RecordReader::Open() {
    std::string cause;
    if (!file_.Open(path_.c_str(), cause)) return Fail("cannot be read (" + cause + ")");
    std::size_t capacity = kMaxRecordingLineBytes;
    // The verdict names the file inside double quotes: only a path without
    // them is the file this reader reads.
    if (verdict_ != nullptr && UnquotedPath(path_) == path_) {
        verdict_->Begin(file_, path_);
        verdict_begun_ = true;
        verdict_lines_ = verdict_->NeedsLines();
        if (verdict_lines_) capacity = FileVerdict::kLineCapacity;
    }
    lines_.OpenFile(file_, capacity);
    // What a tap had reserved and not yet written ends the recording.
    lines_.EndAtZero(true);
    // The header: comments and settings before the first call comment.
    while (ReadLine()) {
        std::string_view line = Trim(line_);
        if (lines_.line_number() == 1 && line.substr(0, 3) == "\xEF\xBB\xBF")
            line = Trim(line.substr(3));
        if (line.empty()) continue;
        if (NotedEndMark(line)) continue;
        if (line.front() == '#') {
            if (IsCallComment(line)) {
                have_line_ = true;
                header_end_ = line_start_;
                break;
            }
            if (line == kHeaderEndMark) announces_mark_ = true;
            HeaderComment(line.substr(1));
            continue;
        }
        if (!ReadSetting(line, nullptr)) return false;
    }
    if (failed()) return false;
    if (!replay_) return Fail("not a recording: it has no \"replay = on\" before its first call");
    if (!have_line_) {
        header_end_ = offset_;
        resume_ = lines_.Here();
    }
    return true;
}

bool RecordReader::NotedEndMark(std::string_view line) {
    std::uint64_t calls = 0, bytes = 0;
    if (!ReadEndMark(line, calls, bytes)) {
        // Anything after the mark: it is not the file's end.
        if (mark_.seen) mark_.followed = true;
        return false;
    }
    if (mark_.seen) mark_.followed = true;
    mark_ = {true, false, offset_ - line_start_ > line_.size(), calls, bytes, line_start_};
    return true;
}

void RecordReader::HeaderComment(std::string_view comment) {
    const std::size_t at = comment.find(kHeaderLibrary);
    if (at != std::string_view::npos && header_.library.empty()) {
        std::string ignored;
        std::size_t budget = kMaxRecordingLineBytes;
        if (ReadValue(Trim(comment.substr(at + kHeaderLibrary.size())), Kind::Text, 0, budget,
                      value_, ignored)) {
            header_.library = value_.text.bytes;
        }
    }
    const std::string_view started = kHeaderStarted;
    if (comment.substr(0, started.size()) == started && header_.started.empty()) {
        std::string_view rest = comment.substr(started.size());
        if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
        header_.started = std::string(rest);
    }
}

bool RecordReader::StartCall(std::string_view comment, CallRecord &call) {
    CallCommentView line;
    std::string_view why;
    ReadCallComment(comment, line, why);
    const auto op = static_cast<std::size_t>(line.op);
    if (!why.empty() || numbers_[op] == INT32_MAX) {
        call.Clear(Op::Init, 0);
        return Fail(!why.empty() ? std::string(why)
                                 : "more calls of an operation than a call number counts");
    }
    call.Clear(line.op, ++numbers_[op]);
    numbered_ = false;
    call.index = ++calls_;
    plain_given_.fill(false);
    call.at_us = line.at_us;
    call.line = "QMX27_";
    call.line += OpName(line.op);
    call.line += line.args;
    if (line.result == kDidNotReturn) {
        call.returned = false;
        call.ended_by = kDidNotReturn;
    } else if (call.op != Op::GetErrorString) {
        bool negative = false;
        std::uint64_t magnitude = 0;
        if (ParseInteger(line.result, negative, magnitude) == IntParse::Ok &&
            magnitude <= (std::uint64_t{1} << 32)) {
            call.result = SignedValue(negative, magnitude);
        }
    }
    if (call.op == Op::GetErrorString) {
        const std::string_view code = args::kCode;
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
    return true;
}

bool RecordReader::ReadSetting(std::string_view line, CallRecord *call) {
    ScenarioLine setting_line;
    std::string error;
    if (ReadScenarioLine(line, setting_line, error) != LineKind::Setting) return Fail(error);
    const Setting &setting = *setting_line.setting;
    const std::string_view key = setting_line.key;
    if (setting_line.value.empty()) return Fail(Shown(key, false) + ": missing value");
    Kind kind = setting.kind;
    std::size_t max_text = 0;
    ValueKind(setting, setting_line.context, kind, max_text);
    std::size_t budget = kMaxRecordingLineBytes;
    if (!ReadValue(setting_line.value, kind, max_text, budget, value_, error)) {
        return Fail(Shown(key, false) + ": " + error);
    }

    const std::string_view pattern = setting.pattern;
    if (pattern == key::kReplay) {
        replay_ = value_.on;
        return true;
    }
    if (pattern == key::kEndsEarly) {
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
            return Fail(Shown(key, false) + ": a setting of " + std::string(OpName(op)) + "." +
                        std::to_string(number) + " in the record of " + CallName(*call));
        }
        if (number != call->number) {
            // A recording cut from a later call on numbers its calls from
            // there: the first setting of a call gives its number.
            call->number = number;
            numbers_[static_cast<std::size_t>(op)] = number;
        }
        numbered_ = true;
        if (pattern == key::kRaise && interrupt_.empty()) {
            interrupt_ = std::string(setting_line.value) + " during " + CallName(*call);
        }
        setting.record(*call, setting_line.context, value_);
        return true;
    }
    if (pattern == key::kText) {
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
        SetField(plain_[field], field, value_);
        plain_given_[field] = true;
    }
    return true;
}

void RecordReader::EndCall(CallRecord &call) {
    if (call.result_setting) call.result = *call.result_setting;
    if (call.lchannel) call.result = *call.lchannel;
    if (call.fault_given) {
        call.returned = false;
        // exit(N) with its status, which the replay gives the process.
        call.ended_by =
            call.fault == Fault::Exit ? ExitName(call.exit_status) : FaultName(call.fault);
    }
    // The fields' own settings first, then desc.<Op>.<N>.<Field>: a later
    // value of a field takes the place of an earlier one.
    std::size_t plain = 0;
    for (const bool given : plain_given_) plain += given ? 1 : 0;
    if (plain > 0) {
        const std::size_t desc = std::min(call.field_count, call.fields.size() - plain);
        for (std::size_t i = desc; i-- > 0;) std::swap(call.fields[plain + i], call.fields[i]);
        std::size_t at = 0;
        for (std::size_t field = 0; field < plain_.size(); ++field) {
            if (plain_given_[field]) std::swap(call.fields[at++], plain_[field]);
        }
        call.field_count = plain + desc;
    }
    const std::optional<std::uint32_t> wanted = qmx27format::WantedOf(call.line);
    call.wanted = wanted.value_or(0);
    call.failure = qmx27format::FailureOf(call.op, call.returned, call.result, wanted);
    if (call.op != Op::GetErrorString) return;
    if (const CallRecord::Text *text = call.TextFor(call.code)) {
        call.text_given = true;
        call.text_null = text->is_null;
        call.text.assign(call.TextBytes(*text), text->size);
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

bool RecordReader::Next(CallRecord &call) {
    if (call.words.capacity() < RecordingStream::kMaxWords)
        call.Reserve(RecordingStream::kMaxWords);
    // (StartCall clears the call it reads; one that is not read is empty.)
    if (!file_.IsOpen() || failed()) {
        call.Clear(Op::Init, 0);
        return false;
    }
    if (!have_line_) {
        call.Clear(Op::Init, 0);
        Finish();
        return false;
    }
    have_line_ = false;
    record_begin_ = line_start_;
    if (!StartCall(Trim(line_).substr(1), call)) return false;
    record_end_ = offset_;
    while (ReadLine()) {
        const std::string_view line = Trim(line_);
        if (line.empty() || NotedEndMark(line)) continue;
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
    last_op_ = call.op;
    last_number_ = call.number;
    last_returned_ = call.returned;
    last_fault_ = call.ended_by;
    last_complete_ = call.duration.has_value();
    if (!have_line_ && settled_) Finish();
    return true;
}

void RecordReader::Save(Checkpoint &point) const {
    point.place = {line_start_, lines_.line_number() - 1};
    std::copy(std::begin(numbers_), std::end(numbers_), std::begin(point.numbers));
    point.calls = calls_;
    point.ends_early = ends_early_;
    point.interrupt = interrupt_;
    point.last_op = last_op_;
    point.last_returned = last_returned_;
    point.last_complete = last_complete_;
    point.last_number = last_number_;
    point.last_fault = last_fault_;
    point.texts = texts_;
    point.end_mark = mark_;
}

void RecordReader::Restore(const Checkpoint &point) {
    std::copy(std::begin(point.numbers), std::end(point.numbers), std::begin(numbers_));
    calls_ = point.calls;
    ends_early_ = point.ends_early;
    interrupt_ = point.interrupt;
    last_op_ = point.last_op;
    last_returned_ = point.last_returned;
    last_complete_ = point.last_complete;
    last_number_ = point.last_number;
    last_fault_ = point.last_fault;
    texts_ = point.texts;
    mark_ = point.end_mark;
    error_.clear();
    unreadable_ = false;
    have_line_ = false;
    resume_ = point.place;
}

bool RecordReader::Resume() {
    lines_.Seek(resume_);  // the file's bytes as they are now, not a buffer's
    lines_over_ = false;
    while (ReadLine()) {
        const std::string_view line = Trim(line_);
        // The end mark after the last record, written once the session ended.
        if (line.empty() || NotedEndMark(line)) continue;
        if (line.front() == '#') {
            if (IsCallComment(line)) {
                have_line_ = true;
                return true;
            }
            continue;
        }
        // Between records: what the tap writes after the last one it could.
        if (!ReadSetting(line, nullptr)) return false;
    }
    resume_ = lines_.Here();
    return false;
}

RecordReader::Live RecordReader::NextLive(CallRecord &call, bool settled) {
    settled_ = settled;
    if (finished_) return Live::End;
    if (!file_.IsOpen()) return Live::Error;
    if (!have_line_) {
        const bool found = Resume();
        if (failed()) {
            if (settled) return Live::Error;
            error_.clear();
            unreadable_ = false;
            return Live::Wait;
        }
        if (!found) {
            if (!settled && !ends_early_) return Live::Wait;
            Finish();
            return Live::End;
        }
    }
    if (settled) {
        if (Next(call)) return Live::Call;
        if (failed()) return Live::Error;
        return Live::End;
    }
    // A record is given only once an earlier look saw it complete: look
    // ahead for how far complete records go now, and give them next time.
    Checkpoint point;
    Save(point);
    const auto complete = [&] {
        return !failed() && (have_line_ || (call.returned && call.duration.has_value()));
    };
    if (Next(call) && complete() && record_end_ <= confirmed_) {
        if (!have_line_) resume_ = lines_.Here();
        return Live::Call;
    }
    if (!failed() && complete()) {
        std::uint64_t reached = record_end_;
        while (have_line_ && Next(call) && complete()) reached = record_end_;
        confirmed_ = reached;
    }
    Restore(point);
    call.Clear(Op::Init, 0);
    return Live::Wait;
}

void RecordReader::Finish() {
    if (finished_) return;
    finished_ = true;
    // The last call's name, made once here rather than for every call.
    CallRecord last_call;
    last_call.op = last_op_;
    last_call.number = last_number_;
    const std::string last_name = calls_ > 0 ? CallName(last_call) : std::string();
    const std::string last = "call " + std::to_string(calls_) + ", " + last_name;
    const bool marked = mark_.seen && !mark_.followed && mark_.line_ended &&
                        mark_.bytes == mark_.at && mark_.calls == calls_;
    if (ends_early_) {
        end_ = {Ending::EndsEarly, *ends_early_ + " (after " + last + ")"};
    } else if (announces_mark_ && !marked && !lines_.ended_at_zero()) {
        // Neither finished (no mark) nor left by a process that died (the
        // space it had reserved): a copy that stops short.
        end_ = {Ending::Incomplete,
                "cut short after " + last + ": it lacks the line that ends a whole recording"};
    } else if (calls_ == 0) {
        end_ = {Ending::Incomplete, "the recording holds no call"};
    } else if (!last_returned_) {
        end_ = {Ending::DidNotReturn, last + ": " + std::string(last_fault_)};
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
    } else if (!marked) {
        end_ = {Ending::NotKnownWhole, std::to_string(calls_) + " calls, the last " + last_name +
                                           ", in a recording that does not say where it ends"};
    } else {
        end_ = {Ending::Whole, std::to_string(calls_) + " calls, the last " + last_name};
    }
}

}  // namespace qmx27format
