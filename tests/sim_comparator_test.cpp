// The comparator engine, which skips the samples that cannot change its
// state and counts whole periods at once, against a plain model kept here:
// every sample, one after the other, signal plus noise clipped to the input
// range, compared with the two levels. Their counts must agree exactly, over
// random signals, levels, noise, sampling rates, gates and starting points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>

#include "comparator_engine.h"
#include "signal_synthesis.h"

namespace {

using qmx27sim::Comparator;
using qmx27sim::GateCounts;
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
        Comparator engine;
        engine.Prepare(wave, s.high, s.low);
        for (const std::uint64_t origin : s.origins) {
            wave.BeginAt(origin);
            engine.Disarm();
            bool armed = false;
            for (int p = 0; p < s.portions; ++p) {
                const std::int64_t first = static_cast<std::int64_t>(p) * s.base;
                const GateCounts fast = engine.Run(wave, first, s.base);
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
