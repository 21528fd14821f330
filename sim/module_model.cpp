/*
 * Simulates a frequency-measuring module whose inputs are computed sines plus noise. Channel words
 * from CreateChannel feed Configure, which turns them into comparators, each with the phase arcs
 * in which it can arm or fire. Start then rewinds to sample 0, AwaitPortion tells when the next
 * portion is due, MeasurePortion counts edges into words, and Decode turns such words into
 * frequencies. The portion count delivered_ ties these together: it sets the due time and the
 * first sample, and only MeasurePortion advances it. Phase and noise depend on the sample number
 * alone, so samples that cannot matter are skipped without changing later ones.
 */
#include "module_model.h"

#include <cmath>

#include "platform.h"
#include "text_writer.h"

namespace qmx27sim {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Raw noise: the sum of four uniform 16-bit values, less its mean.
constexpr double kNoiseSumMean = 4 * 65535.0 / 2;

// Scrambles all 64 bits so that neighbouring inputs give unrelated outputs. It keeps no state,
// which lets Noise compute any sample by itself and in any order.
std::uint64_t Mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The part of x above its floor, so -0.25 gives 0.75. For a tiny negative x the subtraction rounds
// to exactly 1.0, so a caller that needs a result below 1 must check for it.
double Frac(double x) noexcept { return x - std::floor(x); }

// Standard deviation of the raw noise sum: sqrt(4 * (65536^2 - 1) / 12).
double NoiseSumRms() noexcept { return std::sqrt((65536.0 * 65536.0 - 1.0) / 3.0); }

// Takes the low 16 bits of a refused channel word, as CreateChannel packed them. The word comes
// back through the caller, so a value outside the enumeration is possible and gets the last text.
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
    }
    return "unknown reason";
}

// Fixed-point turns (2^64 a turn) of x in [0, 1).
std::uint64_t ToFixed(double x) noexcept { return static_cast<std::uint64_t>(x * 0x1p64); }

// Margin in turns around the arcs of phases: far above the rounding of the
// phase (PhaseAt, or the fixed-point sum) and of the arcs' ends.
constexpr double kPhaseMargin = 0x1p-24;

// lo <= asin(c) / (2 pi) <= hi, in turns, for -1 <= c <= 1, by bisection on
// SinCosTurns (within 1e-15 of the sine; kSure more decides a side for sure).
void ArcsineTurns(double c, double& lo, double& hi) noexcept {
    // The root is bracketed to 2^-28 turn, 16 times finer than kPhaseMargin, so the margin also
    // covers what the bisection leaves open.
    constexpr double kSure = 0x1p-46;
    constexpr double kFine = 0x1p-28;
    const auto sine = [](double turns) {
        double s = 0.0, co = 0.0;
        SinCosTurns(turns, s, co);
        return s;
    };
    // The sine rises all the way from -1/4 to 1/4 turn, so one comparison at the middle tells
    // which half holds the root.
    lo = -0.25;
    hi = 0.25;
    while (hi - lo > kFine) {
        const double mid = 0.5 * (lo + hi);
        const double s = sine(mid);
        if (s < c - kSure) {
            lo = mid;
        } else if (s > c + kSure) {
            hi = mid;
        } else {
            // The root is close to mid, on either side: close in from each.
            for (double r = mid; r - lo > kFine;) {
                // An end moves only when the sine there is surely on its side of c; an unsure
                // point moves the inner bound instead. Near c = 1 or -1 the sine is so flat that
                // the unsure stretch can be wider than kFine, and lo and hi then stay that far
                // apart.
                const double m = 0.5 * (lo + r);
                (sine(m) < c - kSure ? lo : r) = m;
            }
            for (double l = mid; hi - l > kFine;) {
                const double m = 0.5 * (l + hi);
                (sine(m) > c + kSure ? hi : l) = m;
            }
            return;
        }
    }
}

// A failed status whose text is written by `fill(TextWriter&)`.
template <class Fill>
Status Failure(std::int32_t code, Fill fill) noexcept {
    // The writer fills the status's own text buffer, so `fill` has to finish before the status is
    // returned.
    Status status;
    status.code = code;
    TextWriter text(status.text);
    text.Text("QMX27: ");
    fill(text);
    return status;
}

}  // namespace

// The largest possible noise as a multiple of its RMS: 131070 / 37837, about 3.46. The sum of four
// values is bounded, so unlike Gaussian noise it has a hard peak.
double NoisePeakPerRms() noexcept { return kNoiseSumMean / NoiseSumRms(); }

