// The Windows build of the session tool under Wine, on recordings that the
// Windows tap makes of the Windows stand-in: export, --json, follow and
// table, each compared with what the Linux build says of the same file.
// Registered as wine.* tests only (the environment names the Windows
// program and Wine); natively they have nothing to run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/command.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Ran = test_support::CommandRun;
using test_support::RunCommand;

// The Windows tool, found once: a bench's run names its own program for a while.
std::vector<std::string> WindowsTool(const std::vector<std::string>& args) {
    static const std::string tool = (e2e::WindowsBinDir() / "qmx27session.exe").string();
    std::vector<std::string> argv = {std::getenv("QMX27_TEST_LAUNCHER"), tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
std::vector<std::string> LinuxTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QMX27_SESSION_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string WithoutCr(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The Windows program with the Windows tap in its device library's place,
// forwarding to the Windows stand-in, in a temporary directory.
class WindowsBench {
  public:
    WindowsBench() : dir_("qmx27session-wine") {
        const fs::path program = std::getenv("QMX27_TEST_PROGRAM");
        fs::copy_file(program, dir_ / program.filename().string());
        fs::copy_file(e2e::WindowsBinDir() / "tap" / "qmx27api.dll", dir_ / "qmx27api.dll");
        fs::copy_file(program.parent_path() / "qmx27api.dll", dir_ / "qmx27api-real.dll");
        program_ = dir_ / program.filename().string();
    }

    const fs::path& dir() const { return dir_.path(); }
    fs::path Path(const std::string& name) const { return dir_ / name; }
    // Records a run into `name`.
    e2e::Outcome Record(const std::string& name, e2e::Run run) const {
        run.environment.push_back("QMX27TAP_RECORD=" + Path(name).string());
        const test_support::EnvironmentOverride program("QMX27_TEST_PROGRAM", program_.c_str());
        return e2e::RunProgram(run);
    }

  private:
    test_support::ScratchDir dir_;
    fs::path program_;
};

class SessionToolUnderWine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!e2e::UnderWine()) GTEST_SKIP() << "runs as wine.*, against the Windows build";
        WindowsTool({});
    }
};

// A JSON document flattened by session_json_check.py: key -> JSON value.
std::map<std::string, std::string> Flattened(const std::string& text, const fs::path& dir) {
    const fs::path doc = dir / "doc.json";
    e2e::WriteFile(doc, text);
    const Ran parsed = RunCommand({QMX27_PYTHON, QMX27_JSON_CHECK, "doc", doc.string()});
    EXPECT_EQ(parsed.status, 0) << parsed.err << text;
    std::map<std::string, std::string> flat;
    std::istringstream lines(parsed.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) flat[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return flat;
}

// The same facts, every value alike: the statistics are computed with
// SSE2 arithmetic in the 32-bit Windows build too.
void ExpectSameFacts(const std::map<std::string, std::string>& windows,
                     const std::map<std::string, std::string>& linux) {
    ASSERT_EQ(windows.size(), linux.size());
    for (const auto& [key, value] : linux) {
        const auto other = windows.find(key);
        ASSERT_NE(other, windows.end()) << key;
        EXPECT_EQ(other->second, value) << key;
    }
}

TEST_F(SessionToolUnderWine, ExportJsonAndTableSayWhatTheLinuxBuildSays) {
    const WindowsBench bench;
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"whole", ""},
        {"failed", "result.ProcessData.3 = 23\ntext.23 = \"processing \\xE4\\x01 failed\"\n"},
        {"faulted", "fault.Stop = SIGSEGV\n"}};
    std::vector<std::string> files;
    for (const auto& [name, scenario] : kinds) {
        bench.Record(name + ".txt", {.scenario = scenario});
        files.push_back(bench.Path(name + ".txt").string());
        ASSERT_TRUE(fs::exists(files.back())) << name;
    }
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        // A Windows recording, CR LF and all.
        ASSERT_TRUE(Has(e2e::ReadFile(file), "\r\nreplay = on\r\n"));
        for (const char* form : {"--csv", "--jsonl"}) {
            const fs::path windows = file + ".win" + form, linux = file + ".linux" + form;
            const Ran w = RunCommand(WindowsTool({"export", file, form, "-o", windows.string()}));
            const Ran l = RunCommand(LinuxTool({"export", file, form, "-o", linux.string()}));
            ASSERT_EQ(w.status, 0) << w.err;
            ASSERT_EQ(l.status, 0) << l.err;
            const std::string wt = e2e::ReadFile(windows), lt = e2e::ReadFile(linux);
            if (std::string(form) == "--csv") {
                // CR LF on Windows, every line; otherwise the same bytes.
                EXPECT_EQ(std::count(wt.begin(), wt.end(), '\n'),
                          std::count(wt.begin(), wt.end(), '\r'));
                EXPECT_EQ(WithoutCr(wt), lt);
                EXPECT_GT(std::count(lt.begin(), lt.end(), '\n'), 1);
                // pandas reads it as it reads the Linux file.
                const Ran read =
                    RunCommand({QMX27_PYTHON, "-c",
                                "import pandas,sys\n"
                                "a=pandas.read_csv(sys.argv[1],float_precision='round_trip')\n"
                                "b=pandas.read_csv(sys.argv[2],float_precision='round_trip')\n"
                                "assert a.equals(b) and len(a) > 0, (a, b)\n",
                                windows.string(), linux.string()});
                EXPECT_EQ(read.status, 0) << read.err;
            } else {
                EXPECT_EQ(wt, lt);
                const Ran parsed =
                    RunCommand({QMX27_PYTHON, QMX27_JSON_CHECK, "jsonl", windows.string()});
                EXPECT_EQ(parsed.status, 0) << parsed.err;
            }
        }
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"check", file, "--json"},
              {"summary", file, "--json"},
              {"diff", files[0], file, "--json"}}) {
            SCOPED_TRACE(args[0]);
            const Ran w = RunCommand(WindowsTool(args));
            const Ran l = RunCommand(LinuxTool(args));
            EXPECT_EQ(w.status, l.status) << w.err;
            EXPECT_TRUE(w.out.ends_with("}\r\n")) << "a text line on Windows";
            ExpectSameFacts(Flattened(w.out, bench.dir()), Flattened(l.out, bench.dir()));
        }
    }
    // table: the Windows build expands the wildcard itself.
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> linux_args = {"table", "--csv"};
    linux_args.insert(linux_args.end(), sorted.begin(), sorted.end());
    const Ran w = RunCommand(WindowsTool({"table", (bench.dir() / "*.txt").string(), "--csv"}));
    const Ran l = RunCommand(LinuxTool(linux_args));
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(WithoutCr(w.out), l.out);
    EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '\n'), 4) << w.out;
    const Ran text = RunCommand(WindowsTool({"table", (bench.dir() / "f*.txt").string()}));
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 3)
        << text.out;  // failed, faulted
}

