#include "output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qmx27session {

OutputFile::OutputFile(const std::string& path) : path_(path) {
    standard_output_ = path == "-";
    file_ = standard_output_ ? stdout : std::fopen(path.c_str(), "wb");
    opened_ = file_ != nullptr;
    if (file_ == nullptr) {
        why_ = std::strerror(errno);
        return;
    }
    // Few system calls for a long output.
    if (!standard_output_) std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
}

OutputFile::~OutputFile() {
    if (file_ != nullptr && !standard_output_) std::fclose(file_);
    if (!complete_ && opened_ && !standard_output_) std::remove(path_.c_str());
}

void OutputFile::Write(std::string_view bytes) {
    if (!ok() || bytes.empty()) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        why_ = std::strerror(errno);
}

bool OutputFile::Close() {
    if (file_ == nullptr) return false;
    const int closed = standard_output_ ? std::fflush(file_) : std::fclose(file_);
    if (closed != 0 && ok()) why_ = std::strerror(errno);
    file_ = nullptr;
    complete_ = ok();
    return complete_;
}

bool SameFile(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    char full_a[_MAX_PATH], full_b[_MAX_PATH];
    return _fullpath(full_a, a.c_str(), sizeof full_a) != nullptr &&
           _fullpath(full_b, b.c_str(), sizeof full_b) != nullptr && _stricmp(full_a, full_b) == 0;
#else
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
#endif
}

}  // namespace qmx27session
