#include "recording.h"

#include <algorithm>
#include <cstdlib>

#include "platform.h"

namespace qmx27tap {
namespace {

#if defined(_WIN32)
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

void TwoDigits(TextWriter& out, int value) noexcept {
    if (value < 10) out.Char('0');
    out.Dec(value);
}

}  // namespace

Recording::Recording() noexcept
    : args_(args_buffer_, sizeof args_buffer_),
      out_(out_buffer_, sizeof out_buffer_, &Recording::Sink, this) {}

Recording::~Recording() { file_.Close(end_ + (pending_committed_ ? pending_ : 0)); }

bool Recording::Create(const char* path, bool exclusive, bool& existed, TextWriter& why) noexcept {
    const std::intptr_t file = platform::CreateRecordFile(path, exclusive, existed, why);
    if (file >= 0 && !file_.Open(file)) why.Text("no room for it on the disk");
    origin_ = platform::NowMicroseconds();
    end_ = position_ = pending_ = 0;
    pending_committed_ = false;
    return IsOpen();
}

bool Recording::Open(std::string_view target, TextWriter& name, TextWriter& why) noexcept {
    bool created = false;
    const char* named = std::getenv("QMX27TAP_RECORD");
    if (named != nullptr && named[0] != '\0') {
        name.Text(named);
        bool existed = false;
        created = Create(named, false, existed, why);
    } else {
        // A new file in the working directory, named by the date and time.
        const platform::DateTime now = platform::LocalNow();
        for (int attempt = 1; attempt <= 100 && !created; ++attempt) {
            name.Reset();
            why.Reset();
            name.Text("qmx27tap-").Dec(now.year);
            TwoDigits(name, now.month);
            TwoDigits(name, now.day);
            TwoDigits(name.Char('-'), now.hour);
            TwoDigits(name, now.minute);
            TwoDigits(name, now.second);
            if (attempt > 1) name.Char('-').Dec(attempt);
            name.Text(".txt");
            bool existed = false;
            created = Create(name.View().data(), true, existed, why);
            if (!created && !existed) break;
        }
    }
    if (!created) return false;
    Header(target);
    if (!IsOpen()) why.Text("write failed");
    return IsOpen();
}

void Recording::Header(std::string_view target) noexcept {
    const platform::DateTime now = platform::LocalNow();
    out_.Text("# QMX27 session recorded by the tap: a scenario file of the stand-in device\n");
    out_.Text("# library (tap/README.md). ")
        .Text(qmx27format::kHeaderLibrary)
        .Quoted(target)
        .Char('\n');
    out_.Char('#').Text(qmx27format::kHeaderStarted).Dec(now.year);
    TwoDigits(out_.Char('-'), now.month);
    TwoDigits(out_.Char('-'), now.day);
    TwoDigits(out_.Char(' '), now.hour);
    TwoDigits(out_.Char(':'), now.minute);
    TwoDigits(out_.Char(':'), now.second);
    out_.Text(" local time.\n");
    out_.Text("# One call per comment line: seconds since the start, +duration, the call\n");
    out_.Text("# and its result; then the settings that play it back (durations in\n");
    out_.Text("# microseconds). QMX27SIM_SCENARIO=<this file> makes the stand-in replay it.\n");
    out_.Text("# A call without a result ends with what the tap saw end the session: a\n");
    out_.Text("# fault, exit <status> or an interrupt; \"unknown\" when it saw nothing (the\n");
    out_.Text("# process was killed, or ended in a way the tap cannot see).\n");
    out_.Text(qmx27format::key::kReplay).Text(" = on\n");
    Flush();
}

bool Recording::Store(const char* data, std::size_t size) noexcept {
    if (size == 0) return true;
    std::uint64_t at = position_;
    position_ += size;
    if (at == end_) {
        first_ = *data++;
        ++at;
        --size;
    }
    return file_.Write(at, data, size);
}

void Recording::Commit() noexcept {
    if (position_ > end_ && IsOpen() && !file_.Commit(end_, first_)) Abandon();
}

bool Recording::Put(const char* data, std::size_t size) noexcept {
    if (!IsOpen()) return false;
    if (kLineEnd == "\n") {
        if (Store(data, size)) return true;
        Abandon();
        return false;
    }
    // One store per piece: "\n" becomes the platform's line end on the way.
    char translated[8192];
    while (size > 0) {
        std::size_t used = 0, n = 0;
        while (used < size && n + kLineEnd.size() <= sizeof translated) {
            if (data[used] == '\n') {
                for (const char c : kLineEnd) translated[n++] = c;
            } else {
                translated[n++] = data[used];
            }
            ++used;
        }
        if (!Store(translated, n)) {
            Abandon();
            return false;
        }
        data += used;
        size -= used;
    }
    return true;
}

void Recording::Abandon() noexcept {
    // The session goes on unrecorded: the program must not notice. The file
    // ends with the last complete call, and says that it ends early, in the
    // spare room the file keeps reserved for it.
    if (!IsOpen()) return;
    char buffer[256];
    TextWriter note(buffer);
    note.Text("# The recording ends here: a write to the file failed (a full disk, a quota, a")
        .Text(kLineEnd)
        .Text("# file-size limit); the calls after this one are not recorded.")
        .Text(kLineEnd)
        .Text(qmx27format::key::kEndsEarly)
        .Text(" = \"a write to the recording failed\"")
        .Text(kLineEnd);
    // Where the note does not fit (a size limit), it takes the place of the
    // last complete calls.
    const std::string_view text = note.View();
    if (file_.WriteSpare(end_ + 1, text.data() + 1, text.size() - 1) &&
        file_.Commit(end_, text.front())) {
        file_.Close(end_ + text.size());
    } else {
        file_.Close(end_);
    }
    pending_ = 0;
    pending_committed_ = false;
}

void Recording::Sink(void* self, const char* data, std::size_t size) noexcept {
    static_cast<Recording*>(self)->Put(data, size);
}

void Recording::Flush() noexcept {
    position_ = end_;
    out_.Flush();
    Commit();
    end_ = position_;
    out_.Reset();
}

void Recording::Begin(qmx27format::Op op, std::int32_t number, std::uint64_t start) noexcept {
    op_ = op;
    number_ = number;
    start_ = start;
    args_.Reset();
}

TextWriter& Recording::Key(std::string_view what) noexcept {
    return out_.Text(what).Char('.').Text(qmx27format::OpName(op_)).Char('.').Dec(number_);
}

void Recording::Pending() noexcept {
    if (!IsOpen()) return;
    TextWriter pending(pending_buffer_, sizeof pending_buffer_);
    qmx27format::CallComment(pending, start_ - origin_, nullptr, op_).Text(args_.View());
    qmx27format::ResultArrow(pending).Text(qmx27format::kDidNotReturn).Char('\n');
    TextWriter call(slot_call_, sizeof slot_call_);
    call.Char('.').Text(qmx27format::OpName(op_)).Char('.').Dec(number_).Text(" = ");
    slot_call_size_ = call.View().size();
    // The slot: the setting padded to its fixed width, then the line end.
    const std::size_t before = pending.View().size();
    pending.Text(qmx27format::key::kFault)
        .Text(call.View())
        .Text(qmx27format::FaultName(qmx27format::Fault::Unknown));
    for (std::size_t n = pending.View().size() - before; n < kSlotWidth; ++n) pending.Char(' ');
    pending.Char('\n');
    const std::string_view text = pending.View();
    position_ = end_;
    if (!Put(text.data(), text.size())) return;
    Commit();
    pending_ = position_ - end_;
    pending_committed_ = IsOpen();
    slot_offset_ = position_ - kLineEnd.size() - kSlotWidth;
    slot_armed_ = pending_committed_;
}

void Recording::MarkEnded(std::string_view what, std::string_view how) noexcept {
    if (!slot_armed_ || !IsOpen()) return;
    if (how.size() > kSlotValue) how = how.substr(0, kSlotValue);
    std::size_t n = 0;
    const auto put = [&](const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size && n < kSlotWidth; ++i) slot_line_[n++] = data[i];
    };
    put(what.data(), what.size());
    put(slot_call_, slot_call_size_);
    put(how.data(), how.size());
    while (n < kSlotWidth) slot_line_[n++] = ' ';
    file_.StoreMapped(slot_offset_, slot_line_, kSlotWidth);
}

