#include "module_model.h"

#include <cmath>

#include "platform.h"
#include "text_writer.h"

namespace qmx27sim {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Raw noise: the sum of four uniform 16-bit values, less its mean.
constexpr double kNoiseSumMean = 4 * 65535.0 / 2;

std::uint64_t Mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Frac(double x) noexcept { return x - std::floor(x); }

// Standard deviation of the raw noise sum: sqrt(4 * (65536^2 - 1) / 12).
double NoiseSumRms() noexcept { return std::sqrt((65536.0 * 65536.0 - 1.0) / 3.0); }

const char* RefusalText(std::uint32_t reason) noexcept {
    switch (static_cast<Refusal>(reason)) {
        case Refusal::PhysChannel: return "PhysChannel not 1..8";
        case Refusal::NullLevel: return "a level address was null";
        case Refusal::LevelNotFinite: return "a level was not a finite number";
        case Refusal::LevelOrder: return "LevelLow was above LevelHigh";
        case Refusal::Options: return "Option1/Option2 other than 0 are not supported";
        case Refusal::TooMany: return "too many channels created since QMX27_Init";
    }
    return "unknown reason";
}


// A failed status whose text is written by `fill(TextWriter&)`.
template <class Fill>
Status Failure(std::int32_t code, Fill fill) noexcept {
    Status status;
    status.code = code;
    TextWriter text(status.text);
    text.Text("QMX27: ");
    fill(text);
    return status;
}

}  // namespace

double NoisePeakPerRms() noexcept { return kNoiseSumMean / NoiseSumRms(); }

void SinCosTurns(double turns, double& sine, double& cosine) noexcept {
    // Quadrant and remainder in [-1/8, 1/8] turn, both exact.
    const double r = Frac(turns);
    const double quadrant = std::floor(r * 4.0 + 0.5);
    const double a = (r - quadrant * 0.25) * kTwoPi;
    const double a2 = a * a;
    // Taylor series; the first omitted terms are below 5e-17 for |a| <= pi/4.
    const double s =
        a * (1.0 + a2 * (-1.0 / 6 + a2 * (1.0 / 120 + a2 * (-1.0 / 5040 + a2 * (1.0 / 362880 +
             a2 * (-1.0 / 39916800 + a2 * (1.0 / 6227020800 + a2 * (-1.0 / 1307674368000))))))));
    const double c =
        1.0 + a2 * (-1.0 / 2 + a2 * (1.0 / 24 + a2 * (-1.0 / 720 + a2 * (1.0 / 40320 +
              a2 * (-1.0 / 3628800 + a2 * (1.0 / 479001600 + a2 * (-1.0 / 87178291200 +
              a2 * (1.0 / 20922789888000))))))));
    switch (static_cast<int>(quadrant) & 3) {
        case 0: sine = s; cosine = c; break;
        case 1: sine = c; cosine = -s; break;
        case 2: sine = -s; cosine = -c; break;
        default: sine = -c; cosine = s; break;
    }
}

void ModuleModel::Reset(const std::array<InputSignal, kPhysInputs>& signals,
                        std::uint64_t seed) noexcept {
    *this = ModuleModel{};
    signals_ = signals;
    seed_ = seed;
}

std::uint32_t ModuleModel::CreateChannel(std::int32_t phys, double* high, double* low,
                                         std::int32_t option1, std::int32_t option2) noexcept {
    const auto refuse = [](Refusal reason) { return kRefusedWord | static_cast<std::uint32_t>(reason); };
    if (phys < 1 || phys > kPhysInputs) return refuse(Refusal::PhysChannel);
    if (high == nullptr || low == nullptr) return refuse(Refusal::NullLevel);
    if (!std::isfinite(*high) || !std::isfinite(*low)) return refuse(Refusal::LevelNotFinite);
    if (option1 != 0 || option2 != 0) return refuse(Refusal::Options);
    if (issued_count_ == kMaxIssued) return refuse(Refusal::TooMany);
    const auto to_step = [](double volts) {
        const double steps = std::nearbyint(volts * kLevelStepsPerVolt);
        return (steps < -2048.0 ? -2048.0 : steps > 2047.0 ? 2047.0 : steps) / kLevelStepsPerVolt;
    };
    const double set_high = to_step(*high);
    const double set_low = to_step(*low);
    if (set_low > set_high) return refuse(Refusal::LevelOrder);
    *high = set_high;
    *low = set_low;
    const int serial = issued_count_++;
    issued_[static_cast<std::size_t>(serial)] = {phys - 1, set_high, set_low};
    return (static_cast<std::uint32_t>(phys) << 16) | static_cast<std::uint32_t>(serial);
}

