// A session's facts in JSON, the same in every machine-readable output of
// the tool (export --jsonl, --json): a call, how a session ended.
#pragma once

#include <cstdint>
#include <string>

#include "json_out.h"
#include "session_record.h"

namespace qmx27session {

// One call as a JSON object: {"call":17,"place":"Recv.3","op":"Recv",...}
// (session/README.md lists the keys). `at_us`: when it was made, since the
// session started; `asked`: the GetErrorString call right after it that
// asked for the text of its code (null: none did).
void CallJson(std::string& out, const Call& call, std::uint64_t at_us, const Call* asked);

// The ending's stable name: "whole", "interrupted", "signalled",
// "did_not_return", "ends_early", "incomplete".
const char* EndingKey(Ending ending) noexcept;
// "ending": its name, "ending_text": check's line for it.
void EndingJson(JsonObject& object, const SessionEnd& end);

}  // namespace qmx27session
