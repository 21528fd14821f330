// Pacing of portions: a portion of an acquisition is complete one gate
// (Base / Fs) after the one before, counted from Start; it reaches the caller
// when the transfer passes it on (at once, or late: in bursts, after a
// stall), and the module's buffer holds only so many complete portions: it
// overflows the moment one more is complete while it is full. QMX27_Recv
// waits for a portion up to its time-out, and no sleep of it outlasts that.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include "status.h"
#include "wait_clock.h"

namespace qmx27sim {

// How the module passes complete portions on (the scenario's transfer.*).
struct TransferPlan {
    std::int32_t buffer = 32;  // complete portions the module holds
    std::int32_t burst = 1;    // portions passed on together
    Overflow overflow = Overflow::Stop;
    // Portion (from 1 in each acquisition) -> ms it is held back after it is
    // passed on; later portions wait behind it.
    const std::map<std::int32_t, std::int32_t>* stalls = nullptr;
};

class PortionPacer {
  public:
    using Clock = platform::SteadyClock;
    // The clock the pacer reads and the sleep it waits with (tests put a
    // simulated clock here). A sleep may last up to `overshoot` longer than
    // asked (a coarse system timer); so near the time-out the wait gives up
    // its time slices with `yield` instead.
    struct Timing {
        Clock::time_point (*now)() noexcept;
        void (*sleep_for)(Clock::duration duration) noexcept;
        Clock::duration overshoot = Clock::duration::zero();
        void (*yield)() noexcept = nullptr;
    };
    static Timing SystemTiming() noexcept;

    // Computing a portion goes on at least this long (it counts within the
    // time-out as the wait does), so that a caller with a time-out of 0
    // still gets on.
    static constexpr std::chrono::microseconds kLeastComputing{500};
    // Computing stops this long before the time-out: the work between two
    // looks at the clock takes well under it.
    static constexpr std::chrono::microseconds kLastLook{250};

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
    // Until when a call that came at `entry` with `timeout_ms` may wait (its
    // time-out), and until when it may compute.
    struct Limits {
        Clock::time_point wait, compute;
    };
    Limits LimitsFor(Clock::time_point entry, std::int32_t timeout_ms) const noexcept;

    // Portions complete by `t` (at most the acquisition's); with pace =
    // instant, all of them.
    std::int32_t CompleteBy(Clock::time_point t) const noexcept;
    const TransferPlan& plan() const noexcept { return plan_; }
    std::int32_t buffer() const noexcept { return plan_.buffer; }

    // When portion `portion`, not taken, is lost (or, with overflow = stop,
    // the buffer overflows): when portion + buffer is complete, while it and
    // the buffer's others are held. Clock::time_point::max() for never.
    Clock::time_point LostAt(std::int32_t portion) const noexcept;
    // What made the buffer overflow when `portion` was lost.
    enum class Cause {
        CallerBehind,  // the portion had reached the caller, who did not take it
        Burst,         // it waited for the rest of a burst larger than the buffer
        Stall,         // a stalled transfer held it back
    };
    Cause CauseOfLoss(std::int32_t portion) const noexcept;

    enum class Arrival { Ready, TimedOut, Lost };
    // Waits until portion `portion` (from 1) has reached the caller (Ready),
    // but not beyond `limit` (TimedOut), nor beyond the moment the portion
    // is lost (Lost).
    Arrival WaitFor(std::int32_t portion, Clock::time_point limit) noexcept;
    // The same, up to `timeout_ms` from now.
    Arrival Await(std::int32_t portion, std::int32_t timeout_ms) noexcept {
        return WaitFor(portion, LimitsFor(Now(), timeout_ms).wait);
    }

  private:
    Clock::time_point CompleteAt(std::int32_t portion) const noexcept;
    Clock::time_point PassedOnAt(std::int32_t portion) const noexcept;
    Clock::time_point ArrivesAt(std::int32_t portion) const noexcept;

    Timing timing_;
    Pace pace_ = Pace::Real;
    double portion_seconds_ = 0.0;
    std::int32_t portions_ = 0;
    TransferPlan plan_{};
    Clock::time_point started_{};
};

}  // namespace qmx27sim
