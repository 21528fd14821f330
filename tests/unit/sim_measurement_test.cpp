// The simulated module measures: frequencies from its raw words agree with
// the input signals within the quantisation of its counters, a signal that
// does not cross both comparator levels reads 0 Hz, and hysteresis keeps
// noise from adding edges.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qmx27api.h"
#include "signal_synthesis.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Peak of the module's noise relative to its RMS (README: 2 * sqrt(3)).
const double kNoisePeak = 2.0 * std::sqrt(3.0);

struct Signal {
    double frequency, amplitude, offset, noise;
};

struct Channel {
    int phys;
    double high, low;
};

struct Bench {
    std::vector<std::pair<int, Signal>> signals;  // physical input 1..8 -> its signal
    std::vector<Channel> channels;
    double fs = 100000.0;
    std::uint16_t base = 32768;
    std::int32_t acq_ms = 5000;
    int portions = 5;
    std::string extra;  // more scenario lines
};

struct Portion {
    std::uint32_t raw[64];
    double freq[16];
};

struct Measured {
    double fs = 0;                  // as the module set it
    std::vector<Channel> channels;  // with the levels the module set
    std::vector<Portion> portions;
};

Measured Measure(const Bench& setup) {
    std::string temp = (std::filesystem::temp_directory_path() / "qmx27measXXXXXX").string();
    char* const path = temp.data();
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path);
        out << "pace = instant\n" << setup.extra;
        for (const auto& [input, s] : setup.signals) {
            const std::string k = "signal." + std::to_string(input) + ".";
            out.precision(17);
            out << k << "frequency = " << s.frequency << "\n"
                << k << "amplitude = " << s.amplitude << "\n"
                << k << "offset = " << s.offset << "\n"
                << k << "noise = " << s.noise << "\n";
        }
    }
    setenv("QMX27SIM_SCENARIO", path, 1);
    Measured m;
    ModuleDescriptor d{};
    EXPECT_EQ(QMX27_Init(&d), 0) << QMX27_GetErrorString(QMX27_Init(&d));
    EXPECT_EQ(QMX27_Open(&d, d.ConnAddr, d.ConnPort, d.CrateId, 5, "qmx27.ttf"), 0);
    d.LChannelCount = static_cast<std::int32_t>(setup.channels.size());
    for (std::size_t i = 0; i < setup.channels.size(); ++i) {
        Channel c = setup.channels[i];
        d.LChannelTable[i] = QMX27_CreateLChannel(c.phys, &c.high, &c.low, 0, 0);
        m.channels.push_back(c);
    }
    d.ConfigFlag = 1;
    d.Fs = setup.fs;
    d.Base = setup.base;
    d.AcqTime = setup.acq_ms;
    EXPECT_EQ(QMX27_Config(&d), 0);
    m.fs = d.Fs;
    EXPECT_EQ(QMX27_Start(&d), 0);
    const auto words = static_cast<std::uint32_t>(4 * setup.channels.size());
    for (int p = 0; p < setup.portions; ++p) {
        Portion portion{};
        std::uint32_t dest[64];
        std::uint32_t count = words;
        EXPECT_EQ(QMX27_Recv(&d, portion.raw, nullptr, words, 2000),
                  static_cast<std::int32_t>(words));
        EXPECT_EQ(QMX27_ProcessData(&d, portion.raw, dest, portion.freq, &count), 0);
        m.portions.push_back(portion);
    }
    QMX27_Stop(&d);
    QMX27_Close(&d);
    unsetenv("QMX27SIM_SCENARIO");
    unlink(path);
    return m;
}

std::uint32_t Edges(const Portion& p, int ch) { return p.raw[4 * ch + 1]; }
std::uint32_t Ticks(const Portion& p, int ch) { return p.raw[4 * ch + 3]; }

