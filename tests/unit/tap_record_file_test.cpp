// The tap's recording file, written through a mapping: bytes land where they
// are written across the steps in which it grows, the file is cut to its
// length at the end, a file-size limit is a failed write (never a signal)
// that leaves room for a last note, and a process that dies leaves every
// store it made, with the space it reserved reading as zero bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/scratch.h"
#include "tap/record_file.h"

namespace {

namespace fs = std::filesystem;
using qmx27tap::RecordFile;

class RecordFileTest : public ::testing::Test {
  protected:
    void SetUp() override { path_ = dir_ / "record.txt"; }
    std::intptr_t Create() const {
        return open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    std::string Contents() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Runs `body` in a child process; its exit status or signal.
    template <class Body>
    static int InChild(const Body& body) {
        const pid_t child = fork();
        if (child == 0) _exit(body());
        int status = 0;
        waitpid(child, &status, 0);
        return status;
    }

    const test_support::ScratchDir scratch_{"qmx27recordfile"};
    const fs::path dir_ = scratch_.path();
    fs::path path_;
};

// A record of `size` bytes made of `fill`, ending in '\n'.
std::string Record(std::size_t size, char fill) {
    std::string record(size, fill);
    record.back() = '\n';
    return record;
}

TEST_F(RecordFileTest, RecordsLandWhereWrittenAcrossStepsAndTheFileIsCutToItsLength) {
    // Records that end inside a step, exactly at its end, and that span
    // several steps, written one after the other as the tap does.
    const std::size_t step = RecordFile::kStep;
    const std::size_t sizes[] = {100, step - 100, 1, 2 * step + 17, 4096, step};
    RecordFile file;
    ASSERT_TRUE(file.Open(Create()));
    std::string expected;
    char fill = 'a';
    for (const std::size_t size : sizes) {
        const std::string record = Record(size, fill++);
        ASSERT_TRUE(file.Write(expected.size(), record.data(), record.size()));
        expected += record;
    }
    // An earlier place written again, after the view has moved on.
    ASSERT_TRUE(file.Write(5, "XY", 2));
    expected.replace(5, 2, "XY");
    EXPECT_EQ(file.length(), expected.size());
    file.Close(file.length());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(Contents(), expected);
}

TEST_F(RecordFileTest, CommitStoresTheFirstByteLastAndCloseCutsToTheGivenLength) {
    RecordFile file;
    ASSERT_TRUE(file.Open(Create()));
    ASSERT_TRUE(file.Write(1, "bc\n", 3));
    ASSERT_TRUE(file.Commit(0, 'a'));
    ASSERT_TRUE(file.Write(5, "ef\n", 3));  // not committed: its first byte is still zero
    file.Close(4);
    EXPECT_EQ(Contents(), "abc\n");
}

TEST_F(RecordFileTest, AFileSizeLimitFailsTheWriteWithoutASignalAndLeavesRoomForANote) {
    const std::intptr_t fd = Create();
    ASSERT_GE(fd, 0);
    constexpr rlim_t kLimit = 100000;
    const int status = InChild([&] {
        rlimit limit{kLimit, kLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        RecordFile file;
        if (!file.Open(fd)) return 11;
        const std::string record = Record(1000, 'r');
        std::uint64_t end = 0;
        while (file.Write(end, record.data(), record.size())) end += record.size();
        // Stopped where the next record and the spare bytes would not fit.
        if (end + RecordFile::kSpare > kLimit || end + 1000 + RecordFile::kSpare <= kLimit)
            return 12;
        const std::string note = "# the recording ends here\n";
        if (!file.WriteSpare(end, note.data(), note.size())) return 13;
        file.Close(end + note.size());
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string contents = Contents();
    ASSERT_GT(contents.size(), 1000u);
    EXPECT_EQ(contents.size() % 1000, std::string("# the recording ends here\n").size());
    EXPECT_EQ(contents.substr(contents.size() - 26), "# the recording ends here\n");
    EXPECT_EQ(contents.find('\0'), std::string::npos);
}

TEST_F(RecordFileTest, AProcessKilledLeavesEveryStoreAndZerosInTheSpaceItReserved) {
    const std::intptr_t fd = Create();
    ASSERT_GE(fd, 0);
    const int status = InChild([&] {
        RecordFile file;
        if (!file.Open(fd)) return 11;
        file.Write(1, "ne\n", 3);
        file.Commit(0, 'o');
        file.Write(5, "wo\n", 3);  // a record whose first byte was never stored
        raise(SIGKILL);
        return 12;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string contents = Contents();
    ASSERT_GT(contents.size(), 8u);
    EXPECT_EQ(contents.substr(0, 8), std::string("one\n\0wo\n", 8));
    EXPECT_EQ(contents.find_first_not_of('\0', 8), std::string::npos);
}

}  // namespace