// The Windows build's follow of `recording`, started as soon as the tap
// has made the file: its lines, each with when it came, its exit status and
// when it ended.
class WineFollower {
  public:
    struct Line {
        std::string text;
        Clock::time_point at;
    };

    WineFollower(const fs::path& recording, std::vector<std::string> args)
        : thread_([this, recording, args = std::move(args)] { Run(recording, args); }) {}
    ~WineFollower() {
        if (thread_.joinable()) thread_.join();
    }
    WineFollower(const WineFollower&) = delete;
    WineFollower& operator=(const WineFollower&) = delete;

    // Waits for it to end (it ends by itself with the session).
    void Join() { thread_.join(); }
    const std::vector<Line>& lines() const { return lines_; }
    int status() const { return status_; }
    Clock::time_point ended() const { return ended_; }

  private:
    void Run(const fs::path& recording, const std::vector<std::string>& args) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!fs::exists(recording) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        std::vector<std::string> follow = {"follow", recording.string()};
        follow.insert(follow.end(), args.begin(), args.end());
        std::vector<std::string> argv_text = WindowsTool(follow);
        std::vector<char*> argv;
        for (std::string& arg : argv_text) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0 || dup2(pipe_fds[1], 1) < 0) _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(pipe_fds[1]);
        std::string pending;
        char chunk[4096];
        for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
            pending.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                lines_.push_back({WithoutCr(pending.substr(0, end)), Clock::now()});
                pending.erase(0, end + 1);
            }
        }
        close(pipe_fds[0]);
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        ended_ = Clock::now();
        status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    }

    std::vector<Line> lines_;
    int status_ = -1;
    Clock::time_point ended_{};
    std::thread thread_;  // last: it starts once the rest is there
};

// follow under Wine, beside a session the Windows tap records at the
// module's pace, and on the complete file.
TEST_F(SessionToolUnderWine, FollowShowsALiveWindowsSessionAndEndsWithIt) {
    const WindowsBench bench;
    const fs::path recording = bench.Path("live.txt");
    WineFollower follower(recording, {});
    // Portion 2 comes 1.5 s late: Wine takes a while to start the tool, and
    // meanwhile the first portion must show while the program waits.
    const e2e::Outcome run =
        bench.Record("live.txt", {.scenario = "transfer.stall.2 = 1500\n", .module_pace = true});
    const auto program_end = Clock::now();
    follower.Join();
    EXPECT_EQ(follower.status(), 0);
    EXPECT_LT(follower.ended() - program_end, std::chrono::seconds(2));
    int portions = 0, before_end = 0;
    for (const WineFollower::Line& line : follower.lines()) {
        if (!line.text.starts_with("ProcessData.")) continue;
        ++portions;
        if (line.at < program_end) ++before_end;
    }
    EXPECT_EQ(portions, 5);
    EXPECT_GE(before_end, 1) << run.err;
    ASSERT_FALSE(follower.lines().empty());
    EXPECT_EQ(follower.lines().back().text, "whole: 32 calls, the last Close.1");

    // The complete file: shown whole, the same lines as the Linux build's.
    const Ran w = RunCommand(WindowsTool({"follow", recording.string(), "--channels", "0,7"}));
    const Ran l = RunCommand(LinuxTool({"follow", recording.string(), "--channels", "0,7"}));
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(WithoutCr(w.out), l.out);
}

// A Windows session killed while follow watches it: once its process is
// gone, so is the tap's handle, and follow ends with what the recording
// holds, as check tells it.
TEST_F(SessionToolUnderWine, FollowEndsWithAKilledWindowsSession) {
    const WindowsBench bench;
    const fs::path recording = bench.Path("killed.txt");
    WineFollower follower(recording, {"--channels", "0"});
    const e2e::Outcome run = bench.Record("killed.txt", {.scenario = "transfer.stall.2 = 1500\n",
                                                         .module_pace = true,
                                                         .signal_when_logged = "QMX27_ProcessData",
                                                         .logged_signal = SIGKILL});
    const auto killed = Clock::now();
    follower.Join();
    EXPECT_EQ(run.signal, SIGKILL);
    EXPECT_EQ(follower.status(), 1);
    EXPECT_LT(follower.ended() - killed, std::chrono::seconds(2));
    const Ran check = RunCommand(LinuxTool({"check", recording.string()}));
    ASSERT_FALSE(follower.lines().empty());
    ASSERT_FALSE(check.out.empty());
    std::string last = WithoutCr(check.out);
    last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(follower.lines().back().text, last);
}

}  // namespace