// Reduces the angle to the nearest quarter turn and a small remainder, evaluates both series
// there, then swaps and negates them by quadrant. For 0.3 turn the quadrant is 1 and the remainder
// 0.05 turn, so the sine is the cosine of 0.05 turn, 0.951.
void SinCosTurns(double turns, double& sine, double& cosine) noexcept {
    // Quadrant and remainder in [-1/8, 1/8] turn, both exact.
    const double r = Frac(turns);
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
    // From 0.875 turn up the quadrant comes out as 4 with a remainder of zero or less; the mask
    // folds it onto 0.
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

// Assigning a fresh model drops the issued channels too, so words handed out earlier no longer
// pass the check in Configure.
void ModuleModel::Reset(const std::array<InputSignal, kPhysInputs>& signals,
                        std::uint64_t seed) noexcept {
    *this = ModuleModel{};
    signals_ = signals;
    seed_ = seed;
}

// Returns the physical channel in the high half and the serial number in the low half: channel 3
// created second gives 0x00030001. A refusal carries kRefusedWord in the high half and the reason
// in the low half. The caller's levels are overwritten only once every check has passed.
std::uint32_t ModuleModel::CreateChannel(std::int32_t phys, double* high, double* low,
                                         std::int32_t option1, std::int32_t option2) noexcept {
    const auto refuse = [](Refusal reason) {
        return kRefusedWord | static_cast<std::uint32_t>(reason);
    };
    if (phys < 1 || phys > kPhysInputs) return refuse(Refusal::PhysChannel);
    if (high == nullptr || low == nullptr) return refuse(Refusal::NullLevel);
    if (!std::isfinite(*high) || !std::isfinite(*low)) return refuse(Refusal::LevelNotFinite);
    if (option1 != 0 || option2 != 0) return refuse(Refusal::Options);
    if (issued_count_ == kMaxIssued) return refuse(Refusal::TooMany);
    // Rounds to the nearest converter step and clamps to the 12-bit range -2048..2047, so an
    // out-of-range voltage is limited, not refused.
    const auto to_step = [](double volts) {
        const double steps = std::nearbyint(volts * kLevelStepsPerVolt);
        return (steps < -2048.0 ? -2048.0 : steps > 2047.0 ? 2047.0 : steps) / kLevelStepsPerVolt;
    };
    const double set_high = to_step(*high);
    const double set_low = to_step(*low);
    // Compared after rounding, so a low level slightly above the high one passes if both land on
    // the same step, such as 100.4 and 100.2 steps, which both become 100.
    if (set_low > set_high) return refuse(Refusal::LevelOrder);
    *high = set_high;
    *low = set_low;
    // Serials are not reused before the next Reset, so a word keeps naming the same entry of
    // issued_ even after later calls.
    const int serial = issued_count_++;
    issued_[static_cast<std::size_t>(serial)] = {phys - 1, set_high, set_low};
    return (static_cast<std::uint32_t>(phys) << 16) | static_cast<std::uint32_t>(serial);
}

// Checks the whole request before changing any member, so a refused request leaves the previous
// configuration and a running acquisition as they were, and `applied` unwritten. The first fault
// found decides the code and text.
Status ModuleModel::Configure(const Request& request, Applied& applied) noexcept {
    if (request.config_flag != 1) {
        return Failure(code::kBadConfigFlag, [&](TextWriter& t) {
            t.Text("ConfigFlag ")
                .Dec(request.config_flag)
                .Text(" is not supported (1 = frequency measurement)");
        });
    }
    if (request.lchannel_count < 1 || request.lchannel_count > kMaxLChannels) {
        return Failure(code::kBadChannelCount, [&](TextWriter& t) {
            t.Text("LChannelCount ").Dec(request.lchannel_count).Text(" is not 1..16");
        });
    }
    for (int i = 0; i < request.lchannel_count; ++i) {
        const std::uint32_t word = request.table[i];
        // Tested before the serial check so that the text can give the reason the channel was
        // refused.
        if ((word & 0xFFFF0000u) == kRefusedWord) {
            return Failure(code::kBadChannelWord, [&](TextWriter& t) {
                t.Text("LChannelTable[")
                    .Dec(i)
                    .Text("] = ")
                    .Hex8(word)
                    .Text(" is a channel QMX27_CreateLChannel refused: ")
                    .Text(RefusalText(word & 0xFFFFu));
            });
        }
        const std::uint32_t serial = word & 0xFFFFu;
        // The serial is tested first because it indexes issued_. The input must match as well: if
        // serial 0 was issued for channel 1, the word 0x00020000 is rejected.
        if (serial >= static_cast<std::uint32_t>(issued_count_) ||
            issued_[serial].input + 1 != static_cast<int>(word >> 16)) {
            return Failure(code::kBadChannelWord, [&](TextWriter& t) {
                t.Text("LChannelTable[")
                    .Dec(i)
                    .Text("] = ")
                    .Hex8(word)
                    .Text(" is not a word QMX27_CreateLChannel returned since QMX27_Init");
            });
        }
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(request.fs >= 1e3 && request.fs <= 1e6)) {
        return Failure(code::kBadSamplingRate, [&](TextWriter& t) {
            t.Text("Fs ").Real(request.fs).Text(" Hz is not 1000..1000000 Hz");
        });
    }
    if (request.base < 256) {
        return Failure(code::kBadTimeBase, [&](TextWriter& t) {
            t.Text("Base ").Dec(request.base).Text(" is not 256..65535 samples");
        });
    }
    if (request.acq_time_ms < 1 || request.acq_time_ms > 3600000) {
        return Failure(code::kBadAcqTime, [&](TextWriter& t) {
            t.Text("AcqTime ").Dec(request.acq_time_ms).Text(" ms is not 1..3600000 ms");
        });
    }
    // The rate used is the master clock divided by a whole number, so it can differ slightly from
    // the request. Everything below, and the caller through `applied`, gets this rate.
    const double fs = kMasterClockHz / std::nearbyint(kMasterClockHz / request.fs);
    // Only whole portions count. With fs at 10000 Hz and base 1000, 1050 ms hold 10.5 time bases
    // and give 10 portions.
    const double portions = std::floor(static_cast<double>(request.acq_time_ms) * fs /
                                       (1000.0 * static_cast<double>(request.base)));
    if (portions < 1.0) {
        return Failure(code::kBadAcqTime, [&](TextWriter& t) {
            t.Text("AcqTime ")
                .Dec(request.acq_time_ms)
                .Text(" ms is shorter than one time base (Base/Fs = ")
                .Real(1000.0 * static_cast<double>(request.base) / fs)
                .Text(" ms)");
        });
    }

    // Nothing can fail from here on, so the members may change. A new configuration ends a running
    // acquisition.
    running_ = false;
    fs_ = fs;
    base_ = request.base;
    // The limits above keep this well inside 32 bits: an hour at 1 MHz with base 256 is about 14
    // million portions.
    tbase_qnt_ = static_cast<std::int32_t>(portions);
    lchannel_count_ = request.lchannel_count;
    // Channels with the same input and levels share one comparator.
    comparator_count_ = 0;
    for (int i = 0; i < lchannel_count_; ++i) {
        const Issued& channel = issued_[request.table[i] & 0xFFFFu];
        // Exact comparison of the levels works because both went through the same rounding in
        // CreateChannel. Channels A, B, A give the comparator numbers 0, 1, 0, and A's samples are
        // examined once.
        int found = 0;
        while (found < comparator_count_ &&
               !(comparators_[static_cast<std::size_t>(found)].input == channel.input &&
                 comparators_[static_cast<std::size_t>(found)].high == channel.high &&
                 comparators_[static_cast<std::size_t>(found)].low == channel.low)) {
            ++found;
        }
        if (found == comparator_count_) {
            comparators_[static_cast<std::size_t>(comparator_count_++)] = {
                channel.input, channel.high, channel.low, false, 0, 0, 0, {}, {}, {}};
        }
        comparator_of_[static_cast<std::size_t>(i)] = found;
    }
    const double noise_rms_unit = NoiseSumRms();
    for (int k = 0; k < kPhysInputs; ++k) {
        const InputSignal& signal = signals_[static_cast<std::size_t>(k)];
        InputState& in = inputs_[static_cast<std::size_t>(k)];
        // Turns per sample with whole turns dropped, so a frequency above the rate aliases as in
        // real sampling: 12500 Hz at 10000 Hz gives 0.25, the same as 2500 Hz.
        in.step = Frac(signal.frequency / fs);
        // The advance over 2^20 samples, reduced to under a turn, which PhaseAt multiplies by the
        // high part of a sample number.
        in.step_2p20 = Frac(in.step * 1048576.0);
        in.phase = 0.125 * k;  // distinct starting phases
        // Sines and cosines of -kChains to kChains - 1 steps. The upper half gives each chain's
        // first sample in a block, the lower half the value one chain step earlier; the recurrence
        // in CleanSample needs both to start.
        for (int j = 0; j < 2 * static_cast<int>(kChains); ++j) {
            SinCosTurns(in.step * (j - static_cast<int>(kChains)), in.sin_offset[j],
                        in.cos_offset[j]);
        }
        double sin_chain_step = 0.0, cos_chain_step = 0.0;
        SinCosTurns(in.step * kChains, sin_chain_step, cos_chain_step);
        in.twice_cos_chain_step = 2.0 * cos_chain_step;
        // The signal's noise is an RMS value, so dividing by the raw sum's RMS gives volts per raw
        // unit.
        in.noise_scale = signal.noise / noise_rms_unit;
        // Widened a little so rounding can never let the noise reach it.
        in.noise_window =
            signal.noise > 0.0 ? in.noise_scale * kNoiseSumMean * (1.0 + 1e-9) + 1e-12 : 0.0;
        // A separate key per input, so inputs under the same seed do not share their noise.
        in.noise_key = Mix64(seed_ ^ (0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(k + 1)));
        // In fixed point a whole turn is 2^64, so unsigned overflow drops whole turns by itself
        // and sums of steps stay exact.
        in.fixed_phase = ToFixed(in.phase);
        in.fixed_step = ToFixed(in.step);
        // Bounds the error of the cheap sine path. The factor 2^-24, about 6e-8, is far above the
        // 1e-10 of ApproximateSine, and it scales with the largest value the input can reach.
        in.slack =
            (std::fabs(signal.amplitude) + std::fabs(signal.offset) + in.noise_window) * 0x1p-24;
    }
    // Has to follow the loop over the inputs, since the arcs are built from their noise window,
    // slack and step. Arming watches for the signal below the low level, firing for it above the
    // high level.
    for (int g = 0; g < comparator_count_; ++g) {
        Comparator& c = comparators_[static_cast<std::size_t>(g)];
        const InputState& in = inputs_[static_cast<std::size_t>(c.input)];
        const InputSignal& signal = signals_[static_cast<std::size_t>(c.input)];
        c.arm = MakeWatch(in, signal, c.low, true);
        c.fire = MakeWatch(in, signal, c.high, false);
        c.lap = MakeLap(c.arm, c.fire, in.fixed_step);
    }
    for (int cell = 0; cell < kSineCells; ++cell) {
        SinCosTurns(cell / static_cast<double>(kSineCells), cell_sin_[cell], cell_cos_[cell]);
    }
    configured_ = true;
    applied = {fs_, tbase_qnt_};
    return {};
}

// Disarms the comparators, so the signal must first drop below the low level before an edge
// counts. Samples restart at 0, so another Start on the same configuration repeats the same data.
// The due times of the portions are measured from started_.
void ModuleModel::Start(Pace pace) noexcept {
    running_ = true;
    pace_ = pace;
    delivered_ = 0;
    for (Comparator& c : comparators_) c.armed = false;
    started_ = platform::SteadyClock::now();
}

std::uint32_t ModuleModel::PortionWords() const noexcept {
    return static_cast<std::uint32_t>(lchannel_count_ * kWordsPerChannel);
}

double ModuleModel::PortionSeconds() const noexcept {
    return configured_ ? static_cast<double>(base_) / fs_ : 0.0;
}

ModuleModel::Arrival ModuleModel::AwaitPortion(std::int32_t timeout_ms) noexcept {
    using Clock = platform::SteadyClock;
    if (delivered_ >= tbase_qnt_) return Arrival::Finished;
    if (pace_ == Pace::Instant) return Arrival::Ready;
    const Clock::time_point now = Clock::now();
    const Clock::time_point ready =
        started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                       PortionSeconds() * static_cast<double>(delivered_ + 1)));
    // The margin is taken off so that the wait ends before the caller's own timeout. A timeout no
    // longer than the margin, zero or negative becomes a plain poll.
    const std::int32_t wait_ms = timeout_ms > kTimeoutMarginMs ? timeout_ms - kTimeoutMarginMs : 0;
    const Clock::time_point limit = now + std::chrono::milliseconds(wait_ms);
    const Clock::time_point until = ready < limit ? ready : limit;
    // Sleeping may end early, so the clock is read again until the target has passed.
    for (Clock::time_point t = now; t < until; t = Clock::now()) platform::SleepFor(until - t);
    // Judged by the planned times, not by the clock after sleeping, so oversleeping cannot turn a
    // timeout into a ready portion.
    return ready <= limit ? Arrival::Ready : Arrival::TimedOut;
}

