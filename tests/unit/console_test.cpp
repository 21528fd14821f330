// The console's line and number forms, as the bytes that reach a file.
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace {

// Runs `write` with standard output sent to a file, passes the buffer on,
// and returns what reached the file.
std::string Captured(const std::function<void()>& write) {
    std::string temp = (std::filesystem::temp_directory_path() / "qmx27console.XXXXXX").string();
    char* const path = temp.data();
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    // Text already waiting in stdout goes out first; flushed after the switch, it would land in
    // the file and spoil the comparison.
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(file, 1);
    write();
    // Finish has to run while descriptor 1 is still the file, or bytes the console holds back
    // would go to the real output.
    EXPECT_EQ(console::Finish(), 0);
    dup2(saved, 1);
    close(saved);
    close(file);
    // Opened anew by name, so reading starts at the first byte and not where the writes left off;
    // the name must last until then, hence the late unlink.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

TEST(WriteInt, DecimalWithoutBlanksOrLeadingZeros) {
    struct Case {
        std::int64_t value;
        const char* expected;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {5000, "5000"},
        {std::numeric_limits<std::int32_t>::max(), "2147483647"},
        {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
        {std::uint16_t{32768}, "32768"},
        {std::uint16_t{65535}, "65535"},
        {std::numeric_limits<std::uint32_t>::max(), "4294967295"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    // Each value is widened to int64_t first, so 65535 and 4294967295 must stay positive. The
    // smallest int64_t has no positive counterpart in its type, which catches a conversion that
    // simply negates.
    for (const Case& c : cases) {
        EXPECT_EQ(Captured([&] { console::WriteInt(c.value); }), c.expected) << c.value;
    }
}

TEST(WriteLine, PiecesMakeOneLineEndedByCrLf) {
    EXPECT_EQ(Captured([] { console::WriteLine(); }), "\r\n");
    EXPECT_EQ(Captured([] { console::WriteLine(""); }), "\r\n");
    EXPECT_EQ(Captured([] {
                  console::Write("AcqTime= ");
                  console::WriteInt(5000);
                  console::WriteLine(" mc");
              }),
              "AcqTime= 5000 mc\r\n");
    // A blank ends the label, so a non-negative real gets two before it.
    EXPECT_EQ(Captured([] {
                  console::Write("Fs= ");
                  console::WriteReal(100000.0);
                  console::WriteLine();
              }),
              "Fs=  1.00000000000000E+0005\r\n");
    EXPECT_EQ(Captured([] { console::WriteReal(-0.2); }), "-2.00000000000000E-0001");
}

TEST(WriteLine, LongerThanTheBufferArrivesWhole) {
    // With the line end, 1002 bytes are expected: a lost or repeated piece changes the length, and
    // a line end put in too early breaks the run.
    const std::string text(1000, 'q');
    EXPECT_EQ(Captured([&] { console::WriteLine(text); }), text + "\r\n");
}

}  // namespace
