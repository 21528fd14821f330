// The session tool, qmx27session: its statistics, and each command run as a
// user runs it on a table of recordings made by the tap in front of the
// stand-in, and on sessions written in the format's own forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "record_reader.h"
#include "session_recordings.h"
#include "statistics.h"
#include "support/command.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using qmx27session::DurationHistogram;
using qmx27session::RunningMoments;

using e2e::ReadFile;
using e2e::WriteFile;

// A folder of a test's own (tests/support/).
class TempDir : public test_support::ScratchDir {
  public:
    TempDir() : ScratchDir("qmx27session") {}
};

// Wraps the text in single quotes, inside which a POSIX shell takes each character as it is, save
// the single quote itself. That one is written as four characters that close the quoting, add an
// escaped quote and open it again, so it's becomes 'it'\''s'. Render needs this because it hands
// file paths to a shell through std::system.
std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

using ToolRun = test_support::CommandRun;
using test_support::RunCommand;

// Runs qmx27session with `args`, standard input empty.
ToolRun Tool(const std::vector<std::string>& args,
             const std::vector<std::string>& environment = {}) {
    // The program's own path goes first, as argv[0], and the caller's arguments follow unchanged,
    // so an empty list runs the tool with no argument at all. No shell splits or expands them
    // here, which is why a pattern such as qmx27tap-*.txt reaches the tool as written.
    std::vector<std::string> argv = {QMX27_SESSION_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, environment);
}

// ---- Statistics ------------------------------------------------------------

TEST(SessionStatistics, MomentsHoldFarFromZeroAndCountWhatIsNotFinite) {
    // The offsets 4, 7, 13 and 16 have the mean 10 and squared distances 36, 9, 9 and 36, in all
    // 90. Divided by the count of 4 that is 22.5, so the deviation expected below is the one of
    // the whole population; dividing by 3, as for a sample, would give 30 and fail.
    RunningMoments m;
    // A naive sum of squares loses these digits entirely at 1e9.
    for (const double v : {4.0, 7.0, 13.0, 16.0}) m.Add(1e9 + v);
    // NaN and infinity are tallied apart and must leave the other figures alone: count stays at 4,
    // and a single one of them let into the sums would turn the mean and the deviation into NaN.
    m.Add(NAN);
    m.Add(INFINITY);
    EXPECT_EQ(m.count(), 4u);
    EXPECT_EQ(m.not_finite(), 2u);
    EXPECT_DOUBLE_EQ(m.mean(), 1e9 + 10.0);
    // Near 1e9 neighbouring doubles lie about 1.2e-7 apart, so the deviation is compared within
    // 1e-6. The smallest and largest values are compared exactly, since they are kept readings and
    // not computed ones.
    EXPECT_NEAR(m.deviation(), std::sqrt(22.5), 1e-6);
    EXPECT_EQ(m.min(), 1e9 + 4.0);
    EXPECT_EQ(m.max(), 1e9 + 16.0);

    RunningMoments z;
    // Minus zero compares equal to zero, so both count as zeros and only the 5 does not.
    for (const double v : {0.0, -0.0, 5.0}) z.Add(v);
    EXPECT_EQ(z.zeros(), 2u);
    RunningMoments one;
    // With the count as divisor one reading gives a deviation of exactly 0. A divisor of count
    // minus one would divide by zero here.
    one.Add(47.3);
    EXPECT_EQ(one.deviation(), 0.0);
}

TEST(SessionStatistics, MedianIsExactBelow256AndWithinAQuarterPercentAbove) {
    // Every bucket holds exactly the durations between its ends.
    for (std::size_t b = 0; b < DurationHistogram::kBuckets; ++b) {
        // Going from a bucket to its lowest and highest duration and back must give the same
        // bucket. Together with the next check, that each bucket starts one past the end of the
        // one before, this shows that the buckets lie side by side with no gap and no overlap. The
        // last bucket has no successor, hence the test of b + 1.
        ASSERT_EQ(DurationHistogram::BucketOf(DurationHistogram::BucketLow(b)), b);
        ASSERT_EQ(DurationHistogram::BucketOf(DurationHistogram::BucketHigh(b)), b);
        if (b + 1 < DurationHistogram::kBuckets) {
            ASSERT_EQ(DurationHistogram::BucketHigh(b) + 1, DurationHistogram::BucketLow(b + 1));
        }
    }
    // The largest 64-bit value must fall into the last bucket; an index one higher would lie past
    // the end of the counters.
    EXPECT_EQ(DurationHistogram::BucketOf(~std::uint64_t{0}), DurationHistogram::kBuckets - 1);

    // The fixed seed repeats the same trials from run to run, so a failing trial number in the
    // output can be looked at again.
    std::mt19937_64 random(17);
    for (int trial = 0; trial < 200; ++trial) {
        DurationHistogram h;
        std::vector<std::uint64_t> values;
        const int count = 1 + static_cast<int>(random() % 2000);
        // The scale runs from 1 to 1e9 in powers of ten and the spread takes three widths by
        // turns, so the medians come out on both sides of 256, where the rule that is checked
        // changes from exact to approximate.
        const double scale = std::pow(10.0, static_cast<double>(random() % 10));
        std::lognormal_distribution<double> spread(0.0, 1.0 + static_cast<double>(trial % 3));
        for (int i = 0; i < count; ++i) {
            // The conversion drops the fraction. At small scales this yields many zeros and
            // repeated values, which the histogram has to rank just as the sorted list does.
            const auto v = static_cast<std::uint64_t>(spread(random) * scale);
            values.push_back(v);
            h.Add(v);
        }
        std::sort(values.begin(), values.end());
        // The list must be sorted first. For 4 values the index is (4 - 1) / 2 = 1, the second
        // smallest; for 5 it is 2, the middle one. The histogram has to make the same choice for
        // an even count, or the comparison would fail wherever the two middle values lie far
        // apart.
        const std::uint64_t exact = values[(values.size() - 1) / 2];  // the lower median
        EXPECT_EQ(h.min(), values.front());
        EXPECT_EQ(h.max(), values.back());
        if (exact < 256) {
            EXPECT_EQ(h.median(), exact) << "trial " << trial;
        } else {
            const double error =
                std::fabs(static_cast<double>(h.median()) - static_cast<double>(exact));
            // The distance allowed is 1/256 of the exact median. For an exact median of 1000 that
            // is about 3.9, so answers from 997 to 1003 pass.
            EXPECT_LE(error, static_cast<double>(exact) / 256.0)
                << "trial " << trial << " exact " << exact;
        }
    }
    // A histogram to which nothing was added answers 0 and does not fail.
    EXPECT_EQ(DurationHistogram{}.median(), 0u);
}

// The median is the middle of its bucket, held within the durations seen:
// a bucket above 256 us is wider than one value.
TEST(SessionStatistics, MedianNeverLiesOutsideTheDurationsSeen) {
    // Each row holds the durations to add and the median they must give. In the first, the
    // bucket's middle of 1001 is above the only duration seen, so the answer has to be drawn back
    // to 1000. In the row of 3 and 1000 the lower median has index (2 - 1) / 2 = 0, which is 3.
    const struct {
        std::vector<std::uint64_t> durations;
        std::uint64_t median;
    } cases[] = {
        {{1000}, 1000},              // its bucket's middle is 1001
        {{1024}, 1024},              // the low end of a bucket
        {{1000, 1000, 1000}, 1000},  //
        {{3, 1000}, 3},              // the lower median
        {{5000, 5000}, 5000},        //
    };
    for (const auto& c : cases) {
        DurationHistogram h;
        for (const std::uint64_t d : c.durations) h.Add(d);
        EXPECT_EQ(h.median(), c.median) << c.durations.back();
    }
}

// ---- Recordings made by the tap --------------------------------------------

// The program with the tap beside it as its device library, forwarding to
// the stand-in; and the program beside the stand-in alone, for replays.
class Bench {
  public:
    // Both libraries are copied under the one name libqmx27api.so, so the folder from which a copy
    // of the program is started decides which of them lies beside it. The program is copied into
    // each folder for that reason.
    Bench() {
        fs::create_directory(dir_ / "tapped");
        fs::create_directory(dir_ / "replay");
        const fs::path program = QMX27_PROGRAM_PATH;
        fs::copy_file(program, dir_ / "tapped" / program.filename());
        fs::copy_file(QMX27_TAP_LIBRARY_PATH, dir_ / "tapped" / "libqmx27api.so");
        fs::copy_file(program, dir_ / "replay" / program.filename());
        fs::copy_file(QMX27_STANDIN_LIBRARY_PATH, dir_ / "replay" / "libqmx27api.so");
    }

    // Records a run of the program with `scenario` into `name`; its outcome.
    e2e::Outcome Record(const std::string& name, e2e::Run run) const {
        // The run is taken by value, so the two settings added here stay out of the caller's
        // object. One names the file the tap writes, inside the bench's folder; the other names
        // the library to which the tap passes the calls on.
        run.environment.push_back("QMX27TAP_RECORD=" + Path(name).string());
        run.environment.push_back(std::string("QMX27TAP_TARGET=") + QMX27_STANDIN_LIBRARY_PATH);
        return RunAs("tapped", run);
    }
    // The program beside the stand-in, replaying `recording` (pace = instant).
    e2e::Outcome Replay(const fs::path& recording) const {
        // The text of a recording is handed over as the scenario itself, since the recording's
        // settings are written in the scenario's own form. No tap lies in this folder, so a replay
        // makes no new recording.
        return RunAs("replay", {.scenario = ReadFile(recording)});
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }

  private:
    // RunProgram receives the run alone, so the copy of the program to start is named through the
    // environment. Both overrides are named locals and so last until the function returns, after
    // the run; an unnamed temporary would end at its own semicolon, before the program starts.
    e2e::Outcome RunAs(const std::string& folder, const e2e::Run& run) const {
        const fs::path program = dir_ / folder / fs::path(QMX27_PROGRAM_PATH).filename();
        const test_support::EnvironmentOverride as_program("QMX27_TEST_PROGRAM", program.c_str());
        const test_support::EnvironmentOverride no_launcher("QMX27_TEST_LAUNCHER", nullptr);
        return e2e::RunProgram(run);
    }

    // Holds the two program folders and, beside them, each recording, picture or edited copy that
    // a test names through Path. It has to outlive the paths given out, so a test keeps its Bench
    // to the end.
    TempDir dir_;
};

// Lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
    // A line end at the end of the text adds no empty line, while blank lines inside are kept:
    // "a\r\n\nb\n" gives a, an empty line and b. One CR before the LF is dropped, so texts with
    // either kind of line end compare alike.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One kind of recording and what the tool must say of it.
struct Kind {
    const char* name;
    const char* scenario;              // for the stand-in behind the tap
    long file_size_limit;              // for the tapped run; 0: none
    int check_status;                  // 0 whole, 1 not whole
    const char* ending;                // check's last line starts so
    std::vector<std::string> summary;  // lines the summary holds
};

// The list is built at the first call and shared by reference among the tests. Its order and names
// are relied on elsewhere: the JSON test takes the files at 0, 1 and 2 as the whole session, the
// other firmware and the failed conversion, and Recordings looks up each name with at(), which
// throws for a kind it has no ending for. A new kind needs an entry there.
const std::vector<Kind>& Kinds() {
    // A whole session has 32 calls, which explains the numbers used in this file. CreateLChannel.1
    // to .16 are calls 3 to 18, Start.1 is 20, portion n is received by call 19 + 2n and converted
    // by call 20 + 2n, so Recv.3 is 25 and ProcessData.5 is 30, and Stop and Close are 31 and 32.
    // An interrupt in Recv.2 leaves calls 1 to 24 and then Close as call 25.
    static const std::vector<Kind> kinds = {
        {"whole",
         "",
         0,
         0,
         "whole: 32 calls, the last Close.1",
         {"  Recv                   5        0", "Failures\n  none\n",
          "Identification   ModuleName \"QMX27-SIM\", SerialNumber \"SIM-2403-00417\", "
          "FirmwareVersion \"2.14\"",
          "Configuration    LChannelCount 16, Fs 100000 Hz, Base 32768, AcqTime 5000 ms, TbaseQnt "
          "15",
          "  15              5       0"}},
        {"changed firmware",
         "ident.FirmwareVersion = \"2.15\"\n",
         0,
         0,
         "whole: ",
         {"FirmwareVersion \"2.15\""}},
        {"failed conversion",
         "result.ProcessData.3 = 23\ntext.23 = \"processing failed\"\n",
         0,
         0,
         "whole: ",
         {"  ProcessData returned 23 (0x17): 1 call, first ProcessData.3, text \"processing "
          "failed\"",
          "  ProcessData            3        1", "  0               2       0"}},
        // The program ends by the interrupt once it has closed the module:
        // the tap records the interrupt during the call it came in.
        {"interrupted",
         "raise.Recv.2 = SIGINT\n",
         0,
         1,
         "interrupted: SIGINT during Recv.2; the recording goes on to call 25, Close.1",
         {"  Recv                   2        0"}},
        {"faulted",
         "fault.Stop = SIGSEGV\n",
         0,
         1,
         "a call did not return: call 31, Stop.1",
         {"  Stop did not return"}},
        {"write failure",
         "",
         6000,
         1,
         "the recording ends early: a write to the recording failed",
         {}},
    };
    return kinds;
}

TEST(SessionTool, EachCommandOnEachKindOfRecording) {
    const Bench bench;
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        const fs::path recording = bench.Path(std::string(kind.name) + ".txt");
        const e2e::Outcome run =
            bench.Record(recording.filename().string(),
                         {.scenario = kind.scenario, .file_size_limit = kind.file_size_limit});
        // The run's exit status is left unjudged here, since some kinds end by a signal, a fault
        // or a failed write. What matters is that a recording was left behind to read.
        ASSERT_TRUE(fs::exists(recording)) << run.err;

        const ToolRun check = Tool({"check", recording.string()});
        EXPECT_EQ(check.status, kind.check_status) << check.out << check.err;
        auto lines = Lines(check.out);
        ASSERT_GE(lines.size(), 3u) << check.out;
        EXPECT_TRUE(lines[0].starts_with(recording.string() + ": a recording of ")) << lines[0];
        // Check prints the count of calls, then the calls per operation, then one line per failed
        // call, then the ending. Moving the last line to index 2 gives the ending a fixed place
        // however many failures stand between; the checks on the summary and the picture below
        // reuse it.
        lines[2] = lines.back();  // after the failed calls, how it ends
        EXPECT_TRUE(lines[2].starts_with(kind.ending)) << lines[2];

        const ToolRun summary = Tool({"summary", recording.string()});
        EXPECT_EQ(summary.status, 0) << summary.err;
        for (const std::string& part : kind.summary)
            EXPECT_TRUE(Has(summary.out, part)) << part << "\n" << summary.out;
        // The summary must repeat check's ending word for word, so the two commands cannot tell
        // different stories about one file.
        EXPECT_TRUE(Has(summary.out, "\nEnded            " + lines[2] + "\n")) << summary.out;

        const ToolRun same = Tool({"diff", recording.string(), recording.string()});
        EXPECT_EQ(same.status, 0) << same.out << same.err;
        // Equal sessions give status 0 and no output at all. This holds for recordings that are
        // not whole too: diff judges whether two files differ, not whether they are complete.
        EXPECT_EQ(same.out, "");

        const fs::path svg = bench.Path(std::string(kind.name) + ".svg");
        const ToolRun plot = Tool({"plot", recording.string(), "-o", svg.string()});
        EXPECT_EQ(plot.status, 0) << plot.err;
        const std::string picture = ReadFile(svg);
        EXPECT_TRUE(picture.starts_with("<?xml")) << picture.substr(0, 100);
        // The picture carries just the part of the ending before its first colon: "whole: 32
        // calls, the last Close.1" appears there as "whole". An ending without a colon would be
        // looked for in full, as find then returns npos.
        EXPECT_TRUE(Has(picture, "recording ends: " + lines[2].substr(0, lines[2].find(':'))))
            << lines[2];
    }

    // Without the interrupt (a signal the tap did not see, between calls),
    // the recording is told as ended by a signal.
    std::string text = ReadFile(bench.Path("interrupted.txt"));
    // The search starts with the line end before the setting, so that it matches only at the start
    // of a line. The erasure begins one character later and takes the setting with its own line
    // end, which leaves the neighbouring lines joined by a single line end.
    const std::size_t raised = text.find("\nraise.Recv.2 = SIGINT\n");
    ASSERT_NE(raised, std::string::npos);
    text.erase(raised + 1, std::string_view("raise.Recv.2 = SIGINT\n").size());
    WriteFile(bench.Path("told.txt"), text);
    const ToolRun told = Tool({"check", bench.Path("told.txt").string()});
    EXPECT_EQ(told.status, 1);
    EXPECT_TRUE(Has(told.out,
                    "\nended by a signal: the process ended after call 25, Close.1 without "
                    "closing the recording"))
        << told.out;
}

