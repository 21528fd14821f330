// Pacing of portions: a portion of an acquisition is complete one gate
// (Base / Fs) after the one before, counted from Start; it reaches the caller
// when the transfer passes it on (at once, or late: in bursts, after a
// stall), and the module's buffer holds only so many complete portions.
// QMX27_Recv waits for a portion, but never up to its whole time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include "platform.h"
#include "types.h"

namespace qmx27sim {

// How the module passes complete portions on (the scenario's transfer.*).
struct TransferPlan {
    std::int32_t buffer = 32;  // complete portions the module holds
    std::int32_t burst = 1;    // portions passed on together
    // Portion (from 1 in each acquisition) -> ms it is held back after it is
    // passed on; later portions wait behind it.
    const std::map<std::int32_t, std::int32_t>* stalls = nullptr;
};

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
    // Computing a portion goes on at least this long (it counts within the
    // time-out as the wait does), so that a caller with a short time-out
    // still gets on.
    static constexpr std::chrono::microseconds kLeastComputing{500};

    explicit PortionPacer(Timing timing = SystemTiming()) noexcept : timing_(timing) {}

    // A new acquisition of `portions` portions, `portion_seconds` apart,
    // begins now.
    void Start(Pace pace, double portion_seconds, std::int32_t portions,
               const TransferPlan& plan) noexcept;
    void Start(Pace pace, double portion_seconds) noexcept {
        Start(pace, portion_seconds, 0x7FFFFFFF, TransferPlan{});
    }
    bool instant() const noexcept { return pace_ == Pace::Instant; }
    Timing timing() const noexcept { return timing_; }

    Clock::time_point Now() const noexcept { return timing_.now(); }
    // Until when a call that came at `entry` with `timeout_ms` may sleep,
    // and until when it may compute.
    struct Limits {
        Clock::time_point wait, compute;
    };
    Limits LimitsFor(Clock::time_point entry, std::int32_t timeout_ms) const noexcept;

    // Portions complete by `t` (at most the acquisition's); with pace =
    // instant, all of them.
    std::int32_t CompleteBy(Clock::time_point t) const noexcept;
    // The buffer's size.
    std::int32_t buffer() const noexcept { return plan_.buffer; }

    enum class Arrival { Ready, TimedOut };
    // Waits until portion `portion` (from 1) has reached the caller, but not
    // beyond `limit`.
    Arrival WaitFor(std::int32_t portion, Clock::time_point limit) noexcept;
    // The same, no longer than max(0, timeout_ms - kTimeoutMarginMs) from now.
    Arrival Await(std::int32_t portion, std::int32_t timeout_ms) noexcept {
        return WaitFor(portion, LimitsFor(Now(), timeout_ms).wait);
    }

  private:
    Clock::time_point CompleteAt(std::int32_t portion) const noexcept;
    Clock::time_point ArrivesAt(std::int32_t portion) const noexcept;

    Timing timing_;
    Pace pace_ = Pace::Real;
    double portion_seconds_ = 0.0;
    std::int32_t portions_ = 0;
    TransferPlan plan_{};
    Clock::time_point started_{};
};

}  // namespace qmx27sim
