// The recording: a scenario file of the stand-in that replays the session.
// Each call of the program is in the file before it is forwarded: its call
// line, "-> did not return", and the setting "fault.<Op>.<N> = unknown"
// padded to a fixed width (its slot, which a signal handler may fill with
// what ended the session); when the call returns, its full record takes
// the pending one's place. Calls of several threads may be in flight at
// once: the final records are in the order the calls returned, numbered in
// that order, and the pending ones of the calls still in flight follow
// them. Every change of the file's end is made by one byte stored last, so
// that a process killed at any point leaves complete records. If a write
// fails, the file is cut after the last complete call and says that it ends
// early. Lines end in "\r\n" on Windows, "\n" elsewhere.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "format/record_writer.h"
#include "format/session_format.h"
#include "format/text_writer.h"
#include "record_file.h"

namespace qmx27tap {

// Recordings are written in the stand-in's own text forms.
using qmx27format::TextWriter;

// One call of the program in flight. The signal handlers read it without a
// lock: what they may change is atomic or sig_atomic_t.
struct CallSlot {
    std::atomic<int> busy{0};
    std::uintptr_t thread = 0;
    // The export's frame and a word of its own there, to tell a call made
    // while this one runs (from a signal handler) from one made after the
    // program left it by a jump.
    const volatile std::uint64_t* token_at = nullptr;
    std::uint64_t token = 0;
    std::uintptr_t frame = 0;
    // A handler of the program, reached through the tap's, runs on this
    // call's thread (its frame): a call from inside it is nested.
    std::atomic<int> handlers{0};
    std::atomic<std::uintptr_t> handler_frame{0};

    qmx27format::Op op = qmx27format::Op::Init;
    std::uint64_t order = 0;  // when it began, among the calls in flight
    std::uint64_t start = 0;
    char args_buffer[16384];
    TextWriter args{args_buffer, sizeof args_buffer};  // " desc=same ..."

    // Its pending record in the file, and its slot there.
    std::atomic<bool> pending{false};
    std::int32_t number = 0;  // its number while pending
    std::uint64_t slot_offset = 0;
    std::atomic<int> slot_valid{0};
    std::atomic<int> in_handler{0};
    // What ended the session during it, as the handlers saw it.
    char what[24] = {};  // the key's pattern, key::kFault or key::kRaise
    char how[16] = {};
    std::atomic<unsigned> marks{0};
    // The first interrupt that came during it (a qmx27format::Interrupt) and
    // when (microseconds, the tap's clock).
    volatile sig_atomic_t interrupt = 0;
    std::uint64_t interrupt_at = 0;
};

class Recording {
  public:
    static constexpr std::size_t kSlots = 8;
    static constexpr std::size_t kSlotValue = 12;

    Recording() noexcept;
    // Cuts the file after the last record (the process ends, or the tap is
    // unloaded); a process that dies leaves zero bytes after it instead.
    // Nothing in a child the process forked.
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Creates the file QMX27TAP_RECORD names, else a new one in the working
    // directory named by the date and time, and writes the header naming
    // `target` (the device library's path). Its name goes to `name`; false
    // with the reason in `why`.
    bool Open(std::string_view target, TextWriter& name, TextWriter& why) noexcept;
    // False before Open, for good after a write failed, and in a child the
    // process forked.
    bool IsOpen() const noexcept { return !forked_ && file_.IsOpen(); }
    // The process forked: this copy of it is the child's.
    void Forked() noexcept { forked_ = true; }
    bool InOwnProcess() const noexcept;

