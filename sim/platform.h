// The library's contact with the operating system beyond the standard
// library: a monotonic clock and sleeping, one small implementation per
// platform in platform.cpp (its files are opened in regular_file.cpp).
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

}  // namespace qmx27sim::platform
