// The comparator engine, which skips the samples that cannot change its
// state and counts whole periods at once, against a plain model kept here:
// every sample, one after the other, signal plus noise clipped to the input
// range, compared with the two levels. Their counts must agree exactly, over
// random signals, levels, noise, sampling rates, gates and starting points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "comparator_engine.h"
#include "signal_synthesis.h"

namespace {

using qmx27sim::Comparator;
using qmx27sim::GateCounts;
using qmx27sim::InputChanges;
using qmx27sim::InputSignal;
using qmx27sim::InputWave;
using qmx27sim::SineTable;

// The plain comparator: an edge at the first sample above `high` after a
// sample below `low`; `armed` carries over from gate to gate.
GateCounts PlainGate(const InputWave& wave, double high, double low, bool& armed,
                     std::int64_t first_sample, std::uint32_t length) {
    GateCounts counts;
    for (std::uint32_t i = 0; i < length; ++i) {
        const double input = wave.CleanSample(first_sample, i) + wave.Noise(first_sample + i);
        const double clipped =
            std::clamp(input, qmx27sim::kInputMinVolts, qmx27sim::kInputMaxVolts);
        if (!armed) {
            armed = clipped < low;
        } else if (clipped > high) {
            if (counts.edges == 0) counts.first = i;
            ++counts.edges;
            counts.last = i;
            armed = false;
        }
    }
    return counts;
}

// Adds the counts of a later part of a gate to those of the parts before.
void Merge(GateCounts& sum, const GateCounts& part) {
    if (part.edges == 0) return;
    if (sum.edges == 0) sum.first = part.first;
    sum.last = part.last;
    sum.edges += part.edges;
}

// The gate in parts of random lengths, as the module runs it between looks
// at the clock.
GateCounts RunInParts(Comparator& engine, const InputWave& wave, std::int64_t first,
                      std::uint32_t length, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    GateCounts sum;
    for (std::uint32_t at = 0; at < length;) {
        const std::uint32_t to =
            std::min<std::uint32_t>(length, at + 1 + static_cast<std::uint32_t>(rng() % 700));
        Merge(sum, engine.Run(wave, first, at, to));
        at = to;
    }
    return sum;
}

struct Trial {
    InputSignal signal;
    int input;
    double fs, high, low;
    std::uint32_t base;
    std::uint64_t seed;
    std::uint64_t origins[2];  // two acquisitions
    std::uint32_t on_sample;   // with no noise: a level set to this sample's value (0: not)
    int portions;

    std::string Describe() const {
        std::ostringstream out;
        out.precision(17);
        out << "f=" << signal.frequency << " A=" << signal.amplitude << " o=" << signal.offset
            << " noise=" << signal.noise << " input=" << input << " Fs=" << fs << " high=" << high
            << " low=" << low << " Base=" << base << " seed=" << seed << " origins=" << origins[0]
            << "," << origins[1];
        return out.str();
    }
};

// Random configurations that reach every way the engine moves: slow and
// fast signals (many samples a period, a few, fewer than two, a whole
// multiple of Fs), levels in and beyond the signal's swing, at the signal's
// peaks and at the input range's end, with and without hysteresis, noise
// below and above half the band, signals clipped by the input range.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    Trial Next() {
        Trial s{};
        const double divider = std::round(80e6 / std::exp(Uniform(std::log(1e3), std::log(1e6))));
        s.fs = 80e6 / divider;
        s.input = static_cast<int>(rng_() % 8);
        s.signal.amplitude = Pick(0.08) ? 0.0 : Pick(0.05) ? 1e6 : Uniform(0.01, 5.0);
        s.signal.offset = Pick(0.5) ? 0.0 : Pick(0.1) ? Uniform(-15.0, 15.0) : Uniform(-1.0, 1.0);
        const double kind = Uniform(0.0, 1.0);
        if (kind < 0.05) {
            s.signal.frequency = 0.0;
        } else if (kind < 0.1) {
            s.signal.frequency = s.fs * static_cast<double>(1 + rng_() % 3);  // still phase
        } else if (kind < 0.25) {
            // A whole number of samples a period (and so of periods a gate).
            s.signal.frequency = s.fs / static_cast<double>(2 + rng_() % 200);
        } else {
            s.signal.frequency = s.fs * std::exp(Uniform(std::log(1e-4), std::log(1.3)));
        }
        const double swing = s.signal.amplitude > 10 ? 10.0 : s.signal.amplitude;
        s.signal.noise = Pick(0.3) ? 0.0 : Uniform(0.0, 0.2) * (swing > 0 ? swing : 0.5);
        const auto level = [&] {
            if (Pick(0.05)) return qmx27sim::kLowestLevelVolts;
            // At the offset, where a whole number of samples a period puts
            // samples on the level itself.
            if (Pick(0.1) && std::fabs(s.signal.offset) < 9) return s.signal.offset;
            if (Pick(0.1)) {  // near a peak of the signal
                const double peak = s.signal.offset + (Pick(0.5) ? swing : -swing);
                return std::clamp(peak + Uniform(-0.02, 0.02), qmx27sim::kLowestLevelVolts,
                                  qmx27sim::kHighestLevelVolts);
            }
            const double v = s.signal.offset + Uniform(-1.2, 1.2) * (swing > 0 ? swing : 0.5);
            const double clamped =
                std::clamp(v, qmx27sim::kLowestLevelVolts, qmx27sim::kHighestLevelVolts);
            // Mostly converter steps, as the module sets them.
            return Pick(0.7) ? std::nearbyint(clamped * qmx27sim::kLevelStepsPerVolt) /
                                   qmx27sim::kLevelStepsPerVolt
                             : clamped;
        };
        s.high = level();
        s.low = Pick(0.1) ? s.high : level();
        if (s.low > s.high) std::swap(s.low, s.high);
        // Mostly short gates, so that thousands of configurations stay fast;
        // now and then one as long as Base allows.
        s.base = Pick(0.98) ? 256 + static_cast<std::uint32_t>(rng_() % 1000)
                            : 256 + static_cast<std::uint32_t>(rng_() % 65280);
        s.portions = s.base > 1256 ? 1 : 1 + static_cast<int>(rng_() % 2);
        s.seed = rng_();
        s.on_sample = Pick(0.1) ? 1 + static_cast<std::uint32_t>(rng_() % (s.base - 1)) : 0;
        if (s.on_sample != 0) s.signal.noise = 0.0;
        s.origins[0] = Pick(0.5) ? 0 : rng_() % 5000000;
        s.origins[1] = s.origins[0] + (Pick(0.3) ? rng_() % (std::uint64_t{1} << 40) : s.base);
        return s;
    }

  private:
    double Uniform(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }
    bool Pick(double p) { return Uniform(0.0, 1.0) < p; }
    std::mt19937_64 rng_;
};

