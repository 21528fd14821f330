// How fast qmx27session reads a recording: summary, diff, export (CSV and
// JSON Lines, written to a file) and table (its row) over a session of about 100 MB
// written in the format's own forms, beside reading the file once (the
// floor). Bytes per second are the recording's bytes (both files' for diff).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "diff.h"
#include "export.h"
#include "record_reader.h"
#include "session_recordings.h"
#include "summary.h"
#include "table.h"

namespace {

namespace fs = std::filesystem;

// The recording, made once: 75000 receives with their conversions. Its name
// is taken off the temporary folder at once, so that nothing is left there
// however the benchmark ends; it is read through the descriptor kept open.
const std::string& Recording() {
    static const std::string path = [] {
        const std::string file = (fs::temp_directory_path() /
                                  ("qmx27session-bench-" + std::to_string(getpid()) + ".txt"))
                                     .string();
        session_fixture::Synthetic session;
        session.portions = 75000;
        session.frequency = [](int p, int ch) {
            return 100.0 * (ch + 1) + 0.001 * (p % 977) + 1e-7 * ch;
        };
        const bool written = session_fixture::WriteSynthetic(file, session);
        const int kept = written ? open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        std::remove(file.c_str());
        if (kept < 0) std::abort();
        return "/proc/self/fd/" + std::to_string(kept);
    }();
    return path;
}

// Signed because SetBytesProcessed takes a signed count; calling it also makes the recording if
// nothing has yet.
std::int64_t Size() { return static_cast<std::int64_t>(fs::file_size(Recording())); }

void ReadFile(benchmark::State& state) {
    static char buffer[1 << 16];
    for (auto _ : state) {
        std::FILE* file = std::fopen(Recording().c_str(), "rb");
        std::size_t total = 0;
        // A short last block still counts; only a read of zero bytes ends the loop.
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) total += got;
        std::fclose(file);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * Size());
}
BENCHMARK(ReadFile)->Unit(benchmark::kMillisecond);

void Summary(benchmark::State& state) {
    for (auto _ : state) {
        qmx27format::RecordReader reader(Recording());
        if (!reader.Open()) state.SkipWithError(reader.error().c_str());
        qmx27session::SessionSummary summary;
        qmx27session::Call call;
        while (reader.Next(call)) summary.Add(call);
        std::string report =
            summary.Report(Recording(), reader.bytes(), reader.header(), reader.end());
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(state.iterations() * Size());
}
BENCHMARK(Summary)->Unit(benchmark::kMillisecond);

void Diff(benchmark::State& state) {
    for (auto _ : state) {
        qmx27format::RecordReader a(Recording()), b(Recording());
        if (!a.Open() || !b.Open()) state.SkipWithError("cannot open");
        qmx27session::SessionDiff diff({});
        qmx27session::Call ca, cb;
        while (a.Next(ca) && b.Next(cb)) diff.Pair(ca, cb);
        diff.Finish(a.end(), b.end());
        if (diff.differs()) state.SkipWithError("a session differs from itself");
    }
    state.SetBytesProcessed(state.iterations() * 2 * Size());
}
BENCHMARK(Diff)->Unit(benchmark::kMillisecond);

void Export(benchmark::State& state, qmx27session::ExportForm form) {
    const std::string out = Recording() + ".out";
    for (auto _ : state) {
        if (qmx27session::Export(Recording(), form, out) != 0) state.SkipWithError("export failed");
    }
    std::remove(out.c_str());
    state.SetBytesProcessed(state.iterations() * Size());
}
BENCHMARK_CAPTURE(Export, Csv, qmx27session::ExportForm::Csv)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Export, Jsonl, qmx27session::ExportForm::Jsonl)->Unit(benchmark::kMillisecond);

void Table(benchmark::State& state) {
    for (auto _ : state) {
        bool trouble = false;
        std::string text = qmx27session::TableText({Recording()}, false, trouble);
        if (trouble) state.SkipWithError("not a recording");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * Size());
}
BENCHMARK(Table)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
