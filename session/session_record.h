// A recorded session as the session tool's commands see it: its header,
// its calls one at a time in the order they were made, and how it ended.
// A SessionReader (session_reader.h) gives them from a file; the commands
// never look at the file's text themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_format.h"

namespace qmx27session {

using qmx27format::kOpCount;
using qmx27format::Op;
inline constexpr int kChannels =
    qmx27format::kMaxLChannels;  // Frequency entries a recording can hold

// A descriptor field's value after a call: the field's index in the
// session format's table, and its value by the field's kind.
struct FieldChange {
    std::uint8_t field = 0;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;
};

// One call.
struct Call {
    std::uint64_t index = 0;  // its place in the session, from 1
    Op op = Op::Init;
    std::int32_t number = 0;                   // the Nth call of its operation, from 1
    std::optional<std::uint64_t> at_us;        // since the session started
    std::optional<std::uint64_t> duration_us;  // how long it took
    bool returned = true;                      // false: it never returned (see `fault`)
    std::string fault;                         // what ended it when it did not return
    std::int64_t result = 0;                   // code, word count or channel word
    std::string line;  // the call as the call log writes it, without its result
    // GetErrorString: the code asked for and the text given (null: none).
    std::int32_t code = 0;
    bool text_null = false;
    std::string text;
    bool text_given = false;  // the call's record gives the text (not an earlier one)
    // Recv: the words placed.
    std::vector<std::uint32_t> words;
    // ProcessData: Frequency[CH] after the call, for the channels in `freq_set`.
    std::array<double, kChannels> freq{};
    std::uint32_t freq_set = 0;
    // Descriptor fields the call changed.
    std::vector<FieldChange> desc;

    bool HasFreq(int channel) const noexcept { return ((freq_set >> channel) & 1u) != 0; }
    void Clear() noexcept;
};

// "Init.1", "Recv.3": how the tool names a call.
std::string CallName(const Call& call);

// How the recording ends.
enum class Ending : std::uint8_t {
    Whole,         // the session ran to its end and the recording holds all of it
    Interrupted,   // whole, but the program was interrupted (Ctrl-C, SIGTERM, SIGHUP)
    Signalled,     // the process ended by a signal (an interrupt, a kill) between calls
    DidNotReturn,  // the last call never returned: a fault, exit() or the process killed
    EndsEarly,     // the recording says it could not hold the rest (a write failed, a cut)
    Incomplete,    // the file stops inside a call's record, without saying why
};

struct SessionEnd {
    Ending ending = Ending::Incomplete;
    std::string why;  // the recording's own words, or the tool's
};

// When each call was made, in microseconds since the session started: the
// time the recording gives, else (for a recording without times) the sum of
// the durations of the calls before it.
class SessionClock {
  public:
    std::uint64_t Start(const Call& call) noexcept {
        const std::uint64_t start = call.at_us.value_or(sum_);
        sum_ = start + call.duration_us.value_or(0);
        if (sum_ > end_) end_ = sum_;
        return start;
    }
    // When the latest call returned.
    std::uint64_t end() const noexcept { return end_; }

  private:
    std::uint64_t sum_ = 0;
    std::uint64_t end_ = 0;
};

// The session's header: what the recording says before the first call.
struct Header {
    std::string library;  // the device library's path
    std::string started;  // local date and time of the start
};

}  // namespace qmx27session
