#include "wait_clock.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <sched.h>
#include <time.h>

#include <thread>
#endif

namespace qmx27sim::platform {

#if defined(_WIN32)
SteadyClock::time_point SteadyClock::now() noexcept {
    // The counter and its frequency cannot fail from Windows XP on. The
    // frequency is fixed at boot; whole seconds and the rest apart keep the
    // product within 64 bits for any uptime.
    static const long long frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<long long>(f.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const long long ticks = counter.QuadPart;
    const long long ns =
        ticks / frequency * 1000000000LL + ticks % frequency * 1000000000LL / frequency;
    return time_point(duration(ns));
}
#endif

void SleepFor(SteadyClock::duration duration) noexcept {
    if (duration <= SteadyClock::duration::zero()) return;
#if defined(_WIN32)
    // Round up: the caller loops until its deadline, so a short sleep only spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    Sleep(static_cast<DWORD>(ms));
#else
    std::this_thread::sleep_for(duration);
#endif
}

#if defined(_WIN32)
namespace {

// Set by a console control event; a wait that sees it ends.
HANDLE g_interrupted = nullptr;

BOOL WINAPI NoteInterrupt(DWORD) {
    SetEvent(g_interrupted);
    return FALSE;  // the program's handlers run as before
}

}  // namespace
#endif

void WatchInterrupts() noexcept {
#if defined(_WIN32)
    if (g_interrupted != nullptr) return;
    g_interrupted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_interrupted != nullptr && !SetConsoleCtrlHandler(NoteInterrupt, TRUE)) {
        CloseHandle(g_interrupted);
        g_interrupted = nullptr;
    }
#endif
}

bool SleepUnlessInterrupted(SteadyClock::duration duration) noexcept {
    if (duration <= SteadyClock::duration::zero()) return true;
#if defined(_WIN32)
    if (g_interrupted == nullptr) {
        SleepFor(duration);
        return true;
    }
    ResetEvent(g_interrupted);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    const DWORD wait = ms >= 0xFFFFFFFELL ? 0xFFFFFFFEu : static_cast<DWORD>(ms);
    return WaitForSingleObject(g_interrupted, wait) != WAIT_OBJECT_0;
#else
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
    timespec pause{};
    pause.tv_sec = static_cast<time_t>(seconds.count());
    pause.tv_nsec = static_cast<long>(nanoseconds.count());
    return nanosleep(&pause, nullptr) == 0 || errno != EINTR;
#endif
}

void YieldSlice() noexcept {
#if defined(_WIN32)
    Sleep(0);
#else
    sched_yield();
#endif
}

}  // namespace qmx27sim::platform
