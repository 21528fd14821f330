// The call log: one line per call of any of the ten operations, written and
// flushed at once so it survives a fault that ends the process.
#pragma once

#include <cstdio>
#include <string>

#include "status.h"
#include "text_writer.h"

namespace qmx27sim {

class CallLog {
  public:
    CallLog() noexcept;
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    // Creates or truncates the file. False with `error` set when it cannot.
    bool Open(const std::string& path, std::string& error);
    void Close() noexcept;
    bool IsOpen() const noexcept { return file_ != nullptr; }

    // Starts a line with "QMX27_<Op>"; the caller appends the rest.
    TextWriter& Begin(Op op) noexcept;
    // Ends the line with "\n", writes and flushes it.
    void End() noexcept;

  private:
    static void Write(void* self, const char* data, std::size_t size) noexcept;

    std::FILE* file_ = nullptr;
    char stream_buffer_[4096];  // the stream's buffer, so that writing never allocates
    char line_buffer_[1024];    // a line passes through in pieces of this size; nothing is cut
    TextWriter line_;
};

}  // namespace qmx27sim
