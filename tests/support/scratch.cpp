/*
 * Ties temporary folders and environment changes to object lifetimes: a constructor makes the
 * change and keeps what undoing it needs, and the destructor undoes it without reporting failure.
 * The file helpers work in binary mode, so bytes pass unchanged.
 */
#include "scratch.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(std::string_view prefix) {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string that ends
    // in them.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

EnvironmentOverride::EnvironmentOverride(const char* name, const char* value, bool active)
    : name_(name), active_(active) {
    if (!active_) return;
    const char* previous = std::getenv(name);
    had_ = previous != nullptr;
    // Copied, since the setenv or unsetenv below may invalidate getenv's pointer.
    if (had_) saved_ = previous;
    value != nullptr ? setenv(name, value, 1) : unsetenv(name);
}

// name_ is the caller's pointer, so that string must outlive the object.
EnvironmentOverride::~EnvironmentOverride() {
    if (!active_) return;
    had_ ? setenv(name_, saved_.c_str(), 1) : unsetenv(name_);
}

}  // namespace test_support
