/*
 * Works out when each portion is complete and when it reaches the caller, and sleeps until then.
 * Start stores the origin and the plan that the later calculations read, so it has to come first.
 * WaitFor gets the arrival time from ArrivesAt, which builds on CompleteAt, and sleeps through the
 * injected clock functions.
 */
#include "pacing.h"

#include "platform.h"

namespace qmx27sim {
namespace {

PortionPacer::Clock::time_point SystemNow() noexcept { return PortionPacer::Clock::now(); }

using Clock = PortionPacer::Clock;

Clock::duration Seconds(double seconds) noexcept {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

PortionPacer::Timing PortionPacer::SystemTiming() noexcept {
    return {&SystemNow, &platform::SleepFor};
}

void PortionPacer::Start(Pace pace, double portion_seconds, std::int32_t portions,
                         const TransferPlan& plan) noexcept {
    pace_ = pace;
    portion_seconds_ = portion_seconds;
    portions_ = portions;
    // The copy still points to the caller's stall map, which must outlive the acquisition.
    plan_ = plan;
    started_ = timing_.now();
}

PortionPacer::Limits PortionPacer::LimitsFor(Clock::time_point entry,
                                             std::int32_t timeout_ms) const noexcept {
    const std::int32_t wait_ms = timeout_ms > kTimeoutMarginMs ? timeout_ms - kTimeoutMarginMs : 0;
    const Clock::time_point wait = entry + std::chrono::milliseconds(wait_ms);
    const Clock::time_point least = entry + kLeastComputing;
    // A time-out of 20 ms or less leaves no wait, yet computing still gets 500 microseconds.
    return {wait, wait > least ? wait : least};
}

Clock::time_point PortionPacer::CompleteAt(std::int32_t portion) const noexcept {
    // Multiplying from the start keeps rounding errors from adding up over portions.
    return started_ + Seconds(portion_seconds_ * static_cast<double>(portion));
}

std::int32_t PortionPacer::CompleteBy(Clock::time_point t) const noexcept {
    if (pace_ == Pace::Instant) return portions_;
    const double gates = std::chrono::duration<double>(t - started_).count() / portion_seconds_;
    // The negated test also catches NaN, which must not reach the cast.
    if (!(gates >= 0.0)) return 0;
    std::int32_t complete =
        gates >= static_cast<double>(portions_) ? portions_ : static_cast<std::int32_t>(gates);
    // The clock's and the division's rounding: count none that is not yet complete.
    while (complete > 0 && CompleteAt(complete) > t) --complete;
    return complete;
}

// A portion is passed on with the last of its burst (or of the
// acquisition), and never before a stalled portion ahead of it.
Clock::time_point PortionPacer::ArrivesAt(std::int32_t portion) const noexcept {
    const auto passed_on = [&](std::int32_t p) {
        const std::int64_t burst = plan_.burst;
        // Rounds up to the burst's end: with bursts of 4, portion 5 gives 8, cut to 6 if the
        // acquisition has 6. The 64-bit sum cannot overflow near the largest portion number.
        std::int64_t last = (p + burst - 1) / burst * burst;
        if (last > portions_) last = portions_;
        if (last < p) last = p;
        return CompleteAt(static_cast<std::int32_t>(last));
    };
    Clock::time_point at = passed_on(portion);
    if (plan_.stalls != nullptr) {
        for (const auto& [p, ms] : *plan_.stalls) {
            // The map is ordered by portion, so the remaining stalls lie later.
            if (p > portion) break;
            const Clock::time_point resumed = passed_on(p) + std::chrono::milliseconds(ms);
            // Stalls overlap rather than add up: the latest resumption wins.
            if (resumed > at) at = resumed;
        }
    }
    return at;
}

PortionPacer::Arrival PortionPacer::WaitFor(std::int32_t portion,
                                            Clock::time_point limit) noexcept {
    if (pace_ == Pace::Instant) return Arrival::Ready;
    const Clock::time_point now = timing_.now();
    const Clock::time_point ready = ArrivesAt(portion);
    const Clock::time_point until = ready < limit ? ready : limit;
    // Reads the clock again after each sleep, since a sleep may end early.
    for (Clock::time_point t = now; t < until; t = timing_.now()) timing_.sleep_for(until - t);
    // Compares planned times, so waking late does not turn an arrival into a time-out.
    return ready <= limit ? Arrival::Ready : Arrival::TimedOut;
}

}  // namespace qmx27sim
