// The tap in front of the stand-in device library, laid out as at the bench:
// a directory with the program, the tap in the device library's place and
// the stand-in renamed beside it. The program must not notice the tap, and
// the recording must hold the session.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "qmx27api.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::Run;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A recording as the replay reads it: a process that died leaves the space
// the tap had reserved after it, zero bytes from the start of a line on.
std::string ReadRecording(const fs::path& path) {
    std::string recording = ReadFile(path);
    const auto tail = recording.find('\0');
    if (tail != std::string::npos && (tail == 0 || recording[tail - 1] == '\n'))
        recording.resize(tail);
    return recording;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of a recording, without the CR of the Windows build's line ends.
std::vector<std::string> RecordingLines(const std::string& recording) {
    std::vector<std::string> lines = SplitLines(recording);
    for (auto& line : lines) {
        if (line.ends_with('\r')) line.pop_back();
    }
    return lines;
}

// The program, as the tests run it (native or the Windows build).
fs::path ProgramPath() {
    const char* program = std::getenv("QMX27_TEST_PROGRAM");
    return program != nullptr ? fs::path(program) : fs::path(QMX27_PROGRAM_PATH);
}

// A bench in a temporary directory: program, tap, and the stand-in as the
// real library. Runs go through e2e::RunProgram with the copy as program.
class Bench {
  public:
    // `real`: the library the tap forwards to, by default the stand-in.
    // `native`: the host build, also when the tests run the Windows one.
    // `other`: a program of the tests' own in place of the program (its
    // file name, in the build's bin/, bin/test/ for the Windows build).
    explicit Bench(fs::path real = {}, bool native = false, std::string other = {})
        : native_(native), dir_(scratch_.path()) {
        fs::path program = native ? fs::path(QMX27_PROGRAM_PATH) : ProgramPath();
        fs::path tap, standin;
        if (e2e::UnderWine() && !native) {
            tap = e2e::WindowsBinDir() / "tap" / "qmx27api.dll";
            standin = program.parent_path() / "qmx27api.dll";
            tap_name_ = "qmx27api.dll";
            real_name_ = "qmx27api-real.dll";
        } else {
            tap = QMX27_TAP_LIBRARY_PATH;
            standin = QMX27_STANDIN_LIBRARY_PATH;
            tap_name_ = "libqmx27api.so";
            real_name_ = "libqmx27api-real.so";
        }
        if (!other.empty()) {
            program = e2e::UnderWine() && !native
                          ? e2e::WindowsBinDir() / "test" / (other + ".exe")
                          : fs::path(QMX27_PROGRAM_PATH).parent_path().parent_path() / other;
        }
        // The stand-in alone, to replay recordings.
        fs::create_directory(dir_ / "replay");
        fs::copy_file(program, dir_ / "replay" / program.filename());
        fs::copy_file(standin, dir_ / "replay" / tap_name_);
        if (!real.empty()) standin = real;
        program_ = dir_ / program.filename();
        fs::copy_file(program, program_);
        fs::copy_file(tap, dir_ / tap_name_);
        fs::copy_file(standin, dir_ / real_name_);
        // The same without the tap, for comparison.
        fs::create_directory(dir_ / "direct");
        fs::copy_file(program, dir_ / "direct" / program.filename());
        fs::copy_file(standin, dir_ / "direct" / tap_name_);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path record() const { return dir_ / "record.txt"; }
    // The tap's line on standard error for a recording at `path` (absolute):
    // its full path as the program's system names it, the line end its own.
    std::string Notice(const fs::path& path) const {
        if (e2e::UnderWine() && !native_) {
            return "QMX27 tap: recording to Z:" +
                   std::regex_replace(path.string(), std::regex("/"), "\\") + "\r\n";
        }
        return "QMX27 tap: recording to " + fs::weakly_canonical(path).string() + "\n";
    }
    // The line end of the tap's lines on standard error.
    std::string LineEnd() const { return e2e::UnderWine() && !native_ ? "\r\n" : "\n"; }
    fs::path tap() const { return dir_ / tap_name_; }
    const std::string& real_name() const { return real_name_; }
    const fs::path& program() const { return program_; }

    // One run without the tap, against the same real library.
    Outcome RunDirect(const Run& run) const {
        return RunAs(dir_ / "direct" / program_.filename(), run);
    }

    // One run of the stand-in alone, replaying `recording` (the harness puts
    // its call log and pace = instant in front).
    Outcome RunReplay(const std::string& recording, std::vector<std::string> environment = {},
                      std::vector<std::string> arguments = {}) const {
        return RunReplay({.scenario = recording,
                          .environment = std::move(environment),
                          .arguments = std::move(arguments)});
    }
    // The same with the run's other settings (its scenario the recording).
    Outcome RunReplay(const Run& run) const {
        return RunAs(dir_ / "replay" / program_.filename(), run);
    }

    // One run with the tap; `record` false leaves QMX27TAP_RECORD unset, and
    // the run then happens in the bench directory. `quiet` keeps the tap's
    // notice of where it records off standard error (QMX27TAP_QUIET).
    Outcome RunTapped(Run run, bool record = true, bool quiet = true) const {
        if (record) run.environment.push_back("QMX27TAP_RECORD=" + this->record().string());
        if (quiet) run.environment.push_back("QMX27TAP_QUIET=1");
        const fs::path cwd = fs::current_path();
        if (!record) fs::current_path(dir_);
        Outcome outcome = RunAs(program_, run);
        if (!record) fs::current_path(cwd);
        return outcome;
    }

  private:
    // Runs `program` through the harness, which takes it from the environment.
    Outcome RunAs(const fs::path& program, const Run& run) const {
        const EnvironmentOverride use_program("QMX27_TEST_PROGRAM", program.c_str());
        const EnvironmentOverride no_launcher("QMX27_TEST_LAUNCHER", nullptr, native_);
        return e2e::RunProgram(run);
    }

    using EnvironmentOverride = test_support::EnvironmentOverride;

    bool native_;

    test_support::ScratchDir scratch_{"qmx27tap"};
    fs::path dir_;
    fs::path program_;
    std::string tap_name_;
    std::string real_name_;
};

// The recording's settings, key to value; fails the test on a line that is
// neither a comment nor "key = value", or on a key given twice. (No
// std::regex on whole lines: its matcher recurses once per character.)
std::map<std::string, std::string> Settings(const std::string& recording) {
    std::map<std::string, std::string> settings;
    for (const auto& line : RecordingLines(recording)) {
        if (line.empty() || line[0] == '#') continue;
        const auto equals = line.find(" = ");
        const std::string key = line.substr(0, equals);
        const bool key_ok = equals != std::string::npos && equals > 0 &&
                            key.find_first_not_of(
                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                "0123456789_.-") == std::string::npos;
        if (!key_ok || equals + 3 >= line.size()) {
            ADD_FAILURE() << "not a setting: " << line.substr(0, 200);
            continue;
        }
        // (The setting of a call that did not return is padded to a fixed width.)
        std::string value = line.substr(equals + 3);
        value.erase(value.find_last_not_of(' ') + 1);
        EXPECT_TRUE(settings.emplace(key, value).second) << "twice: " << key;
    }
    return settings;
}

// The recording's call lines without their time and duration: in the
// stand-in's call-log form. A call that did not return keeps its marker.
std::vector<std::string> RecordedCalls(const std::string& recording) {
    static const std::regex stamp(R"(# [0-9]+\.[0-9]{6} (\+[0-9]+\.[0-9]{6} )?)");
    std::vector<std::string> calls;
    for (const auto& line : RecordingLines(recording)) {
        const auto call = line.find(" QMX27_");
        if (!line.starts_with("# ") || call == std::string::npos) continue;
        if (std::regex_match(line.substr(0, call + 1), stamp))
            calls.push_back(line.substr(call + 1));
    }
    return calls;
}

// The stand-in's call log, with a faulting call written as the tap sees it.
std::vector<std::string> LoggedCalls(const std::string& log) {
    std::vector<std::string> calls;
    for (auto line : SplitLines(log)) {
        const auto fault = line.find(" -> FAULT ");
        if (fault != std::string::npos) line = line.substr(0, fault) + " -> did not return";
        calls.push_back(line);
    }
    return calls;
}

std::size_t WordsIn(const std::string& value) {
    std::istringstream in(value);
    std::size_t n = 0;
    for (std::string word; in >> word; ++n) {
        EXPECT_TRUE(std::regex_match(word, std::regex("0x[0-9A-F]{8}"))) << word;
    }
    return n;
}

struct Case {
    const char* name;
    std::string scenario;
    // Settings the recording must hold, exactly.
    std::map<std::string, std::string> holds;
    // Keys the recording must not hold.
    std::vector<std::string> lacks = {};
    // Settings changed by hand before the replay.
    std::map<std::string, std::string> edit = {};
    // The row's end as the tap sees it: seen, unseen (the process ends
    // without exit(): the recording says "unknown"), an exit() whose status
    // Windows does not give the tap (the recording there says "unknown"), or
    // an interrupt, which Wine does not deliver to a program without a
    // console (the stand-in's console event reaches nobody: the session runs
    // to its end).
    enum class End { Seen, Unseen, ExitUnseenOnWindows, Interrupt } end = End::Seen;
};

bool UnseenOn(const Case& c, bool windows) {
    return c.end == Case::End::Unseen || (windows && c.end == Case::End::ExitUnseenOnWindows);
}

// What the replay says where the recording does not know how the session
// ended: during the call of `key`'s "fault.<Op>.<N>".
std::string UnseenEndNote(const std::string& key, bool crlf) {
    const auto dot = key.rfind('.');
    return "QMX27 replay: the session ended during call " + key.substr(dot + 1) + " of QMX27_" +
           key.substr(6, dot - 6) +
           ", in a way the recording does not know (no fault, exit or interrupt was seen); the "
           "replay ends here too" +
           (crlf ? "\r\n" : "\n");
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"healthy run",
         "",
         {{"replay", "on"},
          {"result.Init.1", "0"},
          {"crate.ConnAddr", "0xC0A80105"},
          {"crate.ConnPort", "5025"},
          {"crate.CrateId", "\"CRATE-01\""},
          {"result.Open.1", "0"},
          {"ident.ModuleName", "\"QMX27-SIM\""},
          {"ident.SerialNumber", "\"SIM-2403-00417\""},
          {"ident.FirmwareVersion", "\"2.14\""},
          {"ident.FirmwareDate", "\"2026-03-18\""},
          {"ident.FPGA_Version", "\"1.07\""},
          {"lchannel.1", "0x00010000"},
          {"lchannel.16", "0x0008000F"},
          {"result.Config.1", "0"},
          {"config.Fs", "100000"},
          {"config.Base", "32768"},
          {"config.AcqTime", "5000"},
          {"config.TbaseQnt", "15"},
          {"config.LChannelCount", "16"},
          {"result.Start.1", "0"},
          {"recv.1", "64"},
          {"recv.5", "64"},
          {"result.ProcessData.5", "0"},
          {"result.Stop.1", "0"},
          {"result.Close.1", "0"}},
         {"recv.6", "freq.5.16", "fault.Close.1"}},
        {"Init fails, text from the library",
         "result.Init = 23\ntext.23 = \"init failed\"\n",
         {{"result.Init.1", "23"}, {"text.23", "\"init failed\""}, {"result.Close.1", "0"}},
         {"crate.ConnAddr", "result.Open.1"}},
        {"Open fails with the library's detailed text",
         "crate.Slot = 3\n",
         {{"result.Open.1", "23558"},
          {"text.23558", "\"QMX27: crate slot 5 holds no QMX27 module (it is in slot 3)\""}},
         {"ident.ModuleName", "lchannel.1"}},
        {"Config fails with a null text",
         "result.Config = 7\ntext.7 = null\n",
         {{"result.Config.1", "7"}, {"text.7", "null"}},
         {"config.TbaseQnt", "result.Start.1"}},
        {"Start fails with a long text",
         "result.Start = -5\ntext.-5 = \"abc\\\"\\\\\" * 3000\n",
         {{"result.Start.1", "-5"},
          {"text.-5",
           [] {
               std::string text = "\"";
               for (int i = 0; i < 3000; ++i) text += "abc\\\"\\\\";
               return text + "\"";
           }()}}},
        {"Recv fails",
         "recv.2 = -2\n",
         {{"recv.1", "64"}, {"recv.2", "-2"}, {"result.Stop.1", "0"}},
         {"words.2", "result.ProcessData.2"}},
        {"short receive",
         "recv.3 = 63\n",
         {{"recv.3", "63"}, {"result.Stop.1", "0"}},
         {"result.ProcessData.3"}},
        {"empty receive", "recv.1 = 0\n", {{"recv.1", "0"}}, {"words.1", "result.ProcessData.1"}},
        {"long receive", "recv.2 = 65\n", {{"recv.2", "65"}}, {"result.ProcessData.2"}},
        {"ProcessData fails",
         "result.ProcessData.4 = 9\ntext.9 = \"processing \\xB5 failed\"\n",
         {{"result.ProcessData.4", "9"}, {"text.9", "\"processing \\xB5 failed\""}},
         {"freq.4.0", "result.Stop.1"}},
        {"Stop and Close fail",
         "result.Stop = 11\ntext.11 = \"stop refused\"\nresult.Close = 12\n",
         {{"result.Stop.1", "11"}, {"text.11", "\"stop refused\""}, {"result.Close.1", "12"}}},
        {"identification without terminators",
         "ident.FirmwareVersion = \"12345678\"\nident.SerialNumber = \"SN-\\xB5-0001\"\n"
         "ident.ModuleName = \"ABCDEFGHIJKLMNOPQRST\"\nident.FPGA_Version = \"\"\n",
         {{"ident.FirmwareVersion", "\"12345678\""},
          {"ident.SerialNumber", "\"SN-\\xB5-0001\""},
          {"ident.ModuleName", "\"ABCDEFGHIJKLMNOP\""},
          {"ident.FPGA_Version", "\"\""}}},
        {"configuration changed by the library",
         "config.LChannelCount = 8\nconfig.TbaseQnt = -3\nconfig.Fs = 99999.5\n"
         "config.Base = 0\n",
         {{"config.LChannelCount", "8"},
          {"config.TbaseQnt", "-3"},
          {"config.Fs", "99999.5"},
          {"config.Base", "0"}},
         // The values of every channel the program configured (below), not
         // the 8 the library left; none beyond them.
         {"freq.1.16"}},
        {"frequencies that are not numbers",
         "freq.2.3 = nan\nfreq.3.0 = -inf\nfreq.1.15 = 1e300\nfreq.4.1 = -0.0\n",
         {{"freq.2.3", "nan"}, {"freq.3.0", "-inf"}, {"freq.1.15", "1e+300"}, {"freq.4.1", "-0"}}},
        {"texts with bytes outside ASCII and line ends",
         "ident.SerialNumber = \"SN-\\xB5-0001\"\nident.FirmwareVersion = \"12345678\"\n"
         "result.Config = 9\ntext.9 = \"\\xE4\\r\\n \\\\path\\\\x\"\n",
         {{"ident.SerialNumber", "\"SN-\\xB5-0001\""},
          {"result.Config.1", "9"},
          {"text.9", "\"\\xE4\\x0D\\x0A \\\\path\\\\x\""}}},
        {"short receive, five channels, a NaN with its sign",
         "recv.3 = 63\nconfig.LChannelCount = 5\nfreq.1.2 = -nan\n",
         {{"recv.3", "63"}, {"config.LChannelCount", "5"}, {"freq.1.2", "-nan"}}},
        {"fault inside ProcessData",
         "fault.ProcessData.2 = SIGSEGV\n",
         {{"result.ProcessData.1", "0"}, {"fault.ProcessData.2", "SIGSEGV"}},
         {"result.ProcessData.2", "freq.2.0"}},
        {"fault inside Recv",
         "fault.Recv.3 = SIGSEGV\n",
         {{"recv.2", "64"}, {"fault.Recv.3", "SIGSEGV"}},
         {"recv.3", "duration.Recv.3"}},
        // Whatever ends the session is recorded as what it was.
        {"integer division by zero inside Init",
         "fault.Init = SIGFPE\n",
         {{"fault.Init.1", "SIGFPE"}},
         {"result.Init.1"}},
        {"illegal instruction inside Start",
         "fault.Start = SIGILL\n",
         {{"fault.Start.1", "SIGILL"}}},
        {"bus error inside Config", "fault.Config = SIGBUS\n", {{"fault.Config.1", "SIGBUS"}}},
        {"abort() inside Stop", "fault.Stop = SIGABRT\n", {{"fault.Stop.1", "SIGABRT"}}},
        {"exit(7) inside Open",
         "fault.Open = exit 7\n",
         {{"fault.Open.1", "exit 7"}},
         {},
         {},
         Case::End::ExitUnseenOnWindows},
        {"exit(0) inside the fifth ProcessData",
         "fault.ProcessData.5 = exit 0\n",
         {{"fault.ProcessData.5", "exit 0"}},
         {},
         {},
         Case::End::ExitUnseenOnWindows},
        // An end the tap cannot see: the recording and the replay say so.
        {"the process ends without exit() inside Recv",
         "fault.Recv.2 = unknown\n",
         {{"fault.Recv.2", "unknown"}},
         {},
         {},
         Case::End::Unseen},
        // An interrupt during a call: the program stops after it, as recorded.
        {"Ctrl-C inside the third Recv",
         "raise.Recv.3 = SIGINT\n",
         {{"raise.Recv.3", "SIGINT"}, {"recv.3", "64"}},
         {"raise.Recv.4", "fault.Recv.3"},
         {},
         Case::End::Interrupt},
        {"SIGTERM inside Start",
         "raise.Start = SIGTERM\n",
         {{"raise.Start.1", "SIGTERM"}},
         {},
         {},
         Case::End::Interrupt},
        {"SIGHUP inside the fifth CreateLChannel",
         "raise.CreateLChannel.5 = SIGHUP\n",
         {{"raise.CreateLChannel.5", "SIGHUP"}},
         {},
         {},
         Case::End::Interrupt},
        {"Ctrl-C while a text is fetched",
         "result.ProcessData.2 = 9\nraise.GetErrorString = SIGINT\n",
         {{"raise.GetErrorString.1", "SIGINT"}},
         {},
         {},
         Case::End::Interrupt},
        {"fault while the text is fetched",
         "result.Open = 5\nfault.GetErrorString = SIGSEGV\n",
         {{"result.Open.1", "5"}, {"fault.GetErrorString.1", "SIGSEGV"}},
         {"text.5"}},
        {"fault inside Close",
         "fault.Close = SIGSEGV\n",
         {{"result.Stop.1", "0"}, {"fault.Close.1", "SIGSEGV"}}},
    };
    return cases;
}

