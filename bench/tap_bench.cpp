// The tap's cost per call: the same operations of the stand-in device
// library called directly and through the tap, which records each one to a
// file. The difference of the two times is what the tap adds to a call.
// The stand-in runs with `pace = instant` and an injected receive count, so
// that each call does the same small amount of work on both paths.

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
#include "tap/record_file.h"

namespace {

namespace fs = std::filesystem;

struct Library {
    decltype(&QMX27_Init) init;
    decltype(&QMX27_CreateLChannel) create_lchannel;
    decltype(&QMX27_Start) start;
    decltype(&QMX27_Recv) recv;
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
            Find<decltype(&QMX27_CreateLChannel)>(library, "QMX27_CreateLChannel"),
            Find<decltype(&QMX27_Start)>(library, "QMX27_Start"),
            Find<decltype(&QMX27_Recv)>(library, "QMX27_Recv"),
            Find<decltype(&QMX27_GetErrorString)>(library, "QMX27_GetErrorString")};
}

// Both libraries, loaded once: the tap forwards to the same stand-in that
// the direct calls reach, initialised once through the tap.
struct Setup {
    fs::path dir;
    Library direct{};
    Library tapped{};
    ModuleDescriptor desc{};

    Setup() {
        std::string pattern = (fs::temp_directory_path() / "qmx27tapbench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        std::ofstream(dir / "scenario.txt") << "pace = instant\nrecv = 64\n";
        setenv("QMX27SIM_SCENARIO", (dir / "scenario.txt").c_str(), 1);
        setenv("QMX27TAP_TARGET", QMX27_STANDIN_LIBRARY_PATH, 1);
        setenv("QMX27TAP_RECORD", (dir / "record.txt").c_str(), 1);
        void* standin = dlopen(QMX27_STANDIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        void* tap = dlopen(QMX27_TAP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (standin == nullptr || tap == nullptr) throw std::runtime_error(dlerror());
        direct = Resolve(standin);
        tapped = Resolve(tap);
        if (tapped.init(&desc) != 0) throw std::runtime_error("QMX27_Init through the tap failed");
    }
    ~Setup() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Setup& Libraries() {
    static Setup setup;
    return setup;
}

const Library& Pick(bool through_tap) {
    return through_tap ? Libraries().tapped : Libraries().direct;
}

// A text for a code: the shortest call and record.
void BM_GetErrorString(benchmark::State& state) {
    const Library& lib = Pick(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(lib.get_error_string(0x5C03));
}

// A call with five arguments and a word returned.
void BM_CreateLChannel(benchmark::State& state) {
    const Library& lib = Pick(state.range(0) != 0);
    for (auto _ : state) {
        double high = 0.2, low = -0.2;
        benchmark::DoNotOptimize(lib.create_lchannel(1, &high, &low, 0, 0));
    }
}

// A descriptor call: the tap compares the descriptor before and after.
void BM_Start(benchmark::State& state) {
    const Library& lib = Pick(state.range(0) != 0);
    ModuleDescriptor& desc = Libraries().desc;
    for (auto _ : state) benchmark::DoNotOptimize(lib.start(&desc));
}

// A full receive of 64 words: the largest record of the program's calls.
void BM_Recv64(benchmark::State& state) {
    const Library& lib = Pick(state.range(0) != 0);
    ModuleDescriptor& desc = Libraries().desc;
    static std::uint32_t buffer[64];
    for (auto _ : state) benchmark::DoNotOptimize(lib.recv(&desc, buffer, nullptr, 64, 2000));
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

// Arg 0: direct, 1: through the tap. Fixed iterations keep the recording
// file to some tens of megabytes.
BENCHMARK(BM_GetErrorString)->ArgName("tap")->Arg(0)->Arg(1)->Iterations(200000);
BENCHMARK(BM_CreateLChannel)->ArgName("tap")->Arg(0)->Arg(1)->Iterations(200000);
BENCHMARK(BM_Start)->ArgName("tap")->Arg(0)->Arg(1)->Iterations(200000);
BENCHMARK(BM_Recv64)->ArgName("tap")->Arg(0)->Arg(1)->Iterations(50000);
BENCHMARK(BM_StoreRecord)->ArgName("bytes")->Arg(900)->Iterations(50000);

}  // namespace

BENCHMARK_MAIN();