TEST(ComparatorEngine, CountsExactlyAsThePlainSampleBySampleModel) {
    static const SineTable table;
    Generator generator(0x5EED2712);
    constexpr int kConfigurations = 3000;
    std::uint64_t samples = 0, edges = 0;
    int mismatches = 0;
    for (int n = 0; n < kConfigurations && mismatches < 5; ++n) {
        Trial s = generator.Next();
        InputWave wave;
        wave.Prepare(s.signal, s.input, s.fs, s.seed, table);
        if (s.on_sample != 0) {
            // A sample exactly on a level: the engine's quick estimate of a
            // sample cannot decide it.
            wave.BeginAt(s.origins[0]);
            const double v = std::clamp(wave.CleanSample(0, s.on_sample),
                                        qmx27sim::kLowestLevelVolts, qmx27sim::kHighestLevelVolts);
            (s.on_sample % 2 == 0 ? s.high : s.low) = v;
            if (s.low > s.high) std::swap(s.low, s.high);
        }
        Comparator engine, in_parts;
        engine.Prepare(wave, s.high, s.low);
        in_parts.Prepare(wave, s.high, s.low);
        for (const std::uint64_t origin : s.origins) {
            wave.BeginAt(origin);
            engine.Disarm();
            in_parts.Disarm();
            bool armed = false;
            for (int p = 0; p < s.portions; ++p) {
                const std::int64_t first = static_cast<std::int64_t>(p) * s.base;
                const GateCounts fast = engine.Run(wave, first, s.base);
                const GateCounts parts = RunInParts(in_parts, wave, first, s.base, s.seed + p);
                EXPECT_TRUE(parts.edges == fast.edges && parts.first == fast.first &&
                            parts.last == fast.last)
                    << s.Describe() << ": a gate run in parts counts as the whole gate";
                const GateCounts plain = PlainGate(wave, s.high, s.low, armed, first, s.base);
                samples += s.base;
                edges += plain.edges;
                if (fast.edges != plain.edges || fast.first != plain.first ||
                    fast.last != plain.last) {
                    ++mismatches;
                    ADD_FAILURE() << s.Describe() << " portion " << p + 1 << " from " << origin
                                  << ": engine " << fast.edges << "/" << fast.first << "/"
                                  << fast.last << ", plain " << plain.edges << "/" << plain.first
                                  << "/" << plain.last;
                }
            }
        }
    }
    // The random configurations did exercise the comparators.
    EXPECT_GT(edges, samples / 200) << samples << " samples";
}

}  // namespace

namespace {

// A changing input as sim/README.md describes it, computed here sample by
// sample: the frequency (steps, sweep, drift) and amplitude (steps, dropout)
// of session sample u, and the phase summed over every sample before.
struct ChangingInput {
    InputSignal signal;
    InputChanges changes;
    int input;
    double rate;
    std::int64_t at = 0;      // session sample the phase is summed to
    long double phase = 0.0;  // turns at `at`