TEST(Tap, ProgramSeesTheSameWithAndWithoutTheTapAndTheRecordingHoldsTheSession) {
    const Bench bench;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Outcome direct = e2e::RunProgram({.scenario = c.scenario});
        const Outcome tapped = bench.RunTapped({.scenario = c.scenario}, true, false);
        // The report, its errors after the tap's notice, the exit status, and
        // the calls the library saw.
        EXPECT_EQ(tapped.out, direct.out);
        EXPECT_EQ(tapped.err, bench.Notice(bench.record()) + direct.err);
        EXPECT_EQ(tapped.exit_status, direct.exit_status);
        EXPECT_EQ(tapped.signal, direct.signal);
        EXPECT_EQ(tapped.log, direct.log);
        ASSERT_FALSE(direct.log.empty());

        const std::string recording = ReadRecording(bench.record());
        EXPECT_EQ(RecordedCalls(recording), LoggedCalls(direct.log));
        const auto settings = Settings(recording);
        const bool windows = e2e::UnderWine();
        for (const auto& [key, value] : c.holds) {
            if (key.starts_with("raise.") && windows) {
                EXPECT_EQ(settings.count(key), 0u) << key;  // nothing came
                continue;
            }
            const auto found = settings.find(key);
            if (found == settings.end()) {
                ADD_FAILURE() << "missing " << key;
            } else {
                const bool unseen = key.starts_with("fault.") && UnseenOn(c, windows);
                EXPECT_EQ(found->second, unseen ? "unknown" : value) << key;
            }
        }
        for (const auto& key : c.lacks) EXPECT_EQ(settings.count(key), 0u) << key;

        // Every call that returned has its duration; one that did not, its fault.
        std::size_t durations = 0, faults = 0;
        for (const auto& [key, value] : settings) {
            if (key.starts_with("duration.")) {
                ++durations;
                EXPECT_TRUE(std::regex_match(value, std::regex("[0-9]+"))) << key;
            }
            if (key.starts_with("fault.")) ++faults;
        }
        const std::size_t calls = e2e::CallNames(direct.log).size();
        const bool faulted = direct.log.find("-> FAULT") != std::string::npos;
        EXPECT_EQ(faults, faulted ? 1u : 0u);
        EXPECT_EQ(durations + faults, calls);
        if (faulted) {
            // The fault is the recording's last setting.
            std::string last;
            for (const auto& line : RecordingLines(recording))
                if (!line.empty() && line[0] != '#') last = line;
            EXPECT_TRUE(last.starts_with("fault.")) << last;
        }

        // The words of each receive that placed some: as many as placed.
        const auto recvs = e2e::CallsOf(direct.log, "QMX27_Recv");
        for (std::size_t n = 1; n <= recvs.size(); ++n) {
            const auto result = settings.find("recv." + std::to_string(n));
            if (result == settings.end()) continue;
            const long placed = std::min(std::stol(result->second), 64L);
            const auto words = settings.find("words." + std::to_string(n));
            if (placed <= 0) {
                EXPECT_EQ(words, settings.end()) << n;
            } else {
                ASSERT_NE(words, settings.end()) << n;
                EXPECT_EQ(WordsIn(words->second), static_cast<std::size_t>(placed)) << n;
            }
        }
        // The values of each successful conversion: one per channel the
        // program configured, whatever count the library leaves.
        const auto configs = e2e::CallsOf(direct.log, "QMX27_Config");
        const auto processed = e2e::CallsOf(direct.log, "QMX27_ProcessData");
        for (std::size_t p = 1; p <= processed.size(); ++p) {
            if (!processed[p - 1].ends_with("-> 0")) continue;
            ASSERT_FALSE(configs.empty());
            const std::string& config = configs.back();
            const std::size_t at = config.find("LChannelCount=") + 14;
            const unsigned long configured = std::stoul(config.substr(at));
            std::size_t values = 0;
            while (settings.count("freq." + std::to_string(p) + "." + std::to_string(values)))
                ++values;
            EXPECT_EQ(values, std::min(configured, 16ul)) << p;
        }
    }
}

// The recording with `edit`'s settings given other values.
std::string Edited(const std::string& recording, const std::map<std::string, std::string>& edit) {
    std::string out;
    for (const auto& line : RecordingLines(recording)) {
        const auto equals = line.find(" = ");
        const auto found = edit.find(line.substr(0, equals));
        out += (equals != std::string::npos && found != edit.end()
                    ? line.substr(0, equals + 3) + found->second
                    : line) +
               "\n";
    }
    return out;
}

std::string WithCrLf(const std::string& text) {
    std::string out;
    for (const auto& line : RecordingLines(text)) out += line + "\r\n";
    return out;
}

std::string WithLf(const std::string& text) {
    std::string out;
    for (const auto& line : RecordingLines(text)) out += line + "\n";
    return out;
}