// A failure is what the program takes for one, in every command alike: a
// code other than 0 (not Close's, which the program does not examine), a
// receive of fewer or more words than wanted or a negative count, a refused
// channel word; each with what the program said about it.
TEST(SessionTool, FailuresAreWhatTheProgramTakesForOne) {
    const Bench bench;
    const fs::path healthy = bench.Path("healthy.txt");
    // This run is the baseline of each diff below and the source of the channel word that is
    // replaced, so it has to succeed before any row is worth reading.
    ASSERT_EQ(bench.Record("healthy.txt", {.scenario = ""}).exit_status, 0);
    const std::string short_said =
        "the program said \"Error: the quantity received 37 sempls is not equal to quantity "
        "required 64\"";
    // One row makes one recording. Most failures come from the scenario at recording time; a
    // change in edit is made to the finished file afterwards. The expected texts are parts of the
    // output, so a row may stop short of the end of a line.
    struct Row {
        const char* name;
        std::string scenario;                     // recorded with it
        std::map<std::string, std::string> edit;  // then these settings changed
        std::uint64_t failed;
        std::string check_line;  // check's line for the failure
        std::string summary;     // the summary's Failures line
        std::string diff;        // what diff against the healthy session says
    };
    // The call numbers follow from the order of a session: 18 calls up to the last channel, one
    // more, Start as 20, then a receive and a conversion for each portion, which makes Recv.3 call
    // 25. In the row where Start fails, the program asks for the error text as call 21 where the
    // healthy session receives, so diff reports other operations from 21 on.
    const std::vector<Row> rows = {
        {"short receive",
         "recv.3 = 37\n",
         {},
         1,
         "  failed: call 25, Recv.3: 37 of 64 words; " + short_said,
         "  Recv returned 37 of 64 words wanted: 1 call, first Recv.3, " + short_said,
         "    25 Recv.3: -> 64 | -> 37 (37 of 64 words)"},
        {"receive of nothing",
         "recv.3 = 0\n",
         {},
         1,
         "  failed: call 25, Recv.3: 0 of 64 words; the program said \"Error: the quantity "
         "received 0 sempls",
         "  Recv returned 0 of 64 words wanted: 1 call, first Recv.3, ",
         "-> 64 | -> 0"},
        {"long receive",
         "recv.3 = 65\n",
         {},
         1,
         "  failed: call 25, Recv.3: 65 of 64 words; the program said \"Error: the quantity "
         "received 65 sempls is not equal to quantity required 64\"",
         "  Recv returned 65 of 64 words wanted: 1 call, first Recv.3, ",
         "-> 64 | -> 65"},
        {"negative receive",
         "recv.3 = -1\n",
         {},
         1,
         "  failed: call 25, Recv.3: no data (-1); the program said \"Error: It is not possible "
         "to obtain the data from crait\"",
         "  Recv returned -1: 1 call, first Recv.3, the program said \"Error: It is not "
         "possible to obtain the data from crait\"",
         "-> 64 | -> -1 (no data (-1))"},
        {"refused channel word",
         "",
         {{"lchannel.4", "0xFFFF0001"}},
         1,
         "  failed: call 6, CreateLChannel.4: refused channel word 0xFFFF0001; the program "
         "stores it unchecked",
         "  CreateLChannel returned 0xFFFF0001, a refused channel word: 1 call, first "
         "CreateLChannel.4, the program stores it unchecked",
         "-> 0xFFFF0001 (refused channel word 0xFFFF0001)"},
        {"failed code with its text",
         "result.Start = 77\ntext.77 = \"start refused\"\n",
         {},
         1,
         "  failed: call 20, Start.1: code 77; text \"start refused\"",
         "  Start returned 77 (0x4D): 1 call, first Start.1, text \"start refused\"",
         "the operations called differ from call 21 on"},
        {"Close's code, which the program does not examine",
         "result.Close = 12\n",
         {},
         0,
         "",
         "Failures\n  none\n",
         "    32 Close.1: -> 0 | -> 12\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string(row.name) + ".txt";
        // The program is expected to end with status 0 even when a call of its session failed, so
        // the exit status cannot tell a failing session from a healthy one; the recording has to.
        ASSERT_EQ(bench.Record(name, {.scenario = row.scenario}).exit_status, 0);
        const fs::path recording = bench.Path(name);
        if (!row.edit.empty()) {
            // The setting and the result in the call's comment line.
            std::string text;
            // Rewrites the file line by line and replaces the whole line of a setting whose key is
            // in edit. The key is matched together with " = ", so lchannel.4 cannot match
            // lchannel.40.
            for (const std::string& line : Lines(ReadFile(recording))) {
                std::string out = line;
                for (const auto& [key, value] : row.edit) {
                    if (line.starts_with(key + " = ")) out = key + " = " + value;
                }
                text += out + "\n";
            }
            const std::string lchannel4 = "lchannel.4 = ";
            if (row.edit.count("lchannel.4")) {
                const std::string old_word = ReadFile(healthy).substr(
                    ReadFile(healthy).find(lchannel4) + lchannel4.size(), 10);
                const std::size_t at = text.find("-> " + old_word + "\n");
                ASSERT_NE(at, std::string::npos);
                text.replace(at + 3, 10, row.edit.at("lchannel.4"));
            }
            WriteFile(recording, text);
        }
        const ToolRun check = Tool({"check", recording.string()});
        EXPECT_TRUE(Has(check.out, ", " + std::to_string(row.failed) + " failed\n")) << check.out;
        EXPECT_TRUE(row.check_line.empty() || Has(check.out, row.check_line)) << check.out;
        const ToolRun summary = Tool({"summary", recording.string()});
        EXPECT_TRUE(Has(summary.out, row.summary)) << summary.out;
        const ToolRun diff = Tool({"diff", healthy.string(), recording.string()});
        // Each row must differ from the healthy session, also the one in which Close returns 12
        // and no failure is counted: a difference between sessions need not be a failure.
        EXPECT_EQ(diff.status, 1) << diff.out;
        EXPECT_TRUE(Has(diff.out, row.diff)) << diff.out;
        const fs::path svg = bench.Path(std::string(row.name) + ".svg");
        ASSERT_EQ(Tool({"plot", recording.string(), "-o", svg.string()}).status, 0);
        const std::string picture = ReadFile(svg);
        const std::vector<std::string> picture_lines = Lines(picture);
        // Counts the failure marks by the lines of the SVG that begin with such a path, so each
        // mark has to stand at the start of a line of its own. The number must equal the failures
        // check counted, which is none for Close's code.
        const auto triangles = static_cast<std::uint64_t>(std::count_if(
            picture_lines.begin(), picture_lines.end(),
            [](const std::string& line) { return line.starts_with("<path class=\"failure\""); }));
        EXPECT_EQ(triangles, row.failed) << picture;
        if (row.failed > 0) {
            // Named on hover and in the legend under the timeline.
            const std::string named = row.check_line.substr(row.check_line.find("call "));
            // Quotes in the title are written as &quot; in the picture. Only the opening of the
            // title is compared, since the row's text may itself be just the beginning of what is
            // said.
            const std::string xml = std::regex_replace(named, std::regex("\""), "&quot;");
            EXPECT_TRUE(Has(picture, "<title>" + xml)) << picture;
            EXPECT_TRUE(Has(picture, "<text class=\"legend\" x=\"20\" y=\"")) << picture;
        }
    }
}

TEST(SessionTool, DiffFindsExactlyTheChanges) {
    const TempDir dir;
    const std::string a = (dir / "a.txt").string(), b = (dir / "b.txt").string(),
                      c = (dir / "c.txt").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(a, {}));
    session_fixture::Synthetic changed;
    changed.firmware = "2.15";
    // Channel 3 normally reads 400 Hz. At portion 4 it becomes 404, and |400 - 404| / 404 is
    // 0.0099, the figure the report gives, so the change is measured against the larger value. At
    // portion 2 it becomes 400.04, a relative change of 0.0001, which a tolerance of 0.001 hides.
    changed.frequency = [](int p, int ch) {
        const double f = 100.0 * (ch + 1);
        if (ch == 3 && p == 4) return f * 1.01;    // beyond 0.001
        if (ch == 3 && p == 2) return f * 1.0001;  // within it
        return f;
    };
    // The third receive takes 981000 us in place of 327000, exactly three times as long. That is
    // beyond the default factor of 2 but not beyond 3, which is why the section on durations is
    // absent when --factor 3 is given below.
    changed.recv_us = [](int p) { return std::uint64_t{p == 3 ? 981000u : 327000u}; };
    ASSERT_TRUE(session_fixture::WriteSynthetic(b, changed));

    const ToolRun same = Tool({"diff", a, a});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "");
    const ToolRun diff = Tool({"diff", a, b, "--tolerance", "0.001"});
    EXPECT_EQ(diff.status, 1) << diff.err;
    // The whole output is compared, so this fixes the order of the sections and also shows that
    // nothing else is reported: neither the smaller change at portion 2 nor a section on calls.
    EXPECT_EQ(
        diff.out,
        "A: " + a + "\nB: " + b +
            "\n"
            "\nIdentification and configuration (A | B)\n"
            "  FirmwareVersion  \"2.14\" | \"2.15\"\n"
            "\nFrequencies beyond a relative tolerance of 0.001 (A | B)\n"
            "  channel 3: 1 portion, first portion 4, largest 0.0099 at portion 4: 400 | 404 Hz\n"
            "\nDurations beyond a factor of 2 (A | B)\n"
            "  Recv: 1 call, first Recv.3, largest factor 3 at Recv.3: 327000 | 981000 us\n");
    // Without a tolerance the smaller change counts too; with a larger factor the duration does
    // not.
    const ToolRun exact = Tool({"diff", a, b, "--factor", "3"});
    EXPECT_TRUE(
        Has(exact.out, "  channel 3: 2 portions, first portion 2, largest 0.0099 at portion 4"))
        << exact.out;
    EXPECT_FALSE(Has(exact.out, "Durations")) << exact.out;

    EXPECT_FALSE(Has(diff.out, "Calls")) << diff.out;
}

// Where the sequence of operations differs is told apart from the calls
// whose results differ while the operations agree: a handle that differs is
// a result, not another operation.
TEST(SessionTool, DiffTellsOtherOperationsFromOtherResults) {
    const TempDir dir;
    // The session with the channel word of its first CreateLChannel (call 3)
    // changed, in its setting and in its call line.
    const auto other_handle = [](const std::string& text) {
        // Changes the word in the call line first and in the setting second. The old and new words
        // have the same length, so no position shifts. The replacement of 13 characters covers the
        // arrow, its space and the ten characters of the word, and leaves the line end in place.
        // The word is searched for with its arrow and line end, so the setting's line cannot be
        // hit by mistake.
        const std::string key = "\nlchannel.1 = ";
        const std::size_t at = text.find(key);
        const std::string word = text.substr(at + key.size(), 10);
        std::string out = text;
        out.replace(out.find("-> " + word + "\n"), 13, "-> 0x012BC501");
        out.replace(out.find(key) + key.size(), 10, "0x012BC501");
        return out;
    };
    const std::string healthy = (dir / "healthy.txt").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(healthy, {}));
    // The key with its leading line end is 14 characters long, and the word after it is 10. It is
    // needed for the A side of the expected line.
    const std::string word =
        ReadFile(healthy).substr(ReadFile(healthy).find("\nlchannel.1 = ") + 14, 10);
    session_fixture::Synthetic failing, unclosed;
    // A conversion that fails at portion 3 ends the session early: ProcessData.3 is call 26, the
    // request for the error text 27 and Close 28, where the healthy session has 32 calls. The
    // session left unclosed stops after call 30 and so lacks Stop and Close.
    failing.failed_portion = 3;
    unclosed.close = false;
    const std::string handle = (dir / "handle.txt").string(), fails = (dir / "fails.txt").string(),
                      both = (dir / "both.txt").string(), open = (dir / "open.txt").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(fails, failing));
    ASSERT_TRUE(session_fixture::WriteSynthetic(open, unclosed));
    WriteFile(handle, other_handle(ReadFile(healthy)));
    WriteFile(both, other_handle(ReadFile(fails)));
    const std::string handle_line = "    3 CreateLChannel.1: -> " + word + " | -> 0x012BC501\n";
    const std::string converted_line = "    26 ProcessData.3: -> 0 | -> 23 (code 23)\n";
    // From the first call that differs in its operation, three calls of each side are shown. A has
    // six left, 27 to 32, and is cut to three; B has just two, 27 and 28. The conversion in call
    // 26 is not part of this, as both sides call the same operation there and only its result
    // differs.
    const std::string diverging =
        "  the operations called differ from call 27 on:\n"
        "    A 27 Recv.4: QMX27_Recv desc=same Buffer=set Second=null Wanted=64 TimeoutMs=2000 "
        "-> 64\n"
        "      28 ProcessData.4: QMX27_ProcessData desc=same Source=set Dest=set Frequency=set "
        "WordCount=64 -> 0\n"
        "      29 Recv.5: QMX27_Recv desc=same Buffer=set Second=null Wanted=64 TimeoutMs=2000 "
        "-> 64\n"
        "    B 27 GetErrorString.1: QMX27_GetErrorString Code=23 -> \"processing failed\"\n"
        "      28 Close.1: QMX27_Close desc=same -> 0\n";
    const struct {
        const char* name;
        std::string b;
        std::string calls;  // the Calls part of the report
    } cases[] = {
        {"the same operations, another handle", handle,
         "\nCalls: 32 | 32\n  results that differ where the operations agree: 1 call\n" +
             handle_line},
        {"other operations after another result", fails,
         "\nCalls: 32 | 28\n" + diverging +
             "  results that differ where the operations agree: 1 call\n" + converted_line},
        {"both", both,
         "\nCalls: 32 | 28\n" + diverging +
             "  results that differ where the operations agree: 2 calls\n" + handle_line +
             converted_line},
        {"calls more", open,
         "\nCalls: 32 | 30\n  the operations called differ from call 31 on:\n"
         "    A 31 Stop.1: QMX27_Stop desc=same -> 0\n"
         "      32 Close.1: QMX27_Close desc=same -> 0\n    B (no call 31)\n"
         "  ended: whole: 32 calls, the last Close.1 | incomplete: cut short after call 30, "
         "ProcessData.5: it lacks the line that ends a whole recording\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = Tool({"diff", healthy, c.b});
        EXPECT_EQ(run.status, 1) << run.err;
        const std::size_t at = run.out.find("\nCalls: ");
        ASSERT_NE(at, std::string::npos) << run.out;
        // The section on calls ends at the next blank line or at the end of the output. The length
        // next + 1 - at keeps the line end of its last line and leaves the blank line out.
        const std::size_t next = run.out.find("\n\n", at + 1);
        EXPECT_EQ(run.out.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at),
                  c.calls);
    }
    // More results than are shown: the first few, then a count.
    std::string many = ReadFile(healthy);
    // Gives the first eight channels, calls 3 to 10, another word. Five are listed, up to
    // CreateLChannel.5 in call 7, and the other three are only counted. The new word's high half
    // is 0x7FFF and not 0xFFFF, so these are differing results and not refused channels.
    for (int n = 1; n <= 8; ++n) {
        const std::string key = "\nlchannel." + std::to_string(n) + " = ";
        const std::size_t at = many.find(key) + key.size();
        const std::string old_word = many.substr(at, 10);
        many.replace(many.find("-> " + old_word + "\n"), 13, "-> 0x7FFF0000");
        many.replace(many.find(key) + key.size(), 10, "0x7FFF0000");
    }
    WriteFile(dir / "many.txt", many);
    const ToolRun run = Tool({"diff", healthy, (dir / "many.txt").string()});
    EXPECT_TRUE(Has(run.out, "  results that differ where the operations agree: 8 calls\n"));
    EXPECT_TRUE(Has(run.out, "\n    7 CreateLChannel.5: -> ")) << run.out;
    EXPECT_FALSE(Has(run.out, "CreateLChannel.6: -> ")) << run.out;
    EXPECT_TRUE(Has(run.out, "\n    and 3 more\n")) << run.out;
}

