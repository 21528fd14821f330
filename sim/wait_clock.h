// The library's contact with the operating system beyond the standard
// library: a monotonic clock and sleeping, one small implementation per
// platform in wait_clock.cpp (its files are opened in regular_file.cpp).
#pragma once

#include <chrono>

namespace qmx27sim::platform {

// A monotonic clock with the interface of std::chrono::steady_clock. On
// Windows the compiler's steady_clock follows the wall clock (the Windows
// build has no POSIX clocks, see cmake/mingw-i686.cmake), so it is the
// performance counter there.
#if defined(_WIN32)
struct SteadyClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SteadyClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};
#else
using SteadyClock = std::chrono::steady_clock;
#endif

// Sleeps for about `duration` (never much less; at most one scheduler tick more).
void SleepFor(SteadyClock::duration duration) noexcept;

// Windows: from now on a console control event (Ctrl-C, Ctrl-Break, the
// console closed) ends a SleepUnlessInterrupted; the handler that notes it
// is called before those registered earlier and passes the event on to them.
// Registered once; nothing to do on POSIX, where a handled signal ends the sleep.
void WatchInterrupts() noexcept;
// As SleepFor, but returns false at once when a signal handler ran meanwhile
// (POSIX) or a console control event came (Windows, once WatchInterrupts ran).
bool SleepUnlessInterrupted(SteadyClock::duration duration) noexcept;
// Gives up the rest of the time slice.
void YieldSlice() noexcept;
// How much more than asked a sleep may take: the timer's tick on Windows.
inline constexpr SteadyClock::duration kSleepOvershoot =
#if defined(_WIN32)
    std::chrono::milliseconds(20);
#else
    SteadyClock::duration::zero();
#endif

}  // namespace qmx27sim::platform
