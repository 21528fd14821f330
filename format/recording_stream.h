// The replay's reading of a recording's calls as they come, in memory that
// does not grow with its length: the settings of each call (call_record.h),
// read from the recording's text or file (RecordingSource) through a bounded
// buffer. The recording was checked whole when it was read
// (scenario_reader.h), so a line that no longer reads (the file changed
// since) ends what is read. The tools read a whole recording through
// record_reader.h instead.
//
// In file order (how the per-operation reading goes on, and what the tests
// and the fuzz target compare it with):
//
//     RecordingStream stream;
//     stream.Open(*scenario.recording);
//     CallRecord record;
//     record.Reserve(RecordingStream::kMaxWords);
//     while (stream.Next(record)) { ... record.op, record.number, record.result_setting,
//         record.duration, record.words, record.freq, record.TextFor(code) ... }
//     stream.EndsInReservedSpace();   // how it ends; scenario.ends_early says why
//
// A record is the run of settings of one call that stand together in the
// file (one after the other, comments and settings of the whole scenario
// between them aside). For one operation's calls as a replay asks for
// them, Open with `only` and ask Call(1), Call(2), ...
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call_record.h"
#include "line_source.h"
#include "regular_file.h"
#include "scenario_line.h"
#include "scenario_values.h"
#include "session_format.h"

namespace qmx27format {

// Where a recording's calls are read from as they come: the text itself for
// a recording read whole, else its file. Shared by the copies of the
// scenario it was read into; the places say where each operation's settings
// first and last appear.
struct RecordingSource {
    std::string text;                    // a recording within kMaxScenarioBytes
    std::shared_ptr<ReadableFile> file;  // a longer one
    std::array<LineSource::Place, kOpCount> first{};
    std::array<LineSource::Place, kOpCount> last{};
    std::array<bool, kOpCount> any{};  // the operation has settings of its calls
    // A recording within kMaxScenarioBytes may give an operation's calls in
    // any order: then the places of each of its lines, by call.
    std::array<std::vector<std::pair<std::int32_t, LineSource::Place>>, kOpCount> index;
    std::uint64_t lines = 0;
    // text.<CODE>.<N> with the largest N of each code: (N, text), for the
    // texts asked for after the recording's last call.
    std::map<std::int32_t, std::pair<std::int32_t, TextOrNull>> last_texts;
};

class RecordingStream {
  public:
    // Room for the words of the longest line of a recording.
    static constexpr std::size_t kMaxWords = kMaxRecordingLineBytes / 2;

    // Reads `source` (which must outlive the stream) from its start, or
    // only the settings of `only`'s calls, from the first of them. Takes
    // the stream's room: nothing is allocated after this.
    void Open(const RecordingSource& source, std::optional<Op> only = std::nullopt);

    // Reads nothing more (until the next Open): Next gives false, Call no record.
    void Close() noexcept { source_ = nullptr; }

    // The next record in the file; false at the end.
    bool Next(CallRecord& record) noexcept;

    // With `only`: the record of call `call`, reading on as far as needed
    // (calls asked for in increasing order; asked again, the same record).
    // Its call is 0 when the recording does not hold the call.
    const CallRecord& Call(std::int32_t call) noexcept;

    // True once the reading stopped at zero bytes at the start of a line:
    // the space a tap had reserved when its process ended without closing
    // the recording (killed, or a fault).
    bool EndsInReservedSpace() const noexcept { return lines_.ended_at_zero(); }
    // The lines read so far.
    std::uint64_t line_number() const noexcept { return lines_.line_number(); }

  private:
    // Reads a setting line of a call into `record`; false when it does not read.
    bool Apply(std::string_view line, CallRecord& record) noexcept;
    bool Apply(const scenario_syntax::ScenarioLine& parsed, CallRecord& record) noexcept;

    const RecordingSource* source_ = nullptr;
    std::optional<Op> only_;
    LineSource lines_;
    scenario_syntax::Value value_;
    CallRecord current_;  // with `only`: the last record read
    CallRecord absent_;   // a call the recording does not hold
    bool at_end_ = false;
};

}  // namespace qmx27format