double ModuleModel::PhaseAt(const InputState& in, std::int64_t sample) const noexcept {
    // sample = high * 2^20 + low, so every product stays small and exact enough.
    const auto high = static_cast<double>(sample >> 20);
    // Sample 1048581 splits into high 1 and low 5. Multiplying the full number by the step would
    // leave fewer and fewer bits for the fraction as the acquisition grows.
    const auto low = static_cast<double>(sample & 0xFFFFF);
    return Frac(in.phase + Frac(high * in.step_2p20) + Frac(low * in.step));
}

// A function of the key and sample number only, so a comparator may skip samples, and several may
// look at the same one, and all see the same noise. The raw sum runs from 0 to 262140 and is
// centred by its mean of 131070.
inline double ModuleModel::Noise(const InputState& in, std::int64_t sample) const noexcept {
    const std::uint64_t bits =
        Mix64(in.noise_key + 0x9E3779B97F4A7C15ull * (static_cast<std::uint64_t>(sample) + 1));
    const std::uint64_t sum =
        (bits & 0xFFFF) + ((bits >> 16) & 0xFFFF) + ((bits >> 32) & 0xFFFF) + (bits >> 48);
    return (static_cast<double>(sum) - kNoiseSumMean) * in.noise_scale;
}

// The noise-free sample `index` of a portion exactly as the module makes it:
// in blocks of kBlock samples, each in kChains interleaved chains of the
// recurrence sin(x + Cd) = 2 cos(Cd) sin(x) - sin(x - Cd), which start from an
// exact value at the block's first sample. The comparators need it only where
// a cheaper value is too close to a level to decide.
double ModuleModel::CleanSample(int input, std::int64_t first_sample,
                                std::uint32_t index) const noexcept {
    const InputState& in = inputs_[static_cast<std::size_t>(input)];
    const InputSignal& signal = signals_[static_cast<std::size_t>(input)];
    // The mask finds the block's first sample and relies on kBlock being a power of two. The rest
    // splits as index - block = j + steps * kChains.
    const std::uint32_t block = index & ~static_cast<std::uint32_t>(kBlock - 1);
    const std::uint32_t j = (index - block) % kChains, steps = (index - block) / kChains;
    double sine = 0.0, cosine = 0.0;
    SinCosTurns(PhaseAt(in, first_sample + block), sine, cosine);
    // Angle addition moves the block's exact start by j steps, and by j - kChains steps for
    // `before`.
    double now = sine * in.cos_offset[j + kChains] + cosine * in.sin_offset[j + kChains];
    double before = sine * in.cos_offset[j] + cosine * in.sin_offset[j];
    // The recurrence is run step by step because a direct sine could differ in the last bits,
    // enough to change a decision close to a level.
    for (std::uint32_t m = 0; m < steps; ++m) {
        const double next = in.twice_cos_chain_step * now - before;
        before = now;
        now = next;
    }
    return signal.offset + signal.amplitude * now;
}

