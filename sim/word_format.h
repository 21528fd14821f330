// The words the module exchanges with its caller: logical-channel words
// (QMX27_CreateLChannel), raw portions (QMX27_Recv) and processed portions
// (QMX27_ProcessData's Dest).
#pragma once

#include <cstdint>

#include "call_failure.h"
#include "format_names.h"

namespace qmx27sim {

inline constexpr int kWordsPerChannel = 4;  // raw words per logical channel and portion

// ---- Logical-channel words: (PhysChannel << 16) | serial, or a refusal.

// High half of a refused channel's word (the session format's, which its
// readers count as a failure); the low half is the Refusal.
inline constexpr std::uint32_t kRefusedWord = kRefusedChannelWord;
enum class Refusal : std::uint32_t {
    PhysChannel = 1,     // PhysChannel not 1..8
    NullLevel = 2,       // LevelHigh or LevelLow is a null pointer
    LevelNotFinite = 3,  // a level is NaN or infinite
    LevelOrder = 4,      // LevelLow above LevelHigh
    Options = 5,         // Option1/Option2 other than 0
    TooMany = 6,         // more channels than the module keeps between Inits
    LevelRange = 7,      // a level outside the comparators' range
    LowestLow = 8,       // LevelLow set to -10 V, which the clipped input never goes below
};

constexpr std::uint32_t ChannelWord(int phys, int serial) noexcept {
    return (static_cast<std::uint32_t>(phys) << 16) | static_cast<std::uint32_t>(serial);
}
constexpr std::uint32_t RefusedWord(Refusal reason) noexcept {
    return kRefusedWord | static_cast<std::uint32_t>(reason);
}
constexpr bool IsRefused(std::uint32_t word) noexcept { return IsRefusedChannelWord(word); }
constexpr int WordPhys(std::uint32_t word) noexcept { return static_cast<int>(word >> 16); }
constexpr std::uint32_t WordSerial(std::uint32_t word) noexcept { return word & 0xFFFFu; }

// Why a channel was refused, for the message of QMX27_Config.
const char* RefusalText(std::uint32_t reason) noexcept;

// ---- Raw portion: kWordsPerChannel words per logical channel.
//   0: header kHeaderTag | (channel << 16) | (portion & 0xFFFF)
//   1: edges counted in the gate
//   2: sample index of the first edge (0 without edges)
//   3: samples from the first to the last edge (0 with fewer than two)

// Marks a header word; the byte 0xC5 makes a stray word unlikely to pass.
inline constexpr std::uint32_t kHeaderTag = 0xC5000000u;

constexpr std::uint32_t PortionHeader(int channel, std::int32_t portion) noexcept {
    return kHeaderTag | (static_cast<std::uint32_t>(channel) << 16) |
           (static_cast<std::uint32_t>(portion) & 0xFFFFu);
}

// Writes logical channel `channel`'s block of portion `portion` (from 1).
void WriteRawBlock(std::uint32_t* block, int channel, std::int32_t portion, std::uint32_t edges,
                   std::uint32_t first, std::uint32_t last) noexcept;

enum class BlockCheck { Ok, NotThisChannel, ImpossibleCounts };
// Whether `block` can be channel `channel`'s block from a gate of `base`
// samples: its header and counts that a gate can hold (two edges at least
// two samples apart).
BlockCheck CheckRawBlock(const std::uint32_t* block, int channel, std::uint32_t base) noexcept;

// ---- Processed portion, per channel: channel, edges, span, status.
inline constexpr std::uint32_t kStatusMeasured = 0;
inline constexpr std::uint32_t kStatusTooFewEdges = 1;

// Writes the processed block of a raw block and returns its frequency by
// reciprocal counting: whole periods between the first and the last edge,
// (edges - 1) * fs / span, or 0 with fewer than two edges.
double ProcessBlock(const std::uint32_t* raw, int channel, double fs,
                    std::uint32_t* processed) noexcept;

}  // namespace qmx27sim