// The replay's outcome equals the recorded run's: report, errors, exit
// status, and the calls the stand-in saw are the recorded ones. Where the
// recording does not know how the session ended (`unseen_note`: what the
// replay says then), the replay says so and ends with status 3.
void ExpectSameAsRecorded(const Outcome& replayed, const Outcome& recorded,
                          const std::string& recording, const std::string& unseen_note = {},
                          bool exit_unseen = false) {
    if (exit_unseen) {
        // What the program did at the exit the tap could not see, the replay
        // does not do: it says so where the recording ends.
        EXPECT_TRUE(replayed.err.ends_with(unseen_note)) << replayed.err;
        EXPECT_EQ(replayed.exit_status, 3);
        EXPECT_EQ(LoggedCalls(replayed.log), RecordedCalls(recording));
        return;
    }
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_EQ(replayed.err, recorded.err + unseen_note);
    EXPECT_EQ(replayed.exit_status, unseen_note.empty() ? recorded.exit_status : 3);
    EXPECT_EQ(replayed.signal, unseen_note.empty() ? recorded.signal : 0);
    EXPECT_EQ(LoggedCalls(replayed.log), RecordedCalls(recording));
    EXPECT_FALSE(RecordedCalls(recording).empty());
    EXPECT_FALSE(recorded.out.empty() && recorded.err.empty());
}

// What a recording says of the session, without what differs from run to
// run: the header, the times and the durations, and the end mark (which
// counts the bytes, line ends included). Every other line is kept, blank
// ones too: apart from line ends the platforms write the same text.
std::vector<std::string> SessionOf(const std::string& recording) {
    std::vector<std::string> lines;
    bool header = true;
    for (const auto& line : RecordingLines(recording)) {
        if (header) {
            header = line != "replay = on";
            continue;
        }
        if (line.starts_with("duration.") || line.starts_with("# The file is complete: ")) continue;
        const auto call = line.find(" QMX27_");
        lines.push_back(line.starts_with("# ") && call != std::string::npos ? line.substr(call + 1)
                                                                            : line);
    }
    return lines;
}

// Every recording of the table replays to the recorded run, with LF or CR LF
// line ends. Under Wine the Windows build is tested, and the same scenario is
// also recorded by the host build: both recordings hold the same session, and
// each replays on the other platform to that platform's own run.
TEST(Tap, RecordingReplayedByTheStandInGivesTheSameReportAndCalls) {
    const Bench bench;
    const bool windows = e2e::UnderWine();
    std::optional<Bench> host;
    if (windows) host.emplace(fs::path{}, true);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Outcome tapped = bench.RunTapped({.scenario = c.scenario});
        const std::string raw = ReadRecording(bench.record());
        // Lines end in CR LF on Windows, in LF elsewhere.
        const auto lf = std::count(raw.begin(), raw.end(), '\n');
        EXPECT_GT(lf, 5);
        EXPECT_EQ(std::count(raw.begin(), raw.end(), '\r'), windows ? lf : 0);
        EXPECT_EQ(raw.find("\r\r"), std::string::npos);
        const std::string recording = Edited(raw, c.edit);
        std::optional<Outcome> on_host;
        std::string from_host;
        if (host) {
            on_host = host->RunTapped({.scenario = c.scenario});
            from_host = Edited(ReadRecording(host->record()), c.edit);
            // (The reports may differ: Windows converts texts to the OEM code
            // page.) Where Windows sees another session (no interrupt came,
            // an exit's status is not known), the platforms' sessions differ.
            if (c.end != Case::End::Interrupt && c.end != Case::End::ExitUnseenOnWindows) {
                EXPECT_EQ(tapped.exit_status, on_host->exit_status);
                EXPECT_EQ(SessionOf(recording), SessionOf(from_host));
            }
        }
        // What the replay of a recording made on Windows or not, on Windows
        // or not, says of an end the recording does not know.
        const auto exit_unseen = [&](bool recorded_on_windows) {
            return recorded_on_windows && c.end == Case::End::ExitUnseenOnWindows;
        };
        const auto note = [&](bool recorded_on_windows, bool replayed_on_windows) {
            if (!UnseenOn(c, recorded_on_windows)) return std::string();
            for (const auto& [key, value] : c.holds)
                if (key.starts_with("fault.")) return UnseenEndNote(key, replayed_on_windows);
            ADD_FAILURE() << "no fault in the row";
            return std::string();
        };
        for (const bool crlf : {false, true}) {
            SCOPED_TRACE(crlf ? "CR LF" : "LF");
            const auto form = [&](const std::string& text) {
                return crlf ? WithCrLf(text) : WithLf(text);
            };
            ExpectSameAsRecorded(bench.RunReplay(form(recording)), tapped, recording,
                                 note(windows, windows), exit_unseen(windows));
            // An interrupt's session differs by platform under Wine, and Wine
            // would not deliver the replay's either.
            if (!host || c.end == Case::End::Interrupt) continue;
            {
                SCOPED_TRACE("Windows recording on Linux");
                ExpectSameAsRecorded(host->RunReplay(form(recording)), *on_host, recording,
                                     note(true, false), exit_unseen(true));
            }
            {
                SCOPED_TRACE("Linux recording on Windows");
                ExpectSameAsRecorded(bench.RunReplay(form(from_host)), tapped, from_host,
                                     note(false, true), exit_unseen(false));
            }
        }
    }
}

TEST(Tap, ReceivedWordsAndFrequenciesAreThoseTheProgramGot) {
    // The stand-in's words and values are the same on every run of a
    // scenario: the recorded ones must be exactly those.
    const Bench bench;
    const Outcome tapped = bench.RunTapped({.scenario = "freq.2.5 = 0x1.8p-1074\n"});
    ASSERT_EQ(tapped.exit_status, 0);
    const auto settings = Settings(ReadRecording(bench.record()));
    const std::string words = settings.at("words.1");
    EXPECT_TRUE(words.starts_with("0xC5000001 ")) << words;
    EXPECT_NE(words.find(" 0xC50F0001 "), std::string::npos) << words;
    EXPECT_EQ(settings.at("freq.2.5"), "1e-323");
    // Every value in the report is a recorded one, in the report's form.
    EXPECT_NE(tapped.out.find("Value of frequency for 0 the logic channel: "), std::string::npos);
    EXPECT_EQ(settings.at("freq.1.0"), settings.at("freq.1.1"));
}

TEST(Tap, RecordingIsWrittenThroughCallByCall) {
    // A run cut short by a fault leaves every call before it complete.
    const Bench bench;
    const Outcome tapped = bench.RunTapped({.scenario = "fault.Stop = SIGSEGV\n"});
    EXPECT_EQ(tapped.exit_status, 1);
    const std::string recording = ReadRecording(bench.record());
    ASSERT_FALSE(recording.empty());
    EXPECT_EQ(recording.back(), '\n');
    const auto settings = Settings(recording);
    EXPECT_EQ(settings.at("result.ProcessData.5"), "0");
    EXPECT_EQ(settings.at("fault.Stop.1"), "SIGSEGV");
    const auto calls = RecordedCalls(recording);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "QMX27_Stop desc=same -> did not return");
}

TEST(Tap, RecordingIsTheSameTextOnEveryPlatform) {
    // Lines end in the platform's line end, "\r\n" on Windows, "\n"
    // elsewhere; no other byte outside printable ASCII, and apart from the
    // header no path of this machine.
    const Bench bench;
    const Outcome tapped = bench.RunTapped(
        {.scenario = "ident.SerialNumber = \"SN-\\xB5\\x01\\r\\n\"\ntext.9 = \"a\\tb\"\n"
                     "result.Config = 9\n"});
    ASSERT_EQ(tapped.exit_status, 0);
    const std::string recording = ReadRecording(bench.record());
    const std::string line_end = e2e::UnderWine() ? "\r\n" : "\n";
    for (std::size_t i = 0; i < recording.size(); ++i) {
        const char c = recording[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n') {
            ASSERT_EQ(recording.compare(i, line_end.size(), line_end), 0) << "at byte " << i;
            i += line_end.size() - 1;
            continue;
        }
        EXPECT_TRUE(byte >= 0x20 && byte <= 0x7E) << static_cast<int>(byte);
    }
    const auto settings = Settings(recording);
    EXPECT_EQ(settings.at("ident.SerialNumber"), "\"SN-\\xB5\\x01\\x0D\\x0A\"");
    EXPECT_EQ(settings.at("text.9"), "\"a\\x09b\"");
    const std::string dir = bench.dir().filename().string();
    std::size_t header_end = 0;
    for (const auto& line : RecordingLines(recording)) {
        if (!line.starts_with("#") || line.starts_with("# 0.")) break;
        header_end += line.size() + line_end.size();
    }
    EXPECT_EQ(recording.find(dir, header_end), std::string::npos);
}

TEST(Tap, WithoutASettingTheRecordingIsANewDatedFileInTheWorkingDirectory) {
    const Bench bench;
    for (int run = 0; run < 2; ++run) {
        const Outcome tapped = bench.RunTapped({.scenario = ""}, false);
        EXPECT_EQ(tapped.exit_status, 0);
    }
    // Two runs within the same second must not share a file.
    std::vector<std::string> recordings;
    for (const auto& entry : fs::directory_iterator(bench.dir())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("qmx27tap-")) recordings.push_back(name);
    }
    ASSERT_EQ(recordings.size(), 2u);
    for (const auto& name : recordings) {
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(qmx27tap-\d{8}-\d{6}(-2)?\.txt)")))
            << name;
        EXPECT_EQ(Settings(ReadRecording(bench.dir() / name)).at("result.Close.1"), "0");
    }
}

TEST(Tap, TargetNamedBySettingIsUsed) {
    const Bench bench;
    fs::create_directory(bench.dir() / "vendor");
    const fs::path real =
        bench.dir() / (e2e::UnderWine() ? "qmx27api-real.dll" : "libqmx27api-real.so");
    const fs::path moved = bench.dir() / "vendor" / "device.lib";
    fs::rename(real, moved);
    const Outcome tapped =
        bench.RunTapped({.scenario = "", .environment = {"QMX27TAP_TARGET=" + moved.string()}});
    EXPECT_EQ(tapped.exit_status, 0);
    EXPECT_EQ(e2e::CallsOf(tapped.log, "QMX27_Close").size(), 1u);
    EXPECT_EQ(Settings(ReadRecording(bench.record())).at("result.Close.1"), "0");
    // A name without a directory part is taken in the working folder.
    fs::rename(moved, bench.dir() / "device.lib");
    const Outcome bare =
        bench.RunTapped({.scenario = "", .environment = {"QMX27TAP_TARGET=device.lib"}}, false);
    EXPECT_EQ(bare.exit_status, 0);
    EXPECT_EQ(e2e::CallsOf(bare.log, "QMX27_Close").size(), 1u);
}

// At the Init that starts it the tap says where it records, by the file's
// full path, unless QMX27TAP_QUIET is set; QMX27TAP_TARGET and
// QMX27TAP_RECORD take a path in double quotes as `set NAME="..."` leaves it.
TEST(Tap, SaysWhereItRecordsAndTakesPathsInQuotes) {
    const Bench bench;
    const bool windows = e2e::UnderWine();
    // A path as the user's system writes it.
    const auto native = [&](const fs::path& path) {
        return windows ? "Z:" + std::regex_replace(path.string(), std::regex("/"), "\\")
                       : path.string();
    };
    const fs::path real = bench.dir() / (windows ? "qmx27api-real.dll" : "libqmx27api-real.so");
    fs::create_directory(bench.dir() / "maker");
    fs::copy_file(real, bench.dir() / "maker" / "device lib.dll");
    struct Setting {
        const char* name;
        std::vector<std::string> environment;
        fs::path recording;  // where it records (relative: in the bench directory)
        bool noticed;
    };
    const Setting cases[] = {
        {"a name without a folder", {"QMX27TAP_RECORD=plain.txt"}, "plain.txt", true},
        {"a path in quotes",
         {"QMX27TAP_RECORD=\"" + native(bench.dir() / "in quotes.txt") + "\""},
         "in quotes.txt",
         true},
        {"the target in quotes",
         {"QMX27TAP_RECORD=target.txt",
          "QMX27TAP_TARGET=\"" + native(bench.dir() / "maker" / "device lib.dll") + "\""},
         "target.txt",
         true},
        {"quiet", {"QMX27TAP_RECORD=quiet.txt", "QMX27TAP_QUIET=1"}, "quiet.txt", false},
    };
    const Outcome direct = bench.RunDirect({.scenario = ""});
    for (const Setting& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Run run{.scenario = ""};
        run.environment = c.environment;
        const Outcome tapped = bench.RunTapped(run, false, false);
        const fs::path recording = bench.dir() / c.recording;
        EXPECT_EQ(tapped.out, direct.out);
        EXPECT_EQ(tapped.err, (c.noticed ? bench.Notice(recording) : "") + direct.err);
        EXPECT_FALSE(RecordedCalls(ReadRecording(recording)).empty());
    }
}

