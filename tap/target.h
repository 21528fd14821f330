// The real device library: found, loaded and checked for the ten
// operations, each typed as the binding declares it.
#pragma once

#include <cstdint>

#include "qmx27api.h"
#include "system.h"

namespace qmx27tap {

struct Target {
    decltype(&::QMX27_Init) init = nullptr;
    decltype(&::QMX27_Open) open = nullptr;
    decltype(&::QMX27_CreateLChannel) create_lchannel = nullptr;
    decltype(&::QMX27_Config) config = nullptr;
    decltype(&::QMX27_Start) start = nullptr;
    decltype(&::QMX27_Recv) recv = nullptr;
    decltype(&::QMX27_ProcessData) process_data = nullptr;
    decltype(&::QMX27_Stop) stop = nullptr;
    decltype(&::QMX27_Close) close = nullptr;
    decltype(&::QMX27_GetErrorString) get_error_string = nullptr;

    void* library = nullptr;
    // The addresses the library spans, to tell its own calls of the exports.
    std::uintptr_t begin = 0, end = 0;
};

// Loads the library QMX27TAP_TARGET names (a bare name is taken from the
// working directory, never searched for), else kDefaultTargetName beside
// the tap (`tap`: an address inside it). Returns 0 with its path in `path`,
// or the tap's failure code with its text in `text` and nothing loaded.
std::int32_t LoadTarget(const void* tap, Target& target, TextWriter& path,
                        TextWriter& text) noexcept;
void UnloadTarget(Target& target) noexcept;

// True when `address` lies inside the loaded target.
bool InTarget(const Target& target, const void* address) noexcept;

}  // namespace qmx27tap
