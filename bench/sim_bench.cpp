// The stand-in module's cost per portion, stated per sample and logical
// channel: every channel has a comparator of its own (two level pairs on
// each input), so that the figure is the comparators' work. Inputs: the
// defaults, chattering noise (1 V RMS on levels of +-0.2 V), each kind of
// input that changes, and the transfer settings (which cost nothing per
// sample). The portions are made at once (pace = instant); Base and the
// number of channels vary to show that the cost is linear in both.
//
// Then what a Config and Start cost, and a Recv that finds the caller
// fallen behind, against how long the session has run: from a minute to
// ten hours of the inputs' time before them, with sweeping or drifting
// inputs; the figures are to be flat.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "module.h"
#include "scenario.h"

namespace {

const char* const kInputs[] = {
    "",
    "signal.1.noise = 1\nsignal.2.noise = 1\nsignal.3.noise = 1\nsignal.4.noise = 1\n"
    "signal.5.noise = 1\nsignal.6.noise = 1\nsignal.7.noise = 1\nsignal.8.noise = 1\n",
    "signal.1.sweep = 10\nsignal.2.sweep = 10\nsignal.3.sweep = 10\nsignal.4.sweep = 10\n"
    "signal.5.sweep = 10\nsignal.6.sweep = 10\nsignal.7.sweep = 10\nsignal.8.sweep = 10\n",
    "signal.1.drift = 5\nsignal.2.drift = 5\nsignal.3.drift = 5\nsignal.4.drift = 5\n"
    "signal.5.drift = 5\nsignal.6.drift = 5\nsignal.7.drift = 5\nsignal.8.drift = 5\n",
    // A frequency step, a dropout and an amplitude step on every input, a
    // few seconds into the run.
    "signal.1.step.at = 2\nsignal.1.step.frequency = 60\nsignal.1.dropout.at = 3\n"
    "signal.1.dropout.for = 1\nsignal.1.amplitude.at = 5\nsignal.1.amplitude.to = 2\n"
    "signal.5.step.at = 2\nsignal.5.step.frequency = 3000\nsignal.5.dropout.at = 3\n"
    "signal.5.dropout.for = 1\nsignal.5.amplitude.at = 5\nsignal.5.amplitude.to = 2\n",
    "transfer.buffer = 4\ntransfer.burst = 3\ntransfer.stall.2 = 100\n",
};
const char* const kInputNames[] = {"defaults", "chattering", "sweep", "drift", "steps", "transfer"};

void Portions(benchmark::State& state) {
    const auto kind = static_cast<std::size_t>(state.range(0));
    const auto channels = static_cast<int>(state.range(1));
    const auto base = static_cast<std::uint16_t>(state.range(2));
    qmx27sim::Scenario scenario;
    std::string error;
    if (!qmx27sim::ParseScenario(std::string("pace = instant\n") + kInputs[kind], "bench", scenario,
                                 error))
        throw std::runtime_error(error);
    qmx27sim::Module module;
    ModuleDescriptor d{};
    module.Reset(scenario, &d);
    module.Init(&d);
    module.Open(&d, d.ConnAddr, d.ConnPort, d.CrateId, 5, "qmx27.ttf");
    d.LChannelCount = channels;
    for (int i = 0; i < channels; ++i) {
        double high = i % 2 == 0 ? 0.2 : 0.3, low = -high;
        d.LChannelTable[i] = module.CreateChannel(i / 2 + 1, &high, &low, 0, 0);
    }
    d.ConfigFlag = 1;
    d.Fs = 100000.0;
    d.Base = base;
    d.AcqTime = 3600000;
    if (!module.Configure(&d).ok() || !module.Start(&d).ok()) throw std::runtime_error("config");
    std::uint32_t raw[64];
    const auto words = static_cast<std::uint32_t>(4 * channels);
    for (auto _ : state) {
        if (module.Receive(&d, raw, nullptr, words, 0, std::nullopt, 1) !=
            static_cast<int>(words)) {
            state.PauseTiming();
            module.Stop(&d);
            module.Start(&d);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(raw);
    }
    state.SetLabel(kInputNames[kind]);
    // Seconds per sample and channel, shown in ns.
    state.counters["per_sample_channel"] = benchmark::Counter(
        static_cast<double>(base) * channels,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Arguments(benchmark::internal::Benchmark* b) {
    for (std::int64_t kind = 0; kind < 6; ++kind) b->Args({kind, 16, 32768});
    for (const std::int64_t kind : {0, 1}) {
        for (const std::int64_t channels : {1, 4}) b->Args({kind, channels, 32768});
        for (const std::int64_t base : {4096, 65535}) b->Args({kind, 16, base});
    }
}

BENCHMARK(Portions)->Apply(Arguments)->Unit(benchmark::kMicrosecond);

// ---- Cost against the session's length.

// Sweeps slow enough that the inputs' frequencies, and so the comparators'
// work, stay about the same over ten hours.
const char* const kChanging[] = {
    "signal.1.sweep = 0.002\n",
    "signal.1.sweep = 0.002\nsignal.2.sweep = 0.002\nsignal.3.sweep = 0.002\n"
    "signal.4.sweep = 0.002\nsignal.5.sweep = 0.002\nsignal.6.sweep = 0.002\n"
    "signal.7.sweep = 0.002\nsignal.8.sweep = 0.002\n",
    "signal.1.drift = 5\nsignal.2.drift = 5\nsignal.3.drift = 5\nsignal.4.drift = 5\n"
    "signal.5.drift = 5\nsignal.6.drift = 5\nsignal.7.drift = 5\nsignal.8.drift = 5\n"
    "signal.1.step.at = 1800\nsignal.1.step.frequency = 60\n",
};
const char* const kChangingNames[] = {"one sweep", "eight sweeps", "eight drifts and a step"};

// A clock the benchmark moves: the caller falls behind by moving it on.
qmx27sim::PortionPacer::Clock::time_point g_now{};
qmx27sim::PortionPacer::Clock::time_point BenchNow() noexcept { return g_now; }
void BenchSleep(qmx27sim::PortionPacer::Clock::duration d) noexcept { g_now += d; }

// A module set up as the program sets it up, 16 channels, on `inputs`.
struct Session {
    qmx27sim::Scenario scenario;
    qmx27sim::Module module{{&BenchNow, &BenchSleep}};
    ModuleDescriptor d{};

    Session(const std::string& inputs, std::int32_t acq_ms) {
        std::string error;
        if (!qmx27sim::ParseScenario(inputs, "bench", scenario, error))
            throw std::runtime_error(error);
        module.Reset(scenario, &d);
        module.Init(&d);
        module.Open(&d, d.ConnAddr, d.ConnPort, d.CrateId, 5, "qmx27.ttf");
        d.LChannelCount = 16;
        for (int i = 0; i < 16; ++i) {
            double high = 0.2, low = -0.2;
            d.LChannelTable[i] = module.CreateChannel(i / 2 + 1, &high, &low, 0, 0);
        }
        d.ConfigFlag = 1;
        d.Fs = 100000.0;
        d.Base = 32768;
        d.AcqTime = acq_ms;
        if (!module.Configure(&d).ok()) throw std::runtime_error("config");
    }
};

// Config and Start after `seconds` of acquisitions (of at most an hour each).
void ConfigAndStartAfter(benchmark::State& state) {
    const auto kind = static_cast<std::size_t>(state.range(0));
    const std::int64_t seconds = state.range(1);
    for (auto _ : state) {
        state.PauseTiming();
        const std::int64_t each = seconds < 3600 ? seconds : 3600;
        Session s(kChanging[kind], static_cast<std::int32_t>(each * 1000));
        for (std::int64_t done = 0; done < seconds; done += each) {
            s.module.Start(&s.d);
            s.module.Stop(&s.d);
        }
        state.ResumeTiming();
        if (!s.module.Configure(&s.d).ok() || !s.module.Start(&s.d).ok())
            throw std::runtime_error("start");
    }
    state.SetLabel(kChangingNames[kind]);
}

// The Recv (TimeoutMs 1) that finds `seconds` of portions lost, and the one
// that then delivers the oldest portion held.
void RecvFallenBehindBy(benchmark::State& state) {
    const auto kind = static_cast<std::size_t>(state.range(0));
    const std::int64_t seconds = state.range(1);
    std::uint32_t raw[64];
    for (auto _ : state) {
        state.PauseTiming();
        const std::string inputs = std::string(kChanging[kind]) + "transfer.overflow = ring\n";
        Session s(inputs, 3600000);
        s.module.Start(&s.d);
        g_now += std::chrono::seconds(seconds);
        state.ResumeTiming();
        s.module.Receive(&s.d, raw, nullptr, 64, 1, std::nullopt, 1);
        if (s.module.Receive(&s.d, raw, nullptr, 64, 1, std::nullopt, 2) != 64)
            throw std::runtime_error("recv");
        benchmark::DoNotOptimize(raw);
    }
    state.SetLabel(kChangingNames[kind]);
}

void SessionLengths(benchmark::internal::Benchmark* b) {
    for (std::int64_t kind = 0; kind < 3; ++kind) {
        for (const std::int64_t seconds : {60, 600, 3600, 4 * 3600, 10 * 3600})
            b->Args({kind, seconds});
    }
}
// Within one acquisition of an hour.
void BehindBy(benchmark::internal::Benchmark* b) {
    for (std::int64_t kind = 0; kind < 3; ++kind) {
        for (const std::int64_t seconds : {60, 150, 420, 1800, 3500}) b->Args({kind, seconds});
    }
}

BENCHMARK(ConfigAndStartAfter)->Apply(SessionLengths)->Unit(benchmark::kMicrosecond);
BENCHMARK(RecvFallenBehindBy)->Apply(BehindBy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
