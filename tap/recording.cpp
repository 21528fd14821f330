#include "recording.h"

#include "platform.h"

namespace qmx27tap {

Recording::Recording() noexcept
    : args_(args_buffer_, sizeof args_buffer_),
      out_(out_buffer_, sizeof out_buffer_, &Recording::Sink, this) {}

bool Recording::Create(const char* path, bool exclusive, bool& existed, TextWriter& why) noexcept {
    file_ = platform::CreateRecordFile(path, exclusive, existed, why);
    origin_ = platform::NowMicroseconds();
    end_ = position_ = pending_ = 0;
    return IsOpen();
}

void Recording::Sink(void* self, const char* data, std::size_t size) noexcept {
    auto* recording = static_cast<Recording*>(self);
    if (recording->file_ < 0) return;
    if (!platform::WriteAt(recording->file_, data, size, recording->position_)) {
        // The session goes on unrecorded: the program must not notice.
        recording->file_ = -1;
        return;
    }
    recording->position_ += size;
}

void Recording::Flush() noexcept {
    position_ = end_;
    out_.Flush();
    end_ = position_;
    out_.Reset();
}

void Recording::Begin(std::string_view op, std::int32_t number, std::uint64_t start) noexcept {
    op_ = op;
    number_ = number;
    start_ = start;
    args_.Reset();
}

TextWriter& Recording::Key(std::string_view what) noexcept {
    return out_.Text(what).Char('.').Text(op_).Char('.').Dec(number_);
}

void Recording::Pending() noexcept {
    if (file_ < 0) return;
    TextWriter pending(pending_buffer_, sizeof pending_buffer_);
    pending.Text("# ").Seconds(start_ - origin_).Text(" QMX27_").Text(op_).Text(args_.View());
    pending.Text(" -> did not return\n");
    pending.Text("fault.").Text(op_).Char('.').Dec(number_).Text(" = SIGSEGV\n");
    const std::string_view text = pending.View();
    if (!platform::WriteAt(file_, text.data(), text.size(), end_)) {
        file_ = -1;
        return;
    }
    pending_ = text.size();
}

TextWriter& Recording::Finish(std::uint64_t duration) noexcept {
    out_.Reset();
    position_ = end_;
    out_.Text("# ").Seconds(start_ - origin_).Text(" +").Seconds(duration);
    out_.Text(" QMX27_").Text(op_).Text(args_.View()).Text(" -> ");
    return out_;
}

void Recording::End() noexcept {
    // The record must cover the pending one it replaces: pad with a blank
    // comment (or an empty line) if it is shorter.
    const std::uint64_t written = out_.Total();
    if (written < pending_) {
        const std::uint64_t missing = pending_ - written;
        if (missing >= 2) {
            out_.Char('#');
            for (std::uint64_t i = 2; i < missing; ++i) out_.Char(' ');
        }
        out_.Char('\n');
    }
    out_.Flush();
    end_ = position_;
    pending_ = 0;
    out_.Reset();
}

}  // namespace qmx27tap
