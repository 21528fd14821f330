// Sleeping, one small implementation per platform in platform.cpp (the
// library's other contact with the operating system, its files, is in
// regular_file.cpp).
#pragma once

#include <chrono>

namespace qmx27sim::platform {

// Sleeps for about `duration` (never much less; at most one scheduler tick more).
void SleepFor(std::chrono::steady_clock::duration duration) noexcept;

}  // namespace qmx27sim::platform