// Each edge is found at the first sample after the signal passes `high`.
// The noise (peak B) moves that sample between the times the noise-free
// signal passes high - B and high + B, so the ticks between the first and
// the last edge differ from the true time (in ticks) by less than
//   w = 1 + fs * (asin((high + B - offset) / A) - asin((high - B - offset) / A)) / (2 pi f),
// and |f_measured - f| < f * w / ticks, under the conditions of
// BoundConditionsHold. (Arguments of asin beyond +-1 are taken as +-1, so
// that the bound is defined where its conditions fail too.)
double Bound(const Signal& s, double high, double fs, std::uint32_t ticks) {
    const double b = kNoisePeak * s.noise;
    const auto arcsine = [](double x) { return std::asin(std::clamp(x, -1.0, 1.0)); };
    const double spread =
        arcsine((high + b - s.offset) / s.amplitude) - arcsine((high - b - s.offset) / s.amplitude);
    const double w = 1.0 + fs * spread / (2 * kPi * s.frequency);
    return s.frequency * w / ticks;
}

// The bound's conditions, as sim/README.md states them:
//  1. the noise peak B is below half the hysteresis band, so that noise
//     cannot add edges;
//  2. each level, moved by B away from the offset, is within the amplitude;
//  3. every period holds a noise-free sample above high + B and one below
//     low - B, which holds for f <= Fs * (1/2 - asin(c) / pi), c the larger
//     of (high + B - offset) / A and (offset - low + B) / A.
bool BoundConditionsHold(const Signal& s, double high, double low, double fs) {
    const double b = kNoisePeak * s.noise;
    if (!(b < (high - low) / 2)) return false;
    const double up = (high + b - s.offset) / s.amplitude;
    const double down = (s.offset - low + b) / s.amplitude;
    if (!(up <= 1.0 && down <= 1.0)) return false;
    return s.frequency <= fs * (0.5 - std::asin(std::max(up, down)) / kPi);
}

void ExpectWithinBound(const Bench& setup, const std::vector<Signal>& truth) {
    const Measured m = Measure(setup);
    for (std::size_t p = 0; p < m.portions.size(); ++p) {
        for (std::size_t ch = 0; ch < m.channels.size(); ++ch) {
            const Signal& s = truth[ch];
            const Portion& portion = m.portions[p];
            const std::uint32_t ticks = Ticks(portion, static_cast<int>(ch));
            ASSERT_GE(Edges(portion, static_cast<int>(ch)), 2u) << "f=" << s.frequency;
            const double bound = Bound(s, m.channels[ch].high, m.fs, ticks);
            EXPECT_LE(std::fabs(portion.freq[ch] - s.frequency), bound)
                << "f=" << s.frequency << " A=" << s.amplitude << " portion " << p + 1
                << " channel " << ch << " measured " << portion.freq[ch] << " ticks " << ticks;
        }
    }
}

// Reciprocal counting: a noise-free signal with a whole number of samples a
// period has its edges that many samples apart, so every reading is Fs
// divided by that number, rounded once (the values below are the correctly
// rounded quotients, worked out apart from the module).
TEST(Measurement, AWholeNumberOfSamplesAPeriodReadsExactlyFsOverIt) {
    struct Case {
        double fs;
        int samples;      // a period
        double expected;  // fs / samples, correctly rounded
    } cases[] = {
        {100000.0, 3, 33333.333333333336},
        {100000.0, 7, 14285.714285714286},
        {100000.0, 80, 1250.0},
        {1e6, 9, 111111.11111111111},
        {1e6, 13, 76923.07692307692},
    };
    for (const Case& c : cases) {
        Bench setup;
        const Signal signal{c.fs / c.samples, 1.0, 0, 0};
        setup.signals = {{3, signal}};
        setup.channels = {{3, 0.2, -0.2}};
        setup.fs = c.fs;
        const Measured m = Measure(setup);
        ASSERT_EQ(m.fs, c.fs);
        for (std::size_t p = 0; p < m.portions.size(); ++p) {
            EXPECT_EQ(m.portions[p].freq[0], c.expected)
                << c.samples << " samples a period at Fs " << c.fs << ", portion " << p + 1;
        }
    }
}

TEST(Measurement, DefaultSignalsReadWithinTheCountersQuantisation) {
    // The default inputs (README), each on its own logical channel.
    const std::vector<Signal> defaults = {
        {47.3, 1.0, 0, 0.005},   {132.9, 0.8, 0, 0.005},    {440.4, 1.2, 0, 0.005},
        {1001.7, 1.0, 0, 0.005}, {2718.3, 0.9, 0, 0.005},   {4993.6, 1.1, 0, 0.005},
        {9876.5, 1.0, 0, 0.005}, {18250.7, 0.95, 0, 0.005},
    };
    Bench setup;
    for (int k = 1; k <= 8; ++k) setup.channels.push_back({k, 0.2, -0.2});
    ExpectWithinBound(setup, defaults);
}