    std::int64_t SampleOf(double seconds) const {
        const double u = std::ceil(seconds * rate);
        return u < 0x1p62 ? static_cast<std::int64_t>(u) : std::numeric_limits<std::int64_t>::max();
    }
    double Frequency(std::int64_t u) const {
        const double base =
            u >= SampleOf(changes.step_at) ? changes.step_frequency : signal.frequency;
        if (changes.sweep == 0.0 && changes.drift_ppm_per_minute == 0.0) return base;
        const double t = (static_cast<double>(u / 1024) + 0.5) * 1024.0 / rate;
        const double f =
            base * (1.0 + changes.drift_ppm_per_minute * 1e-6 * t / 60.0) + changes.sweep * t;
        return f > 0.0 ? f : 0.0;
    }
    double Amplitude(std::int64_t u) const {
        if (u >= SampleOf(changes.dropout_at) &&
            u < SampleOf(changes.dropout_at + changes.dropout_for))
            return 0.0;
        return u >= SampleOf(changes.amplitude_at) ? changes.amplitude_to : signal.amplitude;
    }
    // The noise-free sample at session sample u (u never decreasing).
    double Clean(std::int64_t u) {
        if (at == 0 && phase == 0.0) phase = 0.125L * input;
        for (; at < u; ++at) phase += static_cast<long double>(Frequency(at)) / rate;
        const long double turns = phase - std::floor(phase);
        return signal.offset +
               Amplitude(u) * static_cast<double>(std::sin(2 * 3.14159265358979323846L * turns));
    }
};

TEST(ComparatorEngine, FollowsInputsThatChangeExactlyAsThePlainModel) {
    static const SineTable table;
    Generator generator(0xC4A96E5);
    std::mt19937_64 rng(0xC4A96E5);
    const auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    constexpr int kConfigurations = 300;
    std::uint64_t samples = 0, edges = 0, pieces = 0, gates = 0;
    int mismatches = 0;
    double worst = 0.0;  // the largest difference from the samples computed here, in volts
    for (int n = 0; n < kConfigurations && mismatches < 5; ++n) {
        Trial s = generator.Next();
        s.on_sample = 0;
        s.signal.amplitude = std::min(s.signal.amplitude, 20.0);
        s.origins[0] = rng() % 20000;
        s.origins[1] = s.origins[0] + s.base * static_cast<std::uint64_t>(s.portions) +
                       (rng() % 2 == 0 ? 0 : rng() % 100000);
        const double end =
            static_cast<double>(s.origins[1] + s.base * static_cast<std::uint64_t>(s.portions)) /
            s.fs;
        InputChanges c;
        // Each change in about half the configurations, at a time within the gates.
        if (rng() % 2 == 0) {
            c.step_at = uniform(0, end);
            c.step_frequency = s.signal.frequency * uniform(0.3, 3.0);
        }
        if (rng() % 2 == 0) c.sweep = uniform(-1, 1) * s.signal.frequency / end;
        if (rng() % 3 == 0) c.drift_ppm_per_minute = uniform(-6e5, 6e5);
        if (rng() % 2 == 0) {
            c.dropout_at = uniform(0, end);
            c.dropout_for = uniform(0, end / 3);
        }
        if (rng() % 2 == 0) {
            c.amplitude_at = uniform(0, end);
            c.amplitude_to = s.signal.amplitude * uniform(0.0, 2.0);
        }
        if (!c.any()) c.step_at = end / 2;
        InputWave wave, plain_wave;
        wave.Prepare(s.signal, c, s.input, s.fs, s.seed, table);
        plain_wave.Prepare(s.signal, c, s.input, s.fs, s.seed, table);
        ChangingInput truth{s.signal, c, s.input, s.fs};
        Comparator engine;
        engine.Prepare(wave, s.high, s.low);
        for (const std::uint64_t origin : s.origins) {
            wave.BeginAt(origin);
            plain_wave.BeginAt(origin);
            engine.Disarm();
            bool armed = false;
            for (int p = 0; p < s.portions; ++p) {
                const std::int64_t first = static_cast<std::int64_t>(p) * s.base;
                // The engine as the module runs it: piece by piece.
                GateCounts fast;
                ++gates;
                for (std::uint32_t at = 0; at < s.base; ++pieces) {
                    const std::uint64_t left = wave.Enter(first, at);
                    const std::uint32_t to =
                        s.base - at <= left ? s.base : at + static_cast<std::uint32_t>(left);
                    engine.Follow(wave);
                    Merge(fast, engine.Run(wave, first, at, to));
                    at = to;
                }
                GateCounts plain;
                for (std::uint32_t i = 0; i < s.base; ++i) {
                    plain_wave.Enter(first, i);
                    const double clean = plain_wave.CleanSample(first, i);
                    const auto u = static_cast<std::int64_t>(origin) + first + i;
                    worst = std::max(worst, std::fabs(clean - truth.Clean(u)));
                    const double input =
                        std::clamp(clean + plain_wave.Noise(first + i), qmx27sim::kInputMinVolts,
                                   qmx27sim::kInputMaxVolts);
                    if (!armed) {
                        armed = input < s.low;
                    } else if (input > s.high) {
                        if (plain.edges == 0) plain.first = i;
                        ++plain.edges;
                        plain.last = i;
                        armed = false;
                    }
                }
                samples += s.base;
                edges += plain.edges;
                if (fast.edges != plain.edges || fast.first != plain.first ||
                    fast.last != plain.last) {
                    ++mismatches;
                    ADD_FAILURE() << s.Describe() << " step " << c.step_at << "->"
                                  << c.step_frequency << " sweep " << c.sweep << " drift "
                                  << c.drift_ppm_per_minute << " dropout " << c.dropout_at << "+"
                                  << c.dropout_for << " amplitude " << c.amplitude_at << "->"
                                  << c.amplitude_to << " portion " << p + 1 << " from " << origin
                                  << ": engine " << fast.edges << "/" << fast.first << "/"
                                  << fast.last << ", plain " << plain.edges << "/" << plain.first
                                  << "/" << plain.last;
                }
            }
        }
    }
    EXPECT_GT(edges, samples / 200) << samples << " samples";
    EXPECT_GT(pieces, gates + kConfigurations) << "the inputs did change within the gates";
    EXPECT_LT(worst, 1e-6) << "the samples are those of the inputs as documented";
}

}  // namespace