TEST(Tap, DescriptorChangesOfEveryCallAreRecorded) {
    // A library whose channel count changes with every portion; under Wine
    // the Windows build's.
    const fs::path fake = e2e::UnderWine() ? e2e::WindowsBinDir() / "test" / "tap_fake_target.dll"
                                           : fs::path(QMX27_TAP_FAKE_TARGET_PATH);
    ASSERT_TRUE(fs::exists(fake)) << fake << " is built with the program";
    const Bench bench(fake);
    const Outcome direct = bench.RunDirect({.scenario = ""});
    const Outcome tapped = bench.RunTapped({.scenario = ""});
    EXPECT_EQ(tapped.out, direct.out);
    EXPECT_EQ(tapped.err, direct.err);
    EXPECT_EQ(tapped.exit_status, direct.exit_status);
    // The report really shows the changing count: 16 + 8 + 3 + 16 + 0 values.
    std::size_t values = 0;
    for (std::size_t at = 0; (at = direct.out.find("Value of frequency", at)) != std::string::npos;
         ++at)
        ++values;
    EXPECT_EQ(values, 43u);
    EXPECT_NE(direct.out.find("stop failed, time 1"), std::string::npos);

    const auto settings = Settings(ReadRecording(bench.record()));
    EXPECT_EQ(settings.at("crate.ConnAddr"), "0x0A0B0C0D");
    EXPECT_EQ(settings.at("crate.ConnPort"), "7");
    // 34 bytes without a terminator do not fit crate.CrateId.
    EXPECT_EQ(settings.count("crate.CrateId"), 0u);
    EXPECT_EQ(settings.at("desc.Init.1.CrateId"), "\"" + std::string(34, 'C') + "\"");
    EXPECT_EQ(settings.at("ident.ModuleName"), "\"FAKE\"");
    EXPECT_EQ(settings.at("ident.FirmwareVersion"), "\"v\\xE4v\\xE4v\\xE4v\\xE4\"");
    EXPECT_EQ(settings.at("ident.SerialNumber"), "\"\"");
    EXPECT_EQ(settings.at("lchannel.16"), "0xABC00008");
    EXPECT_EQ(settings.at("config.Fs"), "99999.99999999999");
    EXPECT_EQ(settings.at("config.TbaseQnt"), "5");
    EXPECT_EQ(settings.at("words.2"), [] {
        std::string words;
        for (int i = 0; i < 64; ++i) {
            char word[16];
            std::snprintf(word, sizeof word, "%s0x0002%04X", i > 0 ? " " : "", i);
            words += word;
        }
        return words;
    }());
    // The count as each conversion left it, and the values the program printed.
    EXPECT_EQ(settings.count("desc.ProcessData.1.LChannelCount"), 0u);
    const std::vector<std::pair<int, int>> counts = {{2, 8}, {3, 3}, {4, 40}, {5, 0}};
    for (const auto& [portion, count] : counts) {
        EXPECT_EQ(settings.at("desc.ProcessData." + std::to_string(portion) + ".LChannelCount"),
                  std::to_string(count));
    }
    // The values: as many as the program configured (16), never the
    // library's count, which may exceed what the caller's array holds.
    for (int portion = 1; portion <= 5; ++portion) {
        const std::string prefix = "freq." + std::to_string(portion) + ".";
        for (int ch = 0; ch <= 16; ++ch) {
            EXPECT_EQ(settings.count(prefix + std::to_string(ch)), ch < 16 ? 1u : 0u)
                << prefix << ch;
        }
    }
    EXPECT_EQ(settings.at("freq.3.2"), "302");
    EXPECT_EQ(settings.at("result.Stop.1"), "119");
    EXPECT_EQ(settings.at("text.119"), "\"stop failed, time 1\"");
    // Writes from calls without a descriptor argument.
    EXPECT_EQ(settings.at("desc.CreateLChannel.3.ConnPort"), "8");
    EXPECT_EQ(settings.count("desc.CreateLChannel.4.ConnPort"), 0u);  // unchanged
    EXPECT_EQ(settings.at("desc.GetErrorString.1.TbaseQnt"), "6");
    // Only the program's calls: not those the library makes of its own
    // exports, from Init or from its thread.
    const auto recorded = RecordedCalls(ReadRecording(bench.record()));
    EXPECT_EQ(std::count_if(
                  recorded.begin(), recorded.end(),
                  [](const std::string& call) { return call.starts_with("QMX27_GetErrorString"); }),
              1);
    EXPECT_EQ(settings.count("duration.GetErrorString.2"), 0u);
    EXPECT_EQ(settings.at("duration.Init.1").empty(), false);
    // The stand-in replays what it could never do by itself.
    const std::string recording = ReadRecording(bench.record());
    ExpectSameAsRecorded(bench.RunReplay(recording), direct, recording);
    // The level written back is not what the call was given: the line shows the given one.
    const auto calls = RecordedCalls(ReadRecording(bench.record()));
    EXPECT_EQ(calls[2],
              "QMX27_CreateLChannel PhysChannel=1 LevelHigh=0.2 LevelLow=-0.2 "
              "Option1=0 Option2=0 -> 0xABC00001");
}

// The tap's own failures: QMX27_Init fails with a text that says why, the
// device library is never called, and no recording is made.
TEST(Tap, InitFailsWithTheTapsTextWhenItCannotDoItsWork) {
    const Bench bench;
    const std::string missing_dir = (bench.dir() / "missing").string();
    struct Failure {
        const char* name;
        std::vector<std::string> environment;
        std::string text_start;
        std::string text_end;
    };
    std::vector<Failure> failures = {
        {"target missing",
         {"QMX27TAP_TARGET=" + missing_dir + "/lib.so"},
         "QMX27 tap: cannot load the device library " + missing_dir + "/lib.so (",
         ")"},
        {"target is the tap",
         {"QMX27TAP_TARGET=" + bench.tap().string()},
         "QMX27 tap: cannot load the device library " + bench.tap().string(),
         " (it is the tap itself)"},
        {"recording cannot be created",
         {"QMX27TAP_RECORD=" + missing_dir + "/record.txt"},
         "QMX27 tap: cannot write the recording " + missing_dir + "/record.txt (",
         ")"},
        {"recording is a directory",
         {"QMX27TAP_RECORD=" + bench.dir().string()},
         "QMX27 tap: cannot write the recording " + bench.dir().string() + " (",
         ")"},
    };
    // A file the process has loaded: the device library, the tap, the program.
    for (const fs::path& loaded : {bench.dir() / bench.real_name(), bench.tap(), bench.program()}) {
        failures.push_back({"recording is a loaded file",
                            {"QMX27TAP_RECORD=" + loaded.string()},
                            "QMX27 tap: cannot write the recording " + loaded.string(),
                            " (it is a file the program has loaded)"});
    }
    std::map<fs::path, std::string> loaded_files;
    for (const fs::path& loaded : {bench.dir() / bench.real_name(), bench.tap(), bench.program()})
        loaded_files[loaded] = ReadFile(loaded);
    // A name without a directory part is taken in the working folder only,
    // never searched for where the system looks for libraries.
    const fs::path elsewhere = bench.dir() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::copy_file(bench.dir() / (e2e::UnderWine() ? "qmx27api-real.dll" : "libqmx27api-real.so"),
                  elsewhere / "device.lib");
    failures.push_back(
        {"bare target name found only on the search path",
         {"QMX27TAP_TARGET=device.lib",
          e2e::UnderWine()
              ? "WINEPATH=Z:" + std::regex_replace(elsewhere.string(), std::regex("/"), "\\")
              : "LD_LIBRARY_PATH=" + elsewhere.string()},
         "QMX27 tap: cannot load the device library ",
         ")"});
    if (e2e::UnderWine()) {
        failures.push_back({"target lacks the operations",
                            {"QMX27TAP_TARGET=C:\\windows\\system32\\kernel32.dll"},
                            "QMX27 tap: the device library C:\\windows\\system32\\kernel32.dll "
                            "lacks QMX27_Init, QMX27_Open, QMX27_CreateLChannel, QMX27_Config, "
                            "QMX27_Start, QMX27_Recv, QMX27_ProcessData, QMX27_Stop, QMX27_Close, "
                            "QMX27_GetErrorString",
                            ""});
        // Not a Windows library: the system's text, its placeholder filled in.
        const std::string not_library = (bench.dir() / "not-a-library.dll").string();
        std::ofstream(not_library) << "not a library\n";
        failures.push_back({"target is not a Windows library",
                            {"QMX27TAP_TARGET=" + not_library},
                            "QMX27 tap: cannot load the device library ",
                            ")"});
    } else {
        // Refused at once: opening a FIFO without a reader would wait for one.
        const fs::path fifo = bench.dir() / "fifo";
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        failures.push_back(
            {"recording is a FIFO",
             {"QMX27TAP_RECORD=" + fifo.string()},
             "QMX27 tap: cannot write the recording " + fifo.string() + " (not a regular file)",
             ""});
        failures.push_back({"target lacks operations",
                            {std::string("QMX27TAP_TARGET=") + QMX27_TAP_PARTIAL_TARGET_PATH},
                            std::string("QMX27 tap: the device library ") +
                                QMX27_TAP_PARTIAL_TARGET_PATH +
                                " lacks QMX27_Open, QMX27_Recv, QMX27_GetErrorString",
                            ""});
    }
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        fs::remove(bench.record());
        e2e::Run run{.scenario = ""};
        for (const auto& entry : f.environment) run.environment.push_back(entry);
        // A later setting of QMX27TAP_RECORD takes the place of the bench's.
        const Outcome tapped =
            bench.RunTapped(run, !f.environment[0].starts_with("QMX27TAP_RECORD"), false);
        const auto lines = SplitLines(tapped.out);
        ASSERT_GE(lines.size(), 1u);
        std::string line = lines[0];
        ASSERT_TRUE(line.ends_with("\r"));
        line.pop_back();
        EXPECT_TRUE(line.starts_with(f.text_start)) << line;
        EXPECT_TRUE(line.ends_with(f.text_end)) << line;
        EXPECT_EQ(line.find('%'), std::string::npos) << line;  // no placeholder left
        EXPECT_EQ(tapped.out, e2e::Lines({line, "", "Closing module",
                                          "Press any key to exit from application"}));
        // Also on standard error, quiet or not: nothing is recorded.
        EXPECT_EQ(tapped.err, line + bench.LineEnd());
        EXPECT_EQ(tapped.exit_status, 0);
        // The stand-in never ran: no call log, no recording.
        EXPECT_EQ(tapped.log, "");
        EXPECT_FALSE(fs::exists(bench.record()));
        for (const auto& entry : fs::directory_iterator(bench.dir()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("qmx27tap-"));
    }
    for (const auto& [path, contents] : loaded_files) EXPECT_EQ(ReadFile(path), contents) << path;
}

// A library that installs its own SIGSEGV, SIGUSR1 and SIGALRM handlers in
// Init and relies on them in every Recv: through the tap the program sees
// what it sees without it, and the recording holds the whole session.
TEST(Tap, ALibrarysOwnSignalHandlersWorkThroughTheTap) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX signal actions of a library";
    const Bench bench(QMX27_TAP_SIGNAL_TARGET_PATH);
    const e2e::Run run{.scenario = "", .environment = {"QMX27TEST_TARGET=handlers"}};
    const Outcome direct = bench.RunDirect(run);
    const Outcome tapped = bench.RunTapped(run);
    ASSERT_EQ(direct.exit_status, 0) << direct.err;
    EXPECT_EQ(tapped.out, direct.out);
    EXPECT_EQ(tapped.err, direct.err);
    EXPECT_EQ(tapped.exit_status, 0);
    EXPECT_EQ(tapped.signal, 0);
    const auto settings = Settings(ReadRecording(bench.record()));
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(settings.at("recv." + std::to_string(n)), "64") << n;
    EXPECT_EQ(settings.at("result.Close.1"), "0");
    for (const auto& [key, value] : settings) EXPECT_FALSE(key.starts_with("fault.")) << key;
}