TEST(Measurement, OtherSignalsAndSettingsReadWithinTheBound) {
    struct Case {
        Signal signal;
        double high, low;
        double fs;
        std::uint16_t base;
    } cases[] = {
        {{10.0, 1.0, 0, 0}, 0.2, -0.2, 100000.0, 32768},
        {{333.3, 0.5, 0, 0}, 0.1, -0.1, 100000.0, 32768},
        {{12345.6, 3.0, 0, 0}, 1.0, -1.0, 100000.0, 32768},
        {{31000.0, 1.0, 0, 0}, 0.2, -0.2, 100000.0, 32768},    // 3.2 samples a period
        {{777.0, 0.5, 2.0, 0.01}, 2.1, 1.9, 100000.0, 32768},  // offset, levels around it
        {{50.0, 1.0, 0, 0.02}, 0.5, 0.0, 100000.0, 32768},     // asymmetric levels
        {{150000.0, 1.0, 0, 0}, 0.2, -0.2, 1e6, 4096},
        {{2500.0, 2.0, -1.0, 0.05}, -0.5, -1.5, 44100.0, 65535},
    };
    for (const Case& c : cases) {
        Bench setup;
        setup.signals = {{3, c.signal}};
        setup.channels = {{3, c.high, c.low}};
        setup.fs = c.fs;
        setup.base = c.base;
        setup.acq_ms = 3000000;
        ExpectWithinBound(setup, {c.signal});
    }
}

TEST(Measurement, SignalsThatDoNotCrossBothLevelsReadZero) {
    const Signal cases[] = {
        {1000.0, 0.15, 0.0, 0.005},  // within the hysteresis band
        {1000.0, 0.6, 0.5, 0.005},   // never below LevelLow: never armed
        {1000.0, 0.6, -0.5, 0.005},  // never above LevelHigh
        {1000.0, 0.0, 0.0, 0.0},     // flat
        {0.0, 1.0, 0.0, 0.005},      // DC at the starting phase
        {1.0, 1.0, 0.0, 0.0},        // at most one edge in a portion
    };
    for (const Signal& s : cases) {
        Bench setup;
        setup.signals = {{5, s}};
        setup.channels = {{5, 0.2, -0.2}};
        const Measured m = Measure(setup);
        for (const Portion& p : m.portions) {
            EXPECT_LE(Edges(p, 0), 1u) << s.frequency << " " << s.amplitude << " " << s.offset;
            EXPECT_EQ(p.freq[0], 0.0) << s.frequency << " " << s.amplitude << " " << s.offset;
            EXPECT_EQ(Ticks(p, 0), 0u);
        }
    }
}

TEST(Measurement, HysteresisKeepsNoiseFromAddingEdges) {
    // Noise peak 0.17 V: less than half the 0.4 V band, but plenty to cross a
    // single level several times on each slope.
    const Signal noisy{100.0, 1.0, 0.0, 0.05};
    Bench setup;
    setup.signals = {{2, noisy}};
    setup.channels = {{2, 0.2, -0.2}, {2, 0.0, 0.0}};
    const Measured m = Measure(setup);
    for (const Portion& p : m.portions) {
        const double periods = 100.0 * Ticks(p, 0) / m.fs;
        EXPECT_NEAR(Edges(p, 0) - 1.0, periods, 1.0);
        EXPECT_LE(std::fabs(p.freq[0] - 100.0), Bound(noisy, 0.2, m.fs, Ticks(p, 0)));
        EXPECT_GT(Edges(p, 1), 3 * Edges(p, 0)) << "without hysteresis the same input chatters";
    }
}

TEST(Measurement, SameScenarioSameWordsAndTheSeedChangesTheNoise) {
    Bench setup;
    setup.signals = {{1, {100.0, 1.0, 0.0, 0.05}}};
    setup.channels = {{1, 0.0, 0.0}, {1, 0.2, -0.2}, {4, 0.2, -0.2}};
    const Measured a = Measure(setup);
    const Measured b = Measure(setup);
    setup.extra = "seed = 12345\n";
    const Measured c = Measure(setup);
    bool seed_changed_something = false;
    for (std::size_t p = 0; p < a.portions.size(); ++p) {
        EXPECT_EQ(std::memcmp(a.portions[p].raw, b.portions[p].raw, 12 * sizeof(std::uint32_t)), 0)
            << p;
        seed_changed_something |= Edges(a.portions[p], 0) != Edges(c.portions[p], 0);
    }
    EXPECT_TRUE(seed_changed_something);
}

