#include "pacing.h"

#include "wait_clock.h"

namespace qmx27sim {
namespace {

PortionPacer::Clock::time_point SystemNow() noexcept { return PortionPacer::Clock::now(); }

using Clock = PortionPacer::Clock;

Clock::duration Seconds(double seconds) noexcept {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

PortionPacer::Timing PortionPacer::SystemTiming() noexcept {
    return {&SystemNow, &platform::SleepFor, platform::kSleepOvershoot, &platform::YieldSlice};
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
    const Clock::time_point wait = entry + std::chrono::milliseconds(timeout_ms);
    const Clock::time_point compute = wait - kLastLook;
    const Clock::time_point least = entry + kLeastComputing;
    return {wait, compute > least ? compute : least};
}

Clock::time_point PortionPacer::CompleteAt(std::int32_t portion) const noexcept {
    // Multiplying from the start keeps rounding errors from adding up over portions.
    return started_ + Seconds(portion_seconds_ * static_cast<double>(portion));
}

std::int32_t PortionPacer::CompleteBy(Clock::time_point t) const noexcept {
    if (pace_ == Pace::Instant) return portions_;
    const double gates = std::chrono::duration<double>(t - started_).count() / portion_seconds_;
    if (!(gates >= 0.0)) return 0;
    std::int32_t complete =
        gates >= static_cast<double>(portions_) ? portions_ : static_cast<std::int32_t>(gates);
    // The clock's and the division's rounding: count none that is not yet complete.
    while (complete > 0 && CompleteAt(complete) > t) --complete;
    while (complete < portions_ && CompleteAt(complete + 1) <= t) ++complete;
    return complete;
}

Clock::time_point PortionPacer::LostAt(std::int32_t portion) const noexcept {
    const std::int64_t full = static_cast<std::int64_t>(portion) + plan_.buffer;
    if (pace_ == Pace::Instant || full > portions_) return Clock::time_point::max();
    return CompleteAt(static_cast<std::int32_t>(full));
}

// A portion is passed on with the last of its burst (or of the acquisition).
Clock::time_point PortionPacer::PassedOnAt(std::int32_t portion) const noexcept {
    const std::int64_t burst = plan_.burst;
    std::int64_t last = (portion + burst - 1) / burst * burst;
    if (last > portions_) last = portions_;
    if (last < portion) last = portion;
    return CompleteAt(static_cast<std::int32_t>(last));
}

// ... and never before a stalled portion ahead of it.
Clock::time_point PortionPacer::ArrivesAt(std::int32_t portion) const noexcept {
    Clock::time_point at = PassedOnAt(portion);
    if (plan_.stalls != nullptr) {
        for (const auto& [p, ms] : *plan_.stalls) {
            if (p > portion) break;
            const Clock::time_point resumed = PassedOnAt(p) + std::chrono::milliseconds(ms);
            if (resumed > at) at = resumed;
        }
    }
    return at;
}

PortionPacer::Cause PortionPacer::CauseOfLoss(std::int32_t portion) const noexcept {
    const Clock::time_point lost = LostAt(portion);
    if (ArrivesAt(portion) < lost) return Cause::CallerBehind;
    return PassedOnAt(portion) >= lost ? Cause::Burst : Cause::Stall;
}

PortionPacer::Arrival PortionPacer::WaitFor(std::int32_t portion,
                                            Clock::time_point limit) noexcept {
    if (pace_ == Pace::Instant) return Arrival::Ready;
    const Clock::time_point ready = ArrivesAt(portion);
    const Clock::time_point lost = LostAt(portion);
    Clock::time_point until = ready < lost ? ready : lost;
    if (limit < until) until = limit;
    for (Clock::time_point t = timing_.now(); t < until; t = timing_.now()) {
        // A sleep of up to `room` ends by the time-out even when it lasts
        // the timer's overshoot longer.
        const Clock::duration want = until - t;
        const Clock::duration room = limit - t - timing_.overshoot;
        if (room >= want) {
            timing_.sleep_for(want);
        } else if (room > Clock::duration::zero()) {
            timing_.sleep_for(room);
        } else if (timing_.yield != nullptr) {
            timing_.yield();
        } else {
            timing_.sleep_for(want);
        }
    }
    if (ready < lost && ready <= limit) return Arrival::Ready;
    return lost <= limit ? Arrival::Lost : Arrival::TimedOut;
}

}  // namespace qmx27sim