// sin(2 pi phase) within 1e-10: a table cell and short series for the rest.
inline double ModuleModel::ApproximateSine(std::uint64_t phase) const noexcept {
    // The top 8 bits choose the cell, and the remaining 56 lose their last 3 so that they fit a
    // double exactly. A quarter turn is 0x40 in the top byte: cell 64 with d = 0, so the result is
    // the table's value of 1.
    const auto cell = static_cast<std::size_t>(phase >> 56);
    constexpr double kRadiansPerUnit = kTwoPi / kSineCells * 0x1p-53;
    const double d =
        static_cast<double>(static_cast<std::int64_t>((phase << 8) >> 11)) * kRadiansPerUnit;
    const double d2 = d * d;
    const double sin_d = d - d * d2 * (1.0 / 6);
    const double cos_d = 1.0 - d2 * (0.5 - d2 * (1.0 / 24));
    return cell_sin_[cell] * cos_d + cell_cos_[cell] * sin_d;
}

// Arcs of phases where offset + amplitude * sin could be (outer) or surely is
// (not outer) below (or above) `level`, with `slack` and kPhaseMargin to spare.
ModuleModel::Watch ModuleModel::MakeWatch(const InputState& in, const InputSignal& signal,
                                          double level, bool below) const noexcept {
    // The noise cannot exceed the window, which splits the clean signal into three zones. For a
    // low level of 1.0 and a window of 0.2, a sample below 0.8 surely arms, one above 1.2 cannot,
    // and between them the noise decides.
    const double window = in.noise_window;
    const auto arc_for = [&](double t, bool outer) {
        Arc arc;
        bool all = false, none = false;
        double from = 0.0, to = 0.0;  // turns
        if (signal.amplitude == 0.0) {
            // Every sample is the offset itself.
            all = below ? signal.offset < t : signal.offset > t;
            none = !all;
        } else {
            // The slack moves the level so that an outer arc grows and an inner one shrinks, for
            // either direction of the watch.
            const double c =
                ((below == outer ? t + in.slack : t - in.slack) - signal.offset) / signal.amplitude;
            // NaN gives no position on the sine, so the outer arc takes in everything and the
            // inner one nothing, leaving each sample to Decides.
            if (c != c) {
                all = outer;
                none = !outer;
            } else if (below ? c > 1.0 : c < -1.0) {
                all = true;
            } else if (below ? c <= -1.0 : c >= 1.0) {
                none = true;
            } else {
                // sin(2 pi p) = c at p = a and p = 0.5 - a; below c on (0.5 - a, 1 + a).
                double lo = 0.0, hi = 0.0;
                // For c = 0.5 the root is 1/12 turn: the signal is above from 0.083 to 0.417 turn,
                // and below from 0.417 to 1.083.
                ArcsineTurns(c, lo, hi);
                const double m = outer ? kPhaseMargin : -kPhaseMargin;
                if (below) {
                    from = 0.5 - (outer ? hi : lo) - m;
                    to = 1.0 + (outer ? hi : lo) + m;
                } else {
                    from = (outer ? lo : hi) - m;
                    to = 0.5 - (outer ? lo : hi) + m;
                }
                // The margin can widen an outer arc to a full turn or shrink an inner one to
                // nothing.
                all = to - from >= 1.0;
                none = !(to > from);
            }
        }
        if (all) {
            arc.length = ~std::uint64_t{0};  // one phase short, which only `sure` uses
            arc.reach = Reach::All;
        } else if (!none) {
            double f = Frac(from);
            // A tiny negative start makes Frac return 1.0, and 2^64 does not fit the fixed-point
            // type.
            if (f >= 1.0) f = 0.0;
            arc.start = ToFixed(f);
            arc.length = ToFixed(to - from);
            const std::uint64_t step = in.fixed_step;
            // Tells how to find the next sample in the arc. For an arc of 0.3 turn, a step of 0.1
            // cannot jump over it (Forward), a step of 0.9 acts as 0.1 backwards (Backward), and a
            // step of 0.5 may miss it, so samples must be tried singly (Walk).
            arc.reach = step == 0                ? Reach::Still
                        : step <= arc.length     ? Reach::Forward
                        : 0 - step <= arc.length ? Reach::Backward
                                                 : Reach::Walk;
        }
        return arc;
    };
    Watch watch;
    watch.level = level;
    watch.widened = below ? level + window : level - window;
    watch.past = below ? level - window : level + window;
    watch.below = below;
    watch.maybe = arc_for(watch.widened, true);
    watch.sure = arc_for(watch.past, false);
    return watch;
}