TEST(SessionTool, CutRecordingReplaysToTheReportsPrefix) {
    const Bench bench;
    const fs::path recording = bench.Path("whole.txt");
    const e2e::Outcome direct = bench.Record("whole.txt", {.scenario = ""});
    ASSERT_EQ(direct.exit_status, 0) << direct.err;

    const fs::path cut = bench.Path("cut.txt");
    const ToolRun run =
        Tool({"cut", recording.string(), "--until", "ProcessData.3", "-o", cut.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = ReadFile(cut);
    // All that stands before the cut's own closing comment must be a prefix of the source, byte
    // for byte: a cut copies the records and does not write them anew.
    EXPECT_TRUE(
        ReadFile(recording).starts_with(text.substr(0, text.rfind("# The recording ends here"))));
    EXPECT_TRUE(text.ends_with("ends_early = \"cut by qmx27session\"\n"))
        << text.substr(text.size() - 200);
    const ToolRun check = Tool({"check", cut.string()});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(Has(check.out,
                    "the recording ends early: cut by qmx27session (after call 26, ProcessData.3)"))
        << check.out;

    // The replay gives the report up to the third portion, then the calls
    // beyond the cut are out of the recording.
    const e2e::Outcome replay = bench.Replay(cut);
    const std::string portion4 = "Received 4 portion of the data";
    // This position only proves that the third portion's line is in the direct output. The
    // comparison itself runs to prefix_end, two characters before the fourth portion's message,
    // which leaves out the CR LF that precedes it.
    const std::size_t prefix =
        direct.out.find("\r\n", direct.out.find("Received 3 portion of the data"));
    ASSERT_NE(prefix, std::string::npos);
    const std::size_t prefix_end = direct.out.find(portion4) - std::string("\r\n").size();
    EXPECT_EQ(replay.out.substr(0, prefix_end), direct.out.substr(0, prefix_end));
    EXPECT_TRUE(Has(replay.out,
                    "QMX27 replay: call 1 of QMX27_Stop is not in the recording, which ends early: "
                    "cut by qmx27session"))
        << replay.out;
    EXPECT_FALSE(Has(replay.out, portion4));

    // Cut at the last call, the recording is the same; a range keeps its calls.
    const fs::path all = bench.Path("all.txt");
    // When the cut ends at the last call nothing is lost, so the output has to be identical to the
    // source, with no note that it ends early.
    ASSERT_EQ(Tool({"cut", recording.string(), "--until", "Close.1", "-o", all.string()}).status,
              0);
    EXPECT_EQ(ReadFile(all), ReadFile(recording));
    const fs::path range = bench.Path("range.txt");
    // The two ends are named in the two ways the tool takes, by operation and by number. Recv.2 is
    // call 23, so the range 23 to 27 holds Recv.2, ProcessData.2, Recv.3, ProcessData.3 and
    // Recv.4: three receives and two conversions. Both ends belong to the range.
    ASSERT_EQ(
        Tool({"cut", recording.string(), "--from", "Recv.2", "--until", "27", "-o", range.string()})
            .status,
        0);
    const ToolRun range_check = Tool({"check", range.string()});
    EXPECT_TRUE(Has(range_check.out, "a recording of 5 calls, 0 failed\n  Recv 3, ProcessData 2\n"))
        << range_check.out;
    // Naming the recording as its own output is refused with status 2. The copy made above, equal
    // to the recording at that time, serves to show that the refused command left the recording
    // unchanged.
    EXPECT_EQ(Tool({"cut", recording.string(), "--until", "3", "-o", recording.string()}).status,
              2);
    EXPECT_EQ(ReadFile(all), ReadFile(recording));

    // A recording with CR LF line ends (made on Windows, or edited there)
    // is cut in its own line ends, and replays alike.
    std::string crlf;
    for (const char c : ReadFile(recording))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const fs::path windows = bench.Path("windows.txt"), windows_cut = bench.Path("windows-cut.txt");
    WriteFile(windows, crlf);
    ASSERT_EQ(
        Tool({"cut", windows.string(), "--until", "ProcessData.3", "-o", windows_cut.string()})
            .status,
        0);
    const std::string cut_crlf = ReadFile(windows_cut);
    EXPECT_TRUE(cut_crlf.ends_with("\r\nends_early = \"cut by qmx27session\"\r\n"));
    // The first LF of the cut must be the one belonging to its first CR LF, so no bare LF comes
    // before it. The check above covers the line ends around the lines the tool adds.
    EXPECT_EQ(cut_crlf.find('\n'), cut_crlf.find("\r\n") + 1);
    EXPECT_EQ(bench.Replay(windows_cut).out, replay.out);
}

// A recording longer than a scenario may be, read line by line: the counts
// and the comparison come out whole (the memory it takes is counted in
// session_alloc_test.cpp).
TEST(SessionTool, ALongRecordingIsSummarisedAndComparedWhole) {
    const TempDir dir;
    const std::string long_one = (dir / "long.txt").string();
    session_fixture::Synthetic session;
    session.portions = 2000;
    // The last term runs from 0 to 0.999 and begins again every thousand portions. Channel 0 is
    // therefore exactly 100 at portions 1000 and 2000, and its row in the summary must show
    // 100.000 with all 2000 readings counted.
    session.frequency = [](int p, int ch) { return 100.0 * (ch + 1) + 0.001 * (p % 1000); };
    ASSERT_TRUE(session_fixture::WriteSynthetic(long_one, session));
    // Secures the premise of the test: the file really exceeds 1 MiB. If the synthetic sessions
    // ever became more compact, this would fail and the test would not go on proving less than its
    // name says.
    ASSERT_GT(fs::file_size(long_one), std::size_t{1} << 20);
    const ToolRun diff = Tool({"diff", long_one, long_one});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    const ToolRun summary = Tool({"summary", long_one});
    EXPECT_TRUE(
        Has(summary.out, "  Recv                2000        0     327000     327000     327000\n"))
        << summary.out;
    EXPECT_TRUE(Has(summary.out, "  0            2000       0            100.000 ")) << summary.out;
}

// ---- The picture ---------------------------------------------------------------

struct PanelGeometry {
    // Where a panel lies in the picture and which frequencies it spans, taken from the data-
    // attributes of the SVG. f1 belongs to the top edge at y and f0 to the bottom edge at y +
    // height.
    int channel = 0;
    double x = 0, y = 0, width = 0, height = 0, f0 = 0, f1 = 0;
};
struct PlotData {
    double span_s = 0;
    std::map<int, PanelGeometry> panels;
    std::map<int, std::vector<std::pair<double, double>>> points;  // (x, y) by channel
};

// Reads back what the picture states about itself. The patterns fix the order and form of the
// attributes, so a change in the way the SVG is written leaves panels or points empty and does not
// raise an error. Tests therefore check the number of panels or points, or use at(), before they
// trust the values.
PlotData ReadPlot(const std::string& svg) {
    PlotData data;
    std::smatch m;
    if (std::regex_search(svg, m, std::regex("data-span-s=\"([^\"]+)\"")))
        data.span_s = std::stod(m[1]);
    const std::regex panel(
        "<g class=\"panel\" data-channel=\"(\\d+)\" data-x=\"(\\d+)\" data-y=\"(\\d+)\" "
        "data-width=\"(\\d+)\" data-height=\"(\\d+)\" data-f0=\"([^\"]+)\" data-f1=\"([^\"]+)\">");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), panel);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& g = *it;
        PanelGeometry p{std::stoi(g[1]), std::stod(g[2]), std::stod(g[3]), std::stod(g[4]),
                        std::stod(g[5]), std::stod(g[6]), std::stod(g[7])};
        data.panels[p.channel] = p;
    }
    const std::regex line(
        "<polyline class=\"freq\" data-channel=\"(\\d+)\"[^>]* points=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), line); it != std::sregex_iterator();
         ++it) {
        std::istringstream points((*it)[2].str());
        // If a channel is drawn as several polylines, their points are joined in the order of the
        // document.
        auto& list = data.points[std::stoi((*it)[1])];
        for (std::string point; points >> point;) {
            const std::size_t comma = point.find(',');
            list.emplace_back(std::stod(point.substr(0, comma)),
                              std::stod(point.substr(comma + 1)));
        }
    }
    return data;
}

// The frequency and time a point of a panel stands for.
double FrequencyAt(const PanelGeometry& p, double y) {
    // The y of an SVG grows downwards, so the height above the bottom has to be turned round. With
    // f0 = 100, f1 = 200, y = 50 and height = 100, a point at 75 lies a quarter of the way down
    // and stands for 200 - 0.25 * 100 = 175 Hz.
    return p.f1 - (y - p.y) / p.height * (p.f1 - p.f0);
}
double TimeAt(const PanelGeometry& p, double span_s, double x) {
    // The left edge of the panel stands for second 0 and the right edge for span_s.
    return (x - p.x) / p.width * span_s;
}

// When each conversion of a synthetic session returned, in seconds, as its
// call lines say.
std::vector<double> ConversionTimes(const std::string& recording) {
    // A call line gives the start of a call and, after the plus sign, how long it took. A
    // conversion is placed at its return, so the two are added: "0.000010 +0.000040" gives
    // 0.000050 s. The times come in the order of the portions, so times[0] belongs to portion 1.
    std::vector<double> times;
    const std::regex line("^# (\\d+\\.\\d+) \\+(\\d+\\.\\d+) QMX27_ProcessData");
    std::istringstream in(ReadFile(recording));
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) times.push_back(std::stod(m[1]) + std::stod(m[2]));
    }
    return times;
}

// Noise of a few millihertz on kilohertz is drawn as small as it is: the
// panel spans at least 20 ppm of the value, its title gives the range in Hz
// and ppm, and each point its value on hover.
TEST(SessionTool, PlotSaysHowLargeAChangeIs) {
    const TempDir dir;
    const fs::path recording = dir / "noise.txt", svg = dir / "noise.svg";
    session_fixture::Synthetic session;
    session.channels = 1;
    // The portions alternate between 2718.143 and 2718.14 Hz. The range of 0.003 Hz is 0.003 /
    // 2718.14, about 1.1 ppm, much less than the least span of 20 ppm or about 0.054 Hz. The panel
    // must therefore take the least span and not stretch the noise to its full height.
    session.frequency = [](int p, int) { return 2718.14 + 0.003 * (p % 2); };
    ASSERT_TRUE(session_fixture::WriteSynthetic(recording.string(), session));
    ASSERT_EQ(Tool({"plot", recording.string(), "-o", svg.string()}).status, 0);
    const std::string picture = ReadFile(svg);
    const PlotData plot = ReadPlot(picture);
    ASSERT_EQ(plot.panels.size(), 1u);
    const PanelGeometry& panel = plot.panels.begin()->second;
    // The lower and upper bounds leave 0.1 percent of room for rounding and for the value that the
    // 20 ppm are taken of, which may lie anywhere within the noise.
    EXPECT_GE(panel.f1 - panel.f0, 2718.14 * 20e-6 * 0.999);
    EXPECT_LT(panel.f1 - panel.f0, 2718.14 * 20e-6 * 1.001);
    EXPECT_TRUE(Has(picture, ">channel 0, Hz</text>")) << picture;
    EXPECT_TRUE(Has(picture, ">range 0.003 Hz, 1.1 ppm</text>")) << picture;
    EXPECT_TRUE(Has(picture, "<title>2718.143 Hz at ")) << picture;
    EXPECT_TRUE(Has(picture, "<title>2718.14 Hz at ")) << picture;
}

TEST(SessionTool, PlotPointsAreTheRecordingsValues) {
    const TempDir dir;
    const fs::path recording = dir / "five.txt", svg = dir / "five.svg";
    session_fixture::Synthetic session;
    // The channels whose number divides by 3 stay constant and the others rise with each portion.
    // Channel 2 goes from 307.5... in steps of 15, reaching 375 at portion 5, so both flat and
    // sloping lines are read back.
    const auto frequency = [](int p, int ch) { return 100.0 * (ch + 1) + 7.5 * p * (ch % 3); };
    session.frequency = frequency;
    ASSERT_TRUE(session_fixture::WriteSynthetic(recording.string(), session));
    ASSERT_EQ(Tool({"plot", recording.string(), "-o", svg.string()}).status, 0);
    const PlotData plot = ReadPlot(ReadFile(svg));
    const std::vector<double> times = ConversionTimes(recording);
    ASSERT_EQ(times.size(), 5u);
    ASSERT_EQ(plot.panels.size(), 16u);
    for (const auto& [channel, panel] : plot.panels) {
        SCOPED_TRACE(channel);
        const auto& points = plot.points.at(channel);
        ASSERT_EQ(points.size(), 5u);
        // Three decimals of a pixel, and the time to the same precision.
        const double df = (panel.f1 - panel.f0) / panel.height * 0.001,
                     dt = plot.span_s / panel.width * 0.001;
        for (int p = 1; p <= 5; ++p) {
            const auto [x, y] = points[static_cast<std::size_t>(p - 1)];
            EXPECT_NEAR(FrequencyAt(panel, y), frequency(p, channel), df);
            EXPECT_NEAR(TimeAt(panel, plot.span_s, x), times[static_cast<std::size_t>(p - 1)], dt);
        }
    }

    // An hour's worth of portions: at most two points per pixel column, and
    // a single portion's spike still shows at its value.
    const fs::path hour = dir / "hour.txt", hour_svg = dir / "hour.svg";
    session_fixture::Synthetic long_session;
    // At 327 ms for each receive, 11000 portions last about 3600 seconds.
    long_session.portions = 11000;
    long_session.frequency = [](int p, int ch) {
        // One portion of channel 0 leaps to 5000 Hz among values from 100 to 106. Thinning the
        // points by taking every nth one, or by averaging, would lose it; keeping the extremes of
        // each pixel column does not.
        return ch == 0 && p == 6789 ? 5000.0 : 100.0 * (ch + 1) + (p % 7);
    };
    ASSERT_TRUE(session_fixture::WriteSynthetic(hour.string(), long_session));
    ASSERT_EQ(Tool({"plot", hour.string(), "-o", hour_svg.string()}).status, 0);
    const std::string picture = ReadFile(hour_svg);
    // Sixteen channels of 11000 portions are 176000 readings. The limit on the size shows that the
    // file does not grow with each of them.
    EXPECT_LT(picture.size(), 400000u);
    const PlotData long_plot = ReadPlot(picture);
    const PanelGeometry& zero = long_plot.panels.at(0);
    const auto& points = long_plot.points.at(0);
    EXPECT_LE(points.size(), 2 * static_cast<std::size_t>(zero.width));
    double highest = 0;
    for (const auto& [x, y] : points) highest = std::max(highest, FrequencyAt(zero, y));
    EXPECT_NEAR(highest, 5000.0, (zero.f1 - zero.f0) / zero.height * 0.001);
    // Channel 5 reads between 600 and 606 Hz. The margin of 0.01 Hz on either side is for
    // coordinates rounded to a fraction of a pixel; anything beyond it would be a value the
    // recording does not hold.
    for (const auto& [x, y] : long_plot.points.at(5)) {
        const double f = FrequencyAt(long_plot.panels.at(5), y);
        EXPECT_TRUE(f > 599.99 && f < 606.01) << f;
    }
}

// A PNG rendered from the SVG by librsvg, read as pixels through netpbm.
struct Picture {
    // An image of width times height pixels, three bytes for each in the order red, green, blue,
    // row after row from the top. A width of 0 means that rendering failed.
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // The position is not checked against the size; the callers keep x and y within the picture or
    // within a panel.
    const unsigned char* At(int x, int y) const {
        return &rgb[3 * (static_cast<std::size_t>(y) * width + x)];
    }
    bool Blue(int x, int y) const {  // the frequency line's colour
        const unsigned char* p = At(x, y);
        // Blue has to stand out by more than 60 over red, which no grey does since its three parts
        // are equal, and green has to stay below 140, which shuts out white and pale shades.
        // Fainter pixels at the softened edge of a line may fail the test and are then not
        // counted.
        return p[2] > 100 && p[2] > p[0] + 60 && p[1] < 140;
    }
};

