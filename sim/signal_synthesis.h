// Signal synthesis: the sampled voltage on one physical input of the
// simulated module, offset + amplitude * sin(2 pi f t + phase) + noise,
// computed the same way, bit for bit, on every platform.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "input_signal.h"
#include "status.h"

namespace qmx27sim {

inline constexpr double kTwoPi = 6.283185307179586476925286766559;

// The front end's input range: a voltage beyond it reaches the comparators
// clipped to it.
inline constexpr double kInputMinVolts = -10.0;
inline constexpr double kInputMaxVolts = 10.0;

// Phases in fixed-point turns: 2^64 is one turn, so sums wrap exactly.
// x - floor(x), and the fixed-point form of x in [0, 1).
inline double FractionalPart(double x) noexcept { return x - std::floor(x); }
inline std::uint64_t ToFixedTurns(double x) noexcept {
    return static_cast<std::uint64_t>(x * 0x1p64);
}

// sin and cos of 2*pi*turns, with the same bits on every platform.
void SinCosTurns(double turns, double& sine, double& cosine) noexcept;

// Peak of the noise relative to its RMS: 2 * sqrt(3) up to the 16-bit
// quantisation (the noise is a sum of four uniform variables).
double NoisePeakPerRms() noexcept;

// sin(2 pi phase) within 1e-10 from a table of cells and a short series,
// for phases in fixed-point turns (2^64 is one turn).
class SineTable {
  public:
    SineTable() noexcept;

    double Approximate(std::uint64_t phase) const noexcept {
        // The top 8 bits pick the cell; the next 53 give the offset d in it.
        const auto cell = static_cast<std::size_t>(phase >> 56);
        constexpr double kRadiansPerUnit = kTwoPi / kCells * 0x1p-53;
        const double d =
            static_cast<double>(static_cast<std::int64_t>((phase << 8) >> 11)) * kRadiansPerUnit;
        const double d2 = d * d;
        const double sin_d = d - d * d2 * (1.0 / 6);
        const double cos_d = 1.0 - d2 * (0.5 - d2 * (1.0 / 24));
        return sin_[cell] * cos_d + cos_[cell] * sin_d;
    }

  private:
    static constexpr int kCells = 256;  // 256 cells: the series needs only three terms
    double sin_[kCells], cos_[kCells];  // at cell / kCells turns
};

// Turns in 128-bit fixed point (2^128 is one turn), so that a sweep's phase
// adds up without rounding over any length of session.
struct Turns128 {
    std::uint64_t high = 0, low = 0;
};

// Where an input's samples at one sampling rate begin: `seconds` of the
// session (from the first Start after Init) at session sample `origin`
// (samples are counted on across rates, for the noise), with the signal's
// phase there in fixed-point turns. The session's first epoch begins at 0
// with the input's starting phase; a new one begins where the sampling rate
// changes, so that the inputs' time runs on in seconds.
struct InputEpoch {
    double seconds = 0.0;
    std::uint64_t origin = 0;
    bool phase_given = false;  // false: the input's starting phase
    std::uint64_t phase = 0;
};

// One input, sampled at the module's true sampling rate. Sample indices
// count from the first sample of the present acquisition.
class InputWave {
  public:
    // Samples `signal` on input `input` (0-based) at `sample_rate_hz`; the
    // noise is drawn from `seed`. `table` must outlive the wave.
    void Prepare(const InputSignal& signal, int input, double sample_rate_hz, std::uint64_t seed,
                 const SineTable& table) noexcept;
    // The same, for a signal that changes over the session as `changes` says,
    // sampled at this rate from `epoch` on.
    void Prepare(const InputSignal& signal, const InputChanges& changes, int input,
                 double sample_rate_hz, std::uint64_t seed, const SineTable& table,
                 const InputEpoch& epoch = {}) noexcept;
    // Lets the acquisition begin at session sample `origin` (at or after the
    // epoch's): signal and noise run on from there.
    void BeginAt(std::uint64_t origin) noexcept;
    // The signal's phase at session sample `origin`, in fixed-point turns
    // (where a new epoch begins). Costs the same wherever `origin` is.
    std::uint64_t PhaseAtOrigin(std::uint64_t origin) const noexcept;

    // A changing signal is a sine of constant frequency and amplitude piece
    // by piece, its phase continuous from one piece to the next (see
    // InputChanges; a sweep or drift moves the frequency every
    // kSweepCell samples). Makes the piece that holds sample `index` of
    // the portion starting at `first_sample` the present one, which every
    // other member then describes, and returns the samples left in it from
    // there (at least 1). Any piece is found at the same cost: its phase is
    // in closed form.
    std::uint64_t Enter(std::int64_t first_sample, std::uint32_t index) noexcept;
    // Changes whenever a piece has another amplitude (and so the comparator
    // needs new arcs); the frequency is seen in fixed_step().
    std::uint32_t generation() const noexcept { return generation_; }
    bool changing() const noexcept { return changing_; }
    static constexpr std::int64_t kSweepCell = 1024;

