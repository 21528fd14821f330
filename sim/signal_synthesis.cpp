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
                        double sample_rate_hz, std::uint64_t seed, const SineTable& table,
                        const InputEpoch& epoch) noexcept {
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
    epoch_seconds_ = epoch.seconds;
    epoch_origin_ = epoch.origin;
    epoch_phase_ = epoch.phase_given ? epoch.phase : ToFixedTurns(start_phase_);
    changing_ = changes.any();
    generation_ = 0;
    if (!changing_) {
        Tune(signal.frequency, signal.amplitude);
        BeginAt(epoch.origin);
        return;
    }
    changes_ = changes;
    base_amplitude_ = signal.amplitude;
    step_sample_ = SampleOf(changes.step_at);
    dropout_begin_ = SampleOf(changes.dropout_at);
    dropout_end_ = SampleOf(changes.dropout_at + changes.dropout_for);
    amplitude_sample_ = SampleOf(changes.amplitude_at);
    courses_[0] = CourseFor(signal.frequency);
    courses_[1] = CourseFor(changes.step_frequency);
    piece_begin_ = piece_end_ = 0;
    BeginAt(epoch.origin);
}

void InputWave::Tune(double frequency, double amplitude) noexcept {
    step_ = FractionalPart(frequency / rate_);
    TuneStep(ToFixedTurns(step_), frequency, amplitude);
}

void InputWave::TuneStep(std::uint64_t fixed, double frequency, double amplitude) noexcept {
    signal_.frequency = frequency;
    signal_.amplitude = amplitude;
    // A step from Tune keeps the double it came from; one of a course is a
    // multiple of 2^11, which a double holds exactly.
    if (ToFixedTurns(step_) != fixed) step_ = static_cast<double>(fixed >> 11) * 0x1p-53;
    step_2p20_ = FractionalPart(step_ * 1048576.0);
    for (int j = 0; j < 2 * static_cast<int>(kChains); ++j) {
        SinCosTurns(step_ * (j - static_cast<int>(kChains)), sin_offset_[j], cos_offset_[j]);
    }
    double sin_chain_step = 0.0, cos_chain_step = 0.0;
    SinCosTurns(step_ * kChains, sin_chain_step, cos_chain_step);
    twice_cos_chain_step_ = 2.0 * cos_chain_step;
    fixed_step_ = fixed;
    slack_ = (std::fabs(amplitude) + std::fabs(signal_.offset) + noise_window_) * kSlackPerVolt;
}

std::int64_t InputWave::SampleOf(double seconds) const noexcept {
    const double sample = std::ceil((seconds - epoch_seconds_) * rate_);
    if (!(sample < 0x1p62)) return std::numeric_limits<std::int64_t>::max();
    return sample > 0.0 ? static_cast<std::int64_t>(sample) : 0;
}

namespace {

// Fixed-point turns of the fractional part of x (0 for x not finite).
std::uint64_t FixedFraction(double x) noexcept {
    return std::isfinite(x) ? ToFixedTurns(FractionalPart(x)) : 0;
}

constexpr std::uint64_t kStepGrain = ~std::uint64_t{0x7FF};  // a double's 53 bits of a turn

// 128-bit arithmetic modulo 2^128, without a compiler's 128-bit type (the
// 32-bit builds have none).
Turns128 Add(Turns128 a, Turns128 b) noexcept {
    const std::uint64_t low = a.low + b.low;
    return {a.high + b.high + (low < a.low ? 1u : 0u), low};
}
Turns128 Negate(Turns128 a) noexcept {
    const std::uint64_t low = 0 - a.low;
    return {0 - a.high - (a.low != 0 ? 1u : 0u), low};
}
Turns128 Multiply64(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xFFFFFFFFu)};
}
Turns128 Multiply(Turns128 a, Turns128 b) noexcept {
    Turns128 product = Multiply64(a.low, b.low);
    product.high += a.high * b.low + a.low * b.high;
    return product;
}
Turns128 Multiply(Turns128 a, std::uint64_t b) noexcept { return Multiply(a, Turns128{0, b}); }

// x turns, modulo one turn, in 128-bit fixed point: exact for the double's
// bits down to 2^-128 (0 for x not finite).
Turns128 ToTurns128(double x) noexcept {
    if (!std::isfinite(x)) return {};
    const double fraction = FractionalPart(std::fabs(x));
    const double scaled = fraction * 0x1p64;
    const auto high = static_cast<std::uint64_t>(scaled);
    const auto low = static_cast<std::uint64_t>((scaled - static_cast<double>(high)) * 0x1p64);
    const Turns128 turns{high, low};
    return x < 0.0 ? Negate(turns) : turns;
}

}  // namespace