// Converts in two steps through files beside the SVG, and gives back an empty Picture on any
// trouble: a failed command, another header or a wrong number of bytes. It raises no test failure
// itself, so a caller must look at width before it reads a pixel.
Picture Render(const fs::path& svg) {
    const fs::path png = svg.string() + ".png", ppm = svg.string() + ".ppm";
    const std::string command = "rsvg-convert -f png -o " + ShellQuoted(png.string()) + " " +
                                ShellQuoted(svg.string()) + " && pngtopnm " +
                                ShellQuoted(png.string()) + " >" + ShellQuoted(ppm.string());
    Picture picture;
    if (std::system(command.c_str()) != 0) return picture;
    const std::string data = ReadFile(ppm);
    std::istringstream in(data);
    std::string magic;
    int max = 0;
    in >> magic >> picture.width >> picture.height >> max;
    // In a binary PPM exactly one whitespace character follows the largest value, and the pixels
    // begin right after it. Reading on with >> would also swallow pixel bytes that happen to equal
    // a space or a line end.
    in.get();
    // Accepts just the binary colour form with one byte per sample, since the pixels are copied
    // below without any conversion.
    if (magic != "P6" || max != 255) return Picture{};
    picture.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(in.tellg()), data.end());
    // The size must match exactly, so a picture cut short is refused here and At cannot read past
    // the end for a position inside the picture.
    if (picture.rgb.size() !=
        3u * static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height)) {
        return Picture{};
    }
    return picture;
}

TEST(SessionTool, RenderedPlotShowsAFrequencyStepWhereItBelongs) {
    E2E_REQUIRE_TOOL("rsvg-convert", "librsvg2-bin");
    E2E_REQUIRE_TOOL("pngtopnm", "netpbm");
    const TempDir dir;
    const fs::path recording = dir / "step.txt", svg = dir / "step.svg";
    session_fixture::Synthetic session;
    session.portions = 40;
    session.channels = 1;
    // Portion 20 is the last low one and 21 the first high one. In the list of times these are the
    // entries 19 and 20, which is where the step is looked for below.
    session.frequency = [](int p, int) { return p <= 20 ? 1000.0 : 2000.0; };
    ASSERT_TRUE(session_fixture::WriteSynthetic(recording.string(), session));
    ASSERT_EQ(Tool({"plot", recording.string(), "-o", svg.string()}).status, 0);
    const PlotData plot = ReadPlot(ReadFile(svg));
    const PanelGeometry& panel = plot.panels.at(0);
    const Picture picture = Render(svg);
    ASSERT_GT(picture.width, 0) << "rsvg-convert or pngtopnm failed";

    // Not blank: a good part of the picture is drawn, in several colours.
    std::size_t drawn = 0;
    std::set<int> colours;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const unsigned char* p = picture.At(x, y);
            if (p[0] < 240 || p[1] < 240 || p[2] < 240) ++drawn;
            // Keeps the upper four bits of each part, so shades that lie close together count as
            // one colour: 0xF8 and 0xFF both become 15. This keeps soft edges from adding a new
            // colour for each slight step.
            colours.insert((p[0] >> 4) << 8 | (p[1] >> 4) << 4 | (p[2] >> 4));
        }
    }
    EXPECT_GT(drawn, static_cast<std::size_t>(picture.width) * picture.height / 20);
    EXPECT_GT(colours.size(), 5u);

    // The line is low before the step and high after it, and it rises
    // between the 20th and the 21st conversion.
    const std::vector<double> times = ConversionTimes(recording);
    ASSERT_EQ(times.size(), 40u);
    // Turns a time into a column, the reverse of TimeAt. It takes one unit of the SVG for one
    // pixel of the rendered picture.
    const auto x_of = [&](double t) { return panel.x + t / plot.span_s * panel.width; };
    // The two levels, 1000 and 2000 Hz, must lie on opposite sides of the panel's middle, so the
    // half in which a blue pixel lies tells its level. Smaller y is higher up and so means the
    // higher frequency.
    const double middle = panel.y + panel.height / 2.0;
    int first_high = -1;
    std::size_t low_before = 0, high_after = 0, wrong = 0;
    // The scan stays inside the panel's edges so that its frame is left out. The columns form the
    // outer loop, so first_high ends up as the leftmost column that holds a blue pixel in the
    // upper half.
    for (int x = static_cast<int>(panel.x) + 1; x < static_cast<int>(panel.x + panel.width) - 1;
         ++x) {
        for (int y = static_cast<int>(panel.y) + 1;
             y < static_cast<int>(panel.y + panel.height) - 1; ++y) {
            if (!picture.Blue(x, y)) continue;
            const bool high = y < middle;
            if (high && first_high < 0) first_high = x;
            // Three pixels on each side of the two conversions allow for the line's width and its
            // softened edges. Between them the line rises, so pixels there may lie in either half
            // and are not counted.
            if (x < x_of(times[19]) - 3) (high ? wrong : low_before) += 1;
            if (x > x_of(times[20]) + 3) (high ? high_after : wrong) += 1;
        }
    }
    EXPECT_GT(low_before, 50u);
    EXPECT_GT(high_after, 50u);
    EXPECT_EQ(wrong, 0u);
    // If no blue pixel was found in the upper half, first_high is still -1 and this fails.
    EXPECT_GE(first_high, x_of(times[19]) - 3);
    EXPECT_LE(first_high, x_of(times[20]) + 3);
}

// A recording longer than a scenario may be is judged line by line: check
// reads it once, for its calls and for the replay's verdict, and what the
// replay refuses (anywhere in the file) is said before what the session
// tool itself finds; a line is held to the same length either way.
TEST(SessionTool, CheckReadsALongRecordingOnceAndGivesTheReplaysVerdictFirst) {
    const TempDir dir;
    session_fixture::Synthetic session;
    // A session of five portions has 32 calls, and each further portion adds a receive and a
    // conversion: 32 + 2 * 995 = 2022, the count expected of the whole file.
    session.portions = 1000;
    const std::string base_path = (dir / "base.txt").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(base_path, session));
    const std::string base = ReadFile(base_path);
    ASSERT_GT(base.size(), std::size_t{1} << 20);
    // The number of line ends is the number of lines, as the text ends with one. An appended line
    // therefore has the number lines + 1.
    const auto lines = static_cast<std::uint64_t>(std::count(base.begin(), base.end(), '\n'));
    // A setting of another call in the last call's record: the session
    // tool's own fault, which the replay takes.
    const std::string stray = base + "result.Open.2 = 0\n";
    // The text of this line is exactly 1048576 bytes long without its line end, and with one more
    // # in front it is one byte longer. The two cases that use it lie on either side of the
    // replay's limit: the first is left for the session tool to refuse, the second is refused by
    // the replay.
    const std::string long_line = "# " + std::string((std::size_t{1} << 20) - 2, 'x') + "\n";
    // A message beginning with "Scenario PATH" is the replay's verdict, one beginning with "PATH"
    // is the session tool's own. In both.txt the stray setting comes a line before the unknown
    // one, yet the unknown one is reported, since the replay's verdict goes first.
    struct Case {
        const char* name;
        std::string text;
        int status;
        std::string out;  // a part of it
    } cases[] = {
        {"whole.txt", base, 0, ": a recording of 2022 calls, 0 failed\n"},
        {"unknown.txt", base + "bogus = 1\n", 2,
         "not a recording: Scenario PATH line " + std::to_string(lines + 1) +
             ": unknown setting \"bogus\"\n"},
        {"stray.txt", stray, 2,
         "not a recording: PATH line " + std::to_string(lines + 1) +
             ": result.Open.2: a setting of Open.2 in the record of Close.1\n"},
        {"both.txt", stray + "bogus = 1\n", 2,
         "not a recording: Scenario PATH line " + std::to_string(lines + 2) +
             ": unknown setting \"bogus\"\n"},
        {"long_line.txt", base + long_line, 2,
         "not a recording: PATH line " + std::to_string(lines) +
             ": a line longer than 1048576 bytes\n"},
        {"longer_line.txt", base + "#" + long_line, 2,
         "not a recording: Scenario PATH line " + std::to_string(lines + 1) +
             ": the line is longer than 1048576 bytes, the limit for a line of a recording\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        WriteFile(path, c.text);
        // The folder's name is known only at run time, so the word PATH in the expected text is
        // exchanged for the real path here. That is why the cases are not const.
        const std::size_t named = c.out.find("PATH");
        if (named != std::string::npos) c.out.replace(named, 4, path);
        const ToolRun run = Tool({"check", path});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(Has(run.out, c.out)) << run.out << run.err;
    }
}

// A conversion's record gives the frequencies of that call alone: a channel
// it lacks is no reading, whatever an earlier call gave for it.
TEST(SessionTool, SummaryCountsOnlyTheReadingsEachConversionHolds) {
    const TempDir dir;
    const std::string full = (dir / "full.txt").string(), lacking = (dir / "lacking.txt").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(full, {}));
    const std::string text = ReadFile(full);
    const std::size_t at = text.find("\nfreq.3.5 = ");
    ASSERT_NE(at, std::string::npos);
    // Takes out one line, the reading of channel 5 in portion 3. The second part begins at the
    // line end of the removed line, which takes the place of the one before it. Channel 5 must
    // then have 4 readings and its neighbours 5, so the value of portion 2 was not carried over
    // and nothing moved to another channel.
    WriteFile(lacking, text.substr(0, at) + text.substr(text.find('\n', at + 1)));
    const ToolRun run = Tool({"summary", lacking});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "\n  4               5       0 ")) << run.out;
    EXPECT_TRUE(Has(run.out, "\n  5               4       0 ")) << run.out;
    EXPECT_TRUE(Has(run.out, "\n  6               5       0 ")) << run.out;
}

// What makes two sessions differ, at the edges: a frequency exactly at the
// tolerance is the same; a duration far beyond the factor differs.
TEST(SessionTool, DiffAtTheEdgesOfItsTolerances) {
    const TempDir dir;
    // Writes a session in which just the first reading of channel 0 and the duration of Stop are
    // chosen. The checks inside are EXPECT and not ASSERT, because ASSERT returns without a value
    // and this lambda returns the path.
    const auto write = [&](const std::string& name, double first, std::uint64_t stop_us) {
        session_fixture::Synthetic session;
        session.frequency = [first](int p, int ch) {
            return p == 1 && ch == 0 ? first : 100.0 * (ch + 1);
        };
        const std::string path = (dir / name).string();
        EXPECT_TRUE(session_fixture::WriteSynthetic(path, session));
        const std::string text = ReadFile(path);
        const std::string key = "\nduration.Stop.1 = ";
        const std::size_t at = text.find(key);
        EXPECT_NE(at, std::string::npos);
        // Replaces the number in the setting alone; the call's comment line keeps the duration it
        // had. The report must then show the number given here.
        WriteFile(path, text.substr(0, at + key.size()) + std::to_string(stop_us) +
                            text.substr(text.find('\n', at + 1)));
        return path;
    };
    const std::string one = write("one.txt", 1.0, 6), two = write("two.txt", 2.0, 6),
                      slow = write("slow.txt", 1.0, 100000);
    // For 1 against 2 the difference is 1. At a tolerance of 0.5 the limit is 0.5 * 2 = 1, which
    // is not exceeded; at 0.4999 it is 0.9998, which is. In the last row 100000 / 6 is about
    // 16667, printed as 1.67e+04.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* part;
    } cases[] = {
        {"1 against 2 at a tolerance of 0.5: |a - b| is not beyond 0.5 * 2",
         {"diff", one, two, "--tolerance", "0.5"},
         0,
         ""},
        {"the same just within it",
         {"diff", one, two, "--tolerance", "0.4999"},
         1,
         "  channel 0: 1 portion, first portion 1, largest 0.5 at portion 1: 1 | 2 Hz\n"},
        {"6 us against 100000 us in one Stop",
         {"diff", one, slow},
         1,
         "\nDurations beyond a factor of 2 (A | B)\n"
         "  Stop: 1 call, first Stop.1, largest factor 1.67e+04 at Stop.1: 6 | 100000 us\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = Tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(c.status == 0 ? run.out.empty() : Has(run.out, c.part)) << run.out;
    }
}

// Recordings given without a command, as when they are dropped on the
// program: the summary of each on standard output, its plot beside it.
TEST(SessionTool, RecordingsWithoutACommandAreSummarisedAndDrawnBesideThem) {
    const TempDir dir;
    // One name has an extension and the other has none, which covers both ways of naming the plot:
    // first.txt becomes first.svg, while second gets .svg added.
    const std::string first = (dir / "first.txt").string(), second = (dir / "second").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(first, {}));
    session_fixture::Synthetic other;
    other.portions = 2;
    ASSERT_TRUE(session_fixture::WriteSynthetic(second, other));
    const ToolRun run = Tool({first, second});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string first_summary = Tool({"summary", first}).out;
    const std::string second_summary = Tool({"summary", second}).out;
    // The expected text is put together from what summary prints for each file alone, followed by
    // the line naming the plot. A blank line stands between two recordings and none after the
    // last.
    EXPECT_EQ(run.out, first_summary + "Plot             " + (dir / "first.svg").string() + "\n\n" +
                           second_summary + "Plot             " + second + ".svg\n");
    EXPECT_TRUE(Has(ReadFile(dir / "first.svg"), "<polyline class=\"freq\" data-channel=\"15\""));
    EXPECT_TRUE(Has(ReadFile(dir / "second.svg"), "</svg>"));
}