// Prepares RunComparator's jump over whole turns. It returns an unusable lap unless both arcs are
// reached going forward and do not overlap, because only then does a turn visit the firing arc and
// then the arming arc, once each.
ModuleModel::Lap ModuleModel::MakeLap(const Watch& arm, const Watch& fire,
                                      std::uint64_t step) noexcept {
    Lap lap;
    if (arm.maybe.reach != Reach::Forward || fire.maybe.reach != Reach::Forward) return lap;
    const std::uint64_t gap =
        arm.maybe.start - fire.maybe.start;  // firing arc start to arming arc start
    if (gap < fire.maybe.length || 0 - gap < arm.maybe.length) return lap;  // the arcs overlap
    lap.usable = true;
    // Splits a turn so that turn * step + rest = 2^64, which itself does not fit in 64 bits. With
    // 16 in its place, step 5 gives 3 and 1, since 3 * 5 + 1 = 16; step 4 first gives 3 and 4,
    // which the correction turns into 4 and 0.
    lap.turn = ~std::uint64_t{0} / step;
    lap.rest = ~std::uint64_t{0} % step + 1;
    if (lap.rest == step) {
        ++lap.turn;
        lap.rest = 0;
    }
    // Added to the offset of a sample in the firing arc, modulo the step, this gives the offset of
    // the first later sample in the arming arc. With step 5 and gap 12 it is 3: from offset 1 the
    // samples 6, 11, 16 follow, and 16 lies 4 past the start, as 1 + 3 says.
    lap.arm_shift = (step - gap % step) % step;
    // Offsets from `from` up to the step are in the sure arc; else none count as sure.
    const auto sure_from = [step](const Watch& w) {
        const std::uint64_t from = w.sure.start - w.maybe.start;
        return w.sure.length > 0 && from < step && w.sure.length >= step - from ? from : step;
    };
    lap.arm_sure_from = sure_from(arm);
    lap.fire_sure_from = sure_from(fire);
    return lap;
}