// A library that forks helpers, one that calls exit() at once and one that
// calls it after the program has ended: neither touches the recording,
// which the program finished.
TEST(Tap, AForkedHelperLeavesTheRecordingAlone) {
    if (e2e::UnderWine()) GTEST_SKIP() << "fork() of a POSIX library";
    const Bench bench(QMX27_TAP_SIGNAL_TARGET_PATH);
    const fs::path pid_file = bench.dir() / "helper.pid";
    const e2e::Run run{.scenario = "",
                       .environment = {"QMX27TEST_TARGET=fork", "QMX27TEST_LINGER_MS=300",
                                       "QMX27TEST_PID_FILE=" + pid_file.string()}};
    const Outcome direct = bench.RunDirect(run);
    ASSERT_EQ(direct.exit_status, 0) << direct.err;
    fs::remove(pid_file);
    const Outcome tapped = bench.RunTapped(run);
    EXPECT_EQ(tapped.out, direct.out);
    EXPECT_EQ(tapped.exit_status, 0);
    EXPECT_EQ(tapped.signal, 0);
    const std::string finished = ReadFile(bench.record());
    // The helper that outlives the program ends, then the file is read again.
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(kill(pid, 0), 0) << "the helper did not end";
    const std::string recording = ReadFile(bench.record());
    EXPECT_EQ(recording, finished);
    EXPECT_EQ(recording.find('\0'), std::string::npos);
    const auto settings = Settings(recording);
    EXPECT_EQ(settings.at("result.Close.1"), "0");
    for (const auto& [key, value] : settings) EXPECT_FALSE(key.starts_with("fault.")) << key;
    const auto calls = RecordedCalls(recording);
    EXPECT_EQ(calls.size(), 32u);  // Init to Start, five portions, Stop, Close
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "QMX27_Close desc=same -> 0");
}

// A process killed while the tap stores the second piece of a 100000-byte
// text record: the recording ends at the record before it.
TEST(Tap, ARecordCutByAKillIsNotPartOfTheRecording) {
#ifndef QMX27_RESERVE_KILL_PATH
    GTEST_SKIP() << "a library cannot be preloaded into a sanitizer build";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "a preloaded POSIX library";
    const Bench bench(QMX27_TAP_SIGNAL_TARGET_PATH);
    const Outcome tapped =
        bench.RunTapped({.scenario = "",
                         .environment = {"QMX27TEST_TARGET=long-text",
                                         std::string("LD_PRELOAD=") + QMX27_RESERVE_KILL_PATH,
                                         "QMX27TEST_KILL_FROM=50000"}});
    EXPECT_EQ(tapped.signal, SIGKILL);
    const std::string recording = ReadRecording(bench.record());
    ASSERT_FALSE(recording.empty());
    EXPECT_EQ(recording.back(), '\n');
    EXPECT_LT(recording.size(), 50000u);
    EXPECT_EQ(RecordedCalls(recording), std::vector<std::string>{"QMX27_Init desc=zeroed -> 5"});
    const auto settings = Settings(recording);
    EXPECT_EQ(settings.at("result.Init.1"), "5");
    EXPECT_EQ(settings.count("text.5"), 0u);
#endif
}

// Ctrl-C while the program runs reaches the program through the tap (on
// Windows the tap's console handler passes it on).
TEST(Tap, AnInterruptReachesTheProgramThroughTheTap) {
    const Bench bench;
    const e2e::Run run{.scenario = "",
                       .module_pace = true,
                       .signal_when_logged = "QMX27_Start",
                       .logged_signal = SIGINT};
    const Outcome direct = bench.RunDirect(run);
    const Outcome tapped = bench.RunTapped(run);
    EXPECT_EQ(tapped.exit_status, direct.exit_status);
    EXPECT_EQ(tapped.signal, direct.signal);
    EXPECT_EQ(tapped.err, direct.err);
    EXPECT_EQ(e2e::CallNames(tapped.log), e2e::CallNames(direct.log));
    EXPECT_NE(direct.err, "");  // the program said it is stopping
}

TEST(Tap, OneRecordingNeverHoldsTwoSessions) {
    // A file another session records to is refused and left as it is.
    if (e2e::UnderWine()) GTEST_SKIP() << "the lock is taken by a Linux process";
    const Bench bench;
    std::ofstream(bench.record()) << "another session\n";
    const int held = open(bench.record().c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const Outcome tapped = bench.RunTapped({.scenario = ""});
    close(held);
    EXPECT_NE(tapped.out.find("QMX27 tap: cannot write the recording " + bench.record().string() +
                              " (another session is recording to it)"),
              std::string::npos)
        << tapped.out;
    EXPECT_EQ(ReadRecording(bench.record()), "another session\n");
}

TEST(Tap, RecordingThatCannotBeWrittenWholeEndsAtTheLastCompleteCall) {
    // A file-size limit stops the recording mid-session: the program goes on
    // unaffected, the file ends with the last complete call and says so, and
    // its replay says where the recording ends.
    if (e2e::UnderWine()) GTEST_SKIP() << "a file-size limit is a POSIX resource limit";
    const Bench bench;
    const Outcome direct = bench.RunDirect({.scenario = ""});
    const Outcome tapped = bench.RunTapped({.scenario = "", .file_size_limit = 6000});
    EXPECT_EQ(tapped.out, direct.out);
    EXPECT_EQ(tapped.exit_status, direct.exit_status);
    const std::string recording = ReadRecording(bench.record());
    ASSERT_LE(recording.size(), 6000u);
    const auto lines = RecordingLines(recording);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "ends_early = \"a write to the recording failed\"");
    EXPECT_EQ(recording.find("did not return"), std::string::npos);
    const auto settings = Settings(recording);  // every line a whole setting
    const auto calls = RecordedCalls(recording);
    ASSERT_GT(calls.size(), 3u);
    EXPECT_LT(calls.size(), LoggedCalls(direct.log).size());
    // Every call recorded has its duration: none was cut.
    std::size_t durations = 0;
    for (const auto& [key, value] : settings) durations += key.starts_with("duration.") ? 1 : 0;
    EXPECT_EQ(durations, calls.size());
    const Outcome replayed = bench.RunReplay(recording);
    EXPECT_NE(replayed.out.find("is not in the recording, which ends early: a write to the "
                                "recording failed"),
              std::string::npos)
        << replayed.out;
}

// The peak resident memory that the long-session program reports.
long PeakKib(const Outcome& outcome) {
    const auto at = outcome.err.find("peak_kib=");
    return at == std::string::npos ? -1 : std::atol(outcome.err.c_str() + at + 9);
}

// A bench engineer's own program through the tap, for tens of thousands of
// receives with their conversions: the recording, far beyond an ordinary
// scenario's limit, replays to the same report and calls, in memory that
// does not grow with its length (as the operating system counts it).
TEST(Tap, LongSessionReplaysToTheSameReportInMemoryThatDoesNotGrow) {
    const Bench bench({}, false, "long_session");
    constexpr int kShort = 50, kLong = 20000;
    std::map<int, long> peak;
    for (const int receives : {kShort, kLong}) {
        SCOPED_TRACE(receives);
        const e2e::Run run{.scenario = "", .arguments = {std::to_string(receives)}};
        const Outcome direct = bench.RunDirect(run);
        ASSERT_EQ(direct.exit_status, 0) << direct.out << direct.err;
        const Outcome tapped = bench.RunTapped(run);
        EXPECT_EQ(tapped.out, direct.out);
        EXPECT_EQ(tapped.exit_status, 0);
        const std::string recording = ReadRecording(bench.record());
        if (receives == kLong) {
            EXPECT_GT(recording.size(), std::size_t{20} << 20);
        }
        const Outcome replayed = bench.RunReplay(recording, {}, run.arguments);
        EXPECT_EQ(replayed.out, direct.out);
        EXPECT_EQ(replayed.exit_status, 0) << replayed.err;
        EXPECT_EQ(LoggedCalls(replayed.log), RecordedCalls(recording));
        peak[receives] = PeakKib(replayed);
        ASSERT_GT(peak[receives], 0) << replayed.err;
    }
    EXPECT_LT(peak[kLong], 64 * 1024);
    EXPECT_LT(peak[kLong], peak[kShort] + 8 * 1024)
        << "peak " << peak[kShort] << " KiB for " << kShort << " receives";
#ifdef QMX27_ALLOC_COUNTER_PATH
    // Read from its file as the calls come, the recording is replayed
    // without a heap allocation after QMX27_Init.
    if (e2e::UnderWine()) return;
    const fs::path report = bench.dir() / "alloc.txt";
    const Outcome counted = bench.RunReplay(ReadRecording(bench.record()),
                                            {std::string("LD_PRELOAD=") + QMX27_ALLOC_COUNTER_PATH,
                                             "QMX27_ALLOC_REPORT=" + report.string()},
                                            {std::to_string(kLong)});
    ASSERT_EQ(counted.exit_status, 0) << counted.err;
    unsigned long before = 0, after = 0;
    const std::string counts = ReadFile(report);
    ASSERT_EQ(std::sscanf(counts.c_str(), "before=%lu after=%lu", &before, &after), 2) << counts;
    EXPECT_GT(before, 0u);
    EXPECT_EQ(after, 0u);
#endif
}

// A process killed at a random call (right after it returned): the file as
// the tap left it, with the space it had reserved, replays every call up
// to that one; the next is not in the recording.
TEST(Tap, RecordingOfAProcessKilledAtAnyCallReplaysUpToThatCall) {
    const Bench bench({}, false, "long_session");
    constexpr int kReceives = 300;
    constexpr int kCalls = 22 + 2 * kReceives;  // Init to Start, the portions, Stop, Close
    std::random_device seed;
    std::mt19937 random(seed());
    for (int round = 0; round < 3; ++round) {
        const int kill_after = std::uniform_int_distribution<int>(1, kCalls - 1)(random);
        SCOPED_TRACE("killed after call " + std::to_string(kill_after));
        const Outcome tapped = bench.RunTapped(
            {.scenario = "", .arguments = {std::to_string(kReceives), std::to_string(kill_after)}});
        if (e2e::UnderWine()) {
            EXPECT_EQ(tapped.exit_status, 9);
        } else {
            EXPECT_EQ(tapped.signal, SIGKILL);
        }
        const std::string left = ReadFile(bench.record());
        const std::string recording = ReadRecording(bench.record());
        EXPECT_LT(recording.size(), left.size());  // the reserved space, zero bytes
        const auto recorded = RecordedCalls(recording);
        ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kill_after));
        const Outcome replayed = bench.RunReplay(left, {}, {std::to_string(kReceives)});
        const auto logged = LoggedCalls(replayed.log);
        ASSERT_GT(logged.size(), recorded.size()) << replayed.out;
        EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + kill_after), recorded);
        EXPECT_TRUE(replayed.out.starts_with(tapped.out)) << replayed.out;
        EXPECT_EQ(replayed.out.find("Scenario"), std::string::npos) << replayed.out;
    }
}