TEST(SessionTool, CommandLineAndBadFiles) {
    const TempDir dir;
    const std::string good = (dir / "good.txt").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(good, {}));
    // The small files from here on each hold one fault: no replay setting, a duration that is not
    // a number, a setting of another call, a call without a result, an unknown operation, and a
    // duration with five decimals where the valid lines have six.
    WriteFile(dir / "scenario.txt", "pace = instant\nrecv.2 = 7\n");
    WriteFile(dir / "bad.txt",
              "replay = on\n# 0.000010 +0.000040 QMX27_Init desc=zeroed -> 0\nresult.Init.1 = 0\n"
              "duration.Init.1 = forty\n");
    WriteFile(dir / "stray.txt",
              "replay = on\n# 0.000010 +0.000040 QMX27_Init desc=zeroed -> 0\nresult.Open.1 = 0\n");
    WriteFile(dir / "no_result.txt", "replay = on\n# 0.000010 +0.000040 QMX27_Init desc=zeroed\n");
    WriteFile(dir / "no_op.txt", "replay = on\n# 0.000010 +0.000040 QMX27_Frob -> 0\n");
    WriteFile(dir / "bad_duration.txt", "replay = on\n# 0.000010 +0.00004 QMX27_Init -> 0\n");
    // A process that died leaves the tap's reserved space: zero bytes.
    const std::string killed = (dir / "killed.txt").string();
    session_fixture::Synthetic unclosed;
    unclosed.close = false;
    ASSERT_TRUE(session_fixture::WriteSynthetic(killed, unclosed));
    WriteFile(killed, ReadFile(killed) + std::string(4096, '\0'));
    // Named as the output only by commands that must be refused, so the file may not exist after
    // any of them.
    const std::string out = (dir / "out.svg").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* part;  // of standard error (status 2) or output
    };
    // With several files the status is that of the worst: a good one with a killed one gives 1,
    // with an unreadable one 2. The slash that ends the text expected of two good files is the
    // start of the second file's absolute path, which shows that its report follows directly.
    const std::vector<Case> cases = {
        {{}, 2, "qmx27session: no command given\nTry 'qmx27session --help'.\n"},
        {{"--help"}, 0, "Exit status:\n  0  check: whole;"},
        {{"-h"}, 0, "Usage: qmx27session COMMAND ARGUMENTS\n"},
        {{"summary", "--help"}, 0, "Usage: qmx27session"},
        {{"--version"}, 0, "qmx27session 1.0.0\n"},
        {{"frob", good}, 2, "unknown command \"frob\""},
        {{"/?"}, 0, "Usage: qmx27session COMMAND ARGUMENTS\n"},
        {{"check"}, 2, "check takes FILE..., missing"},
        {{"check", good, good}, 0, "whole: 32 calls, the last Close.1\n/"},
        {{"check", good, killed}, 1, "\nended by a signal: "},
        {{"check", good, (dir / "missing.txt").string()}, 2, "cannot be read"},
        {{"summary", (dir / "qmx27tap-*.txt").string()}, 2, "no file matches "},
        {{(dir / "qmx27tap-*.txt").string()}, 2, "no file matches "},
        {{"summary", good, "--bogus"}, 2, "unknown option --bogus for summary"},
        {{"summary", good, "-o", out}, 2, "-o is not an option of summary"},
        {{"diff", good}, 2, "diff takes two files A B, missing"},
        {{"diff", good, good, "--tolerance", "x"},
         2,
         "--tolerance: \"x\" is not a number of 0 or more"},
        {{"diff", good, good, "--tolerance=-1"}, 2, "is not a number of 0 or more"},
        {{"diff", good, good, "--factor", "0.5"}, 2, "--factor must be 1 or more"},
        {{"diff", good, good, "--tolerance"}, 2, "--tolerance needs a value"},
        {{"cut", good, "-o", out}, 2, "cut needs --until CALL"},
        {{"cut", good, "--until", "3"}, 2, "cut needs -o FILE"},
        {{"cut", good, "--until", "Foo.1", "-o", out}, 2, "--until: \"Foo.1\" is not a call"},
        {{"cut", good, "--until", "0", "-o", out}, 2, "is not a call"},
        {{"cut", good, "--until", "Recv.0", "-o", out}, 2, "is not a call"},
        {{"cut", good, "--until", "99999", "-o", out}, 2, "has no call 99999"},
        {{"cut", good, "--from", "9", "--until", "3", "-o", out}, 2, "--until comes before --from"},
        {{"plot", good}, 2, "plot needs -o FILE.svg"},
        {{"plot", good, "-o", (dir / "no" / "such.svg").string()}, 2, "cannot write"},
        {{"summary", (dir / "missing.txt").string()},
         2,
         "missing.txt: cannot be read (No such file or directory)"},
        {{"check", killed},
         1,
         "\nended by a signal: the process ended after call 30, ProcessData.5 without closing "
         "the recording (a signal such as an interrupt, killed, or a fault outside the "
         "library)\n"},
        {{"check", (dir / "missing.txt").string()},
         2,
         "missing.txt: cannot be read (No such file or directory)"},
        {{"summary", dir.path().string()},
         2,
         "cannot be read (it is a directory, not a regular file)"},
        {{"summary", "/dev/null"},
         2,
         "cannot be read (it is a character device, not a regular file)"},
        {{"check", (dir / "scenario.txt").string()},
         2,
         "not a recording: it has no \"replay = on\""},
        {{"check", (dir / "bad.txt").string()}, 2, "bad.txt line 4: duration.Init.1: "},
        {{"summary", (dir / "bad.txt").string()}, 2, "bad.txt line 4: duration.Init.1: "},
        {{"check", (dir / "stray.txt").string()},
         2,
         "line 3: result.Open.1: a setting of Open.1 in the record of Init.1"},
        {{"diff", good, (dir / "bad.txt").string()}, 2, "line 4"},
        {{"summary", (dir / "no_result.txt").string()},
         2,
         "line 2: a call comment without its result"},
        {{"summary", (dir / "no_op.txt").string()},
         2,
         "line 2: a call comment of an unknown operation"},
        {{"summary", (dir / "bad_duration.txt").string()},
         2,
         "line 2: a call comment with a malformed duration"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& arg : c.args) joined += " " + arg;
        SCOPED_TRACE(joined);
        const ToolRun run = Tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        // Check reports a file that is no recording as its result; all other
        // trouble goes to standard error alone.
        const bool as_result = c.status == 2 && !c.args.empty() && c.args[0] == "check" &&
                               Has(run.out, "not a recording");
        // Status 2 is looked for on standard error, unless check named the file as no recording,
        // which it prints as its result. The part for status 0 or 1 is looked for on standard
        // output.
        EXPECT_TRUE(Has(c.status == 2 && !as_result ? run.err : run.out, c.part))
            << "out: " << run.out << "err: " << run.err;
        if (c.status == 2 && !as_result) {
            EXPECT_EQ(run.out, "");
        }
        // Nothing is left of an output that failed.
        if (c.status == 2) {
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

// ---- export, read back by pandas and Python's json -------------------------

// The facts of a recording as its own lines give them, read here without
// the tool: each call comment, its fault setting, and the frequencies.
struct RecordedCall {
    // One call as its comment line tells it. The number counts the calls of the same operation
    // from 1 and is worked out while reading, as the line does not give it; together with op it
    // makes names such as Recv.2.
    std::string op;
    int number = 0;
    std::uint64_t at_us = 0;
    std::string result;  // after "->"
    std::string fault;   // fault.<Op>.<N> or raise.<Op>.<N> of a call that did not return
    // Stays at -1 for a call whose line names no wanted words, and RecordedFailure then judges by
    // the sign of the result alone.
    long wanted = -1;    // a receive's Wanted=
};
struct Recorded {
    std::vector<RecordedCall> calls;
    // The values are kept as they are written, so that each test turns them into doubles itself
    // and no digit is lost on the way.
    std::map<int, std::map<int, std::string>> freq;  // portion -> channel -> value's text
};

Recorded ReadRecorded(const std::string& text) {
    // Goes through the text once and relies on its order: a call's comment line comes before its
    // settings, so a fault or raise line belongs to the call read last.
    Recorded recorded;
    std::map<std::string, int> numbers;
    for (std::string line : Lines(text)) {
        // A call's line begins with "# " and a digit, which sets it apart from the other comments.
        // The length is tested before the third character is read.
        if (line.starts_with("# ") && line.size() > 2 && std::isdigit(line[2]) != 0) {
            const std::size_t op_at = line.find(" QMX27_");
            const std::size_t arrow = line.rfind(" -> ");
            if (op_at == std::string::npos || arrow == std::string::npos) continue;
            RecordedCall call;
            const std::string at = line.substr(2, line.find(' ', 2) - 2);
            const std::size_t dot = at.find('.');
            // The seconds and the digits after the point are read as two whole numbers, so no
            // rounding enters: "12.000345" gives 12 * 1000000 + 345. This needs exactly six digits
            // after the point, as the call lines have.
            call.at_us =
                std::stoull(at.substr(0, dot)) * 1000000u + std::stoull(at.substr(dot + 1));
            // The seven characters of " QMX27_" are stepped over, and the name runs to the next
            // space.
            const std::size_t name_end = line.find_first_of(" ", op_at + 7);
            call.op = line.substr(op_at + 7, name_end - op_at - 7);
            call.number = ++numbers[call.op];
            call.result = line.substr(arrow + 4);
            const std::size_t wanted = line.find(" Wanted=");
            // The wanted count is taken only when it stands before the arrow, among the arguments,
            // and not inside a result text.
            if (wanted != std::string::npos && wanted < arrow)
                call.wanted = std::stol(line.substr(wanted + 8));
            recorded.calls.push_back(call);
        } else if (line.starts_with("freq.")) {
            // In "freq.3.5 = 600" the portion starts at position 5 and ends at the next point, and
            // the channel runs from there to the equals sign: portion 3, channel 5, text "600".
            const std::size_t dot = line.find('.', 5), equals = line.find(" = ");
            recorded.freq[std::stoi(line.substr(5, dot - 5))]
                         [std::stoi(line.substr(dot + 1, equals - dot - 1))] =
                line.substr(equals + 3);
        } else if ((line.starts_with("fault.") || line.starts_with("raise.")) &&
                   !recorded.calls.empty() && recorded.calls.back().result == "did not return") {
            // Only a call that did not return reaches this point. A session interrupted during a
            // receive that came back keeps an empty fault, although its record has a raise
            // setting.
            std::string value = line.substr(line.find(" = ") + 3);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            recorded.calls.back().fault = value;
        }
    }
    return recorded;
}

// The failure rule, from the recording's own words: a call that did not
// return, a code other than 0 (but Close's, which the program does not
// examine), a negative receive or one of other than the words wanted, a
// refused channel word (its high half 0xFFFF).
bool RecordedFailure(const RecordedCall& call) {
    // This test and the next must come before the conversion to a number: stoll throws on "did not
    // return" and on the quoted text of GetErrorString.
    if (call.result == "did not return") return true;
    if (call.op == "GetErrorString" || call.op == "Close") return false;
    // Base 0 lets one call read all the forms a result takes: 23, -1 and 0xFFFF0001. The wider
    // type keeps a channel word positive, so the mask in the next line sees its upper 16 bits:
    // 0xFFFF0001 counts as refused, 0x012BC501 does not.
    const long long result = std::stoll(call.result, nullptr, 0);
    if (call.op == "CreateLChannel") return (result & 0xFFFF0000LL) == 0xFFFF0000LL;
    if (call.op == "Recv") return result < 0 || (call.wanted >= 0 && result != call.wanted);
    return result != 0;
}

std::string Hex64(double value) {
    // Copies the bits unchanged and writes them as 16 hex digits, so 1.0 becomes 3ff0000000000000.
    // Comparing these texts tells 0 from -0 and finds a change in the last bit, which comparing
    // the numbers or their rounded decimals could miss.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// What session_csv_check.py compares the CSV with: per converted portion
// its place, its time since the first call and its values' bits.
std::string ExpectedRows(const Recorded& recorded) {
    std::string rows;
    const std::uint64_t first = recorded.calls.empty() ? 0 : recorded.calls.front().at_us;
    for (const RecordedCall& call : recorded.calls) {
        // A conversion that failed or did not return has no row, so the CSV must leave it out too,
        // while the numbers of the later ones still count it.
        if (call.op != "ProcessData" || call.result != "0") continue;
        // Times count from the first call and stay whole microseconds until they are printed. A
        // difference of 1250000 is written as 1.250000, with no rounding through a double.
        const std::uint64_t at = call.at_us - first;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%llu.%06llu",
                      static_cast<unsigned long long>(at / 1000000u),
                      static_cast<unsigned long long>(at % 1000000u));
        rows += "ProcessData." + std::to_string(call.number) + " " + seconds;
        const auto values = recorded.freq.find(call.number);
        // The highest channel of the portion decides how many values follow, and a channel missing
        // below it is written as a dash. Taking the last entry needs a map that is not empty,
        // which holds here because ReadRecorded makes a portion's entry only as it stores a value.
        const int channels = values == recorded.freq.end() ? 0 : values->second.rbegin()->first + 1;
        for (int ch = 0; ch < channels; ++ch) {
            const auto value = values->second.find(ch);
            rows += ' ';
            rows += value == values->second.end()
                        ? std::string("-")
                        : Hex64(std::strtod(value->second.c_str(), nullptr));
        }
        rows += "\n";
    }
    return rows;
}

ToolRun Python(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {QMX27_PYTHON};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, env);
}

// A German locale made for the test: a decimal comma wherever a program
// takes the locale's number forms. Empty when it cannot be made.
std::vector<std::string> GermanLocale(const TempDir& dir) {
    // Builds the locale in the test's own folder, so none has to be installed. LOCPATH points the
    // C library to it and LC_ALL selects it. The folder must stay in place as long as the settings
    // returned here are in use.
    const fs::path where = dir / "locales";
    fs::create_directories(where);
    const ToolRun made = RunCommand(
        {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (where / "de_DE.UTF-8").string()});
    std::vector<std::string> env = {"LOCPATH=" + where.string(), "LC_ALL=de_DE.UTF-8"};
    // Proves that the locale takes effect: a program that prints 1.5 under it must write 1,5.
    // Without this check a locale that could not be loaded would fall back to the plain one, and
    // the tests with a decimal comma would pass without testing it.
    const ToolRun shown = RunCommand({"/usr/bin/printf", "%.1f", "1.5"}, env);
    if (made.status != 0 || shown.out != "1,5") return {};
    return env;
}

double BitsOf(std::uint64_t bits) {
    // The reverse of Hex64 without the text: the 64 bits become a double unchanged. Any pattern is
    // allowed, also those of NaN and infinity.
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(SessionExport, CsvReadBackByPandasIsTheRecordedValuesBitForBit) {
    if (Python({"-c", "import pandas"}).status != 0)
        GTEST_SKIP() << "needs pandas for " << QMX27_PYTHON << " (Debian package python3-pandas)";
    const Bench bench;
    TempDir dir;
    // Recordings the tap made of the stand-in, and sessions in the format's forms.
    struct Case {
        const char* name;
        const char* scenario;  // tapped run; null: synthetic
        session_fixture::Synthetic synthetic;
    };
    session_fixture::Synthetic long_session, odd_values, fewer;
    long_session.portions = 20000;
    // Doubles of every magnitude, from their bits.
    long_session.frequency = [](int p, int ch) {
        // Each pair of portion and channel gives a number of its own, as there are 16 channels.
        // Multiplying and folding spreads it over all 64 bits; unsigned overflow wraps by the
        // rules of the language, so the values are the same in each run.
        std::uint64_t x = static_cast<std::uint64_t>(p) * 16 + static_cast<std::uint64_t>(ch);
        x = (x + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
        x ^= x >> 31;
        const double value = BitsOf(x);
        // Patterns with all exponent bits set are NaN or infinity and are replaced by 1 / p. That
        // is finite, as the portions count from 1.
        return std::isfinite(value) ? value : 1.0 / static_cast<double>(p);
    };
    odd_values.portions = 3;
    odd_values.frequency = [](int p, int ch) {
        // Sixteen values at which printing and reading a double may go wrong: both signs of NaN,
        // infinity and zero, the smallest subnormal, the smallest normal and the largest finite
        // number, and decimals that are not exact in binary. The index shifts with the portion, so
        // a value appears in another channel each time.
        static const double values[] = {NAN,
                                        -NAN,
                                        INFINITY,
                                        -INFINITY,
                                        -0.0,
                                        0.0,
                                        5e-324,
                                        2.2250738585072014e-308,
                                        1.7976931348623157e308,
                                        -1e-300,
                                        0.1,
                                        1e21,
                                        1e-7,
                                        123456789.123456789,
                                        1e16,
                                        47.3};
        return values[static_cast<std::size_t>((ch + p) % 16)];
    };
    fewer.channels = 5;
    const std::vector<Case> cases = {
        {"short", "", {}},
        {"failed conversion", "result.ProcessData.3 = 23\ntext.23 = \"processing failed\"\n", {}},
        {"interrupted", "raise.Recv.2 = SIGINT\n", {}},
        {"long", nullptr, long_session},
        {"nan and infinities", nullptr, odd_values},
        {"fewer channels", nullptr, fewer},
    };
    const std::vector<std::string> german = GermanLocale(dir);
    ASSERT_FALSE(german.empty()) << "localedef could not make de_DE.UTF-8 (Debian package locales)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path recording = bench.Path(std::string(c.name) + ".txt");
        if (c.scenario != nullptr) {
            const e2e::Outcome run =
                bench.Record(recording.filename().string(), {.scenario = c.scenario});
            ASSERT_TRUE(fs::exists(recording)) << run.err;
        } else {
            ASSERT_TRUE(session_fixture::WriteSynthetic(recording.string(), c.synthetic));
        }
        const Recorded recorded = ReadRecorded(ReadFile(recording));
        const std::string rows = ExpectedRows(recorded);
        // Guards the comparison below: with no expected rows an empty export could pass.
        ASSERT_FALSE(rows.empty());
        const fs::path expected = dir / "expected.txt";
        WriteFile(expected, rows);

        const fs::path csv = dir / "out.csv";
        const ToolRun exported = Tool({"export", recording.string(), "--csv", "-o", csv.string()});
        ASSERT_EQ(exported.status, 0) << exported.err;
        EXPECT_EQ(exported.out, "");
        const std::string text = ReadFile(csv);
        EXPECT_FALSE(Has(text, "\r")) << "LF line ends on Linux";
        // The script reads the CSV with pandas and compares it with the expected rows; its exit
        // status is the verdict, and its output is shown when it fails.
        const ToolRun checked = Python({QMX27_CSV_CHECK, csv.string(), expected.string()});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

        // The same bytes under a locale with a decimal comma, read back there too.
        const fs::path csv_de = dir / "out-de.csv";
        const ToolRun german_run =
            Tool({"export", recording.string(), "--csv", "-o", csv_de.string()}, german);
        ASSERT_EQ(german_run.status, 0) << german_run.err;
        // A decimal comma would collide with the commas between the cells. The file must therefore
        // be the same under the German locale, byte for byte, and the next check reads it back
        // under that locale as well.
        EXPECT_EQ(ReadFile(csv_de), text);
        const ToolRun checked_de =
            Python({QMX27_CSV_CHECK, csv_de.string(), expected.string()}, german);
        EXPECT_EQ(checked_de.status, 0) << checked_de.out << checked_de.err;

        // Standard output gives the same.
        const ToolRun to_stdout = Tool({"export", recording.string(), "--csv", "-o", "-"});
        EXPECT_EQ(to_stdout.status, 0);
        EXPECT_EQ(to_stdout.out, text);
    }
}

// A session whose later portions hold more channels than its first.
TEST(SessionExport, CsvHasAColumnForEveryChannelAnyPortionHolds) {
    TempDir dir;
    session_fixture::Synthetic few;
    few.channels = 3;
    ASSERT_TRUE(session_fixture::WriteSynthetic((dir / "few.txt").string(), few));
    std::string text = ReadFile(dir / "few.txt");
    // The extra reading is placed before the duration line of the fifth conversion, which puts it
    // inside that call's record. Anywhere later it would belong to another call.
    const std::size_t last = text.find("duration.ProcessData.5 = ");
    ASSERT_NE(last, std::string::npos);
    text.insert(last, "freq.5.9 = 12.5\n");
    WriteFile(dir / "grown.txt", text);
    const fs::path csv = dir / "grown.csv";
    const ToolRun run = Tool({"export", (dir / "grown.txt").string(), "--csv", "-o", csv.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = Lines(ReadFile(csv));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "call,time_s,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8,ch9");
    // The header reaches ch9 because one portion holds channel 9, although no portion has 3 to 8.
    // In the first row seven commas follow the 300, for the empty cells ch3 to ch9; in the fifth
    // the last of those cells holds 12.5. An empty cell is how a missing reading is written.
    EXPECT_TRUE(lines[1].ends_with(",100,200,300,,,,,,,")) << lines[1];
    EXPECT_TRUE(lines[5].ends_with(",100,200,300,,,,,,,12.5")) << lines[5];
}

TEST(SessionExport, JsonLinesAreTheRecordingsCallsAndItsEnding) {
    if (Python({"-c", "import json"}).status != 0) GTEST_SKIP() << "needs " << QMX27_PYTHON;
    const Bench bench;
    TempDir dir;
    // A library text with every byte a text can hold.
    session_fixture::Synthetic bytes;
    bytes.failed_portion = 2;
    bytes.failed_text.clear();
    // Runs from 1 to 255, as a zero byte would end a C string. Among them are quotes, backslashes,
    // control characters and bytes that are not valid UTF-8, so the export has to carry all of
    // these through JSON.
    for (int b = 1; b < 256; ++b) bytes.failed_text += static_cast<char>(b);
    ASSERT_TRUE(session_fixture::WriteSynthetic(bench.Path("bytes.txt").string(), bytes));
    struct Case {
        std::string name;
        std::string ending;
    };
    std::vector<Case> cases = {{"bytes", "whole"}, {"short receive", "whole"}};
    // A receive of 37 of the 64 words wanted: the program's own report.
    bench.Record("short receive.txt", {.scenario = "recv.2 = 37\n"});
    const std::map<std::string, std::string> endings = {{"whole", "whole"},
                                                        {"failed conversion", "whole"},
                                                        {"interrupted", "interrupted"},
                                                        {"faulted", "did_not_return"},
                                                        {"write failure", "ends_early"}};
    for (const Kind& kind : Kinds()) {
        // Kinds without an entry in endings are passed over, which here is the one with the other
        // firmware.
        if (!endings.contains(kind.name)) continue;
        const e2e::Outcome run =
            bench.Record(std::string(kind.name) + ".txt",
                         {.scenario = kind.scenario, .file_size_limit = kind.file_size_limit});
        cases.push_back({kind.name, endings.at(kind.name)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path recording = bench.Path(c.name + ".txt");
        ASSERT_TRUE(fs::exists(recording));
        const fs::path jsonl = dir / "out.jsonl";
        const ToolRun exported =
            Tool({"export", recording.string(), "--jsonl", "-o", jsonl.string()});
        ASSERT_EQ(exported.status, 0) << exported.err;
        const ToolRun parsed = Python({QMX27_JSON_CHECK, "jsonl", jsonl.string()});
        ASSERT_EQ(parsed.status, 0) << parsed.err;
        const auto lines = Lines(parsed.out);

        const Recorded recorded = ReadRecorded(ReadFile(recording));
        // One line for each call and one more for the ending.
        ASSERT_EQ(lines.size(), recorded.calls.size() + 1) << parsed.out;
        std::size_t failures = 0;
        for (std::size_t i = 0; i < recorded.calls.size(); ++i) {
            const RecordedCall& call = recorded.calls[i];
            const bool failed = RecordedFailure(call);
            failures += failed ? 1 : 0;
            const bool returned = call.result != "did not return";
            // Builds the start of the line that session_json_check.py prints for this call. The
            // result is given in decimal, so a channel word recorded in hex is converted first. It
            // is null when the call did not return and for GetErrorString, whose result is a text.
            std::string want = "call " + std::to_string(i + 1) + " " + call.op + "." +
                               std::to_string(call.number) + " " + call.op + " " +
                               (returned && call.op != "GetErrorString"
                                    ? std::to_string(std::stoll(call.result, nullptr, 0))
                                    : "null") +
                               " failed=" + (failed ? "1" : "0") + " ";
            if (returned) {
                want += "returned";
            } else {
                // Names what ended the call, as its fault setting has it, or "did not return" when
                // there is none. Spaces become underscores because spaces separate the fields in
                // the script's output.
                std::string ended = call.fault.empty() ? "did not return" : call.fault;
                std::replace(ended.begin(), ended.end(), ' ', '_');
                want += ended;
            }
            EXPECT_TRUE(lines[i].starts_with(want)) << lines[i] << "\nnot " << want;
            if (call.op == "ProcessData" && call.result == "0") {
                EXPECT_TRUE(Has(lines[i], " freq=16")) << lines[i];
            }
        }
        EXPECT_EQ(lines.back(), "end " + c.ending +
                                    " calls=" + std::to_string(recorded.calls.size()) +
                                    " failed=" + std::to_string(failures));
        if (c.name == "short receive") {
            EXPECT_TRUE(Has(parsed.out,
                            " Recv.2 Recv 37 failed=1 returned failure=37_of_64_words "
                            "program_said="))
                << parsed.out;
        }
        if (c.name == "bytes") {
            std::string hex;
            for (const char b : bytes.failed_text) {
                char pair[3];
                // The cast keeps bytes from 0x80 up from being extended as negative numbers where
                // char is signed, which would print as ffffff80 and not as 80. The buffer holds
                // two digits and the closing zero.
                std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(b));
                hex += pair;
            }
            // The failed conversion carries the text the program asked for next.
            EXPECT_TRUE(Has(parsed.out,
                            "ProcessData.2 ProcessData 23 failed=1 returned failure=code_23 "
                            "program_said=null failure_text=" +
                                hex))
                << parsed.out;
            EXPECT_TRUE(Has(parsed.out,
                            "GetErrorString.1 GetErrorString null failed=0 returned text=" + hex))
                << parsed.out;
        }
    }
}

TEST(SessionExport, RefusesItsOwnInputAndBadArguments) {
    TempDir dir;
    const std::string recording = (dir / "r.txt").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(recording, {}));
    struct Case {
        std::vector<std::string> args;
        std::string part;
    };
    // Each row is refused for a reason of its own: the output is the input, no format or both
    // formats are chosen, the output is not named, the input is missing, or the output's folder
    // does not exist.
    const std::vector<Case> cases = {
        {{"export", recording, "--csv", "-o", recording}, "is the recording itself"},
        {{"export", recording, "-o", (dir / "x").string()}, "one of --csv and --jsonl"},
        {{"export", recording, "--csv", "--jsonl", "-o", (dir / "x").string()},
         "one of --csv and --jsonl"},
        {{"export", recording, "--csv"}, "needs -o"},
        {{"export", (dir / "missing.txt").string(), "--csv", "-o", (dir / "x").string()},
         "cannot be read"},
        {{"export", recording, "--jsonl", "-o", (dir / "no" / "x").string()}, "cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolRun run = Tool(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(Has(run.err, c.part)) << run.err;
        EXPECT_FALSE(fs::exists(dir / "x"));
    }
    // The first row named the recording as the output. A file emptied or overwritten with CSV
    // would no longer begin with the # of its header.
    EXPECT_EQ(ReadFile(recording).substr(0, 1), "#");
}

// ---- What a command leaves and what it says at the edges -------------------

namespace edges {

// A command that fails leaves the file -o names as it was, and nothing
// beside it; one that succeeds replaces it whole, with its permissions.
TEST(SessionTool, AFailedCutOrPlotLeavesWhatOutNamesAsItWas) {
    const TempDir dir;
    const std::string good = (dir / "good.txt").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(good, {}));
    WriteFile(dir / "bad.txt",
              "replay = on\n# 0.000010 +0.000040 QMX27_Init desc=zeroed -> 0\n"
              "duration.Init.1 = forty\n");
    const fs::path precious = dir / "precious.txt";
    WriteFile(precious, "keep me\n");
    // Set to reading and writing by the owner alone, which a newly created file would not usually
    // get. The check after the successful cut thus shows that the permissions were carried over to
    // the new content.
    fs::permissions(precious, fs::perms::owner_read | fs::perms::owner_write);
    // The names in the folder, taken before and after each command. A temporary file left behind
    // would show here, even if the named output is as it was.
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.insert(entry.path().filename().string());
        return names;
    };
    const auto before = listing();
    // The three commands fail at different points: Recv.9 is missing from a session of five
    // portions, which is known only once the whole file was read, and the other two meet a
    // malformed duration.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"cut", good, "--until", "Recv.9", "-o", precious.string()},
          {"cut", (dir / "bad.txt").string(), "--until", "1", "-o", precious.string()},
          {"plot", (dir / "bad.txt").string(), "-o", precious.string()}}) {
        SCOPED_TRACE(args[0] + " " + args[3]);
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(ReadFile(precious), "keep me\n");
        EXPECT_EQ(listing(), before);
    }
    // The same output that survived the failed commands is now replaced. The listing must still be
    // the same, so whatever the tool wrote on the way is gone after a success too.
    const ToolRun cut = Tool({"cut", good, "--until", "Recv.2", "-o", precious.string()});
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_TRUE(ReadFile(precious).starts_with("#")) << ReadFile(precious).substr(0, 80);
    EXPECT_EQ(fs::status(precious).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(listing(), before);
}

// A device node named by -o is written to as it is and never removed,
// whether the command fails or not.
TEST(SessionTool, ADeviceNamedAsTheOutputIsNeverRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    const TempDir dir;
    const std::string good = (dir / "good.txt").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(good, {}));
    const fs::path node = dir / "null";
    // Major 1 and minor 3 are the null device on Linux. The node is made in the test's own folder,
    // so a command that removed it would not touch the system's /dev/null.
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    // Two commands fail and two succeed. After each, the name must still be a character device:
    // neither tidying up after a failure nor putting a finished file in place may remove it.
    const std::vector<std::pair<std::vector<std::string>, int>> runs = {
        {{"cut", good, "--until", "Recv.9", "-o", node.string()}, 2},
        {{"plot", (dir / "missing.txt").string(), "-o", node.string()}, 2},
        {{"cut", good, "--until", "Recv.2", "-o", node.string()}, 0},
        {{"plot", good, "-o", node.string()}, 0}};
    for (const auto& [args, status] : runs) {
        SCOPED_TRACE(args[0] + " " + args[3]);
        EXPECT_EQ(Tool(args).status, status);
        EXPECT_TRUE(fs::is_character_file(node));
    }
}

// The status of the library's exit() is the recording's: check says it,
// and the replays of exit(0) and exit(7) differ, so diff says so.
TEST(SessionTool, TheStatusOfExitIsKept) {
    const Bench bench;
    bench.Record("exit0.txt", {.scenario = "fault.Recv.2 = exit 0\n"});
    bench.Record("exit7.txt", {.scenario = "fault.Recv.2 = exit 7\n"});
    const ToolRun check = Tool({"check", bench.Path("exit7.txt").string()});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(Has(check.out, "Recv.2: exit 7\n")) << check.out;
    const ToolRun diff =
        Tool({"diff", bench.Path("exit0.txt").string(), bench.Path("exit7.txt").string()});
    EXPECT_EQ(diff.status, 1) << diff.out;
    EXPECT_TRUE(Has(diff.out, "exit 7")) << diff.out;
    EXPECT_TRUE(Has(diff.out, "exit 0")) << diff.out;
}

// The verdict on a recording as the reader gives it, read in this process.
qmx27format::SessionEnd EndOf(const fs::path& file, bool& readable) {
    // Reads the file to its end and then asks for the verdict, which depends on what the last
    // record and the lines after it hold. The loop has no body as Next does the work. If Open
    // fails, no record is read; readable also becomes false when the reader failed on the way.
    qmx27format::RecordReader reader(file.string());
    readable = reader.Open();
    qmx27format::CallRecord call;
    while (readable && reader.Next(call)) {
    }
    readable = readable && !reader.failed();
    return reader.end();
}

// Of every prefix of a recording the tap finished, only the whole file is
// whole; a recording from before the end mark is not known to be whole.
TEST(SessionTool, NoPrefixOfARecordingIsTakenForTheWholeOne) {
    const Bench bench;
    bench.Record("whole.txt", {.scenario = ""});
    const std::string whole = ReadFile(bench.Path("whole.txt"));
    bool readable = false;
    // The complete file must be taken for whole first, or the loop over its prefixes would prove
    // nothing.
    ASSERT_EQ(EndOf(bench.Path("whole.txt"), readable).ending, qmx27format::Ending::Whole);
    const fs::path prefix = bench.Path("prefix.txt");
    std::size_t taken_whole = 0;
    // Tries each length in bytes, from the empty file to one byte short of the whole. Each prefix
    // is written and read anew, so the time grows with the square of the recording's size, and a
    // short session is used.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        WriteFile(prefix, whole.substr(0, size));
        const auto end = EndOf(prefix, readable);
        // A prefix that the reader refuses passes as well; the one thing not allowed is to call it
        // whole.
        if (readable && end.ending == qmx27format::Ending::Whole) {
            ++taken_whole;
            ADD_FAILURE() << "a prefix of " << size << " of " << whole.size()
                          << " bytes is whole: " << end.why;
        }
        // Stops after six such prefixes, as further ones would only fill the output.
        if (taken_whole > 5) break;
    }
    // Before the mark: neither the header's line nor the mark.
    std::string older;
    for (const std::string& line : Lines(whole)) {
        if (line.starts_with("# The line \"# The file is complete") ||
            line.starts_with("# The file is complete: "))
            continue;
        older += line + "\n";
    }
    WriteFile(prefix, older);
    const auto end = EndOf(prefix, readable);
    ASSERT_TRUE(readable);
    EXPECT_EQ(end.ending, qmx27format::Ending::NotKnownWhole) << end.why;
    const ToolRun check = Tool({"check", prefix.string()});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(Has(check.out, "\nnot known to be whole: 32 calls")) << check.out;
    // A copy cut short between two records.
    const std::size_t cut = whole.find("\n# ", whole.size() / 2) + 1;
    WriteFile(prefix, whole.substr(0, cut));
    const ToolRun short_check = Tool({"check", prefix.string()});
    EXPECT_EQ(short_check.status, 1);
    EXPECT_TRUE(Has(short_check.out, "\nincomplete: cut short after call ")) << short_check.out;
}