    // The noise-free sample `index` of the portion whose first sample is
    // `first_sample`: the sample exactly as the module makes it.
    double CleanSample(std::int64_t first_sample, std::uint32_t index) const noexcept;
    // The noise added to sample `sample`; |Noise| < noise_window().
    double Noise(std::int64_t sample) const noexcept {
        const std::uint64_t bits = Mix64(
            noise_key_ + kGoldenGamma * (noise_origin_ + static_cast<std::uint64_t>(sample) + 1));
        const std::uint64_t sum =
            (bits & 0xFFFF) + ((bits >> 16) & 0xFFFF) + ((bits >> 32) & 0xFFFF) + (bits >> 48);
        return (static_cast<double>(sum) - kNoiseSumMean) * noise_scale_;
    }
    // offset + amplitude * sin at fixed-point phase `phase`, within slack() of
    // the clean sample at that phase.
    double Approximate(std::uint64_t phase) const noexcept {
        return signal_.offset + signal_.amplitude * table_->Approximate(phase);
    }

    const InputSignal& signal() const noexcept { return signal_; }
    // Phase of sample 0 and phase step per sample, in fixed-point turns.
    std::uint64_t fixed_phase() const noexcept { return fixed_phase_; }
    std::uint64_t fixed_step() const noexcept { return fixed_step_; }
    // |noise| stays below this, rounding included.
    double noise_window() const noexcept { return noise_window_; }
    // Volts: far above any difference between two ways of computing a sample.
    double slack() const noexcept { return slack_; }

    // Raw noise: the sum of four uniform 16-bit values, less its mean (which
    // is also its peak).
    static constexpr double kNoiseSumMean = 4 * 65535.0 / 2;

  private:
    // Odd 64-bit constant (2^64 / golden ratio) that spreads consecutive
    // indices over the whole range before mixing.
    static constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

    // The finaliser of the SplitMix64 generator: a bijection whose every
    // output bit depends on every input bit, so hashed indices give
    // independent values.
    static std::uint64_t Mix64(std::uint64_t z) noexcept {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // The frequency of a changing signal before its step (0) or from it
    // (1): constant, or with a sweep or drift a staircase of cells whose
    // phase step per sample is step + k * change in cell k of the epoch, 0
    // from cell `zero_cell` on, where the frequency has fallen to 0. A
    // piece is sampled with its step cut to the 53 bits a double holds.
    struct Course {
        bool cells = false;
        Turns128 step, change;
        std::int64_t zero_cell = 0;
        double frequency = 0.0, per_cell = 0.0;  // of cell 0 and its change per cell, Hz
    };
    Course CourseFor(double base_frequency) const noexcept;
    // The phase a course adds over the epoch's samples 0 .. u - 1.
    static Turns128 Advance(const Course& course, std::int64_t u) noexcept;
    // The phase at epoch sample u.
    std::uint64_t PhaseAtSample(std::int64_t u) const noexcept;

    double PhaseAt(std::int64_t sample) const noexcept;
    // Step, sine offsets and slack for a sine of `frequency` and `amplitude`.
    void Tune(double frequency, double amplitude) noexcept;
    // The same for a step of `fixed` turns per sample (a multiple of 2^11).
    void TuneStep(std::uint64_t fixed, double frequency, double amplitude) noexcept;
    // Makes the piece that holds epoch sample u the present one.
    void Locate(std::int64_t u) noexcept;
    // Phase at the acquisition's sample 0 from the present piece's phase.
    void Rebase() noexcept;
    // The epoch's sample at or after session time `seconds`.
    std::int64_t SampleOf(double seconds) const noexcept;

    // A portion's samples are made in blocks of kBlock, each in kChains
    // interleaved chains of a recurrence started from an exact value.
    static constexpr std::uint32_t kBlock = 256;
    static constexpr std::uint32_t kChains = 8;

    InputSignal signal_{};
    const SineTable* table_ = nullptr;
    double start_phase_ = 0.0;  // turns at the input's first sample
    double step_ = 0.0;         // turns per sample, fractional part
    double step_2p20_ = 0.0;    // fractional part of step * 2^20
    double phase_ = 0.0;        // turns at the acquisition's sample 0
    double cos_offset_[2 * kChains] = {},
                           sin_offset_[2 * kChains] = {};  // of j * step, j = -kChains..kChains-1
    double twice_cos_chain_step_ = 0.0;
    double noise_scale_ = 0.0;   // volts per unit of the raw noise sum
    double noise_window_ = 0.0;  // |noise| never reaches this
    std::uint64_t noise_key_ = 0;
    std::uint64_t noise_origin_ = 0;  // noise index of the acquisition's sample 0
    std::uint64_t fixed_phase_ = 0, fixed_step_ = 0;
    double slack_ = 0.0;

    // The epoch: session seconds and sample where it begins, and the phase there.
    double rate_ = 0.0;  // samples per second
    double epoch_seconds_ = 0.0;
    std::uint64_t epoch_origin_ = 0;
    std::uint64_t epoch_phase_ = 0;

    // A changing signal: its changes, in samples of the epoch (0 for one
    // before it), its two courses, and the present piece [piece_begin_,
    // piece_end_) with its fixed-point phase at piece_begin_.
    bool changing_ = false;
    InputChanges changes_{};
    double base_amplitude_ = 0.0;
    std::int64_t step_sample_ = 0, dropout_begin_ = 0, dropout_end_ = 0, amplitude_sample_ = 0;
    Course courses_[2];
    std::int64_t piece_begin_ = 0, piece_end_ = 0;
    std::uint64_t piece_phase_ = 0;
    std::uint64_t origin_ = 0;  // epoch sample of the acquisition's sample 0
    std::uint32_t generation_ = 0;
};

}  // namespace qmx27sim
