#include "session_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "scenario_keys.h"
#include "scenario_settings.h"
#include "scenario_values.h"
#include "session_format.h"

namespace qmx27session {

using namespace qmx27sim::scenario_syntax;
using qmx27sim::kDescriptorFields;

namespace {

bool FieldByName(std::string_view name, std::size_t& field) {
    for (std::size_t i = 0; i < qmx27sim::kDescriptorFieldCount; ++i) {
        if (kDescriptorFields[i].name == name) {
            field = i;
            return true;
        }
    }
    return false;
}

FieldChange ChangeOf(std::size_t field, Value& value) {
    FieldChange change;
    change.field = static_cast<std::uint8_t>(field);
    switch (kDescriptorFields[field].kind) {
        case qmx27sim::FieldKind::Hex32:
        case qmx27sim::FieldKind::Unsigned16:
            change.integer = static_cast<std::int64_t>(value.unsigned_integer);
            break;
        case qmx27sim::FieldKind::Signed32:
            change.integer = value.integer;
            break;
        case qmx27sim::FieldKind::Real:
            change.real = value.real;
            break;
        case qmx27sim::FieldKind::Text:
            change.text = std::move(value.text.bytes);
            break;
    }
    return change;
}

}  // namespace

SessionReader::SessionReader(std::string path) : path_(std::move(path)) {}

SessionReader::~SessionReader() {
    if (file_ != nullptr) std::fclose(file_);
}

bool SessionReader::Fail(const std::string& what) {
    if (error_.empty()) {
        error_ = line_number_ > 0 ? path_ + " line " + std::to_string(line_number_) + ": " + what
                                  : path_ + ": " + what;
    }
    return false;
}

bool SessionReader::Unreadable(const std::string& what) {
    unreadable_ = error_.empty();
    return Fail(what);
}

bool SessionReader::ReadLine() {
    line_.clear();
    line_start_ = offset_;
    bool any = false;
    for (;;) {
        if (taken_ == buffered_) {
            buffered_ = std::fread(buffer_, 1, sizeof buffer_, file_);
            taken_ = 0;
            if (buffered_ == 0) {
                if (std::ferror(file_))
                    return Unreadable(std::string("cannot be read (") + std::strerror(errno) + ")");
                if (any) ++line_number_;
                return any;
            }
        }
        any = true;
        const char* start = buffer_ + taken_;
        const void* newline = std::memchr(start, '\n', buffered_ - taken_);
        const std::size_t size =
            newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - start)
                               : buffered_ - taken_;
        if (line_.size() + size > kMaxLine) {
            ++line_number_;
            return Fail("a line longer than " + std::to_string(kMaxLine) + " bytes");
        }
        line_.append(start, size);
        taken_ += size;
        offset_ += size;
        if (newline != nullptr) {
            ++taken_;
            ++offset_;
            ++line_number_;
            if (line_number_ == 1) crlf_ = !line_.empty() && line_.back() == '\r';
            return true;
        }
    }
}

