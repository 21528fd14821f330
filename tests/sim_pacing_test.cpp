// Pacing of portions on a simulated clock: QMX27_Recv's wait ends when the
// portion is complete, and in any case by its time-out less 20 ms, even when
// every sleep lasts a coarse timer tick longer than asked. The module on the
// same clock: computing a portion counts within the time-out, its finite
// buffer loses the oldest portions of a caller that falls behind, and its
// transfer stalls, comes in bursts and delivers short as the scenario says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "module.h"
#include "pacing.h"
#include "scenario.h"

namespace {

using qmx27sim::Pace;
using qmx27sim::PortionPacer;
using Clock = PortionPacer::Clock;
using std::chrono::milliseconds;

// The simulated clock: time moves only while the pacer sleeps, each sleep
// lasting `g_overshoot` longer than asked.
Clock::time_point g_now{};
Clock::duration g_overshoot{};

// Each look at the clock also moves it by this: the computing done between
// two looks.
Clock::duration g_read_cost{};

Clock::time_point SimulatedNow() noexcept {
    g_now += g_read_cost;
    return g_now;
}
void SimulatedSleep(Clock::duration duration) noexcept { g_now += duration + g_overshoot; }

void ResetClock() {
    g_now = Clock::time_point{} + std::chrono::hours(1);
    g_overshoot = Clock::duration::zero();
    g_read_cost = Clock::duration::zero();
}

class Pacing : public ::testing::Test {
  protected:
    void SetUp() override { ResetClock(); }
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

// The module on the simulated clock, set up as the program sets it up: 16
// logical channels, two on each input.
class PacedModule : public ::testing::Test {
  protected:
    void SetUp() override { ResetClock(); }
    // Configures and starts `module` under `text`; false on any failure.
    static bool StartWith(qmx27sim::Module& module, qmx27sim::Scenario& scenario,
                          ModuleDescriptor& d, const std::string& text, double fs,
                          std::uint16_t base, std::int32_t acq_ms) {
        std::string error;
        if (!qmx27sim::ParseScenario(text, "test", scenario, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        d = ModuleDescriptor{};
        module.Reset(scenario, &d);
        if (!module.Init(&d).ok()) return false;
        if (!module.Open(&d, d.ConnAddr, d.ConnPort, d.CrateId, 5, "qmx27.ttf").ok()) return false;
        d.LChannelCount = 16;
        for (int i = 0; i < 16; ++i) {
            double high = 0.2, low = -0.2;
            d.LChannelTable[i] = module.CreateChannel(i / 2 + 1, &high, &low, 0, 0);
        }
        d.ConfigFlag = 1;
        d.Fs = fs;
        d.Base = base;
        d.AcqTime = acq_ms;
        return module.Configure(&d).ok() && module.Start(&d).ok();
    }
    bool Start(const std::string& text, double fs = 100000.0, std::uint16_t base = 1000,
               std::int32_t acq_ms = 1000) {
        return StartWith(module_, scenario_, d_, text, fs, base, acq_ms);
    }
    // One QMX27_Recv of 64 words; how long it took goes to `took`.
    std::int32_t Recv(std::int32_t timeout_ms, Clock::duration* took = nullptr) {
        const Clock::time_point before = g_now;
        const std::int32_t got =
            module_.Receive(&d_, raw_, nullptr, 64, timeout_ms, std::nullopt, ++calls_);
        if (took != nullptr) *took = g_now - before;
        return got;
    }
    std::uint32_t PortionNumber() const { return raw_[0] & 0xFFFFu; }

    qmx27sim::Scenario scenario_;
    qmx27sim::Module module_{{&SimulatedNow, &SimulatedSleep}};
    ModuleDescriptor d_{};
    std::uint32_t raw_[64] = {};
    std::int32_t calls_ = 0;
};

TEST_F(PacedModule, RecvReturnsWithinItsTimeOutWhateverThePortionCosts) {
    // Every look at the clock finds 0.2 ms of computing done since the last:
    // a portion of these signals takes about 200 ms to compute, more than
    // the time-out. The words come out as those computed at once.
    const std::string costly =
        "signal.1.amplitude = 1e308\nsignal.1.offset = -1e308\nsignal.2.noise = 1\n";
    for (const std::int32_t timeout_ms : {86, 21, 20, 1, 0}) {
        SetUp();
        g_read_cost = std::chrono::microseconds(200);
        ASSERT_TRUE(Start(costly, 1e6, 65535, 1000));
        int calls = 0;
        std::int32_t got = 0;
        while (got == 0 && calls < 100000) {
            Clock::duration took{};
            got = Recv(timeout_ms, &took);
            ++calls;
            EXPECT_LE(took, timeout_ms > 0 ? std::chrono::milliseconds(timeout_ms)
                                           : std::chrono::milliseconds(1))
                << timeout_ms << " call " << calls;
        }
        ASSERT_EQ(got, 64) << timeout_ms;
        EXPECT_GT(calls, 1) << timeout_ms << ": the portion did take longer than the time-out";
        std::vector<std::uint32_t> paced(raw_, raw_ + 64);

        qmx27sim::Module at_once;
        qmx27sim::Scenario scenario;
        ModuleDescriptor d{};
        ASSERT_TRUE(StartWith(at_once, scenario, d, costly + "pace = instant\n", 1e6, 65535, 1000));
        std::uint32_t raw[64];
        ASSERT_EQ(at_once.Receive(&d, raw, nullptr, 64, 0, std::nullopt, 1), 64);
        EXPECT_EQ(paced, std::vector<std::uint32_t>(raw, raw + 64)) << timeout_ms;
    }
}

TEST_F(PacedModule, ACallerThatFallsBehindLosesTheOldestPortionsAndIsTold) {
    // 10 ms a portion, a buffer of 4 portions.
    ASSERT_TRUE(Start("transfer.buffer = 4\n"));
    ASSERT_EQ(Recv(2000), 64);
    EXPECT_EQ(PortionNumber(), 1u);
    g_now += std::chrono::milliseconds(100);  // portions 2..11 complete meanwhile
    Clock::duration took{};
    EXPECT_EQ(Recv(2000, &took), qmx27sim::code::kRecvPortionsLost);
    EXPECT_EQ(took, Clock::duration::zero());
    EXPECT_STREQ(module_.recv_status().text,
                 "QMX27: 6 portions lost (portion 2 to 7 of the acquisition): the caller fell "
                 "behind and the module's buffer holds 4 portions");
    // The four held come at once, then the module's pace again.
    for (std::uint32_t p = 8; p <= 11; ++p) {
        ASSERT_EQ(Recv(2000, &took), 64);
        EXPECT_EQ(PortionNumber(), p);
        EXPECT_EQ(took, Clock::duration::zero());
    }
    ASSERT_EQ(Recv(2000, &took), 64);
    EXPECT_EQ(PortionNumber(), 12u);
    EXPECT_GT(took, Clock::duration::zero());
    // One portion lost.
    g_now += std::chrono::milliseconds(50);
    EXPECT_EQ(Recv(2000), qmx27sim::code::kRecvPortionsLost);
    EXPECT_STREQ(module_.recv_status().text,
                 "QMX27: 1 portion lost (portion 13 of the acquisition): the caller fell behind "
                 "and the module's buffer holds 4 portions");
    // A caller that keeps up loses nothing with the default buffer.
    SetUp();
    ASSERT_TRUE(Start(""));
    for (std::uint32_t p = 1; p <= 100; ++p) {
        ASSERT_EQ(Recv(2000), 64);
        EXPECT_EQ(PortionNumber(), p);
        g_now += std::chrono::milliseconds(p == 50 ? 320 : 5);  // 32 portions behind at most
    }
    EXPECT_EQ(Recv(2000), 0) << "the acquisition's 100 portions are over";
}

TEST_F(PacedModule, AStalledTransferHoldsPortionsBackThatThenComeAtOnce) {
    // Portion 3 is complete at 30 ms and passed on at 80 ms; 4..8, complete
    // by then, come with it.
    ASSERT_TRUE(Start("transfer.stall.3 = 50\n"));
    const Clock::time_point start = g_now;
    ASSERT_EQ(Recv(2000), 64);
    ASSERT_EQ(Recv(2000), 64);
    Clock::duration took{};
    EXPECT_EQ(Recv(40, &took), 0) << "the stall outlasts the time-out";
    EXPECT_EQ(took, std::chrono::milliseconds(20));
    ASSERT_EQ(Recv(2000), 64);
    EXPECT_EQ(PortionNumber(), 3u);
    EXPECT_EQ(g_now - start, std::chrono::milliseconds(80));
    for (std::uint32_t p = 4; p <= 8; ++p) {
        ASSERT_EQ(Recv(0), 64) << p;
        EXPECT_EQ(PortionNumber(), p);
    }
    EXPECT_EQ(Recv(0), 0);
    ASSERT_EQ(Recv(2000), 64);
    EXPECT_EQ(g_now - start, std::chrono::milliseconds(90));
}

TEST_F(PacedModule, PortionsComeInBurstsOfTheirNumber) {
    ASSERT_TRUE(Start("transfer.burst = 4\n", 100000.0, 1000, 100));  // 10 portions
    const Clock::time_point start = g_now;
    const int at_ms[] = {40, 40, 40, 40, 80, 80, 80, 80, 100, 100};  // the last two with the end
    for (int p = 1; p <= 10; ++p) {
        ASSERT_EQ(Recv(2000), 64);
        EXPECT_EQ(PortionNumber(), static_cast<std::uint32_t>(p));
        EXPECT_EQ(g_now - start, std::chrono::milliseconds(at_ms[p - 1])) << p;
    }
}

TEST_F(PacedModule, AShortDeliveryLeavesTheRestOfThePortionForTheNextReceive) {
    ASSERT_TRUE(Start("transfer.short.2 = 10\ntransfer.short.5 = 64\npace = instant\n"));
    ASSERT_EQ(Recv(2000), 64);
    ASSERT_EQ(Recv(2000), 10);
    std::vector<std::uint32_t> parts(raw_, raw_ + 10);
    const Clock::time_point before = g_now;
    ASSERT_EQ(Recv(0), 54);
    EXPECT_EQ(g_now, before);
    parts.insert(parts.end(), raw_, raw_ + 54);
    EXPECT_EQ(parts[0] & 0xFFFFu, 2u);
    EXPECT_EQ(parts[40], 0xC50A0002u) << "channel 10's header: the words run on";
    ASSERT_EQ(Recv(2000), 64);
    EXPECT_EQ(PortionNumber(), 3u);
    ASSERT_EQ(Recv(2000), 64) << "a cut at the whole portion cuts nothing";
    EXPECT_EQ(PortionNumber(), 4u);
}