void Recording::MarkExited(unsigned status) noexcept {
    char how[8] = "exit ";
    std::size_t n = 5;
    if (status >= 100) how[n++] = static_cast<char>('0' + status / 100 % 10);
    if (status >= 10) how[n++] = static_cast<char>('0' + status / 10 % 10);
    how[n++] = static_cast<char>('0' + status % 10);
    MarkEnded(qmx27format::key::kFault, std::string_view(how, n));
}

TextWriter& Recording::Finish(std::uint64_t duration) noexcept {
    slot_armed_ = false;
    // The pending record is taken back first (one byte): a process killed
    // while the final one is stored leaves a recording that ends before
    // this call, never a mix of the two.
    if (pending_committed_ && !file_.Commit(end_, '\0')) Abandon();
    pending_committed_ = false;
    out_.Reset();
    position_ = end_;
    qmx27format::CallComment(out_, start_ - origin_, &duration, op_).Text(args_.View());
    return qmx27format::ResultArrow(out_);
}

void Recording::End() noexcept {
    // The record must cover the pending one it replaces: pad with a blank
    // comment (or a line end, or a blank) if it is shorter. Its size as
    // written: what went to the file already, and what is still buffered,
    // each "\n" there becoming the platform's line end.
    const std::string_view buffered = out_.View();
    const std::uint64_t line_ends =
        static_cast<std::uint64_t>(std::count(buffered.begin(), buffered.end(), '\n'));
    const std::uint64_t written =
        position_ - end_ + buffered.size() + line_ends * (kLineEnd.size() - 1);
    if (written < pending_) {
        std::uint64_t missing = pending_ - written;
        if (missing >= kLineEnd.size()) {
            if (missing > kLineEnd.size()) {
                out_.Char('#');
                for (missing -= 1 + kLineEnd.size(); missing > 0; --missing) out_.Char(' ');
            }
            out_.Char('\n');
        } else {
            for (; missing > 0; --missing) out_.Char(' ');
        }
    }
    out_.Flush();
    Commit();
    end_ = position_;
    pending_ = 0;
    out_.Reset();
}

}  // namespace qmx27tap