TEST(Measurement, PortionsFollowEachOtherWithoutLosingOrRepeatingEdges) {
    // 1 kHz at 100 kHz is exactly 100 samples a period; a gate of 1000
    // samples then always holds 10 edges, wherever the first one falls.
    Bench setup;
    setup.signals = {{6, {1000.0, 1.0, 0.0, 0.0}}};
    setup.channels = {{6, 0.2, -0.2}};
    setup.base = 1000;
    setup.portions = 12;
    const Measured m = Measure(setup);
    std::uint32_t previous_last = 0;
    for (std::size_t p = 0; p < m.portions.size(); ++p) {
        const Portion& portion = m.portions[p];
        EXPECT_EQ(portion.raw[0], 0xC5000000u | static_cast<std::uint32_t>(p + 1));
        EXPECT_EQ(Edges(portion, 0), p == 0 ? 9u + (portion.raw[2] < 100 ? 1u : 0u) : 10u) << p;
        EXPECT_EQ(Ticks(portion, 0), 100 * (Edges(portion, 0) - 1));
        EXPECT_EQ(portion.freq[0], 1000.0);
        if (p > 0) {
            EXPECT_EQ(1000 - previous_last + portion.raw[2], 100u) << "one period across the gate";
        }
        previous_last = portion.raw[2] + Ticks(portion, 0);
    }
}

TEST(Measurement, AccuracyBoundHoldsExactlyWhileItsConditionsHold) {
    // Each condition just held and broken, the others holding.
    struct Case {
        const char* what;
        Signal signal;
        double high, low;
        bool holds;
    } cases[] = {
        {"noise peak 0.17 V, half the band 0.2 V", {10.0, 1.0, 0, 0.05}, 0.2, -0.2, true},
        {"noise peak 0.35 V, half the band 0.2 V: chatter", {10.0, 1.0, 0, 0.1}, 0.2, -0.2, false},
        {"level + noise peak 0.97 V within 1 V", {2000.0, 1.0, 0, 0.05}, 0.8, -0.8, true},
        {"level + noise peak 1.22 V beyond 1 V", {2000.0, 1.0, 0, 0.05}, 1.05, -1.05, false},
        {"14 kHz: every period holds a sample beyond 0.9 V", {14000.0, 1.0, 0, 0}, 0.9, -0.9, true},
        {"20.1 kHz: some periods hold none", {20123.0, 1.0, 0, 0}, 0.9, -0.9, false},
    };
    for (const Case& c : cases) {
        Bench setup;
        setup.signals = {{4, c.signal}};
        setup.channels = {{4, c.high, c.low}};
        const Measured m = Measure(setup);
        const double high = m.channels[0].high, low = m.channels[0].low;  // as the module set them
        ASSERT_EQ(BoundConditionsHold(c.signal, high, low, m.fs), c.holds) << c.what;
        int outside = 0;
        for (const Portion& p : m.portions) {
            ASSERT_GE(Edges(p, 0), 2u) << c.what;
            const double error = std::fabs(p.freq[0] - c.signal.frequency);
            outside += error > Bound(c.signal, high, m.fs, Ticks(p, 0)) ? 1 : 0;
        }
        if (c.holds) {
            EXPECT_EQ(outside, 0) << c.what;
        } else {
            EXPECT_GT(outside, 0) << c.what << ": the bound fails without its condition";
        }
    }
}