TEST(Tap, AllocatesNothingAfterInit) {
#ifndef QMX27_ALLOC_COUNTER_PATH
    GTEST_SKIP() << "the allocation counter cannot be preloaded into a sanitizer build";
#else
    if (e2e::UnderWine()) GTEST_SKIP() << "the allocation counter is preloaded into POSIX programs";
    const Bench bench;
    const fs::path report = bench.dir() / "alloc.txt";
    const Outcome tapped =
        bench.RunTapped({.scenario = "recv.5 = 63\nresult.Config = 0\nresult.Stop = 11\n"
                                     "text.11 = \"stop refused\"\n",
                         .environment = {std::string("LD_PRELOAD=") + QMX27_ALLOC_COUNTER_PATH,
                                         "QMX27_ALLOC_REPORT=" + report.string()}});
    ASSERT_EQ(tapped.exit_status, 0);
    ASSERT_EQ(e2e::CallsOf(tapped.log, "QMX27_GetErrorString").size(), 1u);
    ASSERT_EQ(e2e::CallsOf(tapped.log, "QMX27_ProcessData").size(), 4u);
    unsigned long before = 0, after = 0;
    const std::string counts = ReadFile(report);
    ASSERT_EQ(std::sscanf(counts.c_str(), "before=%lu after=%lu", &before, &after), 2) << counts;
    EXPECT_GT(before, 0u);
    EXPECT_EQ(after, 0u);
    const auto settings = Settings(ReadRecording(bench.record()));
    EXPECT_EQ(settings.at("recv.5"), "63");
    EXPECT_EQ(settings.at("text.11"), "\"stop refused\"");
    // Texts of many codes, each fetched once after Init.
    const Bench texts({}, false, "long_session");
    const Outcome fetched =
        texts.RunTapped({.scenario = "",
                         .environment = {std::string("LD_PRELOAD=") + QMX27_ALLOC_COUNTER_PATH,
                                         "QMX27_ALLOC_REPORT=" + report.string()},
                         .arguments = {"3", "0", "70"}});
    ASSERT_EQ(fetched.exit_status, 0) << fetched.out;
    const auto fetched_settings = Settings(ReadRecording(texts.record()));
    EXPECT_EQ(fetched_settings.count("text.1"), 1u);
    EXPECT_EQ(fetched_settings.count("text.70.70"), 1u);  // beyond the texts it keeps
    const std::string fetched_counts = ReadFile(report);
    ASSERT_EQ(std::sscanf(fetched_counts.c_str(), "before=%lu after=%lu", &before, &after), 2)
        << fetched_counts;
    EXPECT_EQ(after, 0u);
    // Nor does the stand-in when it replays the recording.
    const fs::path replay_report = bench.dir() / "replay-alloc.txt";
    const Outcome replayed = bench.RunReplay(ReadRecording(bench.record()),
                                             {std::string("LD_PRELOAD=") + QMX27_ALLOC_COUNTER_PATH,
                                              "QMX27_ALLOC_REPORT=" + replay_report.string()});
    EXPECT_EQ(replayed.out, tapped.out);
    const std::string replay_counts = ReadFile(replay_report);
    ASSERT_EQ(std::sscanf(replay_counts.c_str(), "before=%lu after=%lu", &before, &after), 2)
        << replay_counts;
    EXPECT_GT(before, 0u);
    EXPECT_EQ(after, 0u);
#endif
}

// In the test's own process: calls the program never makes.
TEST(TapInProcess, FloatingPointStateIsTheLibrarysAlone) {
    // The flags after a call through the tap are those the library leaves:
    // the recording's own work (a signalling NaN written in the call line)
    // adds none, and the flags set before the call reach the library. The
    // library stores the levels without arithmetic.
    if (e2e::UnderWine()) GTEST_SKIP() << "runs in the test's own process";
    const Bench bench;
    setenv("QMX27TAP_TARGET", QMX27_TAP_FAKE_TARGET_PATH, 1);
    setenv("QMX27TAP_RECORD", bench.record().c_str(), 1);
    std::vector<int> flags;
    for (const fs::path& library : {fs::path(QMX27_TAP_FAKE_TARGET_PATH), bench.tap()}) {
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        const auto init = reinterpret_cast<decltype(&QMX27_Init)>(dlsym(handle, "QMX27_Init"));
        const auto create = reinterpret_cast<decltype(&QMX27_CreateLChannel)>(
            dlsym(handle, "QMX27_CreateLChannel"));
        ModuleDescriptor desc{};
        ASSERT_EQ(init(&desc), 0);
        const auto close = reinterpret_cast<decltype(&QMX27_Close)>(dlsym(handle, "QMX27_Close"));
        for (const int before : {0, FE_DIVBYZERO}) {
            double high = std::numeric_limits<double>::signaling_NaN(), low = -0.3;
            std::feclearexcept(FE_ALL_EXCEPT);
            if (before != 0) std::feraiseexcept(before);
            create(1, &high, &low, 0, 0);
            flags.push_back(std::fetestexcept(FE_ALL_EXCEPT));
        }
        close(&desc);
        dlclose(handle);
    }
    unsetenv("QMX27TAP_TARGET");
    unsetenv("QMX27TAP_RECORD");
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_EQ(flags[2], flags[0]);
    EXPECT_EQ(flags[3], flags[1]);
    EXPECT_NE(flags[3] & FE_DIVBYZERO, 0);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(RecordedCalls(ReadRecording(bench.record())).size(), 4u);
}

TEST(TapInProcess, TextThatChangesForTheSameCodeIsRecordedPerCall) {
    if (e2e::UnderWine()) GTEST_SKIP() << "runs in the test's own process";
    const Bench bench;
    const fs::path scenario = bench.dir() / "scenario.txt";
    std::ofstream(scenario) << "pace = instant\n";
    setenv("QMX27SIM_SCENARIO", scenario.c_str(), 1);
    setenv("QMX27TAP_RECORD", bench.record().c_str(), 1);
    void* tap = dlopen(bench.tap().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(tap, nullptr) << dlerror();
    const auto init = reinterpret_cast<decltype(&QMX27_Init)>(dlsym(tap, "QMX27_Init"));
    const auto open = reinterpret_cast<decltype(&QMX27_Open)>(dlsym(tap, "QMX27_Open"));
    const auto text =
        reinterpret_cast<decltype(&QMX27_GetErrorString)>(dlsym(tap, "QMX27_GetErrorString"));
    const auto recv = reinterpret_cast<decltype(&QMX27_Recv)>(dlsym(tap, "QMX27_Recv"));
    const auto close = reinterpret_cast<decltype(&QMX27_Close)>(dlsym(tap, "QMX27_Close"));
    ModuleDescriptor desc{};
    ASSERT_EQ(init(&desc), 0);
    char crate[] = "CRATE-01";
    std::vector<std::string> seen;
    for (const std::uint32_t addr : {0x0A000001u, 0x0A000002u, 0x0A000001u}) {
        const QMX27_Result failed = open(&desc, addr, desc.ConnPort, crate, 5, "qmx27.ttf");
        ASSERT_EQ(failed, 0x5C04);
        seen.push_back(text(failed));
    }
    const QMX27_Result failed = open(nullptr, 0, 0, nullptr, 5, nullptr);
    EXPECT_EQ(recv(&desc, nullptr, nullptr, 0, -1), -1);  // the module is not open
    EXPECT_EQ(close(&desc), 0);
    dlclose(tap);
    unsetenv("QMX27SIM_SCENARIO");
    unsetenv("QMX27TAP_RECORD");

    EXPECT_EQ(seen[0],
              "QMX27: no crate answers at 10.0.0.1:5025 (the crate is at 192.168.1.5:5025)");
    const auto settings = Settings(ReadRecording(bench.record()));
    EXPECT_EQ(settings.at("text.23556"), "\"" + seen[0] + "\"");
    EXPECT_EQ(settings.at("text.23556.2"), "\"" + seen[1] + "\"");
    // The third text is the first one again: nothing to add.
    EXPECT_EQ(settings.count("text.23556.3"), 0u);
    EXPECT_EQ(settings.at("result.Open.4"), std::to_string(failed));
    EXPECT_EQ(settings.at("recv.1"), "-1");
    const auto calls = RecordedCalls(ReadRecording(bench.record()));
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "QMX27_Open desc=null ConnAddr=0x00000000 ConnPort=0 CrateId=null "
                        "CrateIdAddr=other Slot=5 Firmware=null -> " +
                            std::to_string(failed)),
              calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "QMX27_Recv desc=same Buffer=null Second=null Wanted=0 TimeoutMs=-1 -> -1"),
              calls.end());
}

// The signals the tap watches: from the first Init on, the tap's handler is
// in the place of the program's action (the program's flags and mask, with
// SA_SIGINFO) and passes every signal on to it, with its arguments; an
// ignored signal stays ignored, and an interrupt during a call is recorded.
// A handler the program installs after Init stays its own: the signal
// reaches it directly and is not recorded.
volatile sig_atomic_t g_program_interrupts = 0;
volatile sig_atomic_t g_program_saw_info = 0;
volatile sig_atomic_t g_later_interrupts = 0;
void ProgramHandler(int signal, siginfo_t* info, void*) {
    g_program_interrupts = g_program_interrupts + 1;
    g_program_saw_info = info != nullptr && info->si_signo == signal;
}
void LaterHandler(int) { g_later_interrupts = g_later_interrupts + 1; }

// The action of `signal` as a program sees it, in words.
std::string ActionOf(int signal) {
    // The C library adds its return trampoline's flag to every action it
    // installs; it changes nothing.
    constexpr int kRestorer = 0x04000000;
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    std::ostringstream text;
    text << reinterpret_cast<void*>(now.sa_sigaction) << ' ' << (now.sa_flags & ~kRestorer) << ' '
         << sigismember(&now.sa_mask, SIGUSR2);
    return text.str();
}

TEST(TapInProcess, TheTapsHandlerPassesEverySignalOnToTheProgramsAction) {
    if (e2e::UnderWine()) GTEST_SKIP() << "runs in the test's own process";
    const Bench bench;
    const fs::path scenario = bench.dir() / "scenario.txt";
    std::ofstream(scenario) << "pace = instant\nraise.Start = SIGINT\nraise.Stop = SIGHUP\n"
                               "raise.Close = SIGINT\n";
    setenv("QMX27SIM_SCENARIO", scenario.c_str(), 1);
    setenv("QMX27TAP_RECORD", bench.record().c_str(), 1);
    struct sigaction handled {
    }, ignored{}, saved_int{}, saved_hup{};
    handled.sa_sigaction = ProgramHandler;
    handled.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&handled.sa_mask);
    sigaddset(&handled.sa_mask, SIGUSR2);
    ignored.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGINT, &handled, &saved_int), 0);
    ASSERT_EQ(sigaction(SIGHUP, &ignored, &saved_hup), 0);
    const std::string program_int = ActionOf(SIGINT);
    const std::string program_hup = ActionOf(SIGHUP);
    void* tap = dlopen(bench.tap().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(tap, nullptr) << dlerror();
    const auto init = reinterpret_cast<decltype(&QMX27_Init)>(dlsym(tap, "QMX27_Init"));
    const auto start = reinterpret_cast<decltype(&QMX27_Start)>(dlsym(tap, "QMX27_Start"));
    const auto stop = reinterpret_cast<decltype(&QMX27_Stop)>(dlsym(tap, "QMX27_Stop"));
    const auto close = reinterpret_cast<decltype(&QMX27_Close)>(dlsym(tap, "QMX27_Close"));
    ModuleDescriptor desc{};
    g_program_interrupts = 0;
    ASSERT_EQ(init(&desc), 0);
    // The tap's handler, with the program's mask and SA_RESTART.
    const std::string after_init = ActionOf(SIGINT);
    EXPECT_NE(after_init, program_int);
    EXPECT_TRUE(after_init.ends_with(" " + std::to_string(SA_SIGINFO | SA_RESTART) + " 1"))
        << after_init;
    EXPECT_EQ(ActionOf(SIGHUP), program_hup);
    start(&desc);
    EXPECT_EQ(g_program_interrupts, 1);
    EXPECT_EQ(g_program_saw_info, 1);
    stop(&desc);                              // SIGHUP, ignored: nothing happens
    EXPECT_EQ(ActionOf(SIGINT), after_init);  // nothing changes per call
    // Replaced after Init: the program's new handler alone.
    struct sigaction later {};
    later.sa_handler = LaterHandler;
    sigemptyset(&later.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &later, nullptr), 0);
    close(&desc);
    EXPECT_EQ(g_later_interrupts, 1);
    EXPECT_EQ(g_program_interrupts, 1);
    dlclose(tap);
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGHUP, &saved_hup, nullptr);
    unsetenv("QMX27SIM_SCENARIO");
    unsetenv("QMX27TAP_RECORD");
    const auto settings = Settings(ReadRecording(bench.record()));
    EXPECT_EQ(settings.at("raise.Start.1"), "SIGINT");
    EXPECT_EQ(settings.count("raise.Stop.1"), 0u);
    EXPECT_EQ(settings.count("raise.Close.1"), 0u);  // not seen: the program's own handler
    EXPECT_EQ(settings.at("result.Close.1"), "0");
}

