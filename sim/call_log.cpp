#include "call_log.h"

#include "regular_file.h"

namespace qmx27sim {

CallLog::CallLog() noexcept : line_(line_buffer_, sizeof line_buffer_, &CallLog::Write, this) {}

CallLog::~CallLog() { Close(); }

bool CallLog::Open(const std::string& path, std::string& error) {
    Close();
    // Binary: lines end in "\n" on every platform. Only a regular file: a
    // device such as /dev/full, or a FIFO, would lose lines without a word.
    file_ = CreateRegularFile(path.c_str(), error);
    if (file_ == nullptr) return false;
    std::setvbuf(file_, stream_buffer_, _IOFBF, sizeof stream_buffer_);
    return true;
}

void CallLog::Close() noexcept {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
}

TextWriter& CallLog::Begin(Op op) noexcept { return CallName(line_, op); }

void CallLog::End() noexcept {
    line_.Char('\n');
    line_.Flush();
    if (file_ != nullptr) std::fflush(file_);
}

void CallLog::Write(void* self, const char* data, std::size_t size) noexcept {
    auto* log = static_cast<CallLog*>(self);
    if (log->file_ != nullptr) std::fwrite(data, 1, size, log->file_);
}

}  // namespace qmx27sim
