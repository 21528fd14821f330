// A file the session tool writes (`cut -o`, `export -o`): created whole or
// not at all. Writes are buffered; the file is removed again unless it is
// closed complete. "-" is standard output, which is never removed.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qmx27session {

class OutputFile {
  public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    void Write(std::string_view bytes);
    // Writes what is buffered and closes; false (why() says why) when any
    // write failed.
    bool Close();

  private:
    std::string path_;
    std::FILE* file_ = nullptr;
    bool standard_output_ = false;
    bool opened_ = false;
    bool complete_ = false;
    std::string why_;
};

// True when both paths name one file (on Windows: the same full path,
// letters in any case).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace qmx27session