// Runs `body` in a child process (the test's own process keeps its signal
// actions and its tap); its exit status, or 128 + the signal that ended it.
int InChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The tap's ten operations, loaded from `tap`.
struct TapLibrary {
    decltype(&QMX27_Init) init;
    decltype(&QMX27_CreateLChannel) create;
    decltype(&QMX27_Recv) recv;
    decltype(&QMX27_Stop) stop;
    decltype(&QMX27_Close) close;
    decltype(&QMX27_GetErrorString) text;
};
std::optional<TapLibrary> LoadTap(const fs::path& tap) {
    void* handle = dlopen(tap.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    return TapLibrary{
        reinterpret_cast<decltype(&QMX27_Init)>(dlsym(handle, "QMX27_Init")),
        reinterpret_cast<decltype(&QMX27_CreateLChannel)>(dlsym(handle, "QMX27_CreateLChannel")),
        reinterpret_cast<decltype(&QMX27_Recv)>(dlsym(handle, "QMX27_Recv")),
        reinterpret_cast<decltype(&QMX27_Stop)>(dlsym(handle, "QMX27_Stop")),
        reinterpret_cast<decltype(&QMX27_Close)>(dlsym(handle, "QMX27_Close")),
        reinterpret_cast<decltype(&QMX27_GetErrorString)>(dlsym(handle, "QMX27_GetErrorString"))};
}

// The program's SA_RESETHAND holds through the tap: its handler runs for the
// first SIGINT, the second ends the process by the default action.
volatile sig_atomic_t g_reset_handler_runs = 0;
void ResetHandler(int) { g_reset_handler_runs = g_reset_handler_runs + 1; }

TEST(TapInProcess, TheProgramsResetHandIsKeptThroughTheTap) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX signal actions, in a child of the test";
    const Bench bench;
    const fs::path scenario = bench.dir() / "scenario.txt";
    std::ofstream(scenario) << "pace = instant\n";
    int runs[2] = {-1, -1};
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const int status = InChild([&] {
        setenv("QMX27SIM_SCENARIO", scenario.c_str(), 1);
        setenv("QMX27TAP_RECORD", bench.record().c_str(), 1);
        struct sigaction once {};
        once.sa_handler = ResetHandler;
        once.sa_flags = SA_RESETHAND;
        sigemptyset(&once.sa_mask);
        sigaction(SIGINT, &once, nullptr);
        const auto tap = LoadTap(bench.tap());
        ModuleDescriptor desc{};
        if (!tap || tap->init(&desc) != 0) return 10;
        raise(SIGINT);
        const int first = g_reset_handler_runs;
        if (write(pipe_ends[1], &first, sizeof first) != sizeof first) return 11;
        raise(SIGINT);  // the default action: the process ends here
        const int second = g_reset_handler_runs;
        if (write(pipe_ends[1], &second, sizeof second) != sizeof second) return 11;
        return 0;
    });
    close(pipe_ends[1]);
    EXPECT_EQ(read(pipe_ends[0], runs, sizeof runs), static_cast<ssize_t>(sizeof runs[0]));
    close(pipe_ends[0]);
    EXPECT_EQ(status, 128 + SIGINT);
    EXPECT_EQ(runs[0], 1);
}

// A program whose SIGALRM handler calls the tap while Init is in the
// library (which sends the alarm): that call is forwarded, not recorded,
// and the recording stays whole and readable.
TapLibrary g_alarm_tap{};
volatile sig_atomic_t g_alarm_texts = 0;
void AlarmHandler(int) {
    if (g_alarm_tap.text(0) != nullptr) g_alarm_texts = g_alarm_texts + 1;
}

TEST(TapInProcess, ACallFromAHandlerDuringACallIsForwardedUnrecorded) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX signal actions, in a child of the test";
    const Bench bench(QMX27_TAP_SIGNAL_TARGET_PATH);
    const int status = InChild([&] {
        setenv("QMX27TEST_TARGET", "alarm", 1);
        setenv("QMX27TAP_TARGET", (bench.dir() / "libqmx27api-real.so").c_str(), 1);
        setenv("QMX27TAP_RECORD", bench.record().c_str(), 1);
        const auto tap = LoadTap(bench.tap());
        if (!tap) return 10;
        g_alarm_tap = *tap;
        struct sigaction alarm_action {};
        alarm_action.sa_handler = AlarmHandler;
        sigemptyset(&alarm_action.sa_mask);
        sigaction(SIGALRM, &alarm_action, nullptr);
        ModuleDescriptor desc{};
        if (tap->init(&desc) != 0) return 11;
        if (g_alarm_texts != 1) return 12;
        tap->close(&desc);
        return 0;
    });
    EXPECT_EQ(status, 0);
    const std::string recording = ReadRecording(bench.record());
    EXPECT_EQ(RecordedCalls(recording), (std::vector<std::string>{"QMX27_Init desc=zeroed -> 0",
                                                                  "QMX27_Close desc=same -> 0"}));
    const auto settings = Settings(recording);
    EXPECT_EQ(settings.count("raise.Init.1"), 1u);  // the alarm came during Init
    EXPECT_EQ(settings.at("result.Close.1"), "0");
}

// A program that leaves a hung Recv by siglongjmp from its SIGALRM handler
// (a time limit), then stops, closes and exits: the recording holds the
// later calls and no invented end. The handler installed before Init is
// reached through the tap's (the interrupt is recorded), one installed after
// it is not.
sigjmp_buf g_time_limit;
void LeaveByJump(int) { siglongjmp(g_time_limit, 1); }

TEST(TapInProcess, AProgramThatLeavesACallByAJumpGoesOnRecorded) {
    if (e2e::UnderWine()) GTEST_SKIP() << "POSIX signal actions, in a child of the test";
    for (const bool before_init : {true, false}) {
        SCOPED_TRACE(before_init ? "handler installed before Init" : "installed after Init");
        const Bench bench(QMX27_TAP_SIGNAL_TARGET_PATH);
        const int status = InChild([&] {
            setenv("QMX27TEST_TARGET", "hang", 1);
            setenv("QMX27TAP_TARGET", (bench.dir() / "libqmx27api-real.so").c_str(), 1);
            setenv("QMX27TAP_RECORD", bench.record().c_str(), 1);
            struct sigaction jump {};
            jump.sa_handler = LeaveByJump;
            sigemptyset(&jump.sa_mask);
            if (before_init) sigaction(SIGALRM, &jump, nullptr);
            const auto tap = LoadTap(bench.tap());
            ModuleDescriptor desc{};
            if (!tap || tap->init(&desc) != 0) return 10;
            if (!before_init) sigaction(SIGALRM, &jump, nullptr);
            std::uint32_t words[4];
            if (sigsetjmp(g_time_limit, 1) == 0) {
                const itimerval limit{{0, 0}, {0, 50000}};
                setitimer(ITIMER_REAL, &limit, nullptr);
                tap->recv(&desc, words, nullptr, 4, 10);
                return 11;
            }
            if (tap->stop(&desc) != 0 || tap->close(&desc) != 0) return 12;
            std::exit(0);
        });
        EXPECT_EQ(status, 0);
        const std::string recording = ReadRecording(bench.record());
        EXPECT_EQ(RecordedCalls(recording),
                  (std::vector<std::string>{
                      "QMX27_Init desc=zeroed -> 0",
                      "QMX27_Recv desc=same Buffer=set Second=null Wanted=4 TimeoutMs=10 -> did "
                      "not return",
                      "QMX27_Stop desc=same -> 0", "QMX27_Close desc=same -> 0"}));
        const auto settings = Settings(recording);
        EXPECT_EQ(settings.count("fault.Recv.1"), 0u);
        EXPECT_EQ(settings.count("recv.1"), 0u);
        EXPECT_EQ(settings.at("result.Close.1"), "0");
        if (before_init) {
            EXPECT_EQ(settings.at("raise.Recv.1"), "SIGALRM");
            EXPECT_GE(std::stol(settings.at("duration.Recv.1")), 40000);
        } else {
            EXPECT_EQ(settings.count("raise.Recv.1"), 0u);
        }
    }
}

// One record per call and calls apart: every setting of a record belongs to
// its call, and the calls of each operation are numbered 1, 2, ... in the
// order of the file.
void ExpectRecordsApart(const std::string& recording) {
    std::map<std::string, int> numbers;
    std::string op;
    int number = 0;
    for (const auto& line : RecordingLines(recording)) {
        const auto call = line.find(" QMX27_");
        if (line.starts_with("# ") && call != std::string::npos) {
            const auto end = line.find(' ', call + 7);
            op = line.substr(call + 7, end - call - 7);
            number = ++numbers[op];
            continue;
        }
        if (line.empty() || line[0] == '#' || op.empty()) continue;
        const std::string key = line.substr(0, line.find(" = "));
        if (key.starts_with("text.") || key.starts_with("crate.") || key.starts_with("ident.") ||
            key.starts_with("config."))
            continue;
        const std::string n = std::to_string(number);
        const bool own = key.find("." + op + "." + n) != std::string::npos ||
                         key == "lchannel." + n || key == "recv." + n || key == "words." + n ||
                         key.starts_with("freq." + n + ".");
        EXPECT_TRUE(own) << key << " in the record of " << op << "." << number;
    }
}

// Two threads of the program calling at once: a Recv that waits in the
// library while the other thread makes its calls. While it waits the file
// holds the other thread's complete records and the Recv's pending one
// after them; at the end every call has its own record.
TEST(TapInProcess, CallsOfTwoProgramThreadsAtOnceKeepTheirRecordsApart) {
    if (e2e::UnderWine()) GTEST_SKIP() << "runs in the test's own process";
    const Bench bench(QMX27_TAP_SIGNAL_TARGET_PATH);
    constexpr int kCalls = 200;
    setenv("QMX27TEST_TARGET", "meet", 1);
    // Init, the other thread's calls and its last one.
    setenv("QMX27TEST_MEET", std::to_string(1 + kCalls + 1).c_str(), 1);
    setenv("QMX27TAP_TARGET", (bench.dir() / "libqmx27api-real.so").c_str(), 1);
    setenv("QMX27TAP_RECORD", bench.record().c_str(), 1);
    const auto tap = LoadTap(bench.tap());
    ASSERT_TRUE(tap);
    ModuleDescriptor desc{};
    ASSERT_EQ(tap->init(&desc), 0);
    std::string while_waiting;
    std::thread receiver([&] {
        std::uint32_t words[8];
        EXPECT_EQ(tap->recv(&desc, words, nullptr, 8, 10), 8);
    });
    std::thread caller([&] {
        for (int i = 0; i < kCalls; ++i) {
            double high = 0.2, low = -0.2;
            tap->create(i % 8 + 1, &high, &low, 0, 0);
        }
        // The receiver may not have entered its Recv yet: wait for its
        // pending record before taking the file as it stands.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            while_waiting = ReadRecording(bench.record());
            const auto calls = RecordedCalls(while_waiting);
            if (!calls.empty() && calls.back().starts_with("QMX27_Recv")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < deadline);
        tap->text(0);  // lets the Recv return
    });
    caller.join();
    receiver.join();
    // And both threads calling as fast as they can.
    std::thread first([&] {
        for (int i = 0; i < kCalls; ++i) tap->text(0);
    });
    std::thread second([&] {
        for (int i = 0; i < kCalls; ++i) {
            double high = 0.2, low = -0.2;
            tap->create(1, &high, &low, 0, 0);
        }
    });
    first.join();
    second.join();
    EXPECT_EQ(tap->close(&desc), 0);
    unsetenv("QMX27TEST_TARGET");
    unsetenv("QMX27TEST_MEET");
    unsetenv("QMX27TAP_TARGET");
    unsetenv("QMX27TAP_RECORD");

    const auto waiting = RecordedCalls(while_waiting);
    ASSERT_EQ(waiting.size(), 1u + kCalls + 1u);
    EXPECT_EQ(
        waiting.back(),
        "QMX27_Recv desc=same Buffer=set Second=null Wanted=8 TimeoutMs=10 -> did not return");
    EXPECT_EQ(Settings(while_waiting).at("fault.Recv.1"), "unknown");
    ExpectRecordsApart(while_waiting);

    const std::string recording = ReadRecording(bench.record());
    const auto calls = RecordedCalls(recording);
    ASSERT_EQ(calls.size(), 1u + (kCalls + 1) + 1u + 2 * kCalls + 1u);
    EXPECT_EQ(std::count(calls.begin(), calls.end(),
                         "QMX27_Recv desc=same Buffer=set Second=null Wanted=8 TimeoutMs=10 -> 8"),
              1);
    const auto settings = Settings(recording);
    EXPECT_EQ(settings.at("recv.1"), "8");
    EXPECT_EQ(settings.at("lchannel." + std::to_string(2 * kCalls)), "0x00010001");
    EXPECT_EQ(settings.count("duration.GetErrorString." + std::to_string(kCalls + 1)), 1u);
    EXPECT_EQ(settings.count("fault.Recv.1"), 0u);
    ExpectRecordsApart(recording);
}