TEST(Measurement, FrequencyRangeLowEndNeedsTwoEdgesInAGate) {
    // Defaults: a gate of Base / Fs = 0.328 s, Fs / Base = 3.05 Hz.
    struct Case {
        double frequency;
        int zero_at_most, zero_at_least;  // portions of 5 that read 0 Hz
    } cases[] = {
        {9.5, 0, 0},  // above 3 Fs/Base: two edges in every gate, the first included
        {6.5, 1, 0},  // above 2 Fs/Base: in every gate after the first
        {5.0, 4, 1},  // between Fs/Base and 2 Fs/Base: in some gates
        {2.9, 5, 5},  // below Fs/Base: at most one edge in any gate
    };
    for (const Case& c : cases) {
        Bench setup;
        setup.signals = {{1, {c.frequency, 1.0, 0, 0}}};
        setup.channels = {{1, 0.2, -0.2}};
        const Measured m = Measure(setup);
        int zero = 0;
        for (std::size_t p = 0; p < m.portions.size(); ++p) {
            const Portion& portion = m.portions[p];
            if (portion.freq[0] == 0.0) {
                ++zero;
                EXPECT_LE(Edges(portion, 0), 1u);
                if (c.zero_at_most == 1) {
                    EXPECT_EQ(p, 0u) << c.frequency << ": only the first gate starts unarmed";
                }
            } else {
                EXPECT_NEAR(portion.freq[0], c.frequency,
                            Bound({c.frequency, 1.0, 0, 0}, 0.2, m.fs, Ticks(portion, 0)));
            }
        }
        EXPECT_LE(zero, c.zero_at_most) << c.frequency;
        EXPECT_GE(zero, c.zero_at_least) << c.frequency;
    }
}

TEST(Measurement, AboveHalfTheSamplingRateSignalsAlias) {
    // 70 kHz and 130 kHz sampled at 100 kHz look like 30 kHz.
    for (const double f : {70000.0, 130000.0}) {
        Bench setup;
        setup.signals = {{7, {f, 1.0, 0, 0}}};
        setup.channels = {{7, 0.2, -0.2}};
        const Measured m = Measure(setup);
        const Signal alias{30000.0, 1.0, 0, 0};
        for (const Portion& p : m.portions) {
            EXPECT_NEAR(p.freq[0], 30000.0, Bound(alias, 0.2, m.fs, Ticks(p, 0))) << f;
        }
    }
}

TEST(Measurement, InputClipsAtTheEndsOfItsRange) {
    struct Case {
        Signal signal;
        double low;
        bool reads;  // the signal's frequency, else 0 Hz
    } cases[] = {
        {{47.3, 1e6, 0, 0}, -0.2, true},  // clipped to a square wave of +-10 V
        {{47.3, 1e6, 0, 0}, -9.9951171875, true},
        {{47.3, 1.0, 50.0, 0}, -0.2, false},  // stuck at +10 V
    };
    for (const Case& c : cases) {
        Bench setup;
        setup.signals = {{2, c.signal}};
        setup.channels = {{2, 0.2, c.low}};
        const Measured m = Measure(setup);
        for (const Portion& p : m.portions) {
            if (c.reads) {
                EXPECT_NEAR(p.freq[0], 47.3, Bound(c.signal, 0.2, m.fs, Ticks(p, 0))) << c.low;
            } else {
                EXPECT_EQ(Edges(p, 0), 0u) << c.signal.amplitude << " " << c.low;
            }
        }
    }
}

TEST(Measurement, TimeBaseErrorShiftsEveryReading) {
    // A time base fast by e reads f / (1 + e): 10 kHz at +100 ppm reads
    // 9999.0 Hz, which the counters' quantisation (0.15 Hz) resolves.
    const Signal signal{10000.0, 1.0, 0, 0};
    for (const double ppm : {-1000.0, -100.0, 100.0, 1000.0}) {
        Bench setup;
        setup.signals = {{3, signal}};
        setup.channels = {{3, 0.2, -0.2}};
        setup.base = 65535;
        setup.acq_ms = 10000;
        setup.portions = 3;
        std::ostringstream line;
        line << "timebase.ppm = " << ppm << "\n";
        setup.extra = line.str();
        const Measured m = Measure(setup);
        const double shifted = signal.frequency / (1.0 + ppm * 1e-6);
        for (const Portion& p : m.portions) {
            const double bound = Bound(signal, 0.2, m.fs, Ticks(p, 0));
            EXPECT_NEAR(p.freq[0], shifted, bound) << ppm;
            EXPECT_GT(std::fabs(p.freq[0] - signal.frequency), bound) << ppm;
        }
    }
}

