// The reader of a whole recording, one call at a time, for the tools: its
// file (a regular file, read piece by piece through a bounded buffer), its
// header, each call's comment and settings into the one call model
// (call_record.h), and how the recording ends. Memory does not grow with
// the file's length.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "call_record.h"
#include "line_source.h"
#include "regular_file.h"
#include "scenario_values.h"
#include "session_format.h"

namespace qmx27format {

class FileVerdict;

class RecordReader {
  public:
    explicit RecordReader(std::string path);
    ~RecordReader();
    RecordReader(const RecordReader &) = delete;
    RecordReader &operator=(const RecordReader &) = delete;

    // Before Open: the replay's verdict on the file is wanted too (Verdict),
    // taken from the lines as this reader reads them.
    void AskVerdict();
    // After the calls, as many as were asked for: the replay's verdict on
    // the whole file (scenario_reader.h), reading what this reader has not;
    // false with `error` its message when the replay refuses the file.
    bool Verdict(std::string &error);

    // Opens the file and reads up to its first call. False when it cannot be
    // read or is not a recording; error() says why.
    bool Open();
    const Header &header() const noexcept { return header_; }

    // The next call, into `call` (whose room is taken on its first use).
    // False after the last one (end() then says how the recording ends) or
    // at a fault in the file (failed(), error()).
    bool Next(CallRecord &call);
    const SessionEnd &end() const noexcept { return end_; }
    bool failed() const noexcept { return !error_.empty(); }
    // "FILE line N: what", or "FILE: what".
    const std::string &error() const noexcept { return error_; }
    // True when the fault is the file's, not its text's: it cannot be read.
    bool unreadable() const noexcept { return unreadable_; }
    // What every command says of a file it cannot use: error(), and "not a
    // recording: " before it unless the file cannot be read.
    std::string verdict() const { return unreadable_ ? error_ : "not a recording: " + error_; }

    // A recording that is still being written (`follow`): Open, then
    // NextLive at each look. `settled`: its writer has gone (known before
    // this look began), so that what the file holds now is all of it.
    // A record is given once it is complete (the next call's comment
    // follows it, or it has its duration) and was seen so at an earlier
    // look too: the writer stores a record's first byte last, and what an
    // earlier look saw complete, a later read sees whole.
    enum class Live {
        Call,   // `call` is the next call
        Wait,   // nothing more yet: look again later
        End,    // the recording has ended (end() says how)
        Error,  // the file is no recording (error())
    };
    // Not with AskVerdict: a look reads again what the last one left.
    Live NextLive(CallRecord &call, bool settled);

    const std::string &path() const noexcept { return path_; }
    std::uint64_t bytes() const noexcept { return offset_; }  // read so far
    // Where the last call's record begins and ends in the file, and where
    // the header (everything before the first call) ends.
    std::uint64_t record_begin() const noexcept { return record_begin_; }
    std::uint64_t record_end() const noexcept { return record_end_; }
    std::uint64_t header_end() const noexcept { return header_end_; }
    // True when the file's first line ends in CR LF (a Windows recording).
    bool crlf() const noexcept { return crlf_; }

  private:
    bool ReadLine();  // into line_; false at the end of the lines or on error
    bool Fail(const std::string &what);
    bool FailAt(std::uint64_t line, const std::string &what);
    static std::string TooLongText();
    bool Unreadable(const std::string &what);  // Fail, the file's fault
    bool ReadSetting(std::string_view line, CallRecord *call);
    bool StartCall(std::string_view comment, CallRecord &call);
    void EndCall(CallRecord &call);
    void HeaderComment(std::string_view comment);
    // True for the end mark (kept in mark_); anything after one is noted.
    bool NotedEndMark(std::string_view line);
    void Finish();  // says how the recording ends

    // The end mark, once read.
    struct EndMarkSeen {
        bool seen = false, followed = false, line_ended = false;
        std::uint64_t calls = 0, bytes = 0, at = 0;  // its numbers, and where it is
    };
    // What reading a call changes, to go back to the start of a record that
    // is not complete yet.
    struct Checkpoint {
        LineSource::Place place;  // the call comment's line
        std::int32_t numbers[kOpCount] = {};
        std::uint64_t calls = 0;
        std::optional<std::string> ends_early;
        std::string interrupt;
        Op last_op = Op::Init;
        bool last_returned = true, last_complete = false;
        std::int32_t last_number = 0;
        std::string_view last_fault;  // as last_fault_: a static name
        std::map<std::int32_t, std::pair<bool, std::string>> texts;
        EndMarkSeen end_mark;
    };
    void Save(Checkpoint &point) const;
    void Restore(const Checkpoint &point);  // and reads again from its call comment
    // Reads afresh from `resume_` up to the next call comment; false when
    // there is none yet (or the lines are not a recording's, error()).
    bool Resume();

    std::string path_;
    ReadableFile file_;
    LineSource lines_;
    bool lines_over_ = false;  // lines_ gave its end, or could give no more
    std::unique_ptr<FileVerdict> verdict_;
    bool verdict_begun_ = false;  // on the file opened here
    bool verdict_lines_ = false;  // the verdict takes the lines as they are read
    scenario_syntax::Value value_;
    // The fields' own settings (crate.*, ident.*, config.*) in the record of
    // the call read now: the last of each.
    std::array<CallRecord::Field, kDescriptorFieldCount> plain_{};
    std::array<bool, kDescriptorFieldCount> plain_given_{};
    Header header_;
    SessionEnd end_;
    std::string error_;
    bool unreadable_ = false;
    bool replay_ = false;
    bool crlf_ = false;
    std::string_view line_;
    bool have_line_ = false;        // line_ holds a call comment read ahead
    std::uint64_t line_start_ = 0;  // offset of line_
    std::uint64_t offset_ = 0;      // where the next line starts
    std::uint64_t record_begin_ = 0, record_end_ = 0, header_end_ = 0;
    std::uint64_t calls_ = 0;
    std::int32_t numbers_[kOpCount] = {};
    bool numbered_ = false;  // a setting has confirmed the call's number
    bool finished_ = false;
    bool settled_ = true;          // false while NextLive reads a recording still written
    LineSource::Place resume_{};   // where a Resume reads from
    std::uint64_t confirmed_ = 0;  // records ending here or before were seen complete
    bool last_complete_ = false;
    std::optional<std::string> ends_early_;
    bool announces_mark_ = false;  // the header says an end mark comes
    EndMarkSeen mark_;
    std::string interrupt_;  // the first interrupt the session met
    Op last_op_ = Op::Init;
    bool last_returned_ = true;
    std::int32_t last_number_ = 0;
    std::string_view last_fault_;  // a name of the session format's, or kDidNotReturn
    // The last text given for each code, for texts asked for again (which a
    // recording does not repeat); at most kMaxCodes codes.
    std::map<std::int32_t, std::pair<bool, std::string>> texts_;
    static constexpr std::size_t kMaxCodes = 4096;
};

}  // namespace qmx27format