// Whether the sample at `index`, which `watch.maybe` holds, arms (or fires)
// the comparator. A sample arms when it plus its noise is below the level; the
// value from ApproximateSine decides unless it lands within the slack of the
// level, and then the exact sample decides as the module always did.
inline bool ModuleModel::Decides(const Comparator& cmp, const Watch& watch, std::uint64_t phase,
                                 std::int64_t first_sample, std::uint32_t index) const noexcept {
    const InputState& in = inputs_[static_cast<std::size_t>(cmp.input)];
    const InputSignal& signal = signals_[static_cast<std::size_t>(cmp.input)];
    const double noise = Noise(in, first_sample + index);
    const double approximate = signal.offset + signal.amplitude * ApproximateSine(phase);
    // Signed distance past the level in the watch's direction: for an arming level of 1.0 and a
    // noisy value of 0.7 it is 0.3.
    const double beyond =
        watch.below ? watch.level - (approximate + noise) : approximate + noise - watch.level;
    if (beyond > in.slack) return true;
    if (beyond < -in.slack) return false;
    return DecidesExactly(cmp, watch, noise, first_sample, index);
}

bool ModuleModel::DecidesExactly(const Comparator& cmp, const Watch& watch, double noise,
                                 std::int64_t first_sample, std::uint32_t index) const noexcept {
    // The outer arc is wider than the window by slack and margin, so a clean sample may lie
    // outside it. The widened level is therefore checked first, and the noise counts only between
    // the two bounds.
    const double v = CleanSample(cmp.input, first_sample, index);
    if (watch.below) return v < watch.widened && (v < watch.past || v + noise < watch.level);
    return v > watch.widened && (v > watch.past || v + noise > watch.level);
}

