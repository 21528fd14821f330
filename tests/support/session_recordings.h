// Recordings made in the session format's own forms, without a program or
// a device library: sessions of any length for the session tool's tests
// and its benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace session_fixture {

struct Synthetic {
    int portions = 5;
    int channels = 16;
    // Frequency of channel `ch` in portion `p` (from 1).
    std::function<double(int p, int ch)> frequency = [](int, int ch) { return 100.0 * (ch + 1); };
    // The duration of receive `p` (from 1), in microseconds.
    std::function<std::uint64_t(int p)> recv_us = [](int) { return std::uint64_t{327000}; };
    // A conversion that fails with `failed_code` and its text (0: none fails).
    int failed_portion = 0;
    int failed_code = 23;
    std::string failed_text = "processing failed";
    std::string firmware = "2.14";
    bool close = true;  // false: the recording stops after the last conversion
};

// Writes the session to `path`; false when the file cannot be written.
bool WriteSynthetic(const std::string& path, const Synthetic& session);

}  // namespace session_fixture