TEST(Measurement, InputsStartAnEighthOfATurnApart) {
    // 1 kHz on every input, 100 samples a period: input K's first edge is
    // where sin(2 pi ((K - 1) / 8 + n / 100)) first rises above the high
    // level after having been below the low one.
    Bench setup;
    for (int k = 1; k <= 8; ++k) {
        setup.signals.push_back({k, {1000.0, 1.0, 0, 0}});
        setup.channels.push_back({k, 0.2, -0.2});
    }
    setup.portions = 1;
    const Measured m = Measure(setup);
    for (int k = 1; k <= 8; ++k) {
        const double high = m.channels[0].high, low = m.channels[0].low;
        bool armed = false;
        std::uint32_t first = 0;
        for (std::uint32_t n = 0;; ++n) {
            const double v = std::sin(2 * kPi * ((k - 1) / 8.0 + n / 100.0));
            if (armed && v > high) {
                first = n;
                break;
            }
            armed = armed || v < low;
        }
        EXPECT_EQ(m.portions[0].raw[4 * (k - 1) + 2], first) << "input " << k;
    }
}

TEST(SineWave, AgreesWithTheLibraryFunctionAtEveryPhase) {
    double worst = 0.0;
    for (int i = -20000; i <= 20000; ++i) {
        const double turns = i / 4096.0 + i * 1e-7;
        double s = 0, c = 0;
        qmx27sim::SinCosTurns(turns, s, c);
        const double radians = 2 * kPi * turns;
        worst = std::fmax(worst, std::fabs(s - std::sin(radians)));
        worst = std::fmax(worst, std::fabs(c - std::cos(radians)));
    }
    // The reference itself is off by up to |2 pi turns| * 2^-53 from rounding 2*pi*turns.
    EXPECT_LT(worst, 1e-13);
    double s = 1, c = 0;
    qmx27sim::SinCosTurns(0.0, s, c);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(c, 1.0);
    qmx27sim::SinCosTurns(0.25, s, c);
    EXPECT_EQ(s, 1.0);
    qmx27sim::SinCosTurns(-0.5, s, c);
    EXPECT_EQ(c, -1.0);
}

}  // namespace

namespace {

TEST(Measurement, InputsThatChangeReadAsTheyChange) {
    // 0.1 s gates from the first Start; each case gives the frequency
    // portion p (from 1) reads, 0 for none.
    struct Case {
        const char* name;
        Signal signal;
        std::string lines;  // signal.3.* changes
        double (*expected)(int p);
        double rate;  // Hz per second of a sweep or drift, for the staircase's error
    } cases[] = {
        {"frequency step",
         {1000.0, 1.0, 0, 0.005},
         "step.at = 1\nstep.frequency = 2000\n",
         [](int p) { return p <= 10 ? 1000.0 : 2000.0; },
         0.0},
        {"sweep",
         {1000.0, 1.0, 0, 0.005},
         "sweep = 200\n",
         [](int p) { return 1000.0 + 200.0 * 0.1 * (p - 0.5); },
         200.0},
        {"drift",
         {10000.0, 1.0, 0, 0.005},
         "drift = 60000\n",  // 0.1 % a second
         [](int p) { return 10000.0 * (1.0 + 1e-3 * 0.1 * (p - 0.5)); },
         10.0},
        {"dropout",
         {1000.0, 1.0, 0, 0.005},
         "dropout.at = 0.5\ndropout.for = 0.5\n",
         [](int p) { return p >= 6 && p <= 10 ? 0.0 : 1000.0; },
         0.0},
        {"amplitude step",
         {1000.0, 1.0, 0, 0.005},
         "amplitude.at = 1\namplitude.to = 0.1\n",
         [](int p) { return p <= 10 ? 1000.0 : 0.0; },
         0.0},
        {"amplitude step up",
         {1000.0, 0.1, 0, 0.005},
         "amplitude.at = 1\namplitude.to = 1\n",
         [](int p) { return p <= 10 ? 0.0 : 1000.0; },
         0.0},
    };
    for (const Case& c : cases) {
        Bench setup;
        setup.signals = {{3, c.signal}};
        setup.channels = {{3, 0.2, -0.2}};
        setup.base = 10000;
        setup.acq_ms = 2000;
        setup.portions = 20;
        std::istringstream lines(c.lines);
        for (std::string line; std::getline(lines, line);) setup.extra += "signal.3." + line + "\n";
        const Measured m = Measure(setup);
        ASSERT_EQ(m.portions.size(), 20u);
        for (int p = 1; p <= 20; ++p) {
            const Portion& portion = m.portions[static_cast<std::size_t>(p - 1)];
            const double f = c.expected(p);
            if (f == 0.0) {
                EXPECT_EQ(Edges(portion, 0), 0u) << c.name << " portion " << p;
                continue;
            }
            ASSERT_GE(Edges(portion, 0), 2u) << c.name << " portion " << p;
            Signal now = c.signal;
            now.frequency = f;
            now.amplitude = std::max(c.signal.amplitude, 1.0);
            // The mean frequency between the first and the last edge is that
            // of the gate's middle within half a period, and the sweep's steps
            // of 1024 samples add less than one step's change.
            const double slack = c.rate * (1.0 / f + 1024.0 / m.fs);
            EXPECT_NEAR(portion.freq[0], f, Bound(now, 0.2, m.fs, Ticks(portion, 0)) + slack)
                << c.name << " portion " << p;
        }
    }
}

}  // namespace