// Before a change the frequency at time t is F (1 + drift 1e-6 t / 60) +
// sweep t, linear in t: held per cell at its middle, cell k's frequency is
// that of cell 0 plus k times the change per cell, and so is its step.
InputWave::Course InputWave::CourseFor(double base_frequency) const noexcept {
    Course course;
    const InputChanges& c = changes_;
    course.zero_cell = std::numeric_limits<std::int64_t>::max();
    if (c.sweep == 0.0 && c.drift_ppm_per_minute == 0.0) {
        course.step = {FixedFraction(base_frequency / rate_), 0};
        course.frequency = base_frequency;
        return course;
    }
    const auto cell = static_cast<double>(kSweepCell);
    const double t0 = epoch_seconds_ + 0.5 * cell / rate_;
    const double first =
        base_frequency * (1.0 + c.drift_ppm_per_minute * 1e-6 * t0 / 60.0) + c.sweep * t0;
    const double per_second = base_frequency * c.drift_ppm_per_minute * 1e-6 / 60.0 + c.sweep;
    const double per_cell = per_second * cell / rate_;
    course.cells = true;
    course.frequency = first;
    course.per_cell = per_cell;
    if (!(first > 0.0)) {
        course.zero_cell = 0;
    } else if (per_cell < 0.0) {
        const double zero = std::ceil(first / -per_cell);
        if (zero < 0x1p62) course.zero_cell = static_cast<std::int64_t>(zero);
    }
    if (first > 0.0) course.step = ToTurns128(first / rate_);
    course.change = ToTurns128(per_cell / rate_);
    return course;
}

Turns128 InputWave::Advance(const Course& course, std::int64_t u) noexcept {
    const auto samples = static_cast<std::uint64_t>(u);
    if (!course.cells) return {samples * course.step.high, 0};
    const auto cell = static_cast<std::uint64_t>(kSweepCell);
    std::uint64_t k = samples / cell, rest = samples - k * cell;
    const auto zero = static_cast<std::uint64_t>(course.zero_cell);
    if (k >= zero) {
        k = zero;
        rest = 0;
    }
    // Cells 0 .. k-1 add cell * (step + j * change) each: k steps and
    // k (k - 1) / 2 changes per sample; then `rest` samples of cell k.
    const Turns128 pairs = k % 2 == 0 ? Multiply64(k / 2, k - 1) : Multiply64(k, (k - 1) / 2);
    const Turns128 whole = Add(Multiply(course.step, k), Multiply(course.change, pairs));
    const Turns128 last = Add(course.step, Multiply(course.change, k));
    return Add(Multiply(whole, cell), Multiply(last, rest));
}

std::uint64_t InputWave::PhaseAtSample(std::int64_t u) const noexcept {
    const std::int64_t before = u < step_sample_ ? u : step_sample_;
    Turns128 phase = Add({epoch_phase_, 0}, Advance(courses_[0], before));
    if (u > step_sample_) {
        phase =
            Add(phase, Add(Advance(courses_[1], u), Negate(Advance(courses_[1], step_sample_))));
    }
    return phase.high;
}

std::uint64_t InputWave::PhaseAtOrigin(std::uint64_t origin) const noexcept {
    const std::uint64_t u = origin - epoch_origin_;
    if (!changing_) return epoch_phase_ + u * fixed_step_;
    return PhaseAtSample(static_cast<std::int64_t>(u));
}

void InputWave::Locate(std::int64_t u) noexcept {
    constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();
    const bool stepped = u >= step_sample_;
    const Course& course = courses_[stepped ? 1 : 0];
    std::int64_t begin = stepped ? step_sample_ : 0;
    std::int64_t end = stepped ? kEnd : step_sample_;
    std::uint64_t step = course.step.high;
    double frequency = course.frequency;
    if (course.cells) {
        const std::int64_t k = u / kSweepCell;
        if (k < course.zero_cell) {
            step = Add(course.step, Multiply(course.change, static_cast<std::uint64_t>(k))).high &
                   kStepGrain;
            frequency = course.frequency + course.per_cell * static_cast<double>(k);
            begin = std::max(begin, k * kSweepCell);
            end = std::min(end, (k + 1) * kSweepCell);
        } else {
            step = 0;
            frequency = 0.0;
            begin = std::max(begin, course.zero_cell * kSweepCell);
        }
    }
    for (const std::int64_t event :
         {step_sample_, dropout_begin_, dropout_end_, amplitude_sample_}) {
        if (event > u && event < end) end = event;
        if (event <= u && event > begin) begin = event;
    }
    const bool dropped = u >= dropout_begin_ && u < dropout_end_;
    const double amplitude = dropped                  ? 0.0
                             : u >= amplitude_sample_ ? changes_.amplitude_to
                                                      : base_amplitude_;
    piece_begin_ = begin;
    piece_end_ = end;
    piece_phase_ = PhaseAtSample(begin);
    if (amplitude != signal_.amplitude || generation_ == 0) ++generation_;
    if (course.cells) {
        TuneStep(step, frequency > 0.0 ? frequency : 0.0, amplitude);
    } else {
        Tune(frequency, amplitude);
    }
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
        Locate(sample);
        Rebase();
    }
    return static_cast<std::uint64_t>(piece_end_ - sample);
}

void InputWave::BeginAt(std::uint64_t origin) noexcept {
    noise_origin_ = origin;
    const std::uint64_t u = origin - epoch_origin_;
    if (changing_) {
        origin_ = u;
        const auto sample = static_cast<std::int64_t>(u);
        if (piece_end_ == 0 || sample < piece_begin_ || sample >= piece_end_) Locate(sample);
        Rebase();
        return;
    }
    // The phase that far on, exact in fixed point, then cut to the 53 bits a
    // double holds so that both forms of the phase agree.
    const std::uint64_t fixed = epoch_phase_ + u * fixed_step_;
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
