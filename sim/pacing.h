// Pacing of portions: a portion of an acquisition is complete one gate
// (Base / Fs) after the one before, counted from Start; QMX27_Recv waits for
// it, but never up to its whole time-out.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform.h"
#include "types.h"

namespace qmx27sim {

class PortionPacer {
  public:
    using Clock = platform::SteadyClock;
    // The clock the pacer reads and the sleep it waits with (tests put a
    // simulated clock here).
    struct Timing {
        Clock::time_point (*now)() noexcept;
        void (*sleep_for)(Clock::duration duration) noexcept;
    };
    static Timing SystemTiming() noexcept;

    // The wait ends this long before the caller's time-out, so that the call
    // returns within it even with a coarse system timer (Windows: 15.6 ms).
    static constexpr std::int32_t kTimeoutMarginMs = 20;

    explicit PortionPacer(Timing timing = SystemTiming()) noexcept : timing_(timing) {}

    // A new acquisition, its portions `portion_seconds` apart, begins now.
    void Start(Pace pace, double portion_seconds) noexcept;

    enum class Arrival { Ready, TimedOut };
    // Waits until portion `portion` (from 1) is complete, but no longer than
    // max(0, timeout_ms - kTimeoutMarginMs).
    Arrival Await(std::int32_t portion, std::int32_t timeout_ms) noexcept;

  private:
    Timing timing_;
    Pace pace_ = Pace::Real;
    double portion_seconds_ = 0.0;
    Clock::time_point started_{};
};

}  // namespace qmx27sim
