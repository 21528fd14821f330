// FormatReal against the standard library's exponential conversions with the
// same 15 significant digits, on the same fixed sets of values. The
// "per_value" counter is the time for one conversion.

#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "real_form.h"

namespace {

constexpr int kSetSize = 4096;

// Measured frequencies: log-uniform over 1 mHz .. 1 MHz.
const std::vector<double>& Frequencies() {
    static const std::vector<double> values = [] {
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> decades(-3.0, 6.0);
        std::vector<double> v;
        for (int i = 0; i < kSetSize; ++i) v.push_back(std::pow(10.0, decades(rng)));
        return v;
    }();
    return values;
}

// Random finite bit patterns: every exponent, subnormals included.
const std::vector<double>& BitPatterns() {
    static const std::vector<double> values = [] {
        std::mt19937_64 rng(2);
        std::vector<double> v;
        while (v.size() < kSetSize) {
            const double d = std::bit_cast<double>(rng());
            if (std::isfinite(d)) v.push_back(d);
        }
        return v;
    }();
    return values;
}

// Converts every value of the set into a buffer of N characters per iteration.
template <std::size_t N, typename Convert>
void Run(benchmark::State& state, const std::vector<double>& values, Convert convert) {
    char buf[N];
    for (auto _ : state) {
        for (const double v : values) {
            convert(v, buf);
            benchmark::DoNotOptimize(buf);
            benchmark::ClobberMemory();
        }
    }
    state.counters["per_value"] = benchmark::Counter(
        static_cast<double>(values.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr std::size_t kTextSize = 32;  // "-1.23456789012346E+308" and more

void ToChars(double v, char (&buf)[kTextSize]) {
    std::to_chars(buf, buf + kTextSize, v, std::chars_format::scientific, 14);
}
void Snprintf(double v, char (&buf)[kTextSize]) { std::snprintf(buf, kTextSize, "%.14E", v); }

void BM_FormatReal_Frequencies(benchmark::State& s) {
    Run<console::kRealFormWidth>(s, Frequencies(), console::FormatReal);
}
void BM_ToChars_Frequencies(benchmark::State& s) { Run<kTextSize>(s, Frequencies(), ToChars); }
void BM_Snprintf_Frequencies(benchmark::State& s) { Run<kTextSize>(s, Frequencies(), Snprintf); }
void BM_FormatReal_BitPatterns(benchmark::State& s) {
    Run<console::kRealFormWidth>(s, BitPatterns(), console::FormatReal);
}
void BM_ToChars_BitPatterns(benchmark::State& s) { Run<kTextSize>(s, BitPatterns(), ToChars); }
void BM_Snprintf_BitPatterns(benchmark::State& s) { Run<kTextSize>(s, BitPatterns(), Snprintf); }

BENCHMARK(BM_FormatReal_Frequencies);
BENCHMARK(BM_ToChars_Frequencies);
BENCHMARK(BM_Snprintf_Frequencies);
BENCHMARK(BM_FormatReal_BitPatterns);
BENCHMARK(BM_ToChars_BitPatterns);
BENCHMARK(BM_Snprintf_BitPatterns);

}  // namespace

BENCHMARK_MAIN();
