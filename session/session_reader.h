// Reads a recording one call at a time through the stand-in's own reader
// of recordings: its file (a regular file, read piece by piece through a
// bounded buffer), its lines and settings, and each call's record as a
// replay keeps it. Memory does not grow with the file's length.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "call_record.h"
#include "line_source.h"
#include "regular_file.h"
#include "scenario_values.h"
#include "session_record.h"

namespace qmx27session {

class SessionReader {
  public:
    explicit SessionReader(std::string path);
    SessionReader(const SessionReader &) = delete;
    SessionReader &operator=(const SessionReader &) = delete;

    // Opens the file and reads up to its first call. False when it cannot be
    // read or is not a recording; error() says why.
    bool Open();
    const Header &header() const noexcept { return header_; }

    // The next call. False after the last one (end() then says how the
    // recording ends) or at a fault in the file (failed(), error()).
    bool Next(Call &call);
    const SessionEnd &end() const noexcept { return end_; }
    bool failed() const noexcept { return !error_.empty(); }
    // "FILE line N: what", or "FILE: what".
    const std::string &error() const noexcept { return error_; }
    // True when the fault is the file's, not its text's: it cannot be read.
    bool unreadable() const noexcept { return unreadable_; }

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
    bool Unreadable(const std::string &what);  // Fail, the file's fault
    bool ReadSetting(std::string_view line, Call *call);
    bool StartCall(std::string_view comment, Call &call);
    void EndCall(Call &call);
    void HeaderComment(std::string_view comment);
    void Finish();  // says how the recording ends

    std::string path_;
    qmx27format::ReadableFile file_;
    qmx27format::LineSource lines_;
    qmx27format::CallRecord record_;
    qmx27format::scenario_syntax::Value value_;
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
    bool last_complete_ = false;
    std::optional<std::string> ends_early_;
    std::string interrupt_;  // the first interrupt the session met
    Op last_op_ = Op::Init;
    bool last_returned_ = true;
    std::string last_name_, last_fault_;
    // The last text given for each code, for texts asked for again (which a
    // recording does not repeat); at most kMaxCodes codes.
    std::map<std::int32_t, std::pair<bool, std::string>> texts_;
    static constexpr std::size_t kMaxCodes = 4096;
};

}  // namespace qmx27session
