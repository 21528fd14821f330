/*
 * Writes, checks and evaluates the blocks of a raw portion. WriteRawBlock stores the edge count,
 * the first index and the span, CheckRawBlock judges whether a block could have come from a gate,
 * and ProcessBlock turns its counts into a frequency without checking them again. RefusalText
 * stands apart and words the reasons for refused channels.
 */
#include "word_format.h"

namespace qmx27sim {

const char* RefusalText(std::uint32_t reason) noexcept {
    switch (static_cast<Refusal>(reason)) {
        case Refusal::PhysChannel:
            return "PhysChannel not 1..8";
        case Refusal::NullLevel:
            return "a level address was null";
        case Refusal::LevelNotFinite:
            return "a level was not a finite number";
        case Refusal::LevelOrder:
            return "LevelLow was above LevelHigh";
        case Refusal::Options:
            return "Option1/Option2 other than 0 are not supported";
        case Refusal::TooMany:
            return "too many channels created since QMX27_Init";
        case Refusal::LevelRange:
            return "a level was outside the comparators' range -10..+9.9951171875 V";
        case Refusal::LowestLow:
            return "LevelLow was set to -10 V (values up to -9.99755859375 V round to it), which "
                   "the input, clipped to -10..+10 V, never goes below: the channel could never "
                   "count";
    }
    // Reached by values that are no Refusal, as the switch has no default.
    return "unknown reason";
}

void WriteRawBlock(std::uint32_t* block, int channel, std::int32_t portion, std::uint32_t edges,
                   std::uint32_t first, std::uint32_t last) noexcept {
    block[0] = PortionHeader(channel, portion);
    block[1] = edges;
    block[2] = edges > 0 ? first : 0;
    block[3] = edges > 1 ? last - first : 0;
}

BlockCheck CheckRawBlock(const std::uint32_t* block, int channel, std::uint32_t base) noexcept {
    // Compares the tag and channel only; the portion number in the low half may be anything.
    if ((block[0] & 0xFFFF0000u) != PortionHeader(channel, 0)) return BlockCheck::NotThisChannel;
    const std::uint32_t edges = block[1], first = block[2], span = block[3];
    // The last edge must also lie inside the gate: with base 1000 and first 10, a span of 989
    // passes and 990 does not.
    const bool possible = edges <= base && first < base && span < base - first &&
                          (edges < 2 ? span == 0 : span >= 2 * (edges - 1));
    return possible ? BlockCheck::Ok : BlockCheck::ImpossibleCounts;
}

double ProcessBlock(const std::uint32_t* raw, int channel, double fs,
                    std::uint32_t* processed) noexcept {
    const std::uint32_t edges = raw[1], span = raw[3];
    processed[0] = static_cast<std::uint32_t>(channel);
    processed[1] = edges;
    processed[2] = span;
    processed[3] = edges < 2 ? kStatusTooFewEdges : kStatusMeasured;
    // Eleven edges enclose ten periods: at fs 1000 with span 200 that is 10 * 1000 / 200 = 50 Hz.
    // From two edges on, the span must not be zero.
    return edges < 2 ? 0.0 : static_cast<double>(edges - 1) * fs / static_cast<double>(span);
}

}  // namespace qmx27sim
