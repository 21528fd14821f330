#include "platform.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <thread>
#endif

namespace qmx27sim::platform {

void SleepFor(std::chrono::steady_clock::duration duration) noexcept {
    if (duration <= std::chrono::steady_clock::duration::zero()) return;
#if defined(_WIN32)
    // Round up: the caller loops until its deadline, so a short sleep only spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    Sleep(static_cast<DWORD>(ms));
#else
    std::this_thread::sleep_for(duration);
#endif
}

}  // namespace qmx27sim::platform
