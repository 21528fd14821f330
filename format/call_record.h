// The one model of a call in a recording: what its settings say
// ("<what>.<Op>.<N>", "recv.<N>", "words.<N>", "lchannel.<N>",
// "freq.<N>.<CH>", "text.<CODE>.<N>" of call N of an operation), and for a
// reader of the whole session (record_reader.h) what its comment says and
// what the two tell together. The replay reads only the settings, one
// operation's calls at a time (recording_stream.h). Its storage is reserved
// once (Reserve) and reused for every call: reading a call's settings
// allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_failure.h"
#include "qmx27api.h"
#include "session_format.h"

namespace qmx27format {

// Most settings one call's record may hold, and most bytes of its texts
// (text.<CODE>.<N>) together: a record is kept whole while its call is made.
inline constexpr std::size_t kMaxCallSettings = 64;
inline constexpr std::size_t kMaxCallTextBytes = std::size_t{1} << 20;
// The longest text of a descriptor field (CrateId's 34 bytes), with room.
inline constexpr std::size_t kMaxFieldTextBytes = 64;

struct CallRecord {
    Op op = Op::Init;
    std::int32_t number = 0;  // the Nth call of its operation, from 1; 0: none
    // Where its settings stand in the recording: the byte offset and line
    // number of the first, and the offset just after the last (read in
    // file order; with settings of other calls between them when read for
    // one operation).
    std::uint64_t first_offset = 0, first_line = 0, end_offset = 0;

    // ---- Its settings
    // result.<ROp>.<N>, recv.<N> (Recv), lchannel.<N> (CreateLChannel).
    std::optional<std::int32_t> result_setting;
    std::optional<std::uint32_t> lchannel;
    std::optional<std::uint64_t> duration;  // microseconds
    Fault fault = Fault::None;
    std::int32_t exit_status = kFaultExitStatus;  // of Fault::Exit
    bool fault_given = false;
    Interrupt interrupt = Interrupt::None;
    bool interrupt_given = false;

    // words.<N>: the words received.
    bool words_given = false;
    std::vector<std::uint32_t> words;

    // A descriptor field's value after the call: its index in
    // kDescriptorFields and its value by the field's kind.
    struct Field {
        std::uint8_t field = 0;
        std::int64_t integer = 0;
        double real = 0.0;
        std::string text;  // room for a field's text is reserved
        std::string_view Text() const noexcept { return text; }
    };
    // desc.<Op>.<N>.<Field>, in the order given; a reader of the whole
    // session puts the field's own settings (crate.*, ident.*, config.*) that
    // the call's record holds before them.
    std::array<Field, 2 * kDescriptorFieldCount> fields{};
    std::size_t field_count = 0;

    // freq.<N>.<CH>: bit CH of freq_given.
    std::array<double, kMaxLChannels> freq{};
    std::uint32_t freq_given = 0;

    // text.<CODE>.<N>: `bytes` is one zero-terminated text after the other.
    struct Text {
        std::int32_t code = 0;
        bool is_null = false;
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    std::array<Text, kMaxCallSettings> texts{};
    std::size_t text_count = 0;
    std::string bytes;

    // ---- From its comment, with its settings (a reader of the whole session)
    std::uint64_t index = 0;             // its place in the session, from 1
    std::optional<std::uint64_t> at_us;  // since the session started
    bool returned = true;                // false: it never returned (see `ended_by`)
    std::string_view ended_by;           // what ended it then: a fault's name, kDidNotReturn
    std::int64_t result = 0;             // the code, word count or channel word it returned
    std::string line;                    // the call as the call log writes it, without its result
    // GetErrorString: the code asked for and the text given (null: none),
    // by this call's record or, where it gives none, an earlier one's.
    std::int32_t code = 0;
    bool text_null = false;
    std::string text;
    bool text_given = false;  // the call's record gives the text
    // Whether the program took the call for a failure, by the one rule
    // (call_failure.h), and the words a receive wanted (its Wanted=).
    Failure failure = Failure::None;
    std::uint32_t wanted = 0;

    bool Failed() const noexcept { return failure != Failure::None; }

    // Room for the largest record, taken once.
    void Reserve(std::size_t max_words);
    // Empty, for call `for_number` of `for_op`; keeps the room.
    void Clear(Op for_op, std::int32_t for_number) noexcept;

    // True when the record gives the call a duration, a fault, or its own
    // result (result, recv or lchannel): the recording holds the call.
    bool Recorded() const noexcept {
        return number != 0 && (duration.has_value() || fault_given || result_setting.has_value() ||
                               lchannel.has_value());
    }
    // The text recorded for `code` (null: none); `text` points into `bytes`.
    const Text* TextFor(std::int32_t for_code) const noexcept;
    const char* TextBytes(const Text& given) const noexcept { return bytes.data() + given.offset; }
    const double* FreqFor(std::int32_t channel) const noexcept {
        return HasFreq(channel) ? &freq[static_cast<std::size_t>(channel)] : nullptr;
    }
    bool HasFreq(std::int32_t channel) const noexcept {
        return channel >= 0 && channel < kMaxLChannels && (freq_given >> channel & 1u) != 0;
    }
};

// "Init.1", "Recv.3": how the tools name a call.
std::string CallName(const CallRecord& call);

// How a recording ends, as its reader decides it for every tool.
enum class Ending : std::uint8_t {
    Whole,          // the session ran to its end and the recording holds all of it
    NotKnownWhole,  // as Whole, but the recording does not say where it ends (made before it did)
    Interrupted,    // whole, but the program was interrupted (Ctrl-C, SIGTERM, SIGHUP)
    Signalled,      // the process ended by a signal (an interrupt, a kill) between calls
    DidNotReturn,   // the last call never returned: a fault, exit() or the process killed
    EndsEarly,      // the recording says it could not hold the rest (a write failed, a cut)
    Incomplete,     // the file stops inside a call's record, without saying why
};

struct SessionEnd {
    Ending ending = Ending::Incomplete;
    std::string why;  // the recording's own words, or the reader's
};

// The session's header: what the recording says before the first call.
struct Header {
    std::string library;  // the device library's path
    std::string started;  // local date and time of the start
};

}  // namespace qmx27format
