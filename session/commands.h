// The commands of qmx27session. Each returns the program's exit status and
// writes its report to standard output, its trouble to standard error.
#pragma once

#include <optional>
#include <string>

#include "diff.h"

namespace qmx27session {

// Exit statuses, as documented in the usage text.
inline constexpr int kExitOk = 0;       // whole; same; done
inline constexpr int kExitDiffers = 1;  // not whole; different
inline constexpr int kExitTrouble =
    2;  // bad arguments, a file that cannot be read or written, not a recording

// A call as a user names it: its place in the session (from 1) or Op.N.
struct CallPlace {
    std::uint64_t index = 0;  // 0: by operation
    Op op = Op::Init;
    std::int32_t number = 0;
};
// False for anything else; "Recv.3", "QMX27_Recv.3" and "17" are calls.
bool ParseCallPlace(std::string_view text, CallPlace& place);
bool Matches(const CallPlace& place, const Call& call);
std::string PlaceText(const CallPlace& place);  // "call 17", "Recv.3"

// `json`: the report as one JSON document (json_report.h), same exit status.
int Check(const std::string& file, bool json = false);
int Summary(const std::string& file, bool json = false);
int Diff(const std::string& a, const std::string& b, const DiffOptions& options, bool json = false);
// Calls from `from` (none: the first) to `until` (none: the last) into `out` ("-": standard
// output).
int Cut(const std::string& file, const std::optional<CallPlace>& from,
        const std::optional<CallPlace>& until, const std::string& out);
int PlotSvg(const std::string& file, const std::string& out);

// The replay's verdict on the whole file, for the commands that read it
// call by call: kExitOk when a replay takes it, else kExitTrouble with
// "not a recording: <what the replay says>" on standard error (check says
// the same on standard output). Read once more, in bounded memory, before
// the calls are read.
int ReplayVerdict(const std::string& file);
// Prints "qmx27session: <what>" on standard error and returns kExitTrouble.
int Trouble(const std::string& what);

}  // namespace qmx27session