// An edge when the signal rises above `high` after having been below `low`.
// The comparator goes from one phase arc where its state may change to the
// next, skipping the samples between; noise is drawn only where it could
// decide.
void ModuleModel::RunComparator(Comparator& cmp, std::int64_t first_sample) noexcept {
    const InputState& in = inputs_[static_cast<std::size_t>(cmp.input)];
    const std::uint64_t step = in.fixed_step;
    const std::uint32_t length = base_;
    const Lap lap = cmp.lap;
    const std::uint64_t fire_start = cmp.fire.maybe.start;
    // Computed anew from sample 0 for each portion, with overflow dropping the whole turns, so no
    // error builds up. The armed state is carried over, so a signal may arm in one portion and
    // fire in the next.
    std::uint64_t phase = in.fixed_phase + static_cast<std::uint64_t>(first_sample) * step;
    bool armed = cmp.armed;
    std::uint32_t edges = 0, first = 0, last = 0;
    std::uint32_t i = 0;
    while (i < length) {
        const Watch& watch = armed ? cmp.fire : cmp.arm;
        const Arc& arc = watch.maybe;
        // Unsigned distance from the arc's start. A phase before the start wraps to a large
        // number, so one comparison with the length tests both ends.
        const std::uint64_t into = phase - arc.start;
        if (into >= arc.length && arc.reach != Reach::All) {
            const std::uint32_t left = length - i;
            std::uint64_t skip = left;
            if (arc.reach == Reach::Forward) {
                // Steps needed to cover the 2^64 - into phases to the arc's start, rounded up.
                // With 16 as the turn, into = 9 and step 5, the distance is 7 and the skip 2.
                skip = ~into / step + 1;
            } else if (arc.reach == Reach::Backward) {
                // Each step moves back by 2^64 - step, and the count is the first that brings
                // `into` below the length. For into = 9, length 4 and 2 back per step it is 5 / 2
                // + 1 = 3, which ends at 3.
                skip = (into - arc.length) / (0 - step) + 1;
            } else if (arc.reach == Reach::Walk) {
                skip = 1;
                for (std::uint64_t p = phase + step; skip < left && p - arc.start >= arc.length;
                     p += step)
                    ++skip;
            }  // None, Still: never again
            // The next candidate lies beyond this portion. The check also keeps the narrowing of
            // `skip` below within range.
            if (skip >= left) break;
            i += static_cast<std::uint32_t>(skip);
            phase += skip * step;
        }
        // The sure arc is tried first because it needs no noise and no sine.
        if (phase - watch.sure.start < watch.sure.length ||
            Decides(cmp, watch, phase, first_sample, i)) {
            if (armed) {
                if (edges == 0) first = i;
                ++edges;
                std::uint64_t offset = phase - fire_start;
                // The jump starts only from an edge on the first sample inside the firing arc.
                // When noise delays the edge further into the arc, the loop goes on sample by
                // sample.
                if (lap.usable && offset < step) {
                    // Whole turns while both of each turn's decisions are sure.
                    std::uint64_t at = i;
                    for (;;) {
                        std::uint64_t arming = offset + lap.arm_shift;
                        arming -= arming >= step ? step : 0;
                        // A turn takes lap.turn steps, or one more when the offset is below the
                        // rest. With 16 as the turn and step 5, offset 2 moves to 1 after 3 steps,
                        // and offset 0 moves to 4 after 4.
                        const bool extra = offset < lap.rest;
                        const std::uint64_t next = at + lap.turn + (extra ? 1 : 0);
                        const std::uint64_t next_offset = offset - lap.rest + (extra ? step : 0);
                        // Stops at the first turn where arming or firing would depend on noise, or
                        // which leaves the portion; the outer loop then decides that turn the
                        // ordinary way.
                        if (arming < lap.arm_sure_from || next_offset < lap.fire_sure_from ||
                            next >= length)
                            break;
                        at = next;
                        offset = next_offset;
                        ++edges;
                    }
                    // Resumes at the last edge counted, with the comparator still armed, so the
                    // code below disarms it as after an ordinary edge.
                    i = static_cast<std::uint32_t>(at);
                    phase = fire_start + offset;
                }
                last = i;
            }
            // One sample changes the state at most once, so two edges are at least two samples
            // apart. Decode relies on this spacing.
            armed = !armed;
        }
        ++i;
        phase += step;
    }
    cmp.armed = armed;
    cmp.edges = edges;
    cmp.first = first;
    cmp.last = last;
}

