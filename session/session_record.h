// A recorded session as the session tool's commands see it: its header,
// its calls one at a time in the order they were made, and how it ended.
// The session format's reader (format/record_reader.h) gives them from a
// file; the commands never look at the file's text themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_record.h"
#include "session_format.h"

namespace qmx27session {

using qmx27format::kMaxLChannels;  // Frequency entries a recording can hold
using qmx27format::kOpCount;
using qmx27format::Op;

// The one model of a call (format/call_record.h), as the commands see it.
using Call = qmx27format::CallRecord;
using FieldChange = qmx27format::CallRecord::Field;
using qmx27format::CallName;
using qmx27format::Ending;
using qmx27format::Header;
using qmx27format::SessionEnd;

// When each call was made, in microseconds since the session started: the
// time the recording gives, else (for a recording without times) the sum of
// the durations of the calls before it.
class SessionClock {
  public:
    std::uint64_t Start(const Call& call) noexcept {
        const std::uint64_t start = call.at_us.value_or(sum_);
        sum_ = start + call.duration.value_or(0);
        if (sum_ > end_) end_ = sum_;
        return start;
    }
    // When the latest call returned.
    std::uint64_t end() const noexcept { return end_; }

  private:
    std::uint64_t sum_ = 0;
    std::uint64_t end_ = 0;
};

}  // namespace qmx27session
