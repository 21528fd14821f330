// The stand-in module's cost per portion, stated per sample and logical
// channel: every channel has a comparator of its own (two level pairs on
// each input), so that the figure is the comparators' work. Inputs: the
// defaults, chattering noise (1 V RMS on levels of +-0.2 V), each kind of
// input that changes, and the transfer settings (which cost nothing per
// sample). The portions are made at once (pace = instant); Base and the
// number of channels vary to show that the cost is linear in both.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
