// What the tests and the tap's benchmark set up around what they run: a
// folder of their own, files in it, and environment variables for a while.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// A new folder under the system's temporary folder, named from `prefix`,
// removed with all it holds when the object goes.
class ScratchDir {
  public:
    explicit ScratchDir(std::string_view prefix = "qmx27");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A file's bytes (empty when it cannot be read), and a file made of `text`
// (an exception when it cannot be written).
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view text);

// Sets the variable `name` to `value` (null: removes it) for the object's
// lifetime, then puts back what was there; does nothing unless `active`.
class EnvironmentOverride {
  public:
    EnvironmentOverride(const char* name, const char* value, bool active = true);
    ~EnvironmentOverride();
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

  private:
    const char* name_;
    bool active_;
    bool had_ = false;
    std::string saved_;
};

}  // namespace test_support