Status ModuleModel::Configure(const Request& request, Applied& applied) noexcept {
    if (request.config_flag != 1) {
        return Failure(code::kBadConfigFlag, [&](TextWriter& t) {
            t.Text("ConfigFlag ").Dec(request.config_flag)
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
        if ((word & 0xFFFF0000u) == kRefusedWord) {
            return Failure(code::kBadChannelWord, [&](TextWriter& t) {
                t.Text("LChannelTable[").Dec(i).Text("] = ").Hex8(word)
                    .Text(" is a channel QMX27_CreateLChannel refused: ").Text(RefusalText(word & 0xFFFFu));
            });
        }
        const std::uint32_t serial = word & 0xFFFFu;
        if (serial >= static_cast<std::uint32_t>(issued_count_) ||
            issued_[serial].input + 1 != static_cast<int>(word >> 16)) {
            return Failure(code::kBadChannelWord, [&](TextWriter& t) {
                t.Text("LChannelTable[").Dec(i).Text("] = ").Hex8(word)
                    .Text(" is not a word QMX27_CreateLChannel returned since QMX27_Init");
            });
        }
    }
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
    const double fs = kMasterClockHz / std::nearbyint(kMasterClockHz / request.fs);
    const double portions = std::floor(static_cast<double>(request.acq_time_ms) * fs /
                                       (1000.0 * static_cast<double>(request.base)));
    if (portions < 1.0) {
        return Failure(code::kBadAcqTime, [&](TextWriter& t) {
            t.Text("AcqTime ").Dec(request.acq_time_ms).Text(" ms is shorter than one time base (Base/Fs = ")
                .Real(1000.0 * static_cast<double>(request.base) / fs).Text(" ms)");
        });
    }

    running_ = false;
    fs_ = fs;
    base_ = request.base;
    tbase_qnt_ = static_cast<std::int32_t>(portions);
    lchannel_count_ = request.lchannel_count;
    // Channels with the same input and levels share one comparator.
    comparator_count_ = 0;
    for (int i = 0; i < lchannel_count_; ++i) {
        const Issued& channel = issued_[request.table[i] & 0xFFFFu];
        int found = 0;
        while (found < comparator_count_ &&
               !(comparators_[static_cast<std::size_t>(found)].input == channel.input &&
                 comparators_[static_cast<std::size_t>(found)].high == channel.high &&
                 comparators_[static_cast<std::size_t>(found)].low == channel.low)) {
            ++found;
        }
        if (found == comparator_count_) {
            comparators_[static_cast<std::size_t>(comparator_count_++)] = {channel.input, channel.high,
                                                                           channel.low, false, 0, 0, 0};
        }
        comparator_of_[static_cast<std::size_t>(i)] = found;
    }
    const double noise_rms_unit = NoiseSumRms();
    for (int k = 0; k < kPhysInputs; ++k) {
        const InputSignal& signal = signals_[static_cast<std::size_t>(k)];
        InputState& in = inputs_[static_cast<std::size_t>(k)];
        in.step = Frac(signal.frequency / fs);
        in.step_2p20 = Frac(in.step * 1048576.0);
        in.phase = 0.125 * k;  // distinct starting phases
        for (int j = 0; j < 2 * static_cast<int>(kChains); ++j) {
            SinCosTurns(in.step * (j - static_cast<int>(kChains)), in.sin_offset[j], in.cos_offset[j]);
        }
        double sin_chain_step = 0.0, cos_chain_step = 0.0;
        SinCosTurns(in.step * kChains, sin_chain_step, cos_chain_step);
        in.twice_cos_chain_step = 2.0 * cos_chain_step;
        in.noise_scale = signal.noise / noise_rms_unit;
        // Widened a little so rounding can never let the noise reach it.
        in.noise_window = signal.noise > 0.0 ? in.noise_scale * kNoiseSumMean * (1.0 + 1e-9) + 1e-12 : 0.0;
        in.noise_key = Mix64(seed_ ^ (0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(k + 1)));
    }
    configured_ = true;
    applied = {fs_, tbase_qnt_};
    return {};
}

void ModuleModel::Start(Pace pace) noexcept {
    running_ = true;
    pace_ = pace;
    delivered_ = 0;
    for (Comparator& c : comparators_) c.armed = false;
    started_ = std::chrono::steady_clock::now();
}

std::uint32_t ModuleModel::PortionWords() const noexcept {
    return static_cast<std::uint32_t>(lchannel_count_ * kWordsPerChannel);
}

double ModuleModel::PortionSeconds() const noexcept {
    return configured_ ? static_cast<double>(base_) / fs_ : 0.0;
}

ModuleModel::Arrival ModuleModel::AwaitPortion(std::int32_t timeout_ms) noexcept {
    using Clock = std::chrono::steady_clock;
    if (delivered_ >= tbase_qnt_) return Arrival::Finished;
    if (pace_ == Pace::Instant) return Arrival::Ready;
    const Clock::time_point now = Clock::now();
    const Clock::time_point ready =
        started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                       PortionSeconds() * static_cast<double>(delivered_ + 1)));
    const std::int32_t wait_ms = timeout_ms > kTimeoutMarginMs ? timeout_ms - kTimeoutMarginMs : 0;
    const Clock::time_point limit = now + std::chrono::milliseconds(wait_ms);
    const Clock::time_point until = ready < limit ? ready : limit;
    for (Clock::time_point t = now; t < until; t = Clock::now()) platform::SleepFor(until - t);
    return ready <= limit ? Arrival::Ready : Arrival::TimedOut;
}

