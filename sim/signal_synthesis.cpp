#include "signal_synthesis.h"

#include <cmath>
#include <limits>

namespace qmx27sim {
namespace {

// Standard deviation of the raw noise sum: sqrt(4 * (65536^2 - 1) / 12).
double NoiseSumRms() noexcept { return std::sqrt((65536.0 * 65536.0 - 1.0) / 3.0); }

// The noise window is widened by these so that rounding can never let the
// noise reach it: a relative part for the scaled peak, an absolute one for
// tiny RMS values.
constexpr double kNoiseWindowRelative = 1e-9;
constexpr double kNoiseWindowAbsolute = 1e-12;

// Slack, relative to the largest voltage an input can carry: well above the
// ~1e-10 error of the table sine and the drift of the sample recurrence.
constexpr double kSlackPerVolt = 0x1p-24;

}  // namespace

double NoisePeakPerRms() noexcept { return InputWave::kNoiseSumMean / NoiseSumRms(); }

void SinCosTurns(double turns, double& sine, double& cosine) noexcept {
    // Quadrant and remainder in [-1/8, 1/8] turn, both exact.
    const double r = FractionalPart(turns);
    const double quadrant = std::floor(r * 4.0 + 0.5);
    const double a = (r - quadrant * 0.25) * kTwoPi;
    const double a2 = a * a;
    // Taylor series; the first omitted terms are below 5e-17 for |a| <= pi/4.
    const double s =
        a * (1.0 +
             a2 * (-1.0 / 6 +
                   a2 * (1.0 / 120 +
                         a2 * (-1.0 / 5040 +
                               a2 * (1.0 / 362880 + a2 * (-1.0 / 39916800 +
                                                          a2 * (1.0 / 6227020800 +
                                                                a2 * (-1.0 / 1307674368000))))))));
    const double c =
        1.0 +
        a2 * (-1.0 / 2 +
              a2 * (1.0 / 24 +
                    a2 * (-1.0 / 720 +
                          a2 * (1.0 / 40320 + a2 * (-1.0 / 3628800 +
                                                    a2 * (1.0 / 479001600 +
                                                          a2 * (-1.0 / 87178291200 +
                                                                a2 * (1.0 / 20922789888000))))))));
    switch (static_cast<int>(quadrant) & 3) {
        case 0:
            sine = s;
            cosine = c;
            break;
        case 1:
            sine = c;
            cosine = -s;
            break;
        case 2:
            sine = -s;
            cosine = -c;
            break;
        default:
            sine = -c;
            cosine = s;
            break;
    }
}

SineTable::SineTable() noexcept {
    for (int cell = 0; cell < kCells; ++cell) {
        SinCosTurns(cell / static_cast<double>(kCells), sin_[cell], cos_[cell]);
    }
}

void InputWave::Prepare(const InputSignal& signal, int input, double sample_rate_hz,
                        std::uint64_t seed, const SineTable& table) noexcept {
    Prepare(signal, InputChanges{}, input, sample_rate_hz, seed, table);
}

void InputWave::Prepare(const InputSignal& signal, const InputChanges& changes, int input,
                        double sample_rate_hz, std::uint64_t seed,
                        const SineTable& table) noexcept {
    signal_ = signal;
    table_ = &table;
    start_phase_ = 0.125 * input;  // inputs start an eighth of a turn apart
    noise_scale_ = signal.noise / NoiseSumRms();
    noise_window_ =
        signal.noise > 0.0
            ? noise_scale_ * kNoiseSumMean * (1.0 + kNoiseWindowRelative) + kNoiseWindowAbsolute
            : 0.0;
    noise_key_ = Mix64(seed ^ (kGoldenGamma * static_cast<std::uint64_t>(input + 1)));
    rate_ = sample_rate_hz;
    changing_ = changes.any();
    generation_ = 0;
    if (!changing_) {
        Tune(signal.frequency, signal.amplitude);
        BeginAt(0);
        return;
    }
    changes_ = changes;
    base_frequency_ = signal.frequency;
    base_amplitude_ = signal.amplitude;
    step_sample_ = SampleOf(changes.step_at);
    dropout_begin_ = SampleOf(changes.dropout_at);
    dropout_end_ = SampleOf(changes.dropout_at + changes.dropout_for);
    amplitude_sample_ = SampleOf(changes.amplitude_at);
    piece_phase_ = ToFixedTurns(start_phase_);
    EnterPieceAt(0);
    TunePiece();
    BeginAt(0);
}

void InputWave::Tune(double frequency, double amplitude) noexcept {
    signal_.frequency = frequency;
    signal_.amplitude = amplitude;
    step_ = FractionalPart(frequency / rate_);
    step_2p20_ = FractionalPart(step_ * 1048576.0);
    for (int j = 0; j < 2 * static_cast<int>(kChains); ++j) {
        SinCosTurns(step_ * (j - static_cast<int>(kChains)), sin_offset_[j], cos_offset_[j]);
    }
    double sin_chain_step = 0.0, cos_chain_step = 0.0;
    SinCosTurns(step_ * kChains, sin_chain_step, cos_chain_step);
    twice_cos_chain_step_ = 2.0 * cos_chain_step;
    fixed_step_ = ToFixedTurns(step_);
    slack_ = (std::fabs(amplitude) + std::fabs(signal_.offset) + noise_window_) * kSlackPerVolt;
}

std::int64_t InputWave::SampleOf(double seconds) const noexcept {
    const double sample = std::ceil(seconds * rate_);
    if (!(sample < 0x1p62)) return std::numeric_limits<std::int64_t>::max();
    return sample > 0.0 ? static_cast<std::int64_t>(sample) : 0;
}

// The frequency and amplitude from session sample `sample` on, up to the
// next change (or the next cell of a sweep). Only the phase step is set:
// pieces passed over need no more (TunePiece does the rest).
void InputWave::EnterPieceAt(std::int64_t sample) noexcept {
    const InputChanges& c = changes_;
    const double base = sample >= step_sample_ ? c.step_frequency : base_frequency_;
    double frequency = base;
    std::int64_t end = std::numeric_limits<std::int64_t>::max();
    if (c.sweep != 0.0 || c.drift_ppm_per_minute != 0.0) {
        const std::int64_t cell = sample / kSweepCell;
        const double t =
            (static_cast<double>(cell) + 0.5) * static_cast<double>(kSweepCell) / rate_;
        frequency = base * (1.0 + c.drift_ppm_per_minute * 1e-6 * t / 60.0) + c.sweep * t;
        if (!(frequency > 0.0)) frequency = 0.0;
        if (!std::isfinite(frequency)) frequency = std::numeric_limits<double>::max();
        end = (cell + 1) * kSweepCell;
    }
    const bool dropped = sample >= dropout_begin_ && sample < dropout_end_;
    const double amplitude = dropped                       ? 0.0
                             : sample >= amplitude_sample_ ? c.amplitude_to
                                                           : base_amplitude_;
    for (const std::int64_t event :
         {step_sample_, dropout_begin_, dropout_end_, amplitude_sample_}) {
        if (event > sample && event < end) end = event;
    }
    piece_begin_ = sample;
    piece_end_ = end;
    piece_frequency_ = frequency;
    piece_amplitude_ = amplitude;
    fixed_step_ = ToFixedTurns(FractionalPart(frequency / rate_));  // as Tune makes it
}

void InputWave::TunePiece() noexcept {
    if (piece_amplitude_ != signal_.amplitude || generation_ == 0) ++generation_;
    Tune(piece_frequency_, piece_amplitude_);
}

void InputWave::Seek(std::int64_t sample) noexcept {
    if (sample >= piece_begin_ && sample < piece_end_) return;
    if (sample < piece_begin_) {  // back to the session's start
        piece_phase_ = ToFixedTurns(start_phase_);
        EnterPieceAt(0);
    }
    while (sample >= piece_end_) {
        piece_phase_ += static_cast<std::uint64_t>(piece_end_ - piece_begin_) * fixed_step_;
        EnterPieceAt(piece_end_);
    }
    TunePiece();
}

void InputWave::Rebase() noexcept {
    const std::uint64_t fixed = piece_phase_ -
                                static_cast<std::uint64_t>(piece_begin_) * fixed_step_ +
                                origin_ * fixed_step_;
    phase_ = static_cast<double>(fixed >> 11) * 0x1p-53;
    fixed_phase_ = ToFixedTurns(phase_);
}

std::uint64_t InputWave::Enter(std::int64_t first_sample, std::uint32_t index) noexcept {
    if (!changing_) return std::numeric_limits<std::uint64_t>::max();
    const std::int64_t sample = static_cast<std::int64_t>(origin_) + first_sample + index;
    if (sample < piece_begin_ || sample >= piece_end_) {
        Seek(sample);
        Rebase();
    }
    return static_cast<std::uint64_t>(piece_end_ - sample);
}

void InputWave::BeginAt(std::uint64_t origin) noexcept {
    noise_origin_ = origin;
    if (changing_) {
        origin_ = origin;
        Seek(static_cast<std::int64_t>(origin));
        Rebase();
        return;
    }
    // The phase that far on, exact in fixed point, then cut to the 53 bits a
    // double holds so that both forms of the phase agree.
    const std::uint64_t fixed = ToFixedTurns(start_phase_) + origin * fixed_step_;
    phase_ = static_cast<double>(fixed >> 11) * 0x1p-53;
    fixed_phase_ = ToFixedTurns(phase_);
}

double InputWave::PhaseAt(std::int64_t sample) const noexcept {
    // sample = high * 2^20 + low, so every product stays small and exact enough.
    const auto high = static_cast<double>(sample >> 20);
    const auto low = static_cast<double>(sample & 0xFFFFF);
    return FractionalPart(phase_ + FractionalPart(high * step_2p20_) + FractionalPart(low * step_));
}

// Each block's first sample is exact (SinCosTurns); chain j then steps by
// kChains samples with sin(x + Cd) = 2 cos(Cd) sin(x) - sin(x - Cd).
double InputWave::CleanSample(std::int64_t first_sample, std::uint32_t index) const noexcept {
    const std::uint32_t block = index & ~(kBlock - 1);
    const std::uint32_t j = (index - block) % kChains, steps = (index - block) / kChains;
    double sine = 0.0, cosine = 0.0;
    SinCosTurns(PhaseAt(first_sample + block), sine, cosine);
    double now = sine * cos_offset_[j + kChains] + cosine * sin_offset_[j + kChains];
    double before = sine * cos_offset_[j] + cosine * sin_offset_[j];
    for (std::uint32_t m = 0; m < steps; ++m) {
        const double next = twice_cos_chain_step_ * now - before;
        before = now;
        now = next;
    }
    return signal_.offset + signal_.amplitude * now;
}

}  // namespace qmx27sim