// Until an Init succeeds the operations call nothing: the codes, the empty
// results and the texts the tap's README gives, before any Init and after
// one that failed.
TEST(TapInProcess, UntilAnInitSucceedsTheOperationsCallNothing) {
    if (e2e::UnderWine()) GTEST_SKIP() << "runs in the test's own process";
    const Bench bench;
    const std::string missing = (bench.dir() / "missing" / "lib.so").string();
    setenv("QMX27TAP_TARGET", missing.c_str(), 1);
    setenv("QMX27TAP_RECORD", bench.record().c_str(), 1);
    void* tap = dlopen(bench.tap().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(tap, nullptr) << dlerror();
    const auto init = reinterpret_cast<decltype(&QMX27_Init)>(dlsym(tap, "QMX27_Init"));
    const auto open = reinterpret_cast<decltype(&QMX27_Open)>(dlsym(tap, "QMX27_Open"));
    const auto create =
        reinterpret_cast<decltype(&QMX27_CreateLChannel)>(dlsym(tap, "QMX27_CreateLChannel"));
    const auto config = reinterpret_cast<decltype(&QMX27_Config)>(dlsym(tap, "QMX27_Config"));
    const auto start = reinterpret_cast<decltype(&QMX27_Start)>(dlsym(tap, "QMX27_Start"));
    const auto recv = reinterpret_cast<decltype(&QMX27_Recv)>(dlsym(tap, "QMX27_Recv"));
    const auto process =
        reinterpret_cast<decltype(&QMX27_ProcessData)>(dlsym(tap, "QMX27_ProcessData"));
    const auto stop = reinterpret_cast<decltype(&QMX27_Stop)>(dlsym(tap, "QMX27_Stop"));
    const auto close = reinterpret_cast<decltype(&QMX27_Close)>(dlsym(tap, "QMX27_Close"));
    const auto text =
        reinterpret_cast<decltype(&QMX27_GetErrorString)>(dlsym(tap, "QMX27_GetErrorString"));
    const auto unloaded = [](QMX27_Result code) {
        return "QMX27 tap: no device library is loaded (code " + std::to_string(code) + ")";
    };
    ModuleDescriptor desc{};
    char crate[] = "CRATE-01";
    double high = 0.2, low = -0.2;
    std::uint32_t words[4] = {}, count = 4;
    double freq[16] = {};
    std::string load_failure;
    for (const QMX27_Result last : {0x7A00, 0x7A01}) {
        SCOPED_TRACE(last);
        if (last == 0x7A01) {
            ASSERT_EQ(init(&desc), last);
            load_failure = text(last);
            EXPECT_TRUE(load_failure.starts_with("QMX27 tap: cannot load the device library " +
                                                 missing + " ("))
                << load_failure;
        } else {
            EXPECT_EQ(std::string(text(last)), "QMX27 tap: no QMX27_Init has succeeded");
        }
        EXPECT_EQ(open(&desc, 1, 2, crate, 5, "qmx27.ttf"), last);
        EXPECT_EQ(create(1, &high, &low, 0, 0), 0u);
        EXPECT_EQ(config(&desc), last);
        EXPECT_EQ(start(&desc), last);
        EXPECT_EQ(recv(&desc, words, nullptr, 4, 10), -1);
        EXPECT_EQ(process(&desc, words, words, freq, &count), last);
        EXPECT_EQ(stop(&desc), last);
        EXPECT_EQ(close(&desc), 0);  // nothing to release
        // The failure's own text for its code alone.
        for (const QMX27_Result other : {0, 23, -1, 0x7A00, 0x7A01}) {
            if (other != last) {
                EXPECT_EQ(std::string(text(other)), unloaded(other));
            }
        }
        EXPECT_EQ(std::string(text(last)),
                  last == 0x7A00 ? "QMX27 tap: no QMX27_Init has succeeded" : load_failure);
    }
    dlclose(tap);
    unsetenv("QMX27TAP_TARGET");
    unsetenv("QMX27TAP_RECORD");
    EXPECT_FALSE(fs::exists(bench.record()));
    EXPECT_EQ(desc.ConnPort, 0);
}

// The final record of a call may be shorter than its pending one (a text
// seen before is not written again): it is padded to cover it, so that a
// session that ends there, the process still running or killed, replays.
TEST(TapInProcess, ASessionThatEndsOnARepeatedTextReplays) {
    if (e2e::UnderWine()) GTEST_SKIP() << "runs in the test's own process";
    const Bench bench;
    const fs::path scenario = bench.dir() / "scenario.txt";
    std::ofstream(scenario) << "pace = instant\ntext.5 = \"x\"\n";
    setenv("QMX27SIM_SCENARIO", scenario.c_str(), 1);
    setenv("QMX27TAP_RECORD", bench.record().c_str(), 1);
    void* tap = dlopen(bench.tap().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(tap, nullptr) << dlerror();
    const auto init = reinterpret_cast<decltype(&QMX27_Init)>(dlsym(tap, "QMX27_Init"));
    const auto text =
        reinterpret_cast<decltype(&QMX27_GetErrorString)>(dlsym(tap, "QMX27_GetErrorString"));
    ModuleDescriptor desc{};
    ASSERT_EQ(init(&desc), 0);
    EXPECT_EQ(std::string(text(5)), "x");
    EXPECT_EQ(std::string(text(5)), "x");
    dlclose(tap);  // the tap stays loaded, its file as a killed process leaves it
    unsetenv("QMX27TAP_RECORD");

    const std::string recording = ReadRecording(bench.record());
    const auto settings = Settings(recording);
    EXPECT_EQ(settings.at("text.5"), "\"x\"");
    EXPECT_EQ(settings.count("duration.GetErrorString.2"), 1u);
    EXPECT_EQ(RecordedCalls(recording).size(), 3u);
    // The stand-in replays the file as it is, reserved space included.
    fs::copy_file(bench.record(), bench.dir() / "replay.txt");
    setenv("QMX27SIM_SCENARIO", (bench.dir() / "replay.txt").c_str(), 1);
    const fs::path standin = bench.dir() / "replay" / "libqmx27api.so";
    void* replay = dlopen(standin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(replay, nullptr) << dlerror();
    const auto replay_init = reinterpret_cast<decltype(&QMX27_Init)>(dlsym(replay, "QMX27_Init"));
    const auto replay_text =
        reinterpret_cast<decltype(&QMX27_GetErrorString)>(dlsym(replay, "QMX27_GetErrorString"));
    ModuleDescriptor replayed{};
    const QMX27_Result result = replay_init(&replayed);
    EXPECT_EQ(result, 0) << replay_text(result);
    EXPECT_EQ(std::string(replay_text(5)), "x");
    EXPECT_EQ(std::string(replay_text(5)), "x");
    dlclose(replay);
    unsetenv("QMX27SIM_SCENARIO");
}

// A recorded wait of a minute in a replay at the recorded pace ends when the
// program is interrupted (Ctrl-C): the program stops as it does during
// that call, long before the minute is over. Under Wine the signal reaches
// the Windows program as CTRL_C_EVENT.
TEST(Tap, ReplaysRecordedWaitEndsOnAnInterrupt) {
    const Bench bench;
    const Outcome tapped = bench.RunTapped({.scenario = ""});
    ASSERT_EQ(tapped.exit_status, 0);
    const std::string recording = std::regex_replace(ReadRecording(bench.record()),
                                                     std::regex("duration\\.Start\\.1 = [0-9]+"),
                                                     "duration.Start.1 = 60000000");
    ASSERT_NE(recording.find("duration.Start.1 = 60000000"), std::string::npos);
    const auto begun = std::chrono::steady_clock::now();
    const Outcome replayed = bench.RunReplay({.scenario = recording,
                                              .module_pace = true,
                                              .signal_when_logged = "QMX27_Config",
                                              .logged_signal = SIGINT});
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30))
        << "the interrupt did not end the wait";
    if (e2e::UnderWine()) {
        EXPECT_EQ(replayed.exit_status, 0xC000013A & 0xFF) << replayed.err;
    } else {
        EXPECT_EQ(replayed.signal, SIGINT) << replayed.err;
    }
    // Start returned what was recorded; then the program stopped and closed.
    // (Windows runs the program's handler in a thread of its own, after the
    // stand-in's: the program may see the interrupt only after one more call.)
    const auto calls = LoggedCalls(replayed.log);
    ASSERT_GE(calls.size(), 3u) << replayed.log;
    EXPECT_EQ(e2e::CallsOf(replayed.log, "QMX27_Start").size(), 1u) << replayed.log;
    EXPECT_LE(e2e::CallsOf(replayed.log, "QMX27_Recv").size(), e2e::UnderWine() ? 1u : 0u)
        << replayed.log;
    EXPECT_TRUE(calls[calls.size() - 2].starts_with("QMX27_Stop")) << replayed.log;
    EXPECT_TRUE(calls.back().starts_with("QMX27_Close")) << replayed.log;
}

// With standard output closed when the recording is opened, the recording
// takes another descriptor: a program's later output never lands in it. A
// second Init in the same process goes on with the same recording, its
// calls numbered on.
TEST(TapInProcess, RecordingNeverTakesAClosedStandardOutputAndASecondInitGoesOn) {
    if (e2e::UnderWine()) GTEST_SKIP() << "runs in the test's own process";
    const Bench bench;
    const fs::path scenario = bench.dir() / "scenario.txt";
    std::ofstream(scenario) << "pace = instant\n";
    setenv("QMX27SIM_SCENARIO", scenario.c_str(), 1);
    setenv("QMX27TAP_RECORD", bench.record().c_str(), 1);
    void* tap = dlopen(bench.tap().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(tap, nullptr) << dlerror();
    const auto init = reinterpret_cast<decltype(&QMX27_Init)>(dlsym(tap, "QMX27_Init"));
    const auto close_module = reinterpret_cast<decltype(&QMX27_Close)>(dlsym(tap, "QMX27_Close"));
    std::fflush(stdout);
    const int saved_out = dup(1);
    ASSERT_GE(saved_out, 0);
    close(1);
    ModuleDescriptor desc{};
    const QMX27_Result first = init(&desc);
    const bool out_still_closed = fcntl(1, F_GETFD) == -1;
    dup2(saved_out, 1);
    close(saved_out);
    ASSERT_EQ(first, 0);
    EXPECT_TRUE(out_still_closed) << "the recording took descriptor 1";
    EXPECT_EQ(close_module(&desc), 0);
    EXPECT_EQ(init(&desc), 0);
    EXPECT_EQ(close_module(&desc), 0);
    dlclose(tap);
    unsetenv("QMX27SIM_SCENARIO");
    unsetenv("QMX27TAP_RECORD");
    const std::string recording = ReadRecording(bench.record());
    EXPECT_EQ(
        RecordedCalls(recording),
        (std::vector<std::string>{"QMX27_Init desc=zeroed -> 0", "QMX27_Close desc=same -> 0",
                                  "QMX27_Init desc=dirty -> 0", "QMX27_Close desc=same -> 0"}));
    const auto settings = Settings(recording);
    EXPECT_EQ(settings.at("result.Init.2"), "0");
    EXPECT_EQ(settings.at("result.Close.2"), "0");
}

}  // namespace
