// Pacing of portions on a simulated clock: QMX27_Recv's wait ends when the
// portion is complete, and in any case by its time-out less 20 ms, even when
// every sleep lasts a coarse timer tick longer than asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "pacing.h"

namespace {

using qmx27sim::Pace;
using qmx27sim::PortionPacer;
using Clock = PortionPacer::Clock;
using std::chrono::milliseconds;

// The simulated clock: time moves only while the pacer sleeps, each sleep
// lasting `g_overshoot` longer than asked.
Clock::time_point g_now{};
Clock::duration g_overshoot{};

Clock::time_point SimulatedNow() noexcept { return g_now; }
void SimulatedSleep(Clock::duration duration) noexcept { g_now += duration + g_overshoot; }

class Pacing : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now = Clock::time_point{} + std::chrono::hours(1);
        g_overshoot = Clock::duration::zero();
    }
    // Time the wait for portion `portion` took, and its outcome in `arrival`.
    Clock::duration Wait(std::int32_t portion, std::int32_t timeout_ms,
                         PortionPacer::Arrival& arrival) {
        const Clock::time_point before = g_now;
        arrival = pacer_.Await(portion, timeout_ms);
        return g_now - before;
    }
    PortionPacer pacer_{{&SimulatedNow, &SimulatedSleep}};
};

TEST_F(Pacing, WaitEndsTwentyMillisecondsBeforeTheTimeOut) {
    struct Case {
        std::int32_t timeout_ms;
        Clock::duration overshoot;  // of every sleep
        milliseconds most;          // the wait takes at most this
    } cases[] = {
        {2000, {}, milliseconds(1980)},
        {2000, std::chrono::microseconds(15600), milliseconds(1996)},  // a 15.6 ms timer tick
        {21, {}, milliseconds(1)},
        {20, milliseconds(5), milliseconds(0)},  // no time left to wait: no sleep at all
        {15, {}, milliseconds(0)},
        {0, {}, milliseconds(0)},
    };
    for (const Case& c : cases) {
        SetUp();
        g_overshoot = c.overshoot;
        pacer_.Start(Pace::Real, 65.535);  // a portion takes 65.5 s
        PortionPacer::Arrival arrival{};
        const Clock::duration waited = Wait(1, c.timeout_ms, arrival);
        EXPECT_EQ(arrival, PortionPacer::Arrival::TimedOut) << c.timeout_ms;
        EXPECT_LE(waited, c.most) << c.timeout_ms;
        if (c.overshoot == Clock::duration::zero()) {
            EXPECT_EQ(waited, c.most) << c.timeout_ms << ": the wait uses the time it has";
        }
    }
}

TEST_F(Pacing, WaitEndsWhenThePortionIsCompleteAndASlowCallerWaitsNot) {
    pacer_.Start(Pace::Real, 0.328);
    PortionPacer::Arrival arrival{};
    EXPECT_EQ(Wait(1, 2000, arrival), milliseconds(328));
    EXPECT_EQ(arrival, PortionPacer::Arrival::Ready);
    // The caller comes back a second later: portions 2 and 3 are waiting.
    g_now += std::chrono::seconds(1);
    EXPECT_EQ(Wait(2, 2000, arrival), Clock::duration::zero());
    EXPECT_EQ(arrival, PortionPacer::Arrival::Ready);
    EXPECT_EQ(Wait(3, 0, arrival), Clock::duration::zero());
    EXPECT_EQ(arrival, PortionPacer::Arrival::Ready);
    // Portion 5 is complete at 1.64 s, 0.312 s from now.
    EXPECT_EQ(Wait(5, 100, arrival), milliseconds(80));
    EXPECT_EQ(arrival, PortionPacer::Arrival::TimedOut);
    EXPECT_EQ(Wait(5, 2000, arrival), milliseconds(232));
    EXPECT_EQ(arrival, PortionPacer::Arrival::Ready);
}

TEST_F(Pacing, InstantPortionsAreCompleteAtOnce) {
    pacer_.Start(Pace::Instant, 65.535);
    PortionPacer::Arrival arrival{};
    EXPECT_EQ(Wait(1000, 0, arrival), Clock::duration::zero());
    EXPECT_EQ(arrival, PortionPacer::Arrival::Ready);
}

}  // namespace
