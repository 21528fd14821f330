// What a failed call is, stated once for every tool that reads a session:
// a call is a failure when the program takes its result for one, that is
// when the program answers it with a report of a failure (the library's text
// or a text of its own):
//
// - a call that did not return (a fault, exit(), the process killed in it);
// - a code other than 0 from Init, Open, Config, Start, ProcessData or Stop
//   (the program writes the library's text for it); Close's code is not one:
//   the program does not examine it;
// - QMX27_Recv: a negative count, or a count other than the words wanted
//   (fewer or more), each with the program's own text below;
// - QMX27_CreateLChannel: a refused channel word (high half 0xFFFF, the low
//   half the reason). The program stores the word without looking at it;
//   the library refuses the configuration that holds it.
//
// QMX27_GetErrorString has no failure: its text is what a failure is
// reported with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session_format.h"

namespace qmx27format {

// The program's own texts for a failed receive, as its report writes them
// (sequence/measurement_run.cpp writes them from here).
inline constexpr char kNoDataText[] = "Error: It is not possible to obtain the data from crait";
inline constexpr char kQuantityReceivedText[] = "Error: the quantity received ";
inline constexpr char kQuantityRequiredText[] = " sempls is not equal to quantity required ";

// High half of the word of a channel the device library refused.
inline constexpr std::uint32_t kRefusedChannelWord = 0xFFFF0000u;
constexpr bool IsRefusedChannelWord(std::uint32_t word) noexcept {
    return (word & 0xFFFF0000u) == kRefusedChannelWord;
}

enum class Failure : std::uint8_t {
    None,
    DidNotReturn,    // the call never returned
    Code,            // a code other than 0, reported with the library's text
    NoData,          // a negative receive: kNoDataText
    WrongCount,      // a receive of fewer or more words than wanted
    RefusedChannel,  // a refused channel word
};

// The failure of a call of `op` that returned `result` (a code, a count or a
// channel word), `wanted` the words a receive asked for (unknown: only a
// negative count is a failure).
Failure FailureOf(Op op, bool returned, std::int64_t result,
                  std::optional<std::uint32_t> wanted) noexcept;

// The Wanted= argument of a receive's call line (its arguments, as
// ReadCallComment gives them).
std::optional<std::uint32_t> WantedOf(std::string_view args) noexcept;

// What the program wrote for a failure in its own words: the receive
// failures' texts; empty for the others (a code is reported with the
// library's text, a refused channel and a call that did not return with
// nothing of the program's).
std::string ProgramText(Failure failure, std::int64_t result, std::uint32_t wanted);

// A failure in a few words for a tool's report: "code 5", "no data",
// "37 of 64 words", "refused channel 0xFFFF0001", "did not return".
std::string FailureWords(Failure failure, std::int64_t result, std::uint32_t wanted);

}  // namespace qmx27format
