// A file the session tool writes (`cut -o`, `plot -o`, `export -o`): created
// whole or not at all. A regular file (or a name not taken yet) gets a new
// file beside it, written through a buffer and put in its place in one step
// when it is closed complete: a command that fails leaves what was there
// untouched, and nothing beside it. Anything else there (a device, a FIFO)
// is written to directly and never removed; "-" is standard output (on
// Windows in binary mode: line ends as they are given).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qmx27session {

class OutputFile {
  public:
    explicit OutputFile(const std::string& path);
    // Without a complete Close, the new file is removed (never the target).
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    void Write(std::string_view bytes);
    std::uint64_t written() const { return written_; }
    // Writes what is buffered, closes and puts the new file in the target's
    // place; false (why() says why) when any of it failed.
    bool Close();

  private:
    void Fail(const std::string& why);

    std::string path_;
    std::string partial_;  // the new file beside the target, if any
    std::FILE* file_ = nullptr;
    bool standard_output_ = false;
    std::string why_;
    std::uint64_t written_ = 0;
};

// True when both paths name one file (on Windows: the same full path,
// letters in any case).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace qmx27session