// Channels of constant values near the largest real or subnormal, and one
// that spans all the reals: every coordinate of the picture is a number
// inside its panel.
TEST(SessionTool, PlotOfValuesAtTheEdgesOfTheRealsHasOnlyNumbers) {
    const TempDir dir;
    const fs::path recording = dir / "edges.txt", svg = dir / "edges.svg";
    session_fixture::Synthetic session;
    session.channels = 4;
    session.frequency = [](int p, int ch) {
        // Channel 2 swings between the largest value and its negative. The distance between them
        // is twice the largest double and overflows to infinity, so a scale computed as high minus
        // low would give infinite or undefined coordinates.
        constexpr double kMax = std::numeric_limits<double>::max();
        switch (ch) {
            case 0:
                return kMax;
            case 1:
                return std::numeric_limits<double>::denorm_min();
            case 2:
                return p % 2 == 0 ? kMax : -kMax;
            default:
                return -2.5e-310;
        }
    };
    ASSERT_TRUE(session_fixture::WriteSynthetic(recording.string(), session));
    const ToolRun run = Tool({"plot", recording.string(), "-o", svg.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string picture = ReadFile(svg);
    // (Words such as "dominant-baseline" hold the letters.)
    std::smatch word;
    // The letters must have a character other than a lower-case letter on both sides, so words
    // that contain them do not match while a coordinate such as "12,nan " would.
    EXPECT_FALSE(std::regex_search(picture, word, std::regex("[^a-z](nan|inf)[^a-z]")))
        << word.str();
    const std::regex panel(
        "<g class=\"panel\" data-channel=\"(\\d+)\" data-x=\"\\d+\" data-y=\"(\\d+)\" "
        "data-width=\"\\d+\" data-height=\"(\\d+)\"");
    std::map<int, std::pair<double, double>> rows;  // channel: top and bottom
    for (auto it = std::sregex_iterator(picture.begin(), picture.end(), panel);
         it != std::sregex_iterator(); ++it) {
        const double top = std::stod((*it)[2]);
        rows[std::stoi((*it)[1])] = {top, top + std::stod((*it)[3])};
    }
    ASSERT_EQ(rows.size(), 4u);
    const std::regex line(
        "<polyline class=\"freq\" data-channel=\"(\\d+)\"[^>]* points=\"([^\"]*)\"");
    std::size_t points = 0;
    for (auto it = std::sregex_iterator(picture.begin(), picture.end(), line);
         it != std::sregex_iterator(); ++it) {
        const auto [top, bottom] = rows.at(std::stoi((*it)[1]));
        std::istringstream in((*it)[2].str());
        for (std::string point; in >> point; ++points) {
            const double y = std::stod(point.substr(point.find(',') + 1));
            EXPECT_TRUE(y >= top && y <= bottom) << point << " in channel " << (*it)[1];
        }
    }
    // Four channels of five portions must all be drawn. Without the count, a picture that left out
    // the difficult points would pass, as the loop checks only the points it finds.
    EXPECT_EQ(points, 4u * 5u);
}

// A file whose texts are more than the replay takes: every command refuses
// it with the same words, before it reads its calls.
TEST(SessionTool, EveryCommandGivesTheOneVerdictOnAHostileFile) {
    const TempDir dir;
    const fs::path hostile = dir / "hostile.txt";
    {
        // The block closes the stream, and so writes out its buffer, before the tool reads the
        // file. The 200 texts of 100000 characters make about 20 MB of settings ahead of the first
        // call.
        std::ofstream out(hostile, std::ios::binary);
        out << "replay = on\n";
        const std::string text(100000, 'x');
        for (int code = 1; code <= 200; ++code) out << "text." << code << " = \"" << text << "\"\n";
        out << "# 0.000010 +0.000040 QMX27_Init desc=zeroed -> 0\nresult.Init.1 = 0\n"
               "duration.Init.1 = 40\n";
    }
    const std::string good = (dir / "good.txt").string();
    ASSERT_TRUE(session_fixture::WriteSynthetic(good, {}));
    const ToolRun check = Tool({"check", hostile.string()});
    ASSERT_EQ(check.status, 2);
    ASSERT_TRUE(check.out.starts_with("not a recording: ")) << check.out;
    // Check's output without its line end. The other commands must print exactly this after the
    // program's name, with nothing before or after it.
    const std::string verdict = check.out.substr(0, check.out.size() - 1);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"summary", hostile.string()},
          {"plot", hostile.string(), "-o", (dir / "out.svg").string()},
          {"diff", good, hostile.string()},
          {"cut", hostile.string(), "--until", "1", "-o", (dir / "cut.txt").string()},
          {"export", "--csv", hostile.string(), "-o", (dir / "out.csv").string()},
          {"export", "--jsonl", hostile.string(), "-o", (dir / "out.jsonl").string()},
          {"table", hostile.string()}}) {
        SCOPED_TRACE(args[0]);
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "qmx27session: " + verdict + "\n");
    }
}

