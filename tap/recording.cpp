#include "recording.h"

#include <algorithm>
#include <cstdlib>

#include "format/scenario_reader.h"
#include "system.h"

namespace qmx27tap {
namespace {

#if defined(_WIN32)
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// A pending call's slot: its setting padded to this width, then the line end.
constexpr std::size_t kSlotWidth = 48;

void TwoDigits(TextWriter& out, int value) noexcept {
    if (value < 10) out.Char('0');
    out.Dec(value);
}

// "<what>.<Op>.<N> = <how>" padded to kSlotWidth, into `line`.
void SlotLine(char (&line)[kSlotWidth], const qmx27format::KeyForm& what, qmx27format::Op op,
              std::int32_t number, std::string_view how) noexcept {
    TextWriter text(line, sizeof line);
    qmx27format::CallKey(text, what, op, number).Text(how.substr(0, Recording::kSlotValue));
    for (std::size_t n = text.View().size(); n < kSlotWidth; ++n) line[n] = ' ';
}

std::string_view Stored(const char* text, std::size_t capacity) noexcept {
    std::size_t n = 0;
    while (n < capacity && text[n] != '\0') ++n;
    return {text, n};
}

}  // namespace

Recording::Recording() noexcept : out_(out_buffer_, sizeof out_buffer_, &Recording::Sink, this) {}

Recording::~Recording() {
    // A child's copy of the file is the parent's: left as it is.
    if (!InOwnProcess()) {
        file_.Release();
        return;
    }
    // The end mark after the last record (and the pending ones of calls
    // still in flight), unless a thread is writing the recording still.
    bool locked = false;
    for (int tries = 0; tries < 1000 && !locked; ++tries) {
        int free = 0;
        locked = lock_.compare_exchange_strong(free, 1);
        if (!locked) platform::LetOthersRun();
    }
    if (!locked || !IsOpen()) {
        file_.Close(tail_end_);
        return;
    }
    std::uint64_t calls = 0;
    for (const std::int32_t count : counts_) calls += static_cast<std::uint64_t>(count);
    for (const CallSlot& slot : slots_) calls += slot.busy.load() != 0 && slot.pending.load();
    char buffer[128];
    TextWriter mark(buffer);
    qmx27format::RecordWriter(mark).EndMark(calls, tail_end_);
    position_ = hold_at_ = tail_end_;
    if (Put(mark.View().data(), mark.View().size()) && file_.Commit(hold_at_, first_))
        tail_end_ = position_;
    file_.Close(tail_end_);
}

bool Recording::InOwnProcess() const noexcept {
    return !forked_ && (owner_ == 0 || owner_ == platform::ProcessId());
}

bool Recording::Create(const char* path, bool exclusive, bool& existed, TextWriter& why) noexcept {
    const std::intptr_t file = platform::CreateRecordFile(path, exclusive, existed, why);
    if (file >= 0 && !file_.Open(file)) why.Text("no room for it on the disk");
    origin_ = platform::NowMicroseconds();
    owner_ = platform::ProcessId();
    end_ = tail_end_ = position_ = hold_at_ = 0;
    return IsOpen();
}

bool Recording::Open(std::string_view target, TextWriter& name, TextWriter& why) noexcept {
    bool created = false;
    const char* variable = std::getenv("QMX27TAP_RECORD");
    const std::string_view named = qmx27format::UnquotedPath(variable != nullptr ? variable : "");
    if (!named.empty()) {
        name.Text(named);
        if (name.Cut()) {
            why.Text("the name is too long");
            return false;
        }
        bool existed = false;
        created = Create(name.View().data(), false, existed, why);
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
    settings_.EndMarkToCome();
    settings_.Replay();
    Flush();
}

void Recording::Flush() noexcept {
    Lock();
    BeginSection();
    out_.Flush();
    Seal(true);
    out_.Reset();
    Unlock();
}

// ---- The lock: held only while the file is written, never while a call is
// forwarded, never taken by a signal handler.

void Recording::Lock() noexcept {
    const std::uintptr_t self = platform::ThreadId();
    int free = 0;
    while (!lock_.compare_exchange_weak(free, 1, std::memory_order_acquire)) {
        free = 0;
        platform::LetOthersRun();
    }
    writer_.store(self, std::memory_order_relaxed);
}

void Recording::Unlock() noexcept {
    writer_.store(0, std::memory_order_relaxed);
    lock_.store(0, std::memory_order_release);
    if (after_writing != nullptr) after_writing();
}

bool Recording::WritingOnThisThread() const noexcept {
    return writer_.load(std::memory_order_relaxed) == platform::ThreadId();
}

// ---- Stores into the file.

bool Recording::Store(const char* data, std::size_t size) noexcept {
    if (size == 0) return true;
    std::uint64_t at = position_;
    position_ += size;
    if (at == hold_at_) {
        first_ = *data++;
        ++at;
        --size;
    }
    return file_.Write(at, data, size);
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

void Recording::Sink(void* self, const char* data, std::size_t size) noexcept {
    static_cast<Recording*>(self)->Put(data, size);
}

void Recording::Abandon() noexcept {
    // The session goes on unrecorded: the program must not notice. The file
    // ends with the last complete call, and says that it ends early, in the
    // spare room the file keeps reserved for it.
    if (!file_.IsOpen()) return;
    char buffer[256];
    TextWriter note(buffer);
    qmx27format::RecordWriter lines(note, kLineEnd);
    lines.Comment("The recording ends here: a write to the file failed (a full disk, a quota, a");
    lines.Comment("file-size limit); the calls after this one are not recorded.");
    lines.EndsEarly("a write to the recording failed");
    // Where the note does not fit (a size limit), it takes the place of the
    // last complete calls.
    const std::string_view text = note.View();
    if (file_.WriteSpare(end_ + 1, text.data() + 1, text.size() - 1) &&
        file_.Commit(end_, text.front())) {
        file_.Close(end_ + text.size());
    } else {
        file_.Close(end_);
    }
    tail_end_ = end_;
}

// ---- A write section. The handlers are kept off the slots (they could
// store into a view that a growing file unmaps), and the file's end is
// taken back to the last final record by one byte; Seal then writes the
// pending records of the calls in flight after what was written, clears the
// rest of the old end, and makes it all part of the recording by its first
// byte.

void Recording::BeginSection() noexcept {
    // (A slot claimed meanwhile has no valid place in the file before Seal.)
    for (CallSlot& slot : slots_) {
        if (slot.busy.load(std::memory_order_relaxed) == 0 || slot.slot_valid.load() == 0) continue;
        slot.slot_valid.store(0);
        while (slot.in_handler.load() != 0) platform::LetOthersRun();
    }
    if (tail_end_ > end_ && IsOpen() && !file_.Commit(end_, '\0')) Abandon();
    position_ = hold_at_ = end_;
}

void Recording::WritePending(CallSlot& slot) noexcept {
    TextWriter pending(pending_buffer_, sizeof pending_buffer_);
    qmx27format::CallComment(pending, slot.start - origin_, nullptr, slot.op)
        .Text(slot.args.View());
    qmx27format::ResultArrow(pending).Text(qmx27format::kDidNotReturn).Char('\n');
    const unsigned marks = slot.marks.load();
    char line[kSlotWidth];
    if (marks == 0) {
        SlotLine(line, qmx27format::kFaultKey, slot.op, slot.number,
                 qmx27format::FaultName(qmx27format::Fault::Unknown));
    } else {
        SlotLine(line, qmx27format::KeyForm(Stored(slot.what, sizeof slot.what)), slot.op,
                 slot.number, Stored(slot.how, sizeof slot.how));
    }
    pending.Text(std::string_view(line, kSlotWidth)).Char('\n');
    const std::string_view text = pending.View();
    if (!Put(text.data(), text.size())) return;
    slot.slot_offset = position_ - kLineEnd.size() - kSlotWidth;
    slot.pending.store(true);
}

void Recording::Seal(bool final_record) noexcept {
    if (!IsOpen()) return;
    const std::uint64_t old_tail = tail_end_;
    const std::uint64_t record_end = position_;
    // The pending records, in the order their calls began, numbered on
    // from the final records' numbers.
    std::int32_t numbers[qmx27format::kOpCount];
    for (std::size_t op = 0; op < qmx27format::kOpCount; ++op) numbers[op] = counts_[op];
    for (;;) {
        CallSlot* next = nullptr;
        for (CallSlot& slot : slots_) {
            if (slot.busy.load() == 0 || !slot.pending.load() || slot.slot_valid.load() != 0)
                continue;
            if (next == nullptr || slot.order < next->order) next = &slot;
        }
        if (next == nullptr) break;
        std::int32_t& n = numbers[static_cast<std::size_t>(next->op)];
        if (n < INT32_MAX) ++n;
        next->number = n;
        const unsigned marks = next->marks.load();
        WritePending(*next);
        if (!IsOpen()) return;
        // Marked meanwhile: the slot is written again once the handlers may.
        next->slot_valid.store(next->marks.load() == marks ? 1 : 2);
    }
    // What the old end held beyond the new one reads as the end: zero bytes.
    static const char zeros[512] = {};
    for (std::uint64_t at = position_; at < old_tail;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(old_tail - at, sizeof zeros));
        if (!file_.Write(at, zeros, n)) {
            Abandon();
            return;
        }
        at += n;
    }
    if (position_ > hold_at_ && !file_.Commit(hold_at_, first_)) {
        Abandon();
        return;
    }
    if (final_record) end_ = record_end;
    tail_end_ = position_;
    for (CallSlot& slot : slots_) {
        if (slot.busy.load(std::memory_order_relaxed) != 0 && slot.slot_valid.load() == 2) {
            slot.slot_valid.store(1);
            char line[kSlotWidth];
            SlotLine(line, qmx27format::KeyForm(Stored(slot.what, sizeof slot.what)), slot.op,
                     slot.number, Stored(slot.how, sizeof slot.how));
            file_.StoreMapped(slot.slot_offset, line, kSlotWidth);
        }
    }
}

// ---- The calls.

bool Recording::Nested(const CallSlot& slot, std::uintptr_t frame) const noexcept {
    // Inside a handler of the program that the tap's handler called during
    // the call: the new call's frame lies below the handler's.
    if (slot.handlers.load() > 0) return frame < slot.handler_frame.load();
    // Otherwise below the call's frame, which still holds its word: a
    // handler the tap does not see, or the library calling its own exports.
    return frame < slot.frame && *slot.token_at == slot.token;
}

CallSlot* Recording::Enter(qmx27format::Op op, std::uintptr_t frame,
                           volatile std::uint64_t* token_at) noexcept {
    const std::uintptr_t self = platform::ThreadId();
    for (CallSlot& slot : slots_) {
        if (slot.busy.load(std::memory_order_acquire) == 0 || slot.thread != self) continue;
        if (Nested(slot, frame)) return nullptr;
        // The program left that call by a jump (siglongjmp from a handler)
        // and goes on: its record says so, and this call is recorded.
        SettleLeft(frame);
        break;
    }
    for (CallSlot& slot : slots_) {
        int free = 0;
        if (!slot.busy.compare_exchange_strong(free, 1, std::memory_order_acquire)) continue;
        static std::atomic<std::uint64_t> tokens{0};
        slot.token = tokens.fetch_add(1) + 0x51A7C0DEull;
        *token_at = slot.token;
        slot.token_at = token_at;
        slot.frame = frame;
        slot.thread = self;
        slot.handlers.store(0);
        slot.handler_frame.store(0);
        slot.op = op;
        slot.args.Reset();
        slot.order = 0;
        slot.pending.store(false);
        slot.slot_valid.store(0);
        slot.marks.store(0);
        slot.interrupt = 0;
        slot.interrupt_at = 0;
        return &slot;
    }
    return nullptr;
}

void Recording::Pending(CallSlot& slot, std::uint64_t start) noexcept {
    slot.start = start;
    Lock();
    slot.order = ++order_;
    if (IsOpen()) {
        BeginSection();
        slot.pending.store(true);  // written by Seal with the others
        slot.slot_valid.store(0);
        Seal(false);
    }
    Unlock();
}

void Recording::Free(CallSlot& slot) noexcept {
    slot.pending.store(false);
    slot.slot_valid.store(0);
    while (slot.in_handler.load() != 0) platform::LetOthersRun();
    slot.thread = 0;
    slot.busy.store(0, std::memory_order_release);
}

void Recording::Leave(CallSlot& slot) noexcept { Free(slot); }

TextWriter& Recording::Finish(CallSlot& slot, std::uint64_t duration) noexcept {
    Lock();
    BeginSection();
    slot.pending.store(false);
    op_ = slot.op;
    std::int32_t& count = counts_[static_cast<std::size_t>(slot.op)];
    if (count < INT32_MAX) ++count;
    number_ = count;
    out_.Reset();
    qmx27format::CallComment(out_, slot.start - origin_, &duration, slot.op).Text(slot.args.View());
    return qmx27format::ResultArrow(out_);
}

void Recording::End(CallSlot& slot) noexcept {
    out_.Flush();
    out_.Reset();
    Free(slot);
    Seal(true);
    Unlock();
}

// A call of this thread that the program left by a jump (`frame`: where the
// thread is now): its record ends "-> did not return" without a fault, the
// interrupt that came during it and, when the tap saw one, its duration up
// to that interrupt.
void Recording::SettleLeft(std::uintptr_t frame) noexcept {
    const std::uintptr_t self = platform::ThreadId();
    for (CallSlot& slot : slots_) {
        if (slot.busy.load() == 0 || slot.thread != self || Nested(slot, frame)) continue;
        Lock();
        if (IsOpen()) {
            BeginSection();
            slot.pending.store(false);
            op_ = slot.op;
            std::int32_t& count = counts_[static_cast<std::size_t>(slot.op)];
            if (count < INT32_MAX) ++count;
            number_ = count;
            out_.Reset();
            const std::uint64_t duration =
                slot.interrupt_at > slot.start ? slot.interrupt_at - slot.start : 0;
            qmx27format::CallComment(out_, slot.start - origin_,
                                     slot.interrupt != 0 ? &duration : nullptr, slot.op)
                .Text(slot.args.View());
            qmx27format::ResultArrow(out_).Text(qmx27format::kDidNotReturn).Char('\n');
            if (slot.interrupt != 0) {
                settings_.Raise(op_, number_, static_cast<qmx27format::Interrupt>(slot.interrupt));
                settings_.Duration(op_, number_, duration);
            }
            out_.Flush();
            out_.Reset();
            Free(slot);
            Seal(true);
        } else {
            Free(slot);
        }
        Unlock();
    }
}

// ---- For the signal handlers.

CallSlot* Recording::SlotOfThisThread() noexcept {
    const std::uintptr_t self = platform::ThreadId();
    for (CallSlot& slot : slots_) {
        if (slot.busy.load() != 0 && slot.thread == self) return &slot;
    }
    return nullptr;
}

CallSlot* Recording::Oldest() noexcept {
    CallSlot* oldest = nullptr;
    for (CallSlot& slot : slots_) {
        if (slot.busy.load() == 0 || slot.order == 0) continue;
        if (oldest == nullptr || slot.order < oldest->order) oldest = &slot;
    }
    return oldest;
}

void Recording::MarkEnded(CallSlot& slot, std::string_view what, std::string_view how) noexcept {
    if (!IsOpen() || !InOwnProcess()) return;
    std::size_t n = 0;
    for (; n < what.size() && n + 1 < sizeof slot.what; ++n) slot.what[n] = what[n];
    slot.what[n] = '\0';
    for (n = 0; n < how.size() && n < kSlotValue; ++n) slot.how[n] = how[n];
    slot.how[n] = '\0';
    slot.marks.fetch_add(1);
    slot.in_handler.fetch_add(1);
    if (slot.slot_valid.load() != 0) {
        char line[kSlotWidth];
        SlotLine(line, qmx27format::KeyForm(what), slot.op, slot.number, how);
        file_.StoreMapped(slot.slot_offset, line, kSlotWidth);
    }
    slot.in_handler.fetch_sub(1);
}

void Recording::Exited(unsigned status, std::uintptr_t frame) noexcept {
    if (!IsOpen() || !InOwnProcess()) return;
    char how[8] = "exit ";
    std::size_t n = 5;
    if (status >= 100) how[n++] = static_cast<char>('0' + status / 100 % 10);
    if (status >= 10) how[n++] = static_cast<char>('0' + status / 10 % 10);
    how[n++] = static_cast<char>('0' + status % 10);
    const std::uintptr_t self = platform::ThreadId();
    bool left = false;
    for (CallSlot& slot : slots_) {
        if (slot.busy.load() == 0) continue;
        if (slot.thread == self && !Nested(slot, frame)) {
            left = true;  // the program left it by a jump before it exited
            continue;
        }
        MarkEnded(slot, qmx27format::key::kFault, std::string_view(how, n));
    }
    if (left && lock_.load() == 0) SettleLeft(frame);
}

}  // namespace qmx27tap