namespace {

TEST(Measurement, BeyondTheUpperEndAChannelReadsLow) {
    // sim/README.md's example of condition 3 broken: levels at 0.9 of the
    // amplitude, no noise, 20.1 kHz at Fs 100 kHz: periods pass without an
    // edge, and every portion reads 8886 to 8915 Hz.
    Bench setup;
    setup.signals = {{1, {20100.0, 1.0, 0, 0}}};
    setup.channels = {{1, 0.9, -0.9}};
    setup.portions = 15;
    const Measured m = Measure(setup);
    double lowest = 1e9, highest = 0;
    for (const Portion& p : m.portions) {
        lowest = std::min(lowest, p.freq[0]);
        highest = std::max(highest, p.freq[0]);
    }
    EXPECT_GE(lowest, 8885.0);
    EXPECT_LE(highest, 8916.0);
    EXPECT_GT(highest - lowest, 20.0) << "the portions differ";
}

}  // namespace

namespace {

// The inputs' time is seconds of the session, whatever Fs each acquisition
// samples at: 1.5 s at Fs 100 kHz (15 gates of 0.1 s), then a Config to
// Fs 1 MHz and 0.5 s more (10 gates of 0.05 s) on input 3, 1 kHz.
TEST(Measurement, InputsKeepTheirTimeInSecondsAcrossAChangeOfFs) {
    struct Case {
        const char* name;
        std::string lines;                  // signal.3.* changes
        double (*expected)(double middle);  // the frequency read at a gate's middle, s
        double rate;                        // Hz per second, for the staircase's error
    } cases[] = {
        {"frequency step at 1 s", "step.at = 1\nstep.frequency = 2000\n",
         [](double t) { return t < 1.0 ? 1000.0 : 2000.0; }, 0.0},
        {"sweep of 200 Hz/s", "sweep = 200\n", [](double t) { return 1000.0 + 200.0 * t; }, 200.0},
        {"dropout from 0.5 s for 0.5 s", "dropout.at = 0.5\ndropout.for = 0.5\n",
         [](double t) { return t > 0.5 && t < 1.0 ? 0.0 : 1000.0; }, 0.0},
        {"dropout from 1.7 s for 0.1 s", "dropout.at = 1.7\ndropout.for = 0.1\n",
         [](double t) { return t > 1.7 && t < 1.8 ? 0.0 : 1000.0; }, 0.0},
    };
    const Signal signal{1000.0, 1.0, 0.0, 0.005};
    for (const Case& c : cases) {
        std::string temp = (std::filesystem::temp_directory_path() / "qmx27measXXXXXX").string();
        char* const path = temp.data();
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        {
            std::ofstream out(path);
            out << "pace = instant\nsignal.3.frequency = 1000\nsignal.3.amplitude = 1\n";
            std::istringstream lines(c.lines);
            for (std::string line; std::getline(lines, line);) out << "signal.3." << line << "\n";
        }
        setenv("QMX27SIM_SCENARIO", path, 1);
        ModuleDescriptor d{};
        ASSERT_EQ(QMX27_Init(&d), 0) << QMX27_GetErrorString(0x5C00);
        ASSERT_EQ(QMX27_Open(&d, d.ConnAddr, d.ConnPort, d.CrateId, 5, "qmx27.ttf"), 0);
        double high = 0.2, low = -0.2;
        d.LChannelTable[0] = QMX27_CreateLChannel(3, &high, &low, 0, 0);
        d.LChannelCount = 1;
        d.ConfigFlag = 1;
        double seconds = 0.0;  // the session's time at the acquisition's start
        struct Acquisition {
            double fs;
            std::uint16_t base;
            std::int32_t acq_ms;
        };
        for (const Acquisition a : {Acquisition{1e5, 10000, 1500}, Acquisition{1e6, 50000, 500}}) {
            d.Fs = a.fs;
            d.Base = a.base;
            d.AcqTime = a.acq_ms;
            ASSERT_EQ(QMX27_Config(&d), 0);
            ASSERT_EQ(QMX27_Start(&d), 0);
            const double gate = a.base / a.fs;
            for (int p = 1; p <= d.TbaseQnt; ++p) {
                Portion portion{};
                std::uint32_t dest[4], count = 4;
                ASSERT_EQ(QMX27_Recv(&d, portion.raw, nullptr, 4, 2000), 4);
                ASSERT_EQ(QMX27_ProcessData(&d, portion.raw, dest, portion.freq, &count), 0);
                const double middle = seconds + gate * (p - 0.5);
                const double f = c.expected(middle);
                if (f == 0.0) {
                    EXPECT_EQ(Edges(portion, 0), 0u) << c.name << " at " << middle << " s";
                    continue;
                }
                ASSERT_GE(Edges(portion, 0), 2u) << c.name << " at " << middle << " s";
                Signal now = signal;
                now.frequency = f;
                const double slack = c.rate * (1.0 / f + 1024.0 / a.fs);
                EXPECT_NEAR(portion.freq[0], f, Bound(now, 0.2, a.fs, Ticks(portion, 0)) + slack)
                    << c.name << " at " << middle << " s";
            }
            ASSERT_EQ(QMX27_Stop(&d), 0);
            seconds += d.TbaseQnt * gate;
        }
        QMX27_Close(&d);
        unsetenv("QMX27SIM_SCENARIO");
        unlink(path);
    }
}

}  // namespace

