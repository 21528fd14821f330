// The recording file: a scenario of the stand-in device library in the
// session format (sim/session_format.h), written through call by call.
// Before a call is forwarded, its line and a setting of what ended it are
// written ("fault.<Op>.<N> = unknown" in a slot of fixed width, which
// MarkEnded fills when the tap sees the end); when the call returns, its
// full record is written over them. A call that never returns so stays as
// what ended it. If a write fails, the file is
// cut after the last complete call and says that it ends early. Lines end in "\r\n" on
// Windows, "\n" elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "format/session_format.h"
#include "format/text_writer.h"
#include "record_file.h"

namespace qmx27tap {

// Recordings are written in the stand-in's own text forms.
using qmx27format::TextWriter;

class Recording {
  public:
    Recording() noexcept;
    // Cuts the file after the last record (the process ends, or the tap is
    // unloaded); a process that dies leaves zero bytes after it instead.
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Creates the file QMX27TAP_RECORD names, else a new one in the working
    // directory named by the date and time, and writes the header naming
    // `target` (the device library's path). Its name goes to `name`; false
    // with the reason in `why`.
    bool Open(std::string_view target, TextWriter& name, TextWriter& why) noexcept;
    // False before Create, and for good after a write failed.
    bool IsOpen() const noexcept { return file_.IsOpen(); }

    // Text written through to the end of the file by Flush(): the header.
    TextWriter& Out() noexcept { return out_; }
    void Flush() noexcept;

    // One call: Begin (`start`: when the call came), its arguments into
    // Args() (" desc=same ..."), Pending() before forwarding; when it
    // returns, Finish() starts its line with the call's duration, the caller
    // adds the result, "\n" and the settings, and End() writes them.
    void Begin(qmx27format::Op op, std::int32_t number, std::uint64_t start) noexcept;
    TextWriter& Args() noexcept { return args_; }
    void Pending() noexcept;
    TextWriter& Finish(std::uint64_t duration) noexcept;
    void End() noexcept;

    // The pending call ended the session: its slot becomes "<what>.<Op>.<N> =
    // <how>" (what: key::kFault or key::kRaise; at most kSlotValue bytes of
    // how). Async-signal-safe: copies into reserved storage and one
    // positioned write of the fixed-width slot. Does nothing without a
    // pending call.
    void MarkEnded(std::string_view what, std::string_view how) noexcept;
    static constexpr std::size_t kSlotValue = 12;
    // MarkEnded with "fault" and "exit <status>" (0..255).
    void MarkExited(unsigned status) noexcept;

    // The setting key prefix "<what>.<Op>.<N>" of the current call.
    TextWriter& Key(std::string_view what) noexcept;

    std::uint64_t origin() const noexcept { return origin_; }

  private:
    // Creates the file (see platform::CreateRecordFile) and sets the time origin.
    bool Create(const char* path, bool exclusive, bool& existed, TextWriter& why) noexcept;
    void Header(std::string_view target) noexcept;
    static void Sink(void* self, const char* data, std::size_t size) noexcept;
    // After a failed write: gives the file up, cut after the last complete
    // call, with a setting that says it ends early.
    void Abandon() noexcept;
    // Writes `data` at `position_` with the platform's line ends; false (and
    // the file given up) when a write fails.
    bool Put(const char* data, std::size_t size) noexcept;
    // Stores at `position_`; a record's first byte, at end_, is kept back.
    bool Store(const char* data, std::size_t size) noexcept;
    // Stores the first byte of what was written at end_, the last store of
    // a record: until then the recording ends before it.
    void Commit() noexcept;

    RecordFile file_;
    char first_ = '#';  // the kept-back byte
    bool pending_committed_ = false;
    std::uint64_t origin_ = 0;    // time of Create
    std::uint64_t end_ = 0;       // end of the completed records
    std::uint64_t position_ = 0;  // where the sink writes next
    std::uint64_t pending_ = 0;   // bytes of the pending record at end_
    // The pending call's slot: where it is in the file (valid while
    // slot_armed_), its ".<Op>.<N> = " part, and the line written there.
    static constexpr std::size_t kSlotWidth = 48;
    std::uint64_t slot_offset_ = 0;
    volatile bool slot_armed_ = false;
    char slot_call_[32] = {};
    std::size_t slot_call_size_ = 0;
    char slot_line_[kSlotWidth] = {};
    qmx27format::Op op_ = qmx27format::Op::Init;
    std::int32_t number_ = 0;
    std::uint64_t start_ = 0;

    char args_buffer_[16384];
    char pending_buffer_[16384 + 256];
    char out_buffer_[65536];
    TextWriter args_;
    TextWriter out_;
};

}  // namespace qmx27tap