double ModuleModel::PhaseAt(const InputState& in, std::int64_t sample) const noexcept {
    // sample = high * 2^20 + low, so every product stays small and exact enough.
    const auto high = static_cast<double>(sample >> 20);
    const auto low = static_cast<double>(sample & 0xFFFFF);
    return Frac(in.phase + Frac(high * in.step_2p20) + Frac(low * in.step));
}

double ModuleModel::Noise(const InputState& in, std::int64_t sample) const noexcept {
    const std::uint64_t bits =
        Mix64(in.noise_key + 0x9E3779B97F4A7C15ull * (static_cast<std::uint64_t>(sample) + 1));
    const std::uint64_t sum = (bits & 0xFFFF) + ((bits >> 16) & 0xFFFF) + ((bits >> 32) & 0xFFFF) + (bits >> 48);
    return (static_cast<double>(sum) - kNoiseSumMean) * in.noise_scale;
}

// An edge when the signal rises above `high` after having been below `low`.
// Between decisions the scan only compares noise-free samples with a level
// widened by the noise's peak; noise is drawn only where it could decide.
void ModuleModel::RunComparator(Comparator& cmp, std::uint32_t block, std::uint32_t length,
                                std::int64_t block_sample) noexcept {
    const InputState& in = inputs_[static_cast<std::size_t>(cmp.input)];
    const double* x = clean_ + static_cast<std::size_t>(cmp.input) * kBlock;
    const double low = cmp.low, high = cmp.high, window = in.noise_window;
    const double arm_maybe = low + window, arm_sure = low - window;
    const double fire_maybe = high - window, fire_sure = high + window;
    bool armed = cmp.armed;
    std::uint32_t i = 0;
    // Pairwise, so that the compiler can use vector minimum and maximum.
    const auto min_of_8 = [x](std::uint32_t n) {
        double m[4];
        for (std::uint32_t j = 0; j < 4; ++j) m[j] = x[n + j] < x[n + j + 4] ? x[n + j] : x[n + j + 4];
        const double a = m[0] < m[2] ? m[0] : m[2], b = m[1] < m[3] ? m[1] : m[3];
        return a < b ? a : b;
    };
    const auto max_of_8 = [x](std::uint32_t n) {
        double m[4];
        for (std::uint32_t j = 0; j < 4; ++j) m[j] = x[n + j] > x[n + j + 4] ? x[n + j] : x[n + j + 4];
        const double a = m[0] > m[2] ? m[0] : m[2], b = m[1] > m[3] ? m[1] : m[3];
        return a > b ? a : b;
    };
    while (i < length) {
        if (!armed) {
            while (i + 8 <= length && min_of_8(i) >= arm_maybe) i += 8;
            while (i < length && x[i] >= arm_maybe) ++i;
            if (i == length) break;
            const double v = x[i];
            armed = v < arm_sure || v + Noise(in, block_sample + i) < low;
        } else {
            while (i + 8 <= length && max_of_8(i) <= fire_maybe) i += 8;
            while (i < length && x[i] <= fire_maybe) ++i;
            if (i == length) break;
            const double v = x[i];
            if (v > fire_sure || v + Noise(in, block_sample + i) > high) {
                armed = false;
                if (cmp.edges == 0) cmp.first = block + i;
                cmp.last = block + i;
                ++cmp.edges;
            }
        }
        ++i;
    }
    cmp.armed = armed;
}