// 0 and -0, which the program prints apart, differ.
TEST(SessionTool, DiffTellsZeroFromMinusZero) {
    // The two numbers compare equal and their difference is 0, so a comparison by tolerance alone
    // would find nothing; the sign has to be looked at as well.
    const Bench bench;
    bench.Record("zero.txt", {.scenario = "freq.2.3 = 0\n"});
    bench.Record("minus.txt", {.scenario = "freq.2.3 = -0.0\n"});
    const ToolRun diff =
        Tool({"diff", bench.Path("zero.txt").string(), bench.Path("minus.txt").string()});
    EXPECT_EQ(diff.status, 1) << diff.out;
}

}  // namespace edges

TEST(SessionStatistics, DeviationOfSubnormalReadingsIsNotLost) {
    RunningMoments m;
    // The two readings lie 2.82e-310 apart. Squares of such distances underflow to 0, so a plain
    // sum of squares would report no deviation. With two readings the deviation is half their
    // distance, about 1.41e-310.
    const double low = 1e-310, high = 1e-310 + 2.82e-310;
    m.Add(low);
    m.Add(high);
    EXPECT_GT(m.deviation(), 0.0);
    EXPECT_DOUBLE_EQ(m.deviation(), (high - low) / 2);
}

// ---- follow ----------------------------------------------------------------

// `qmx27session follow FILE ARGS...` running beside the test: its lines,
// each with when it came, read as they come.
class Follower {
  public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        std::string text;
        Clock::time_point at;
    };

    // Starts the tool with its output on a pipe and a thread that reads it. argv points into the
    // strings of argv_text, so all of these are in place before the first pointer is taken, and
    // they live until the child has called execv.
    explicit Follower(const std::vector<std::string>& args) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv_text = {QMX27_SESSION_PATH, "follow"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argv_text) argv.push_back(arg.data());
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        pid_ = fork();
        // The child makes only plain system calls up to execv, as a child forked from a program
        // with several threads must. It leaves by _exit, so the buffers and exit handlers it
        // inherited from the test are not run a second time. The codes 126 and 127 follow the
        // shell's habit for a command that could not be started.
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0 || dup2(pipe_fds[1], 1) < 0) _exit(126);
            close(pipe_fds[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent has to close its own writing end. While it stayed open, read would never
        // report the end of the output, and joining the thread would wait forever.
        close(pipe_fds[1]);
        reader_ = std::thread([this, fd = pipe_fds[0]] {
            std::string pending;
            char chunk[4096];
            // A read may end in the middle of a line, so the rest is kept in pending until its
            // line end arrives. The time noted is when the line end was read. A last line without
            // a line end is not stored.
            for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
                pending.append(chunk, static_cast<std::size_t>(n));
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    const std::lock_guard<std::mutex> hold(mutex_);
                    lines_.push_back({pending.substr(0, end), Clock::now()});
                    pending.erase(0, end + 1);
                }
            }
            close(fd);
        });
    }
    ~Follower() {
        // A tool that was not yet seen to end is killed and collected, so a test that stops early
        // leaves no process behind. Its end closes the pipe, which lets the thread finish; the
        // thread must be joined, because destroying a running std::thread ends the whole program.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
        if (reader_.joinable()) reader_.join();
    }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    pid_t pid() const { return pid_; }
    // Its exit status once it ends within `limit` (-1 if it did not),
    // and when it ended.
    int Wait(Clock::duration limit) {
        // Asks every 2 ms whether the child ended. The status is kept, so a later call returns it
        // at once and does not wait again for a process already collected. Death by a signal is
        // told as 128 plus its number, as a shell does: SIGKILL gives 137.
        const Clock::time_point until = Clock::now() + limit;
        while (status_ < 0 && Clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = Clock::now();
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Joining the reader once the tool ended makes sure that all its output has been stored,
        // so lines() and Text() are complete after a Wait that did not return -1.
        if (status_ >= 0 && reader_.joinable()) reader_.join();
        return status_;
    }
    Clock::time_point ended() const { return ended_; }
    std::vector<Line> lines() {
        // Returns a copy made under the lock, so a caller can go through it while the reader adds
        // further lines.
        const std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }
    std::string Text() {
        std::string text;
        for (const Line& line : lines()) text += line.text + "\n";
        return text;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    Clock::time_point ended_{};
    // Started in the constructor's body, when mutex_ and lines_ already exist although they are
    // declared after it, and joined in Wait or the destructor before they are destroyed.
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// Waits until `path` exists (a tapped run's recording, created as it starts).
bool AppearsWithin(const fs::path& path, std::chrono::milliseconds limit) {
    // Looks once every millisecond and gives up at the limit. The file may still be empty when
    // this returns true; follow has to cope with that.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What follow shows of a recording, which a follow of the complete file
// also shows: a line per portion, failure and the end.
std::vector<std::string> Shown(const std::string& text) {
    std::vector<std::string> lines = Lines(text);
    if (!lines.empty()) lines.erase(lines.begin());  // the first names the file
    return lines;
}

TEST(SessionFollow, ALiveSessionAtTheModulesPaceIsShownAsItRunsAndEndsWithIt) {
    const Bench bench;
    const fs::path recording = bench.Path("live.txt");
    std::unique_ptr<Follower> follower;
    // Record returns only when the program has ended, so the follower must be started from a
    // second thread while it runs. The main thread touches the pointer only after the join, which
    // makes this free of a race.
    std::thread start([&] {
        if (AppearsWithin(recording, std::chrono::seconds(10)))
            follower = std::make_unique<Follower>(std::vector<std::string>{recording.string()});
    });
    const e2e::Outcome run = bench.Record("live.txt", {.scenario = "", .module_pace = true});
    // Taken before the join, so that it lies as close as possible to the program's end; the checks
    // on the times below are measured against it.
    const auto program_end = Follower::Clock::now();
    start.join();
    ASSERT_TRUE(follower) << run.err;
    ASSERT_EQ(follower->Wait(std::chrono::seconds(10)), 0) << follower->Text();
    // It ended by itself, soon after the program.
    EXPECT_LT(follower->ended() - program_end, std::chrono::seconds(1));
    const std::vector<Follower::Line> lines = follower->lines();
    int portions = 0;
    for (const Follower::Line& line : lines) {
        if (!line.text.starts_with("ProcessData.")) continue;
        ++portions;
        // One colon for each of the 16 channels, so each portion's line shows them all when no
        // channels were chosen.
        EXPECT_EQ(std::count(line.text.begin(), line.text.end(), ':'), 16) << line.text;
        // Every portion but the last comes while the program still runs
        // (the last is followed by Stop and Close at once).
        if (portions < 5) {
            EXPECT_LT(line.at, program_end) << line.text;
        }
    }
    EXPECT_EQ(portions, 5) << follower->Text();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "whole: 32 calls, the last Close.1");
    // What it showed live is what it shows of the complete file.
    const ToolRun whole = Tool({"follow", recording.string()});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(Shown(whole.out), Shown(follower->Text()));
}

TEST(SessionFollow, AKilledSessionEndsTheViewWithWhatTheRecordingHolds) {
    const Bench bench;
    const fs::path recording = bench.Path("killed.txt");
    std::unique_ptr<Follower> follower;
    std::thread start([&] {
        if (AppearsWithin(recording, std::chrono::seconds(10)))
            follower = std::make_unique<Follower>(
                std::vector<std::string>{recording.string(), "--channels", "0,3,15"});
    });
    // The program is killed as soon as its log names a conversion, so it cannot close the
    // recording, and follow has to notice by itself that the writer is gone.
    const e2e::Outcome run = bench.Record("killed.txt", {.scenario = "",
                                                         .module_pace = true,
                                                         .signal_when_logged = "QMX27_ProcessData",
                                                         .logged_signal = SIGKILL});
    start.join();
    EXPECT_EQ(run.signal, SIGKILL);
    ASSERT_TRUE(follower);
    EXPECT_EQ(follower->Wait(std::chrono::seconds(5)), 1) << follower->Text();
    const ToolRun check = Tool({"check", recording.string()});
    const std::vector<std::string> told = Lines(check.out);
    ASSERT_FALSE(told.empty());
    const std::vector<std::string> shown = Shown(follower->Text());
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), told.back());
    // The signal may arrive inside a call or between two calls, and the recording tells these
    // apart. Both endings are right, and follow must show the one that check gives.
    EXPECT_TRUE(shown.back().starts_with("a call did not return") ||
                shown.back().starts_with("ended by a signal"))
        << shown.back();
    for (const std::string& line : shown) {
        if (line.starts_with("ProcessData.")) {
            // The two spaces before the number matter: "  1: " would be channel 1, which was not
            // asked for, while the end of "11: " or "  15: " does not match it.
            EXPECT_TRUE(Has(line, "  0: ") && Has(line, "  3: ") && Has(line, "  15: ") &&
                        !Has(line, "  1: "))
                << line;
        }
    }
}

TEST(SessionFollow, ACompleteRecordingIsShownWholeAndUnchanged) {
    const Bench bench;
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        const fs::path recording = bench.Path(std::string(kind.name) + ".txt");
        bench.Record(recording.filename().string(),
                     {.scenario = kind.scenario, .file_size_limit = kind.file_size_limit});
        ASSERT_TRUE(fs::exists(recording));
        const std::string before = ReadFile(recording);
        // Follow may only read. The content and the time of the last change must both be the same
        // afterwards.
        const auto modified = fs::last_write_time(recording);
        const ToolRun followed = Tool({"follow", recording.string()});
        const ToolRun check = Tool({"check", recording.string()});
        EXPECT_EQ(followed.status, check.status) << followed.out << followed.err;
        const std::vector<std::string> shown = Shown(followed.out);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), Lines(check.out).back());
        EXPECT_EQ(ReadFile(recording), before);
        EXPECT_EQ(fs::last_write_time(recording), modified);
    }
    // A failure, with the text the program asked for.
    const ToolRun failed = Tool({"follow", bench.Path("failed conversion.txt").string()});
    EXPECT_TRUE(
        Has(failed.out,
            "\nfailed: ProcessData.3 returned 23 (0x17)\n  its text: \"processing failed\"\n"))
        << failed.out;
}

