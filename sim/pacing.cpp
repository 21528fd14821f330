#include "pacing.h"

#include "platform.h"

namespace qmx27sim {
namespace {

PortionPacer::Clock::time_point SystemNow() noexcept { return PortionPacer::Clock::now(); }

}  // namespace

PortionPacer::Timing PortionPacer::SystemTiming() noexcept {
    return {&SystemNow, &platform::SleepFor};
}

void PortionPacer::Start(Pace pace, double portion_seconds) noexcept {
    pace_ = pace;
    portion_seconds_ = portion_seconds;
    started_ = timing_.now();
}

PortionPacer::Arrival PortionPacer::Await(std::int32_t portion, std::int32_t timeout_ms) noexcept {
    if (pace_ == Pace::Instant) return Arrival::Ready;
    const Clock::time_point now = timing_.now();
    const Clock::time_point ready =
        started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                       portion_seconds_ * static_cast<double>(portion)));
    const std::int32_t wait_ms = timeout_ms > kTimeoutMarginMs ? timeout_ms - kTimeoutMarginMs : 0;
    const Clock::time_point limit = now + std::chrono::milliseconds(wait_ms);
    const Clock::time_point until = ready < limit ? ready : limit;
    for (Clock::time_point t = now; t < until; t = timing_.now()) timing_.sleep_for(until - t);
    return ready <= limit ? Arrival::Ready : Arrival::TimedOut;
}

}  // namespace qmx27sim
