// Counts heap allocations by replacing malloc and its relatives (glibc),
// which a sanitizer runtime does not allow: not for sanitizer builds.
#pragma once

// From now on every allocation adds one to `*counter`; null stops counting.
void CountAllocationsIn(unsigned long* counter) noexcept;
