// What the tap needs from the operating system: loading the device library,
// the recording file, clocks. The only platform-specific code of the tap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "format/text_writer.h"

namespace qmx27tap {
// Recordings are written in the stand-in's own text forms.
using qmx27format::TextWriter;
}  // namespace qmx27tap

namespace qmx27tap::platform {

// File name of the real device library when QMX27TAP_TARGET is not set,
// looked for in the tap's own directory.
extern const char* const kDefaultTargetName;

// Loads the library at `path` (used as given, no search); null on failure,
// with the reason written to `why`.
void* LoadLibraryFile(const char* path, TextWriter& why) noexcept;
// Address of an exported name, or null.
void* FindExport(void* library, const char* name) noexcept;
void UnloadLibrary(void* library) noexcept;

// Writes the directory of the file that holds `address` (the tap), with a
// trailing separator; false if it cannot be found.
bool DirectoryOf(const void* address, TextWriter& out) noexcept;

// True when both addresses lie in the same loaded library.
bool SameModule(const void* a, const void* b) noexcept;

// The addresses [begin, end) the loaded library holding `address` spans;
// false (and nothing set) when it cannot be found.
bool ModuleSpan(const void* address, std::uintptr_t& begin, std::uintptr_t& end) noexcept;

// A name without a directory part is prefixed with the working directory's
// relative form ("./" or ".\"), so that the loader does not search for it.
bool HasDirectoryPart(const char* path) noexcept;
extern const char* const kCurrentDirectoryPrefix;

// A recording file opened for positioned writes. `exclusive`: fails if the
// file exists; otherwise it is created or truncated. Must be a regular file:
// anything else (a FIFO, a device) is refused without waiting for it. A file
// another session is recording to, or one the process has loaded (the
// program, the tap, the device library), is refused and left as it is. The handle
// is never one of the standard descriptors. Returns an invalid handle (-1)
// on failure, with the reason in `why`.
std::intptr_t CreateRecordFile(const char* path, bool exclusive, bool& existed,
                               TextWriter& why) noexcept;
// Cuts the file to `size` bytes; false on failure.
bool TruncateAt(std::intptr_t file, std::uint64_t size) noexcept;
void CloseRecordFile(std::intptr_t file) noexcept;

// The recording file is written through views of it (record_file.h).
// ReserveFile makes the file, of which `reserved` bytes are reserved
// already, `size` bytes long with its blocks allocated on disk, so that a
// store into a view of them cannot fail later; false when the space cannot
// be had (disk full, quota, file-size limit), without a signal.
bool ReserveFile(std::intptr_t file, std::uint64_t reserved, std::uint64_t size) noexcept;
// A view of `size` bytes of the file from `offset` (a multiple of 64 KiB),
// within what ReserveFile made; null on failure. Stores into it are the
// file's contents in the system's cache, kept when the process dies.
char* MapView(std::intptr_t file, std::uint64_t offset, std::size_t size) noexcept;
void UnmapView(char* view, std::size_t size) noexcept;

// The calling thread and process, as numbers; async-signal-safe.
std::uintptr_t ThreadId() noexcept;
std::intptr_t ProcessId() noexcept;
// Lets other threads run, while waiting for one of them.
void LetOthersRun() noexcept;

// The full path of an existing file named by `path`; false (nothing
// written) when it cannot be had.
bool FullPath(const char* path, TextWriter& out) noexcept;

// Writes `line` and the platform's line end to standard error, as far as it
// goes without waiting (a full pipe nobody reads takes nothing); on Windows
// in the console's OEM code page. For the tap's few notices to the user.
void WriteStandardError(std::string_view line) noexcept;

// Monotonic time, microseconds from an arbitrary origin.
std::uint64_t NowMicroseconds() noexcept;

struct DateTime {
    int year, month, day, hour, minute, second;
};
// The local date and time.
DateTime LocalNow() noexcept;

}  // namespace qmx27tap::platform
