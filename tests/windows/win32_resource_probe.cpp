// Prints what Windows reads from the resources of each file named: its
// version strings, and for a program the execution level its manifest asks
// for. The package test runs it under Wine on the packaged binaries.
//   win32_resource_probe FILE...
// prints per file: FILE|FileVersion|ProductVersion|FileDescription|level
// (level "-" without a manifest). Exit status 1 if a file has no version.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string VersionString(const std::vector<char>& info, const char* name) {
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueA(info.data(), path.c_str(), &value, &length) == 0 || length == 0) return "";
    return std::string(static_cast<const char*>(value));
}

// The requestedExecutionLevel of the manifest resource 1, "-" without one.
std::string ManifestLevel(const char* file) {
    HMODULE module = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) return "-";
    std::string level = "-";
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
    if (loaded != nullptr) {
        const std::string text(static_cast<const char*>(LockResource(loaded)),
                               SizeofResource(module, resource));
        const std::string key = "requestedExecutionLevel level=\"";
        const std::size_t at = text.find(key);
        if (at != std::string::npos) {
            const std::size_t start = at + key.size();
            level = text.substr(start, text.find('"', start) - start);
        }
    }
    FreeLibrary(module);
    return level;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(argv[i], &ignored);
        std::vector<char> info(size);
        if (size == 0 || GetFileVersionInfoA(argv[i], 0, size, info.data()) == 0) {
            std::printf("%s|no version resource\n", argv[i]);
            status = 1;
            continue;
        }
        std::printf("%s|%s|%s|%s|%s\n", argv[i], VersionString(info, "FileVersion").c_str(),
                    VersionString(info, "ProductVersion").c_str(),
                    VersionString(info, "FileDescription").c_str(), ManifestLevel(argv[i]).c_str());
    }
    return status;
}