namespace {

// What a sweep reads: the mean frequency between the gate's first and last
// edge (edges - 1 periods over the ticks between them), that of the
// staircase of sim/README.md summed sample by sample here; not the
// frequency of the gate's middle, from which it is further than the bound.
TEST(Measurement, ASweepReadsTheMeanFrequencyBetweenItsFirstAndLastEdge) {
    Bench setup;
    setup.signals = {{3, {1000.0, 1.0, 0, 0.005}}};
    setup.channels = {{3, 0.2, -0.2}};
    setup.base = 10000;
    setup.acq_ms = 500;
    setup.extra = "signal.3.sweep = 50000\n";
    const Measured m = Measure(setup);
    ASSERT_EQ(m.portions.size(), 5u);
    const auto staircase = [&](std::int64_t u) {
        return 1000.0 + 50000.0 * (static_cast<double>(u / 1024) + 0.5) * 1024.0 / m.fs;
    };
    double farthest_from_middle = 0.0;  // in bounds
    for (int p = 1; p <= 5; ++p) {
        const Portion& portion = m.portions[static_cast<std::size_t>(p - 1)];
        ASSERT_GE(Edges(portion, 0), 2u);
        const std::int64_t first = (p - 1) * 10000 + static_cast<std::int64_t>(portion.raw[2]);
        const std::int64_t span = Ticks(portion, 0);
        double sum = 0.0;
        for (std::int64_t u = first; u < first + span; ++u) sum += staircase(u);
        Signal mean{sum / static_cast<double>(span), 1.0, 0, 0.005};
        const double bound = Bound(mean, 0.2, m.fs, Ticks(portion, 0));
        EXPECT_NEAR(portion.freq[0], mean.frequency, bound) << "portion " << p;
        const double middle = 1000.0 + 50000.0 * 0.1 * (p - 0.5);
        farthest_from_middle =
            std::max(farthest_from_middle, std::fabs(portion.freq[0] - middle) / bound);
    }
    EXPECT_GT(farthest_from_middle, 1.0) << "the middle's frequency is not what a sweep reads";
}

}  // namespace