namespace {

// A sweep's or drift's phase at any time of a session, against a model that
// adds up the staircase of sim/README.md cell by cell: 1024 samples at the
// frequency of their middle, F (1 + drift 1e-6 t / 60) + sweep t, at least 0.
TEST(InputWave, ASweepsPhaseIsThatOfItsStaircaseAtAnyTimeOfTheSession) {
    static const SineTable table;
    struct Case {
        const char* name;
        double frequency, sweep, drift, rate;
        double seconds;  // where the samples are looked at
    } cases[] = {
        {"sweep up, a minute in", 1000.0, 50.0, 0.0, 1e5, 60.0},
        {"sweep up, an hour in", 1000.0, 2.5, 0.0, 1e5, 3600.0},
        {"drift, ten hours in", 10000.0, 0.0, 900.0, 1e5, 36000.0},
        {"sweep and drift, an hour in, 1 MHz", 3000.0, -0.5, 300.0, 1e6, 3600.0},
        {"swept down to 0 and held there", 400.0, -1.0, 0.0, 1e5, 600.0},
        {"slow sweep of a slow signal, ten hours in", 3.0, 0.01, 0.0, 1e4, 36000.0},
    };
    for (const Case& c : cases) {
        InputSignal signal{c.frequency, 1.0, 0.0, 0.0};
        InputChanges changes;
        changes.sweep = c.sweep;
        changes.drift_ppm_per_minute = c.drift;
        InputWave wave;
        wave.Prepare(signal, changes, 2, c.rate, 1, table);
        const auto origin = static_cast<std::uint64_t>(c.seconds * c.rate);
        wave.BeginAt(origin);
        // The model: the phase in turns, its fraction kept apart from whole
        // turns so that hours of them lose nothing.
        long double fraction = 0.25L;  // input 3 starts a quarter turn on
        const std::uint64_t cells = origin / 1024;
        const auto cell_frequency = [&](std::uint64_t k) {
            const double t = (static_cast<double>(k) + 0.5) * 1024.0 / c.rate;
            const double f = c.frequency * (1.0 + c.drift * 1e-6 * t / 60.0) + c.sweep * t;
            return f > 0.0 ? static_cast<long double>(f) : 0.0L;
        };
        for (std::uint64_t k = 0; k < cells; ++k) {
            const long double turns = 1024.0L * cell_frequency(k) / c.rate;
            fraction += turns - std::floor(turns);
            fraction -= std::floor(fraction);
        }
        double worst = 0.0;
        std::uint64_t at = cells * 1024;  // the model's sample
        for (std::uint32_t i = 0; i < 5000; ++i) {
            for (; at < origin + i; ++at) {
                fraction += cell_frequency(at / 1024) / c.rate;
                fraction -= std::floor(fraction);
            }
            wave.Enter(0, i);
            const double model =
                static_cast<double>(std::sin(2 * 3.14159265358979323846L * fraction));
            worst = std::max(worst, std::fabs(wave.CleanSample(0, i) - model));
        }
        EXPECT_LT(worst, 1e-6) << c.name;
    }
}

}  // namespace