bool SessionReader::Open() {
    // A regular file only: a FIFO or a device would block or never end.
#if defined(_WIN32)
    struct _stati64 info {};
    const int looked = ::_stati64(path_.c_str(), &info);
#else
    struct stat info {};
    const int looked = ::stat(path_.c_str(), &info);
#endif
    if (looked != 0)
        return Unreadable(std::string("cannot be read (") + std::strerror(errno) + ")");
    if ((info.st_mode & S_IFMT) == S_IFDIR)
        return Unreadable("cannot be read (it is a directory, not a regular file)");
    if ((info.st_mode & S_IFMT) != S_IFREG)
        return Unreadable("cannot be read (it is not a regular file)");
    file_ = std::fopen(path_.c_str(), "rb");
    if (file_ == nullptr)
        return Unreadable(std::string("cannot be read (") + std::strerror(errno) + ")");
    // The header: comments and settings before the first call line.
    while (ReadLine()) {
        std::string_view line = Trim(line_);
        if (line_number_ == 1 && line_.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line = Trim(std::string_view(line_).substr(3));
        if (line.empty()) continue;
        if (line.front() == '#') {
            qmx27sim::CallCommentView ignored;
            std::string_view why;
            if (qmx27sim::ReadCallComment(line.substr(1), ignored, why)) {
                have_line_ = true;
                header_end_ = line_start_;
                break;
            }
            HeaderComment(line.substr(1));
            continue;
        }
        Call none;
        if (!ReadSetting(line, none)) return false;
    }
    if (failed()) return false;
    if (!replay_) {
        line_number_ = 0;
        return Fail("not a recording: it has no \"replay = on\" before its first call");
    }
    if (!have_line_) header_end_ = offset_;
    return true;
}

void SessionReader::HeaderComment(std::string_view comment) {
    const std::string_view library = qmx27sim::kHeaderLibrary;
    const std::size_t at = comment.find(library);
    if (at != std::string_view::npos && header_.library.empty()) {
        Value value;
        std::string ignored;
        std::size_t budget = kMaxLine;
        if (ReadValue(Trim(comment.substr(at + library.size())), Kind::Text, 0, budget, value,
                      ignored)) {
            header_.library = std::move(value.text.bytes);
        }
    }
    const std::string_view started = qmx27sim::kHeaderStarted;
    if (comment.substr(0, started.size()) == started && header_.started.empty()) {
        std::string_view rest = comment.substr(started.size());
        if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
        header_.started = std::string(rest);
    }
}

bool SessionReader::StartCall(std::string_view comment, Call& call) {
    qmx27sim::CallCommentView line;
    std::string_view why;
    qmx27sim::ReadCallComment(comment, line, why);
    if (!why.empty()) return Fail(std::string(why));
    call.at_us = line.at_us;
    call.op = line.op;
    call.line = std::string(qmx27sim::OpName(line.op));
    call.line.insert(0, "QMX27_");
    call.line += line.args;
    if (line.result == qmx27sim::kDidNotReturn) {
        call.returned = false;
        call.fault = std::string(qmx27sim::kDidNotReturn);
    } else if (call.op != Op::GetErrorString) {
        bool negative = false;
        std::uint64_t magnitude = 0;
        if (ParseInteger(line.result, negative, magnitude) == IntParse::Ok &&
            magnitude <= (std::uint64_t{1} << 32)) {
            call.result = SignedValue(negative, magnitude);
        }
    }
    if (call.op == Op::GetErrorString) {
        const std::string_view code = qmx27sim::args::kCode;
        const std::size_t code_at = call.line.find(code);
        if (code_at != std::string::npos) {
            bool negative = false;
            std::uint64_t magnitude = 0;
            if (ParseInteger(std::string_view(call.line).substr(code_at + code.size()), negative,
                             magnitude) == IntParse::Ok &&
                magnitude <= (std::uint64_t{1} << 31)) {
                call.code = static_cast<std::int32_t>(SignedValue(negative, magnitude));
            }
        }
    }
    const auto op = static_cast<std::size_t>(call.op);
    if (numbers_[op] == INT32_MAX)
        return Fail("more calls of an operation than a call number counts");
    call.number = ++numbers_[op];
    numbered_ = false;
    call.index = ++calls_;
    return true;
}

bool SessionReader::ReadSetting(std::string_view line, Call& call) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return Fail("expected \"key = value\", not " + Shown(line));
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view text = Trim(line.substr(equals + 1));
    if (key.empty()) return Fail("missing setting name before \"=\"");

    Context context;
    std::string key_error;
    const Setting* setting = FindSetting(key, context, key_error);
    if (setting == nullptr) return Fail(key_error);
    if (text.empty()) return Fail(Shown(key, false) + ": missing value");
    Kind kind = setting->kind;
    std::size_t max_text = 0;
    ValueKind(*setting, context, kind, max_text);
    Value value;
    std::string value_error;
    std::size_t budget = kMaxLine;
    if (!ReadValue(text, kind, max_text, budget, value, value_error)) {
        return Fail(Shown(key, false) + ": " + value_error);
    }

    const std::string_view pattern = setting->pattern;
    if (pattern == qmx27sim::key::kReplay) {
        replay_ = value.on;
        return true;
    }
    if (pattern == qmx27sim::key::kEndsEarly) {
        ends_early_ = std::move(value.text.bytes);
        return true;
    }
    if (call.index == 0) return true;  // a scenario setting before the first call
    const auto op_at = [&](int i) { return static_cast<Op>(context.index[i]); };
    const auto i32 = [&](int i) { return static_cast<std::int32_t>(context.index[i]); };
    // A setting of another call than the one it follows.
    const auto belongs = [&](Op op, std::int32_t number) {
        if (op == call.op && number == call.number) {
            numbered_ = true;
            return true;
        }
        // A recording cut from a later call on numbers its calls from there:
        // the first numbered setting of a call gives its number.
        if (op == call.op && !numbered_ && number > call.number) {
            call.number = number;
            numbers_[static_cast<std::size_t>(op)] = number;
            numbered_ = true;
            return true;
        }
        return Fail(Shown(key, false) + ": a setting of " + std::string(qmx27sim::OpName(op)) +
                    "." + std::to_string(number) + " in the record of " + CallName(call));
    };
    if (pattern == "result.{rop}.{n}") {
        if (!belongs(op_at(0), i32(1))) return false;
        call.result = value.integer;
    } else if (pattern == "recv.{n}") {
        if (!belongs(Op::Recv, i32(0))) return false;
        call.result = value.integer;
    } else if (pattern == "lchannel.{n}") {
        if (!belongs(Op::CreateLChannel, i32(0))) return false;
        call.result = static_cast<std::int64_t>(value.unsigned_integer);
    } else if (pattern == "duration.{op}.{n}") {
        if (!belongs(op_at(0), i32(1))) return false;
        call.duration_us = value.unsigned_integer;
    } else if (pattern == "fault.{op}.{n}") {
        if (!belongs(op_at(0), i32(1))) return false;
        call.returned = false;
        call.fault = qmx27sim::FaultName(value.fault);
    } else if (pattern == "raise.{op}.{n}") {
        if (!belongs(op_at(0), i32(1))) return false;
        if (interrupt_.empty()) {
            interrupt_ = std::string(text) + " during " + CallName(call);
        }
    } else if (pattern == "words.{n}") {
        if (!belongs(Op::Recv, i32(0))) return false;
        call.words = std::move(value.words);
    } else if (pattern == "freq.{n}.{ch}") {
        if (!belongs(Op::ProcessData, i32(0))) return false;
        const auto ch = static_cast<std::size_t>(context.index[1]);
        call.freq[ch] = value.real;
        call.freq_set |= 1u << ch;
    } else if (pattern == "text.{code}" || pattern == "text.{code}.{n}") {
        if (call.op != Op::GetErrorString)
            return Fail(Shown(key, false) + ": a text in the record of " + CallName(call));
        if (pattern == "text.{code}.{n}" && !belongs(Op::GetErrorString, i32(1))) return false;
        call.text_null = value.text.is_null;
        call.text = std::move(value.text.bytes);
        call.text_given = true;
    } else if (pattern == "desc.{op}.{n}.{field}") {
        if (!belongs(op_at(0), i32(1))) return false;
        call.desc.push_back(ChangeOf(static_cast<std::size_t>(context.index[2]), value));
    } else {
        // crate.*, ident.*, config.*: the fields the first call of an
        // operation fills; other settings of the stand-in play no part.
        const std::size_t dot = pattern.find('.');
        std::size_t field = 0;
        if (dot != std::string_view::npos && FieldByName(pattern.substr(dot + 1), field) &&
            kDescriptorFields[field].setting == pattern.substr(0, dot)) {
            call.desc.push_back(ChangeOf(field, value));
        }
    }
    return true;
}

