#include <windows.h>

#include <cstring>

#include "system.h"

namespace qmx27tap::platform {
namespace {

// The system's text for an error code, without its line end; a placeholder
// in it (%1, %2, ...) stands for `subject`, the file the error is about.
void SystemText(DWORD error, TextWriter& why, const char* subject = "the file") noexcept {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        --length;
    if (length == 0) {
        why.Text("error ").Dec(static_cast<std::int64_t>(error));
        return;
    }
    for (DWORD i = 0; i < length; ++i) {
        if (text[i] == '%' && i + 1 < length && text[i + 1] >= '0' && text[i + 1] <= '9') {
            why.Text(subject);
            while (i + 1 < length && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
        } else {
            why.Char(text[i]);
        }
    }
}

}  // namespace

const char* const kDefaultTargetName = "qmx27api-real.dll";
const char* const kCurrentDirectoryPrefix = ".\\";

void* LoadLibraryFile(const char* path, TextWriter& why) noexcept {
    // A full path, so that the target's own DLLs are found beside it.
    char full[MAX_PATH * 2];
    const DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    const char* use = length > 0 && length < sizeof full ? full : path;
    HMODULE library = LoadLibraryExA(use, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) SystemText(GetLastError(), why, use);
    return reinterpret_cast<void*>(library);
}

void* FindExport(void* library, const char* name) noexcept {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void UnloadLibrary(void* library) noexcept { FreeLibrary(static_cast<HMODULE>(library)); }

bool DirectoryOf(const void* address, TextWriter& out) noexcept {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(address), &self))
        return false;
    char path[MAX_PATH * 2];
    const DWORD length = GetModuleFileNameA(self, path, sizeof path);
    if (length == 0 || length >= sizeof path) return false;
    std::size_t end = length;
    while (end > 0 && path[end - 1] != '\\' && path[end - 1] != '/') --end;
    if (end == 0) return false;
    out.Text(std::string_view(path, end));
    return true;
}

bool SameModule(const void* a, const void* b) noexcept {
    constexpr DWORD flags =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    HMODULE first = nullptr, second = nullptr;
    return GetModuleHandleExA(flags, static_cast<LPCSTR>(a), &first) &&
           GetModuleHandleExA(flags, static_cast<LPCSTR>(b), &second) && first == second;
}

bool ModuleSpan(const void* address, std::uintptr_t& begin, std::uintptr_t& end) noexcept {
    constexpr DWORD flags =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(flags, static_cast<LPCSTR>(address), &module)) return false;
    // The image as loaded: its headers give its size.
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    begin = reinterpret_cast<std::uintptr_t>(base);
    end = begin + nt->OptionalHeader.SizeOfImage;
    return true;
}

bool FullPath(const char* path, TextWriter& out) noexcept {
    char full[MAX_PATH * 2];
    const DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) return false;
    out.Text(std::string_view(full, length));
    return true;
}

void WriteStandardError(std::string_view line) noexcept {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    char text[MAX_PATH * 2 + 128];
    TextWriter out(text);
    out.Text(line).Text("\r\n");
    const std::string_view all = out.View();
    // The console shows the OEM code page; a path is in the ANSI one.
    CharToOemBuffA(all.data(), text, static_cast<DWORD>(all.size()));
    DWORD written = 0;
    WriteFile(error, text, static_cast<DWORD>(all.size()), &written, nullptr);
}

bool HasDirectoryPart(const char* path) noexcept { return std::strpbrk(path, "\\/:") != nullptr; }

std::intptr_t CreateRecordFile(const char* path, bool exclusive, bool& existed,
                               TextWriter& why) noexcept {
    existed = false;
    // A file the process has loaded (the program, the tap, the device
    // library) is never opened for writing: asked by its full path.
    char full[MAX_PATH * 2];
    const DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length > 0 && length < sizeof full && GetModuleHandleA(full) != nullptr) {
        why.Text("it is a file the program has loaded");
        return -1;
    }
    // Shared for reading only: a file another session writes to is refused
    // before it is truncated, and no second session can open this one.
    HANDLE file =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        existed = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        if (error == ERROR_SHARING_VIOLATION) {
            why.Text("another session is recording to it");
        } else {
            SystemText(error, why);
        }
        return -1;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        why.Text("not a regular file");
        CloseHandle(file);
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(file);
}

bool TruncateAt(std::intptr_t file, std::uint64_t size) noexcept {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    const auto handle = reinterpret_cast<HANDLE>(file);
    return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

void CloseRecordFile(std::intptr_t file) noexcept { CloseHandle(reinterpret_cast<HANDLE>(file)); }

bool ReserveFile(std::intptr_t file, std::uint64_t, std::uint64_t size) noexcept {
    // Setting the end of a file that is not sparse allocates its clusters:
    // a full disk fails here, never as an in-page error in a store.
    LARGE_INTEGER current{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file), &current)) return false;
    if (static_cast<std::uint64_t>(current.QuadPart) >= size) return true;
    return TruncateAt(file, size);
}

char* MapView(std::intptr_t file, std::uint64_t offset, std::size_t size) noexcept {
    // A mapping of the file as long as it is now; the view keeps it alive.
    HANDLE mapping =
        CreateFileMappingA(reinterpret_cast<HANDLE>(file), nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (mapping == nullptr) return nullptr;
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, static_cast<DWORD>(offset >> 32),
                               static_cast<DWORD>(offset & 0xFFFFFFFFu), size);
    CloseHandle(mapping);
    return static_cast<char*>(view);
}

void UnmapView(char* view, std::size_t) noexcept { UnmapViewOfFile(view); }

std::uintptr_t ThreadId() noexcept { return GetCurrentThreadId(); }

std::intptr_t ProcessId() noexcept { return static_cast<std::intptr_t>(GetCurrentProcessId()); }

void LetOthersRun() noexcept { Sleep(0); }

std::uint64_t NowMicroseconds() noexcept {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
    const auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
    return ticks / per_second * 1000000u + ticks % per_second * 1000000u / per_second;
}

DateTime LocalNow() noexcept {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

}  // namespace qmx27tap::platform
