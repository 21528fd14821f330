// The comparator engine: one comparator with hysteresis on one input,
// counting its edges in a gate of samples. An edge is the first sample above
// the high level after a sample below the low level; the input reaches the
// comparator as signal plus noise, clipped to the front end's range.
//
// The result is that of a run sample by sample, but the engine does not run
// so: it jumps over the stretches of phase where the signal, noise included,
// cannot reach the level the comparator waits for, and evaluates only the
// samples near a level; where both of a period's decisions are sure, it
// counts whole periods at once.
#pragma once

#include <cstdint>

#include "signal_synthesis.h"

namespace qmx27sim {

// The comparators' levels are set by a 12-bit converter over -10..+10 V:
// 4096 steps of 20/4096 V, from -10 V (step -2048) to +9.9951171875 V (step
// 2047). A level beyond those is refused, not moved.
inline constexpr double kLevelStepsPerVolt = 4096.0 / 20.0;
inline constexpr double kLowestLevelVolts = -2048 / kLevelStepsPerVolt;
inline constexpr double kHighestLevelVolts = 2047 / kLevelStepsPerVolt;

// Edges counted in one gate, with the sample indices of the first and last.
struct GateCounts {
    std::uint32_t edges = 0;
    std::uint32_t first = 0;  // 0 without edges
    std::uint32_t last = 0;   // 0 without edges
};

class Comparator {
  public:
    // Levels `high` >= `low` on `wave`, whose sampling rate and signal are
    // set (InputWave::Prepare). Starts unarmed.
    void Prepare(const InputWave& wave, double high, double low) noexcept;
    // Forgets that the input was below the low level (at Start).
    void Disarm() noexcept { armed_ = false; }
    // Takes on the present piece of a changing `wave` (InputWave::Enter):
    // new arcs for a new amplitude, new steps for a new frequency. The
    // comparator stays armed or not.
    void Follow(const InputWave& wave) noexcept;

    // Runs the gate of `length` samples that starts at `first_sample` of
    // the acquisition on `wave` (the wave given to Prepare).
    GateCounts Run(const InputWave& wave, std::int64_t first_sample,
                   std::uint32_t length) noexcept {
        return Run(wave, first_sample, 0, length);
    }
    // Runs samples `from` .. `to` - 1 of that gate: the counts (sample
    // indices from the gate's start) of a gate run in parts are those of
    // the whole gate.
    GateCounts Run(const InputWave& wave, std::int64_t first_sample, std::uint32_t from,
                   std::uint32_t to) noexcept;

    double high() const noexcept { return high_; }
    double low() const noexcept { return low_; }

  private:
    // Phases are fixed-point turns: 2^64 is one turn, so sums wrap exactly.
    // An arc holds the phases start .. start + length - 1 (mod 2^64).
    enum class Reach : std::uint8_t {
        None,      // no phase
        All,       // every phase
        Forward,   // the step is at most the arc: the first hit is one division away
        Backward,  // likewise, stepping back by (2^64 - step)
        Walk,      // a narrow arc under a wide step: visit sample by sample
        Still,     // the phase does not move
    };
    struct Arc {
        std::uint64_t start = 0, length = 0;
        Reach reach = Reach::None;
    };
    // What the comparator waits for in one state: a sample below `level` (to
    // arm) or above it (to fire), with noise. Outside `maybe` the noise-free
    // sample is surely beyond the level widened by the noise's peak; inside
    // `sure` it is surely past the level even with the noise against it.
    struct Watch {
        Arc maybe, sure;
        double level = 0.0;
        double widened = 0.0;  // the level moved by the noise's peak towards the signal's side
        double past = 0.0;     // the level moved by the noise's peak beyond it
        bool below = false;    // arming: below the level; firing: above it
    };
    // Whole turns between edges, when the step is at most both arcs and the
    // arcs are apart: then each turn of the phase enters the firing arc once
    // and the arming arc once, at offsets (from the arcs' starts) below one
    // step; an edge decided at an offset of at least `*_sure_from` needs no
    // noise. After an edge at offset e, the next comes `turn` (+1 if e <
    // `rest`) samples later at offset e - rest (mod step).
    struct Lap {
        bool usable = false;
        std::uint64_t turn = 0, rest = 0;  // 2^64 = turn * step + rest
        std::uint64_t arm_shift = 0;       // arming offset = firing offset + arm_shift (mod step)
        std::uint64_t arm_sure_from = 0, fire_sure_from = 0;
    };

    static Watch MakeWatch(const InputWave& wave, double level, bool below) noexcept;
    static Reach ReachOf(const Arc& arc, std::uint64_t step) noexcept;
    static Lap MakeLap(const Watch& arm, const Watch& fire, std::uint64_t step) noexcept;
    static bool Decides(const InputWave& wave, const Watch& watch, std::uint64_t phase,
                        std::int64_t first_sample, std::uint32_t index) noexcept;
    static bool DecidesExactly(const InputWave& wave, const Watch& watch, double noise,
                               std::int64_t first_sample, std::uint32_t index) noexcept;

    double high_ = 0.0, low_ = 0.0;
    bool armed_ = false;  // has been below `low` since the last edge
    Watch arm_, fire_;
    Lap lap_;
    std::uint32_t generation_ = 0;  // the wave's, when the arcs were made
    std::uint64_t step_ = 0;        // the wave's, when the reaches were set
};

}  // namespace qmx27sim
