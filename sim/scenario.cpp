/*
 * Answers what the scenario injects into one numbered call of an operation, and which text,
 * frequency or word count it sets. Results, recv values, faults, exit statuses and interrupts are
 * looked up for that exact call first, then taken from the setting for all calls. The other
 * look-ups return a pointer into the stored maps, or null when there is no entry.
 */
#include "scenario.h"

#include <iterator>
#include <limits>

namespace qmx27sim {

std::optional<std::int32_t> Scenario::ResultFor(Op op, std::int32_t call) const noexcept {
    const auto nth = result_nth.find({op, call});
    if (nth != result_nth.end()) return nth->second;
    // An entry for the call wins whatever its value: with -3 for all calls and 0 for call 2, call
    // 2 gets 0 and call 3 gets -3. The index needs op below kOpCount.
    return result_every[static_cast<std::size_t>(op)];
}

std::optional<std::int32_t> Scenario::RecvFor(std::int32_t call) const noexcept {
    const auto nth = recv_nth.find(call);
    if (nth != recv_nth.end()) return nth->second;
    return recv_every;
}

Fault Scenario::FaultFor(Op op, std::int32_t call) const noexcept {
    const auto nth = fault_nth.find({op, call});
    if (nth != fault_nth.end()) return nth->second;
    return fault_every[static_cast<std::size_t>(op)];
}

std::int32_t Scenario::ExitStatusFor(Op op, std::int32_t call) const noexcept {
    const auto nth = exit_status_nth.find({op, call});
    if (nth != exit_status_nth.end()) return nth->second;
    return exit_status_every[static_cast<std::size_t>(op)];
}

Interrupt Scenario::InterruptFor(Op op, std::int32_t call) const noexcept {
    const auto nth = raise_nth.find({op, call});
    if (nth != raise_nth.end()) return nth->second;
    return raise_every[static_cast<std::size_t>(op)];
}

const TextOrNull* Scenario::TextFor(std::int32_t code) const noexcept {
    const auto found = texts.find(code);
    return found == texts.end() ? nullptr : &found->second;
}

const double* Scenario::FreqFor(std::int32_t portion, std::int32_t channel) const noexcept {
    const auto found = freq.find({portion, channel});
    return found == freq.end() ? nullptr : &found->second;
}

const std::uint32_t* Scenario::ShortFor(std::int32_t call) const noexcept {
    const auto found = transfer_short.find(call);
    return found == transfer_short.end() ? nullptr : &found->second;
}

const TextOrNull* Scenario::LastTextFor(std::int32_t code) const noexcept {
    if (recording != nullptr) {
        const auto found = recording->last_texts.find(code);
        // A numbered text from the recording hides the plain one in texts.
        if (found != recording->last_texts.end()) return &found->second.second;
    }
    return TextFor(code);
}

}  // namespace qmx27sim