bool SessionReader::Next(Call& call) {
    call.Clear();
    if (file_ == nullptr || failed()) return false;
    if (!have_line_) {
        Finish();
        return false;
    }
    have_line_ = false;
    record_begin_ = line_start_;
    {
        std::string_view line = Trim(line_);
        if (!StartCall(line.substr(1), call)) return false;
    }
    record_end_ = offset_;
    while (ReadLine()) {
        const std::string_view line = Trim(line_);
        if (line.empty()) continue;
        if (line.front() == '#') {
            qmx27sim::CallCommentView next;
            std::string_view why;
            if (qmx27sim::ReadCallComment(line.substr(1), next, why)) {
                have_line_ = true;
                break;
            }
            record_end_ = offset_;
            continue;
        }
        if (!ReadSetting(line, call)) return false;
        record_end_ = offset_;
    }
    if (failed()) return false;
    if (call.op == Op::GetErrorString) {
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
    last_op_ = call.op;
    last_name_ = CallName(call);
    last_returned_ = call.returned;
    last_fault_ = call.fault;
    last_complete_ = call.duration_us.has_value();
    if (!have_line_) Finish();
    return true;
}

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
    } else {
        end_ = {Ending::Whole, std::to_string(calls_) + " calls, the last " + last_name_};
    }
}

}  // namespace qmx27session