void ModuleModel::MeasurePortion(std::uint32_t* words) noexcept {
    const std::int64_t first_sample = static_cast<std::int64_t>(delivered_) * base_;
    for (int g = 0; g < comparator_count_; ++g) {
        Comparator& c = comparators_[static_cast<std::size_t>(g)];
        c.edges = c.first = c.last = 0;
    }
    bool used[kPhysInputs] = {};
    for (int g = 0; g < comparator_count_; ++g) used[comparators_[static_cast<std::size_t>(g)].input] = true;

    for (std::uint32_t block = 0; block < base_; block += kBlock) {
        const std::uint32_t length = base_ - block < kBlock ? base_ - block : kBlock;
        const std::int64_t block_sample = first_sample + block;
        // Noise-free samples of each input, in kChains interleaved chains of the
        // recurrence sin(x + Cd) = 2 cos(Cd) sin(x) - sin(x - Cd), which start
        // from an exact value at the block's first sample.
        const std::uint32_t rounded = (length + (kChains - 1)) & ~(kChains - 1);
        for (int k = 0; k < kPhysInputs; ++k) {
            if (!used[k]) continue;
            const InputState& in = inputs_[static_cast<std::size_t>(k)];
            const InputSignal& signal = signals_[static_cast<std::size_t>(k)];
            double sine = 0.0, cosine = 0.0;
            SinCosTurns(PhaseAt(in, block_sample), sine, cosine);
            double now[kChains], before[kChains];
            for (std::uint32_t j = 0; j < kChains; ++j) {
                now[j] = sine * in.cos_offset[j + kChains] + cosine * in.sin_offset[j + kChains];
                before[j] = sine * in.cos_offset[j] + cosine * in.sin_offset[j];
            }
            double* out = clean_ + static_cast<std::size_t>(k) * kBlock;
            const double offset = signal.offset, amplitude = signal.amplitude;
            const double twice_cos = in.twice_cos_chain_step;
            for (std::uint32_t m = 0; m < rounded; m += kChains) {
                for (std::uint32_t j = 0; j < kChains; ++j) {
                    out[m + j] = offset + amplitude * now[j];
                    const double next = twice_cos * now[j] - before[j];
                    before[j] = now[j];
                    now[j] = next;
                }
            }
        }
        for (int g = 0; g < comparator_count_; ++g) {
            RunComparator(comparators_[static_cast<std::size_t>(g)], block, length, block_sample);
        }
    }
    ++delivered_;
    for (int ch = 0; ch < lchannel_count_; ++ch) {
        const Comparator& cmp = comparators_[static_cast<std::size_t>(comparator_of_[static_cast<std::size_t>(ch)])];
        std::uint32_t* w = words + ch * kWordsPerChannel;
        w[0] = PortionHeader(ch, delivered_);
        w[1] = cmp.edges;
        w[2] = cmp.edges > 0 ? cmp.first : 0;
        w[3] = cmp.edges > 1 ? cmp.last - cmp.first : 0;
    }
}

Status ModuleModel::Decode(const std::uint32_t* source, std::uint32_t word_count, std::uint32_t* dest,
                           double* frequency) const noexcept {
    if (word_count != PortionWords()) {
        return Failure(code::kBadWordCount, [&](TextWriter& t) {
            t.Text("WordCount ").Dec(word_count).Text(" is not one portion of ").Dec(PortionWords())
                .Text(" words (4 per logical channel)");
        });
    }
    for (int ch = 0; ch < lchannel_count_; ++ch) {
        const std::uint32_t* w = source + ch * kWordsPerChannel;
        const std::uint32_t edges = w[1], first = w[2], span = w[3];
        const bool header_ok = (w[0] & 0xFFFF0000u) == PortionHeader(ch, 0);
        const bool counts_ok = edges <= base_ && first < base_ && span < base_ - first &&
                               (edges < 2 ? span == 0 : span >= 2 * (edges - 1));
        if (!header_ok || !counts_ok) {
            return Failure(code::kCorruptPortion, [&](TextWriter& t) {
                t.Text("Source words ").Dec(ch * kWordsPerChannel).Text("..").Dec(ch * kWordsPerChannel + 3)
                    .Text(" (").Hex8(w[0]).Char(',').Hex8(edges).Char(',').Hex8(first).Char(',').Hex8(span)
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
        d[3] = edges < 2 ? 1u : 0u;
        // Reciprocal counting: whole periods between the first and last edge.
        frequency[ch] = edges < 2 ? 0.0 : static_cast<double>(edges - 1) * fs_ / static_cast<double>(span);
    }
    return {};
}

}  // namespace qmx27sim