// A recording its writer still holds (the tap's lock), with the reserved
// space after it: follow waits, shows the records as they become
// complete, and ends on Ctrl-C.
TEST(SessionFollow, WaitsWhileTheWriterHoldsTheRecordingAndStopsOnCtrlC) {
    TempDir dir;
    const fs::path source = dir / "source.txt", recording = dir / "held.txt";
    session_fixture::Synthetic session;
    session.portions = 3;
    ASSERT_TRUE(session_fixture::WriteSynthetic(source.string(), session));
    const std::string text = ReadFile(source);
    // The records before the first receive, then those of the first
    // portion (up to the second receive's record).
    const std::size_t first_recv = text.rfind("\n# ", text.find("QMX27_Recv ")) + 1;
    const std::size_t second_recv =
        text.rfind("\n# ", text.find("QMX27_Recv ", text.find("QMX27_ProcessData "))) + 1;
    // O_CLOEXEC matters for the lock taken next: an flock belongs to the open file, and a
    // descriptor inherited by the follower would keep it held after the test closes its own.
    const int fd = open(recording.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // Writes a stretch of the text at the same position in the file, and tells whether all of it
    // was written. Positions in text and file agree, so the parts can be stored in any order.
    const auto store = [&](std::size_t from, std::size_t to) {
        return pwrite(fd, text.data() + from, to - from, static_cast<off_t>(from)) ==
               static_cast<ssize_t>(to - from);
    };
    const std::string zeros(65536, '\0');
    // The zeros are written first, as reserved space, and the text then replaces them from the
    // start. What follows the text stays zero and must not be taken for a record.
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    ASSERT_TRUE(store(0, first_recv));
    Follower follower({recording.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A limit of 1 ms is just a look at whether the tool still runs; -1 means that it has not
    // ended.
    EXPECT_EQ(follower.Wait(std::chrono::milliseconds(1)), -1) << "it waits for more";
    EXPECT_FALSE(Has(follower.Text(), "ProcessData.")) << follower.Text();
    // The first portion's records, stored as the tap stores them: all but
    // the first byte, then that byte.
    ASSERT_TRUE(store(first_recv + 1, second_recv));
    // Until this byte is written, the place where the record starts still holds a zero. A reader
    // that looks between the two writes therefore finds no record there and not a half-written
    // one.
    ASSERT_TRUE(store(first_recv, first_recv + 1));
    const auto until = Follower::Clock::now() + std::chrono::seconds(2);
    while (!Has(follower.Text(), "ProcessData.1 ") && Follower::Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(Has(follower.Text(), "ProcessData.1 ")) << follower.Text();
    EXPECT_FALSE(Has(follower.Text(), "ProcessData.2 ")) << follower.Text();
    // The interrupt that Ctrl-C sends is an ordinary way to end: the status must be 0, and the
    // last line says how far the tool had come.
    kill(follower.pid(), SIGINT);
    EXPECT_EQ(follower.Wait(std::chrono::seconds(2)), 0);
    EXPECT_TRUE(Has(follower.Text(), "stopped following after ")) << follower.Text();
    close(fd);
}

// A session that ends some time after its last call: follow has shown
// every record by then, and the end mark the tap writes as it closes the
// recording still makes it whole.
TEST(SessionFollow, AnEndMarkAfterTheLastRecordShownEndsItWhole) {
    TempDir dir;
    const fs::path source = dir / "source.txt", recording = dir / "closing.txt";
    ASSERT_TRUE(session_fixture::WriteSynthetic(source.string(), {}));
    const std::string text = ReadFile(source);
    const std::size_t mark = text.rfind("\n# The file is complete: ");
    ASSERT_NE(mark, std::string::npos);
    const int fd = open(recording.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string zeros(65536, '\0');
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    // Stores all records and the line end after the last one, but not the end mark. At this point
    // the file holds a finished session whose writer still has it open.
    ASSERT_EQ(pwrite(fd, text.data(), mark + 1, 0), static_cast<ssize_t>(mark + 1));
    Follower follower({recording.string()});
    // Long enough for follow to show every record, Close's included.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(Has(follower.Text(), "ProcessData.5 ")) << follower.Text();
    const std::size_t rest = text.size() - mark - 1;
    ASSERT_EQ(pwrite(fd, text.data() + mark + 1, rest, static_cast<off_t>(mark + 1)),
              static_cast<ssize_t>(rest));
    // Follows the order of a writer that closes: the end mark first, then the reserved zeros cut
    // off, and last the lock given up by closing the file. When the lock is free, the file already
    // has its final content and length.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(text.size())), 0);
    close(fd);
    EXPECT_EQ(follower.Wait(std::chrono::seconds(2)), 0) << follower.Text();
    const ToolRun check = Tool({"check", recording.string()});
    EXPECT_EQ(check.status, 0) << check.out;
    const std::vector<std::string> shown = Shown(follower.Text());
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), Lines(check.out).back());
}

// ---- --json and table --------------------------------------------------------

// `text` as a JSON string of plain characters.
std::string JsonText(const std::string& text) {
    // Adds the quotes and escapes nothing, so it suits texts without quotes, backslashes or
    // control characters, such as the endings and serial numbers compared here.
    std::string quoted(1, '"');
    quoted += text;
    quoted += '"';
    return quoted;
}

// A --json document as session_json_check.py flattens it: key -> JSON value.
std::map<std::string, std::string> JsonDocument(const std::string& text, const TempDir& dir) {
    // Each call overwrites the same file, so a document must be read before the next is parsed.
    // The failure check is EXPECT, as ASSERT cannot be used in a function that returns a value;
    // after a failure the map is likely to be empty, and the caller's comparisons fail too.
    const fs::path file = dir / "doc.json";
    WriteFile(file, text);
    const ToolRun parsed = Python({QMX27_JSON_CHECK, "doc", file.string()});
    EXPECT_EQ(parsed.status, 0) << parsed.err << text;
    std::map<std::string, std::string> doc;
    for (const std::string& line : Lines(parsed.out)) {
        // Splits at the first equals sign, since the value may hold further ones.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) doc[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return doc;
}

// The tap's recordings of each kind and of another firmware, with their endings.
struct Recordings {
    // Owns the folder in which the files lie, so a test keeps this object for as long as it uses
    // the paths. The files are in the order of Kinds().
    Bench bench;
    std::vector<std::pair<std::string, std::string>> files;  // path, ending
    Recordings() {
        const std::map<std::string, std::string> endings = {{"whole", "whole"},
                                                            {"changed firmware", "whole"},
                                                            {"failed conversion", "whole"},
                                                            {"interrupted", "interrupted"},
                                                            {"faulted", "did_not_return"},
                                                            {"write failure", "ends_early"}};
        for (const Kind& kind : Kinds()) {
            const fs::path path = bench.Path(std::string(kind.name) + ".txt");
            bench.Record(path.filename().string(),
                         {.scenario = kind.scenario, .file_size_limit = kind.file_size_limit});
            // A name without an entry in endings throws here, so a new kind cannot slip through
            // without its ending being stated.
            files.emplace_back(path.string(), endings.at(kind.name));
        }
    }
};

TEST(SessionJson, CheckSummaryAndDiffDocumentsHoldTheRecordingsFacts) {
    if (Python({"-c", "import json"}).status != 0) GTEST_SKIP() << "needs " << QMX27_PYTHON;
    const Recordings recordings;
    TempDir dir;
    for (const auto& [file, ending] : recordings.files) {
        SCOPED_TRACE(file);
        const Recorded recorded = ReadRecorded(ReadFile(file));
        // Counts the facts from the recording's own lines through ReadRecorded and
        // RecordedFailure. The tool's documents are thus compared with a second reading of the
        // file and not with the tool's text output.
        std::map<std::string, std::pair<int, int>> per_op;  // calls, failed
        int failed = 0;
        for (const RecordedCall& call : recorded.calls) {
            ++per_op[call.op].first;
            if (RecordedFailure(call)) {
                ++per_op[call.op].second;
                ++failed;
            }
        }
        const ToolRun text = Tool({"check", file});
        const ToolRun check = Tool({"check", file, "--json"});
        EXPECT_EQ(check.status, text.status);
        auto doc = JsonDocument(check.out, dir);
        EXPECT_EQ(doc["recording"], "true");
        EXPECT_EQ(doc["whole"], ending == "whole" ? "true" : "false");
        EXPECT_EQ(doc["calls"], std::to_string(recorded.calls.size()));
        EXPECT_EQ(doc["failed"], std::to_string(failed));
        EXPECT_EQ(doc["ending"], JsonText(ending));
        EXPECT_EQ(doc["ending_text"], JsonText(Lines(text.out).back()));
        for (const auto& [op, counts] : per_op)
            EXPECT_EQ(doc["calls_per_op." + op], std::to_string(counts.first)) << op;

        const ToolRun summary = Tool({"summary", file, "--json"});
        EXPECT_EQ(summary.status, 0) << summary.err;
        doc = JsonDocument(summary.out, dir);
        EXPECT_EQ(doc["calls"], std::to_string(recorded.calls.size()));
        EXPECT_EQ(doc["ending"], JsonText(ending));
        for (const auto& [op, counts] : per_op) {
            EXPECT_EQ(doc["operations." + op + ".calls"], std::to_string(counts.first)) << op;
            EXPECT_EQ(doc["operations." + op + ".failed"], std::to_string(counts.second)) << op;
        }
        // The one recording made with the other firmware is known by its file name, which is part
        // of the path. The expected values carry quotes because they are JSON strings.
        EXPECT_EQ(doc["identification.FirmwareVersion"],
                  Has(file, "changed firmware") ? "\"2.15\"" : "\"2.14\"");
        EXPECT_EQ(doc["configuration.LChannelCount"], "16");
        // Channel 0's values as the recording holds them.
        double min = INFINITY, max = -INFINITY;
        int readings = 0;
        for (const RecordedCall& call : recorded.calls) {
            if (call.op != "ProcessData" || call.result != "0") continue;
            const double value = std::strtod(recorded.freq.at(call.number).at(0).c_str(), nullptr);
            min = std::min(min, value);
            max = std::max(max, value);
            ++readings;
        }
        if (readings > 0) {
            EXPECT_EQ(doc["channels.0.readings"], std::to_string(readings));
            // Compared for equality as doubles, so the document has to write enough digits to give
            // the recorded value back exactly.
            EXPECT_EQ(std::strtod(doc["channels.0.min"].c_str(), nullptr), min);
            EXPECT_EQ(std::strtod(doc["channels.0.max"].c_str(), nullptr), max);
        }

        const ToolRun same = Tool({"diff", file, file, "--json"});
        EXPECT_EQ(same.status, 0);
        EXPECT_EQ(JsonDocument(same.out, dir)["differ"], "false");
    }
    const std::string whole = recordings.files[0].first, other = recordings.files[1].first,
                      failed = recordings.files[2].first;
    const ToolRun firmware = Tool({"diff", whole, other, "--json"});
    EXPECT_EQ(firmware.status, 1);
    auto doc = JsonDocument(firmware.out, dir);
    EXPECT_EQ(doc["differ"], "true");
    EXPECT_EQ(doc["identification.length"], "1");
    EXPECT_EQ(doc["identification.0.field"], "\"FirmwareVersion\"");
    // The diff quotes a text field as its text report does, and those quotes are part of the
    // value. In JSON they are escaped again, so "2.14" with its quotes appears as "\"2.14\"".
    EXPECT_EQ(doc["identification.0.a"], "\"\\\"2.14\\\"\"");
    EXPECT_EQ(doc["identification.0.b"], "\"\\\"2.15\\\"\"");
    const ToolRun conversion = Tool({"diff", whole, failed, "--json"});
    EXPECT_EQ(conversion.status, 1);
    doc = JsonDocument(conversion.out, dir);
    EXPECT_EQ(doc["calls.first_diverging.call"].empty(), false);
    EXPECT_EQ(doc["calls.operations_differ"], "true");

    // A file that is no recording: check says so in its document, exit 2;
    // summary and diff give their trouble on standard error as in text.
    const fs::path bad = dir / "bad.txt";
    WriteFile(bad, "pace = instant\n");
    const ToolRun not_one = Tool({"check", bad.string(), "--json"});
    EXPECT_EQ(not_one.status, 2);
    doc = JsonDocument(not_one.out, dir);
    EXPECT_EQ(doc["recording"], "false");
    EXPECT_TRUE(Has(doc["error"], "not a recording")) << doc["error"];
    const ToolRun summary_bad = Tool({"summary", bad.string(), "--json"});
    EXPECT_EQ(summary_bad.status, 2);
    EXPECT_EQ(summary_bad.out, "");
    // Each of these options belongs to another command. They are refused with status 2 and a
    // message, so a script does not get a plain text where it asked for JSON.
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"cut", whole, "--until", "3", "-o", (dir / "c").string(),
                                   "--json"},
          {"plot", whole, "-o", (dir / "p.svg").string(), "--json"},
          {"check", whole, "--csv"},
          {"summary", whole, "--jsonl"},
          {"check", whole, "--channels", "1"}}) {
        const ToolRun run = Tool(refused);
        EXPECT_EQ(run.status, 2) << refused.back();
        EXPECT_TRUE(Has(run.err, "is not an option of")) << run.err;
    }
}

TEST(SessionTable, ARowPerRecordingWithTheFactsOfItsSummary) {
    if (Python({"-c", "import csv"}).status != 0) GTEST_SKIP() << "needs " << QMX27_PYTHON;
    const Recordings recordings;
    TempDir dir;
    std::vector<std::string> args = {"table"};
    for (const auto& [file, ending] : recordings.files) args.push_back(file);
    // A name a CSV must quote.
    const fs::path quoted = dir / "bench 2, \"new\".txt";
    fs::copy_file(recordings.files[1].first, quoted);
    args.push_back(quoted.string());

    std::vector<std::string> csv_args = args;
    csv_args.push_back("--csv");
    const ToolRun csv = Tool(csv_args);
    ASSERT_EQ(csv.status, 0) << csv.err;
    const fs::path table_file = dir / "table.csv";
    WriteFile(table_file, csv.out);
    // Read back by Python's csv module, a cell per line: row|column|value.
    const ToolRun cells =
        Python({"-c",
                "import csv,sys\n"
                "for r, row in enumerate(csv.reader(open(sys.argv[1], newline=''))):\n"
                "    for c, cell in enumerate(row): print('%d|%d|%s' % (r, c, cell))",
                table_file.string()});
    ASSERT_EQ(cells.status, 0) << cells.err;
    std::map<int, std::vector<std::string>> rows;
    for (const std::string& line : Lines(cells.out)) {
        // Only the first two bars separate; the rest of the line is the cell, whatever it
        // contains. The row and the column are written by the short script above, in order, so
        // appending keeps the cells in their places.
        const std::size_t a = line.find('|'), b = line.find('|', a + 1);
        rows[std::stoi(line.substr(0, a))].push_back(line.substr(b + 1));
    }
    // One row for each kind, one for the copy with the difficult name and one for the header.
    ASSERT_EQ(rows.size(), recordings.files.size() + 2) << csv.out;
    const std::vector<std::string>& header = rows[0];
    // Ten columns of facts come first and then the means of 16 channels, so ch0 is at index 10 and
    // ch15 at 25.
    ASSERT_GE(header.size(), 26u);
    EXPECT_EQ(header[0], "file");
    EXPECT_EQ(header[25], "mean_ch15");
    const auto column = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) -
                                        header.begin());
    };
    // The row at 0 is the header, so the recording with index i is in row i + 1. The last one is
    // the copy, whose name with its comma and quotes must come back unchanged in the first cell.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const std::vector<std::string>& row = rows[static_cast<int>(i + 1)];
        const std::string file =
            i < recordings.files.size() ? recordings.files[i].first : quoted.string();
        SCOPED_TRACE(file);
        ASSERT_EQ(row.size(), header.size());
        EXPECT_EQ(row[0], file);
        auto check = JsonDocument(Tool({"check", file, "--json"}).out, dir);
        auto summary = JsonDocument(Tool({"summary", file, "--json"}).out, dir);
        EXPECT_EQ(row[column("calls")], check["calls"]);
        EXPECT_EQ(row[column("failed")], check["failed"]);
        EXPECT_EQ(JsonText(row[column("ended")]), check["ending"]);
        EXPECT_EQ(JsonText(row[column("serial")]), summary["identification.SerialNumber"]);
        EXPECT_EQ(JsonText(row[column("firmware")]), summary["identification.FirmwareVersion"]);
        EXPECT_EQ(JsonText(row[column("fw_date")]), summary["identification.FirmwareDate"]);
        EXPECT_EQ(JsonText(row[column("library")]), summary["library"]);
        // The table gives the start time alone, while the summary adds the words "local time" to
        // it.
        EXPECT_EQ(summary["started"], JsonText(row[column("started_local")] + " local time"));
        for (int ch = 0; ch < 16; ++ch) {
            std::string key = "channels.", heading = "mean_ch";
            key += std::to_string(ch);
            key += ".mean";
            heading += std::to_string(ch);
            const std::string mean = summary[key];
            // The two texts must agree digit for digit. A channel for which the document has no
            // mean gives an empty string here, and the table must then have an empty cell.
            EXPECT_EQ(row[column(heading)], mean) << ch;
        }
    }

    // Aligned text: numbers end where their heading ends, the rest starts
    // where its heading starts.
    const ToolRun text = Tool(args);
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> lines = Lines(text.out);
    ASSERT_EQ(lines.size(), rows.size());
    for (const char* heading : {"calls", "failed", "duration_s"}) {
        // The position just past the heading. Numbers are aligned to the right, so in each line
        // the character before it belongs to the number and the character at it is a space, unless
        // the line ends there.
        const std::size_t end = lines[0].find(heading) + std::strlen(heading);
        for (const std::string& line : lines) {
            ASSERT_GE(line.size(), end) << line;
            if (line.size() > end) {
                EXPECT_EQ(line[end], ' ') << heading << ": " << line;
            }
            EXPECT_NE(line[end - 1], ' ') << heading << ": " << line;
        }
    }
    const std::size_t serial = lines[0].find("serial");
    for (const std::string& line : lines) {
        EXPECT_EQ(line[serial - 1], ' ') << line;
        EXPECT_NE(line[serial], ' ') << line;
    }

    // A file that is no recording leaves its row out: exit 2, the reason on
    // standard error, the other rows still there.
    const fs::path bad = dir / "bad.txt";
    WriteFile(bad, "pace = instant\n");
    const ToolRun with_bad = Tool({"table", recordings.files[0].first, bad.string()});
    EXPECT_EQ(with_bad.status, 2);
    EXPECT_TRUE(Has(with_bad.err, "bad.txt")) << with_bad.err;
    // The header and the row of the good recording remain, although the command as a whole ends
    // with status 2.
    EXPECT_EQ(Lines(with_bad.out).size(), 2u) << with_bad.out;
    EXPECT_EQ(Tool({"table"}).status, 2);
}

}  // namespace