    // One call: Enter claims a slot on this thread (null when a call of
    // this thread is in flight and the new one is made inside it, or no
    // slot is free); `token_at` a word of the caller's frame holding a value
    // Enter sets. A call the program left by a jump is settled first.
    CallSlot* Enter(qmx27format::Op op, std::uintptr_t frame,
                    volatile std::uint64_t* token_at) noexcept;
    TextWriter& Args(CallSlot& slot) noexcept { return slot.args; }
    // Its pending record, before forwarding (`start`: when the call came).
    void Pending(CallSlot& slot, std::uint64_t start) noexcept;
    // When it returns: starts its line with the duration and takes the
    // lock; the caller adds the result, "\n" and the settings to Out(), and
    // End() writes them, frees the slot and lets go of the lock.
    TextWriter& Finish(CallSlot& slot, std::uint64_t duration) noexcept;
    TextWriter& Out() noexcept { return out_; }
    std::int32_t number() const noexcept { return number_; }
    void End(CallSlot& slot) noexcept;
    // Frees a slot whose call is not recorded.
    void Leave(CallSlot& slot) noexcept;

    // The settings of the call being finished, written into Out().
    qmx27format::RecordWriter& Settings() noexcept { return settings_; }
    qmx27format::Op op() const noexcept { return op_; }

    // For the signal handlers (async-signal-safe). The call in flight on
    // this thread, else the one of any thread that began first; null if none.
    CallSlot* SlotOfThisThread() noexcept;
    CallSlot* Oldest() noexcept;
    // True while this thread writes the recording: a handler of the program
    // must not run in the middle (it may leave by a jump).
    bool WritingOnThisThread() const noexcept;
    // The call's slot becomes the setting "<what> = <how>" of the call
    // (what: key::kFault or key::kRaise; at most kSlotValue bytes of how):
    // one store into the mapped file.
    void MarkEnded(CallSlot& slot, std::string_view what, std::string_view how) noexcept;
    // exit(status) (0..255) ends the process: marks the calls in flight,
    // and settles the ones this thread left by a jump.
    void Exited(unsigned status, std::uintptr_t frame) noexcept;

    // Called when this thread has written the recording (the interrupts
    // held off meanwhile are let in).
    void (*after_writing)() noexcept = nullptr;

  private:
    bool Create(const char* path, bool exclusive, bool& existed, TextWriter& why) noexcept;
    void Header(std::string_view target) noexcept;
    static void Sink(void* self, const char* data, std::size_t size) noexcept;
    void Lock() noexcept;
    void Unlock() noexcept;
    // A write section: the handlers kept off the file's slots, the end
    // taken back; Seal writes the pending records after `position_`,
    // clears what is left of the old end and commits.
    void BeginSection() noexcept;
    void Seal(bool final_record) noexcept;
    void WritePending(CallSlot& slot) noexcept;
    void Abandon() noexcept;
    bool Put(const char* data, std::size_t size) noexcept;
    bool Store(const char* data, std::size_t size) noexcept;
    void Flush() noexcept;
    void SettleLeft(std::uintptr_t frame) noexcept;
    bool Nested(const CallSlot& slot, std::uintptr_t frame) const noexcept;
    void Free(CallSlot& slot) noexcept;

    RecordFile file_;
    bool forked_ = false;
    std::intptr_t owner_ = 0;  // the process that opened the file
    std::atomic<int> lock_{0};
    std::atomic<std::uintptr_t> writer_{0};  // the thread holding the lock
    char first_ = '#';                       // the kept-back byte
    std::uint64_t hold_at_ = 0;              // where it goes
    std::uint64_t origin_ = 0;               // time of Create
    std::uint64_t end_ = 0;                  // end of the final records
    std::uint64_t tail_end_ = 0;             // end of the pending ones after them
    std::uint64_t position_ = 0;             // where the sink writes next
    std::uint64_t order_ = 0;
    std::int32_t counts_[qmx27format::kOpCount] = {};
    qmx27format::Op op_ = qmx27format::Op::Init;  // the call being finished
    std::int32_t number_ = 0;
    CallSlot slots_[kSlots];

    char pending_buffer_[16384 + 256];
    char out_buffer_[65536];
    TextWriter out_;
    qmx27format::RecordWriter settings_{out_};
};

}  // namespace qmx27tap
