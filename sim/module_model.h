// The simulated QMX27: eight physical inputs carrying sine signals with
// noise, comparators with hysteresis on logical channels, edge and
// time-base counters per portion, and the pacing of portions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "platform.h"
#include "types.h"

namespace qmx27sim {

// Logical-channel words: (PhysChannel << 16) | serial for a channel the
// module accepted, kRefusedWord | reason for one it refused.
inline constexpr std::uint32_t kRefusedWord = 0xFFFF0000u;
enum class Refusal : std::uint32_t {
    PhysChannel = 1,  // PhysChannel not 1..8
    NullLevel = 2,    // LevelHigh or LevelLow is a null pointer
    LevelNotFinite = 3,
    LevelOrder = 4,  // LevelLow above LevelHigh
    Options = 5,     // Option1/Option2 other than 0
    TooMany = 6,     // more channels than the module keeps between Inits
};

// Header word of logical channel `channel` in portion `portion` (1-based).
inline constexpr std::uint32_t kHeaderTag = 0xC5000000u;
constexpr std::uint32_t PortionHeader(int channel, std::int32_t portion) {
    return kHeaderTag | (static_cast<std::uint32_t>(channel) << 16) |
           (static_cast<std::uint32_t>(portion) & 0xFFFFu);
}

// Comparator levels are set by a 12-bit converter over -10..+10 V.
inline constexpr double kLevelStepsPerVolt = 4096.0 / 20.0;
// The sampling clock is this master clock divided by a whole number.
inline constexpr double kMasterClockHz = 80e6;
// Peak of the noise relative to its RMS (sum of four uniform variables).
double NoisePeakPerRms() noexcept;

// sin and cos of 2*pi*turns, with the same bits on every platform.
void SinCosTurns(double turns, double& sine, double& cosine) noexcept;

class ModuleModel {
  public:
    // Takes the input signals; forgets channels, configuration and acquisition.
    void Reset(const std::array<InputSignal, kPhysInputs>& signals, std::uint64_t seed) noexcept;

    // Defines a logical channel; returns its word. The levels are rounded to
    // the converter's steps and written back.
    std::uint32_t CreateChannel(std::int32_t phys, double* high, double* low, std::int32_t option1,
                                std::int32_t option2) noexcept;

    struct Request {
        std::int32_t config_flag;
        std::int32_t lchannel_count;
        std::uint32_t table[kMaxLChannels];
        double fs;
        std::uint16_t base;
        std::int32_t acq_time_ms;
    };
    struct Applied {
        double fs;               // rounded to the master clock's divider
        std::int32_t tbase_qnt;  // portions in one acquisition
    };
    Status Configure(const Request& request, Applied& applied) noexcept;
    bool configured() const noexcept { return configured_; }

    void Start(Pace pace) noexcept;
    void Stop() noexcept { running_ = false; }
    bool running() const noexcept { return running_; }

    // Words of one portion: 4 per logical channel.
    std::uint32_t PortionWords() const noexcept;
    // Seconds one portion's gate lasts: Base / Fs.
    double PortionSeconds() const noexcept;

    enum class Arrival { Ready, TimedOut, Finished };
    // Waits until the next portion is complete, but no longer than
    // max(0, timeout_ms - kTimeoutMarginMs).
    Arrival AwaitPortion(std::int32_t timeout_ms) noexcept;
    static constexpr std::int32_t kTimeoutMarginMs = 20;

    // Measures the next portion into words[0 .. PortionWords()-1].
    void MeasurePortion(std::uint32_t* words) noexcept;

    // Turns one portion into frequencies; writes Dest and the frequencies.
    Status Decode(const std::uint32_t* source, std::uint32_t word_count, std::uint32_t* dest,
                  double* frequency) const noexcept;

  private:
    struct Issued {
        int input;  // 0-based
        double high, low;
    };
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
    // What a comparator waits for in one state: a sample below `level` (to
    // arm) or above it (to fire), with noise. Outside `maybe` the noise-free
    // sample is surely beyond the level widened by the noise's peak; inside
    // `sure` it is surely past the level even with the noise against it.
    struct Watch {
        Arc maybe, sure;
        double level;
        double widened;  // the level moved by the noise's peak towards the signal's side
        double past;     // the level moved by the noise's peak beyond it
        bool below;      // arming: below the level; firing: above it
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
    struct Comparator {
        int input;
        double high, low;
        bool armed;  // has been below `low` since the last edge
        std::uint32_t edges, first, last;
        Watch arm, fire;
        Lap lap;
    };
    static constexpr std::uint32_t kChains = 8;  // independent recurrences per input
    struct InputState {
        double step;       // turns per sample, fractional part
        double step_2p20;  // fractional part of step * 2^20
        double phase;      // turns at sample 0
        double cos_offset[2 * kChains],
            sin_offset[2 * kChains];  // of j * step, j = -kChains..kChains-1
        double twice_cos_chain_step;
        double noise_scale;   // volts per unit of the raw noise sum
        double noise_window;  // |noise| never reaches this
        std::uint64_t noise_key;
        std::uint64_t fixed_phase, fixed_step;  // phase and step in fixed-point turns
        double slack;  // far above any difference between two ways of computing a sample
    };

    double PhaseAt(const InputState& in, std::int64_t sample) const noexcept;
    double Noise(const InputState& in, std::int64_t sample) const noexcept;
    double CleanSample(int input, std::int64_t first_sample, std::uint32_t index) const noexcept;
    double ApproximateSine(std::uint64_t phase) const noexcept;
    Watch MakeWatch(const InputState& in, const InputSignal& signal, double level,
                    bool below) const noexcept;
    bool Decides(const Comparator& cmp, const Watch& watch, std::uint64_t phase,
                 std::int64_t first_sample, std::uint32_t index) const noexcept;
    bool DecidesExactly(const Comparator& cmp, const Watch& watch, double noise,
                        std::int64_t first_sample, std::uint32_t index) const noexcept;
    static Lap MakeLap(const Watch& arm, const Watch& fire, std::uint64_t step) noexcept;
    void RunComparator(Comparator& cmp, std::int64_t first_sample) noexcept;

    static constexpr int kMaxIssued = 256;
    static constexpr int kBlock = 256;

    std::array<InputSignal, kPhysInputs> signals_{};
    std::uint64_t seed_ = 0;
    std::array<Issued, kMaxIssued> issued_{};
    int issued_count_ = 0;

    bool configured_ = false;
    int lchannel_count_ = 0;
    std::array<int, kMaxLChannels> comparator_of_{};  // logical channel -> comparator
    std::array<Comparator, kMaxLChannels> comparators_{};
    int comparator_count_ = 0;
    std::array<InputState, kPhysInputs> inputs_{};
    double fs_ = 0.0;
    std::uint32_t base_ = 0;
    std::int32_t tbase_qnt_ = 0;

    bool running_ = false;
    Pace pace_ = Pace::Real;
    std::int32_t delivered_ = 0;
    platform::SteadyClock::time_point started_{};

    static constexpr int kSineCells = 256;
    double cell_sin_[kSineCells] = {}, cell_cos_[kSineCells] = {};  // at cell / kSineCells turns
};

}  // namespace qmx27sim
