// The tap's cost per call: each of the ten operations called directly and
// through the tap, which records each call to a file, in front of two
// libraries: the stand-in (`pace = instant`, an injected receive count, so
// that each call does the same small amount of work) and a library that
// fills its fields and returns at once (tap_bench_target.cpp). The
// difference of the two times is what the tap adds to a call. Each library
// has a tap of its own (a copy of the tap's file, so that both load), and
// the direct calls a copy of the library.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "qmx27api.h"
#include "support/scratch.h"
#include "tap/record_file.h"

namespace {

namespace fs = std::filesystem;

struct Library {
    decltype(&QMX27_Init) init;
    decltype(&QMX27_Open) open;
    decltype(&QMX27_CreateLChannel) create_lchannel;
    decltype(&QMX27_Config) config;
    decltype(&QMX27_Start) start;
    decltype(&QMX27_Recv) recv;
    decltype(&QMX27_ProcessData) process_data;
    decltype(&QMX27_Stop) stop;
    decltype(&QMX27_Close) close;
    decltype(&QMX27_GetErrorString) get_error_string;
};

template <class Fn>
Fn Find(void* library, const char* name) {
    void* address = dlsym(library, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing ") + name);
    return reinterpret_cast<Fn>(address);
}

Library Resolve(void* library) {
    return {Find<decltype(&QMX27_Init)>(library, "QMX27_Init"),
            Find<decltype(&QMX27_Open)>(library, "QMX27_Open"),
            Find<decltype(&QMX27_CreateLChannel)>(library, "QMX27_CreateLChannel"),
            Find<decltype(&QMX27_Config)>(library, "QMX27_Config"),
            Find<decltype(&QMX27_Start)>(library, "QMX27_Start"),
            Find<decltype(&QMX27_Recv)>(library, "QMX27_Recv"),
            Find<decltype(&QMX27_ProcessData)>(library, "QMX27_ProcessData"),
            Find<decltype(&QMX27_Stop)>(library, "QMX27_Stop"),
            Find<decltype(&QMX27_Close)>(library, "QMX27_Close"),
            Find<decltype(&QMX27_GetErrorString)>(library, "QMX27_GetErrorString")};
}

void* Load(const fs::path& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    return library;
}

// One library, direct and through a tap of its own, each initialised,
// opened, configured for 16 channels and started once.
struct Pair {
    Library direct{};
    Library tapped{};
    ModuleDescriptor desc_direct{};
    ModuleDescriptor desc_tapped{};

    Pair(const fs::path& dir, const char* name, const char* target) {
        fs::create_directories(dir / name);
        const fs::path tap = dir / name / "libqmx27api.so";
        fs::copy_file(QMX27_TAP_LIBRARY_PATH, tap);
        setenv("QMX27TAP_TARGET", target, 1);
        setenv("QMX27TAP_RECORD", (dir / name / "record.txt").c_str(), 1);
        // The direct calls reach a copy of the library: an instance of its
        // own, whose state the tapped calls do not change.
        fs::create_directories(dir / name / "direct");
        const fs::path copy = dir / name / "direct" / fs::path(target).filename();
        fs::copy_file(target, copy);
        direct = Resolve(Load(copy));
        tapped = Resolve(Load(tap));
        Ready(direct, desc_direct);
        Ready(tapped, desc_tapped);
    }

    static void Ready(const Library& lib, ModuleDescriptor& desc) {
        if (lib.init(&desc) != 0) throw std::runtime_error("QMX27_Init failed");
        char crate[] = "CRATE-01";
        lib.open(&desc, desc.ConnAddr, desc.ConnPort, crate, 5, "qmx27.ttf");
        desc.ConfigFlag = 1;
        desc.LChannelCount = 16;
        for (int ch = 0; ch < 16; ++ch) {
            double high = 0.2, low = -0.2;
            desc.LChannelTable[ch] = lib.create_lchannel(ch % 8 + 1, &high, &low, 0, 0);
        }
        desc.Fs = 100000;
        desc.Base = 32768;
        desc.AcqTime = 5000;
        lib.config(&desc);
        lib.start(&desc);
    }
};

struct Setup {
    const test_support::ScratchDir scratch{"qmx27tapbench"};
    const fs::path dir = scratch.path();
    Pair* standin = nullptr;
    Pair* plain = nullptr;

    Setup() {
        std::ofstream(dir / "scenario.txt") << "pace = instant\nrecv = 64\n";
        setenv("QMX27SIM_SCENARIO", (dir / "scenario.txt").c_str(), 1);
        standin = new Pair(dir, "standin", QMX27_STANDIN_LIBRARY_PATH);
        plain = new Pair(dir, "plain", QMX27_TAP_BENCH_TARGET_PATH);
    }
};

Setup& Libraries() {
    static Setup setup;
    return setup;
}

// Arg: 0 the stand-in directly, 1 through the tap; 2 the plain library
// directly, 3 through the tap.
struct Use {
    const Library& lib;
    ModuleDescriptor& desc;
};
Use Pick(const benchmark::State& state) {
    Pair& pair = state.range(0) < 2 ? *Libraries().standin : *Libraries().plain;
    const bool tapped = state.range(0) % 2 == 1;
    return {tapped ? pair.tapped : pair.direct, tapped ? pair.desc_tapped : pair.desc_direct};
}

void BM_GetErrorString(benchmark::State& state) {
    const Use use = Pick(state);
    for (auto _ : state) benchmark::DoNotOptimize(use.lib.get_error_string(0x5C03));
}

void BM_CreateLChannel(benchmark::State& state) {
    const Use use = Pick(state);
    for (auto _ : state) {
        double high = 0.2, low = -0.2;
        benchmark::DoNotOptimize(use.lib.create_lchannel(1, &high, &low, 0, 0));
    }
}

void BM_Open(benchmark::State& state) {
    const Use use = Pick(state);
    char crate[] = "CRATE-01";
    for (auto _ : state)
        benchmark::DoNotOptimize(
            use.lib.open(&use.desc, use.desc.ConnAddr, use.desc.ConnPort, crate, 5, "qmx27.ttf"));
}

// The descriptor calls: the tap compares the descriptor before and after.
void BM_Config(benchmark::State& state) {
    const Use use = Pick(state);
    for (auto _ : state) benchmark::DoNotOptimize(use.lib.config(&use.desc));
}

void BM_Start(benchmark::State& state) {
    const Use use = Pick(state);
    for (auto _ : state) benchmark::DoNotOptimize(use.lib.start(&use.desc));
}

// A full receive of 64 words: the largest record of the program's calls.
void BM_Recv64(benchmark::State& state) {
    const Use use = Pick(state);
    static std::uint32_t buffer[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(use.lib.recv(&use.desc, buffer, nullptr, 64, 2000));
}

// A conversion of 64 words with the values of 16 channels recorded.
void BM_ProcessData(benchmark::State& state) {
    const Use use = Pick(state);
    static std::uint32_t source[64], dest[64];
    static double freq[16];
    for (auto _ : state) {
        std::uint32_t count = 64;
        benchmark::DoNotOptimize(use.lib.process_data(&use.desc, source, dest, freq, &count));
    }
}

void BM_Stop(benchmark::State& state) {
    const Use use = Pick(state);
    for (auto _ : state) benchmark::DoNotOptimize(use.lib.stop(&use.desc));
}

void BM_Close(benchmark::State& state) {
    const Use use = Pick(state);
    for (auto _ : state) benchmark::DoNotOptimize(use.lib.close(&use.desc));
}

// Last: each Init starts the library afresh.
void BM_Init(benchmark::State& state) {
    const Use use = Pick(state);
    for (auto _ : state) benchmark::DoNotOptimize(use.lib.init(&use.desc));
}

// The floor of a call's cost through the tap: storing a record of the size
// of a Recv's (64 words, about 900 bytes) into the recording file, one after
// the other, as the tap does. Most of it is the system's work for new pages
// of the file.
void BM_StoreRecord(benchmark::State& state) {
    const std::string path = (Libraries().dir / "store.txt").string();
    qmx27tap::RecordFile file;
    if (!file.Open(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))) {
        state.SkipWithError("cannot open the file");
        return;
    }
    std::string record(static_cast<std::size_t>(state.range(0)), 'x');
    record.back() = '\n';
    std::uint64_t end = 0;
    for (auto _ : state) {
        file.Write(end + 1, record.data() + 1, record.size() - 1);
        file.Commit(end, record.front());
        end += record.size();
    }
    file.Close(end);
}

// Fixed iterations keep the recording files to some tens of megabytes.
void Libraries4(benchmark::internal::Benchmark* b) {
    b->ArgName("lib")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
}
BENCHMARK(BM_GetErrorString)->Apply(Libraries4)->Iterations(100000);
BENCHMARK(BM_CreateLChannel)->Apply(Libraries4)->Iterations(100000);
BENCHMARK(BM_Open)->Apply(Libraries4)->Iterations(50000);
BENCHMARK(BM_Config)->Apply(Libraries4)->Iterations(50000);
BENCHMARK(BM_Start)->Apply(Libraries4)->Iterations(100000);
BENCHMARK(BM_Recv64)->Apply(Libraries4)->Iterations(30000);
BENCHMARK(BM_ProcessData)->Apply(Libraries4)->Iterations(30000);
BENCHMARK(BM_Stop)->Apply(Libraries4)->Iterations(100000);
BENCHMARK(BM_Close)->Apply(Libraries4)->Iterations(100000);
BENCHMARK(BM_Init)->Apply(Libraries4)->Iterations(20000);
BENCHMARK(BM_StoreRecord)->ArgName("bytes")->Arg(900)->Iterations(30000);

}  // namespace

BENCHMARK_MAIN();