// Needs room for PortionWords() words. Sample numbers run on from the previous portion, and each
// comparator runs once however many channels share it, since a second run would start from the
// changed armed state.
void ModuleModel::MeasurePortion(std::uint32_t* words) noexcept {
    const std::int64_t first_sample = static_cast<std::int64_t>(delivered_) * base_;
    for (int g = 0; g < comparator_count_; ++g) {
        Comparator& c = comparators_[static_cast<std::size_t>(g)];
        RunComparator(c, first_sample);
    }
    ++delivered_;
    for (int ch = 0; ch < lchannel_count_; ++ch) {
        const Comparator& cmp =
            comparators_[static_cast<std::size_t>(comparator_of_[static_cast<std::size_t>(ch)])];
        std::uint32_t* w = words + ch * kWordsPerChannel;
        // delivered_ has already been raised, so portion numbers start at 1. Edges at samples 10,
        // 110 and 210 are written as count 3, first 10 and span 200; with fewer than two edges the
        // span is 0.
        w[0] = PortionHeader(ch, delivered_);
        w[1] = cmp.edges;
        w[2] = cmp.edges > 0 ? cmp.first : 0;
        w[3] = cmp.edges > 1 ? cmp.last - cmp.first : 0;
    }
}

// Checks every channel's block before writing, so a failure leaves `dest` and `frequency`
// untouched. Limits and frequencies come from the present configuration, so a portion must be
// decoded under the one it was measured with.
Status ModuleModel::Decode(const std::uint32_t* source, std::uint32_t word_count,
                           std::uint32_t* dest, double* frequency) const noexcept {
    if (word_count != PortionWords()) {
        return Failure(code::kBadWordCount, [&](TextWriter& t) {
            t.Text("WordCount ")
                .Dec(word_count)
                .Text(" is not one portion of ")
                .Dec(PortionWords())
                .Text(" words (4 per logical channel)");
        });
    }
    for (int ch = 0; ch < lchannel_count_; ++ch) {
        const std::uint32_t* w = source + ch * kWordsPerChannel;
        const std::uint32_t edges = w[1], first = w[2], span = w[3];
        // Leaves the header's low 16 bits out of the comparison, so a portion is not tied to its
        // place in the acquisition.
        const bool header_ok = (w[0] & 0xFFFF0000u) == PortionHeader(ch, 0);
        // `first` is checked before it is subtracted, so the difference cannot wrap. Three edges
        // span two periods of at least two samples each, so with count 3 a span of 200 passes and
        // a span of 3 does not.
        const bool counts_ok = edges <= base_ && first < base_ && span < base_ - first &&
                               (edges < 2 ? span == 0 : span >= 2 * (edges - 1));
        if (!header_ok || !counts_ok) {
            return Failure(code::kCorruptPortion, [&](TextWriter& t) {
                t.Text("Source words ")
                    .Dec(ch * kWordsPerChannel)
                    .Text("..")
                    .Dec(ch * kWordsPerChannel + 3)
                    .Text(" (")
                    .Hex8(w[0])
                    .Char(',')
                    .Hex8(edges)
                    .Char(',')
                    .Hex8(first)
                    .Char(',')
                    .Hex8(span)
                    .Text(header_ok ? ") hold impossible counts for logical channel "
                                    : ") are not the block of logical channel ")
                    .Dec(ch);
            });
        }
    }
    for (int ch = 0; ch < lchannel_count_; ++ch) {
        const std::uint32_t* w = source + ch * kWordsPerChannel;
        const std::uint32_t edges = w[1], span = w[3];
        std::uint32_t* d = dest + ch * kWordsPerChannel;
        d[0] = static_cast<std::uint32_t>(ch);
        d[1] = edges;
        d[2] = span;
        // Marks a channel with too few edges for a period, so its frequency of 0 is not read as a
        // measurement. Otherwise 3 edges over 200 samples at 10000 Hz give 2 * 10000 / 200 = 100
        // Hz, and the check above guarantees a span of at least 2.
        d[3] = edges < 2 ? 1u : 0u;
        // Reciprocal counting: whole periods between the first and last edge.
        frequency[ch] =
            edges < 2 ? 0.0 : static_cast<double>(edges - 1) * fs_ / static_cast<double>(span);
    }
    return {};
}

}  // namespace qmx27sim
