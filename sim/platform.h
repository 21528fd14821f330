// The library's one contact with the operating system beyond the standard
// library: sleeping. One small implementation per platform in platform.cpp.
#pragma once

#include <chrono>

namespace qmx27sim::platform {

// Sleeps for about `duration` (never much less; at most one scheduler tick more).
void SleepFor(std::chrono::steady_clock::duration duration) noexcept;

}  // namespace qmx27sim::platform
