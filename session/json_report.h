// The --json forms of check, summary and diff: one JSON document each,
// with the facts of the text form (session/README.md lists the keys).
#pragma once

#include <cstdint>
#include <string>

#include "diff.h"
#include "session_record.h"
#include "summary.h"

namespace qmx27session {

// check: a recording's calls and ending; `counts` per operation.
std::string CheckJson(const std::string& file, std::uint64_t calls, std::uint64_t failed,
                      const std::uint64_t (&counts)[kOpCount], const SessionEnd& end);
// check of a file that is no recording: the reader's words.
std::string NotARecordingJson(const std::string& file, const std::string& error);
std::string SummaryJson(const std::string& file, std::uint64_t bytes, const Header& header,
                        const SessionSummary& summary, const SessionEnd& end);
std::string DiffJson(const SessionDiff& diff, const std::string& a, const std::string& b);

}  // namespace qmx27session
