// The session tool's commands read a recording call by call in buffers of
// their own: a recording twice as long takes not one allocation more, so
// that memory does not grow with a recording's length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "export.h"
#include "follow.h"
#include "malloc_counter.h"
#include "session_recordings.h"
#include "table.h"

namespace {

namespace fs = std::filesystem;

// The allocations `command` makes, its standard output sent nowhere.
unsigned long CountIn(const std::function<int()>& command, int& status) {
    // Text still waiting in stdout's buffer is written to whatever the descriptor points at when
    // it is flushed. This flush sends earlier text to the real output, and the one after the
    // command sends the command's text to /dev/null before the descriptor is put back.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    unsigned long allocations = 0;
    // Counting starts after the redirection and stops before the last flush and the restore, so
    // the total covers the command alone. The counter is handed the address of a local, so it must
    // be given nullptr before the function returns.
    CountAllocationsIn(&allocations);
    status = command();
    CountAllocationsIn(nullptr);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return allocations;
}

TEST(SessionTool, AllocationsDoNotGrowWithTheRecordingsLength) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qmx27sessionallocXXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern holds the real directory name only after
    // this line, and dir must be built from it afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string short_one = (dir / "short.txt").string(),
                      long_one = (dir / "long.txt").string();
    // Longer than a scenario may be (read line by line), beyond the 256
    // durations a median keeps exactly; and twice as long.
    session_fixture::Synthetic session;
    session.portions = 1000;
    // The values repeat after 1000 portions: channel 0 runs from 100.000 to 100.999 Hz and starts
    // again. The longer recording thus brings more calls but no new frequencies.
    session.frequency = [](int p, int ch) { return 100.0 * (ch + 1) + 0.001 * (p % 1000); };
    ASSERT_TRUE(session_fixture::WriteSynthetic(short_one, session));
    session.portions = 2000;
    ASSERT_TRUE(session_fixture::WriteSynthetic(long_one, session));
    ASSERT_GT(fs::file_size(short_one), std::size_t{1} << 20);
    const std::string svg = (dir / "plot.svg").string(), cut = (dir / "cut.txt").string(),
                      csv = (dir / "out.csv").string(), jsonl = (dir / "out.jsonl").string();
    using qmx27session::CallPlace;
    const CallPlace stop{0, qmx27session::Op::Stop, 1};
    const std::vector<std::pair<const char*, std::function<int(const std::string&)>>> commands = {
        {"check", [](const std::string& f) { return qmx27session::Check(f); }},
        {"summary", [](const std::string& f) { return qmx27session::Summary(f); }},
        {"plot", [&](const std::string& f) { return qmx27session::PlotSvg(f, svg); }},
        {"cut",
         [&](const std::string& f) { return qmx27session::Cut(f, std::nullopt, stop, cut); }},
        {"export --csv",
         [&](const std::string& f) {
             return qmx27session::Export(f, qmx27session::ExportForm::Csv, csv);
         }},
        {"export --jsonl",
         [&](const std::string& f) {
             return qmx27session::Export(f, qmx27session::ExportForm::Jsonl, jsonl);
         }},
        {"check --json", [](const std::string& f) { return qmx27session::Check(f, true); }},
        {"summary --json", [](const std::string& f) { return qmx27session::Summary(f, true); }},
        {"table",
         [](const std::string& f) {
             // The same recording given twice makes a table of two inputs, where the CSV case
             // below reads one.
             return qmx27session::Table({f, f}, false);
         }},
        {"table --csv", [](const std::string& f) { return qmx27session::Table({f}, true); }},
        {"follow", [](const std::string& f) { return qmx27session::Follow(f, 0x8001u); }},
    };
    for (const auto& [name, command] : commands) {
        SCOPED_TRACE(name);
        int short_status = -1, long_status = -1;
        const unsigned long on_short = CountIn([&] { return command(short_one); }, short_status);
        const unsigned long on_long = CountIn([&] { return command(long_one); }, long_status);
        // A command may end with 1 as well as 0: the test is about its allocations, not its
        // verdict on the recording.
        EXPECT_LE(short_status, 1);
        EXPECT_LE(long_status, 1);
        // Without this check a counter that counted nothing would give 0 for both lengths, and the
        // comparison below would pass.
        EXPECT_GT(on_short, 0u);
        EXPECT_EQ(on_long, on_short);
    }
    fs::remove_all(dir);
}

}  // namespace
