// The floor for a whole run's cost: a minimal program that writes the bytes
// of a recorded transcript to standard output the way qmx27demo does (whole
// 128-byte blocks), waits for a line, and exits.
#include <unistd.h>

#include <cstdio>

namespace {
char g_transcript[64 * 1024];
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) return 2;
    const std::size_t size = std::fread(g_transcript, 1, sizeof g_transcript, file);
    std::fclose(file);
    for (std::size_t at = 0; at < size; at += 128) {
        const std::size_t n = size - at < 128 ? size - at : 128;
        if (write(1, g_transcript + at, n) != static_cast<ssize_t>(n)) return 1;
    }
    char byte = 0;
    while (read(0, &byte, 1) == 1 && byte != '\n') {
    }
    return 0;
}
