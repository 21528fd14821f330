// What a recording holds of one call: the settings "<what>.<Op>.<N>",
// "recv.<N>", "words.<N>", "lchannel.<N>", "freq.<N>.<CH>" and
// "text.<CODE>.<N>" of call N of an operation, read from the recording as
// the call comes (recording_stream.h). Its storage is reserved once (Reserve)
// and reused for every call: reading a call's record allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmx27api.h"
#include "session_format.h"

namespace qmx27format {

// Most settings one call's record may hold, and most bytes of its texts
// (text.<CODE>.<N>) together: a record is kept whole while its call is made.
inline constexpr std::size_t kMaxCallSettings = 64;
inline constexpr std::size_t kMaxCallTextBytes = std::size_t{1} << 20;

struct CallRecord {
    Op op = Op::Init;
    std::int32_t call = 0;  // 0: none
    // Where its settings stand in the recording: the byte offset and line
    // number of the first, and the offset just after the last (read in
    // file order; with settings of other calls between them when read for
    // one operation).
    std::uint64_t first_offset = 0, first_line = 0, end_offset = 0;

    // result.<ROp>.<N>, recv.<N> (Recv), lchannel.<N> (CreateLChannel).
    std::optional<std::int32_t> result;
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

    // desc.<Op>.<N>.<Field>, in the order given.
    struct Field {
        std::uint8_t field = 0;  // index in kDescriptorFields
        std::int64_t integer = 0;
        double real = 0.0;
        std::array<char, 64> text{};
        std::uint8_t text_size = 0;
        std::string_view Text() const noexcept { return {text.data(), text_size}; }
    };
    std::array<Field, kDescriptorFieldCount> fields{};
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

    // Room for the largest record, taken once.
    void Reserve(std::size_t max_words);
    // Empty, for call `call` of `op`; keeps the room.
    void Clear(Op for_op, std::int32_t for_call) noexcept;

    // True when the record gives the call a duration, a fault, or its own
    // result (result, recv or lchannel): the recording holds the call.
    bool Recorded() const noexcept {
        return call != 0 &&
               (duration.has_value() || fault_given || result.has_value() || lchannel.has_value());
    }
    // The text recorded for `code` (null: none); `text` points into `bytes`.
    const Text* TextFor(std::int32_t code) const noexcept;
    const char* TextBytes(const Text& text) const noexcept { return bytes.data() + text.offset; }
    const double* FreqFor(std::int32_t channel) const noexcept {
        return channel >= 0 && channel < kMaxLChannels && (freq_given >> channel & 1u) != 0
                   ? &freq[static_cast<std::size_t>(channel)]
                   : nullptr;
    }
};

}  // namespace qmx27format
