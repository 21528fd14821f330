// Pacing of portions on a simulated clock: QMX27_Recv's wait ends when the
// portion is complete, and in any case at its time-out, which no sleep
// outlasts even when every sleep lasts a coarse timer tick longer than
// asked. The module on the same clock: computing a portion counts within
// the time-out, its finite buffer overflows the moment it is full and one
// more portion is complete (an error that stops the acquisition, or with
// transfer.overflow = ring the loss of the oldest), and its transfer
// stalls, comes in bursts and delivers short as the scenario says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "module.h"
#include "pacing.h"
#include "scenario.h"
#include "signal_synthesis.h"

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
// Giving up a time slice takes 10 us.
void SimulatedYield() noexcept { g_now += std::chrono::microseconds(10); }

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
    // A timer that may overshoot by up to 20 ms, as on Windows.
    PortionPacer pacer_{{&SimulatedNow, &SimulatedSleep, milliseconds(20), &SimulatedYield}};
};

TEST_F(Pacing, WaitLastsUpToTheTimeOutAndNoSleepOutlastsIt) {
    struct Case {
        std::int32_t timeout_ms;
        Clock::duration overshoot;  // of every sleep
    } cases[] = {
        {2000, {}},
        {2000, std::chrono::microseconds(15600)},  // a 15.6 ms timer tick
        {21, {}},
        {20, milliseconds(5)},
        {15, milliseconds(19)},
        {5, {}},
        {1, std::chrono::microseconds(15600)},
        {0, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        g_overshoot = c.overshoot;
        pacer_.Start(Pace::Real, 65.535);  // a portion takes 65.5 s
        PortionPacer::Arrival arrival{};
        const Clock::duration waited = Wait(1, c.timeout_ms, arrival);
        EXPECT_EQ(arrival, PortionPacer::Arrival::TimedOut) << c.timeout_ms;
        EXPECT_LE(waited, milliseconds(c.timeout_ms)) << c.timeout_ms;
        EXPECT_GE(waited, milliseconds(c.timeout_ms) - std::chrono::microseconds(10))
            << c.timeout_ms << ": the wait uses the time it has";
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
    EXPECT_EQ(Wait(5, 100, arrival), milliseconds(100));
    EXPECT_EQ(arrival, PortionPacer::Arrival::TimedOut);
    EXPECT_EQ(Wait(5, 2000, arrival), milliseconds(212));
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

TEST_F(PacedModule, ARingBufferLosesTheOldestPortionsOfACallerThatFallsBehind) {
    // 10 ms a portion, a buffer of 4 portions.
    ASSERT_TRUE(Start("transfer.buffer = 4\ntransfer.overflow = ring\n"));
    ASSERT_EQ(Recv(2000), 64);
    EXPECT_EQ(PortionNumber(), 1u);
    g_now += std::chrono::milliseconds(100);  // portions 2..11 complete meanwhile
    Clock::duration took{};
    EXPECT_EQ(Recv(2000, &took), qmx27sim::code::kRecvPortionsLost);
    EXPECT_EQ(took, Clock::duration::zero());
    // Portion 2 was lost at 60 ms, when portion 6 was complete, ... 7 at 110 ms.
    EXPECT_STREQ(module_.recv_status().text,
                 "QMX27: the buffer overflowed: 6 portions lost (portion 2 to 7 of the "
                 "acquisition): the caller fell behind; the buffer holds 4 portions");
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
                 "QMX27: the buffer overflowed: 1 portion lost (portion 13 of the "
                 "acquisition): the caller fell behind; the buffer holds 4 portions");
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

TEST_F(PacedModule, AFullBufferIsAnErrorThatStopsTheAcquisitionUntilStopAndStart) {
    // The default: 10 ms a portion, a buffer of 4; the caller takes portion
    // 1 and comes back at 100 ms. The buffer overflowed at 60 ms, when
    // portion 6 was complete while it held 2 to 5.
    ASSERT_TRUE(Start("transfer.buffer = 4\n"));
    ASSERT_EQ(Recv(2000), 64);
    g_now += std::chrono::milliseconds(90);
    const char* const text =
        "QMX27: the buffer overflowed and stopped the acquisition: portion 6 was complete with 4 "
        "portions held (portion 2 to 5): the caller fell behind; QMX27_Recv fails until "
        "QMX27_Stop and QMX27_Start";
    for (int call = 0; call < 3; ++call) {
        Clock::duration took{};
        EXPECT_EQ(Recv(2000, &took), qmx27sim::code::kRecvPortionsLost) << call;
        EXPECT_EQ(took, Clock::duration::zero()) << call;
        EXPECT_STREQ(module_.recv_status().text, text) << call;
        g_now += std::chrono::seconds(1);
    }
    ASSERT_TRUE(module_.Stop(&d_).ok());
    ASSERT_TRUE(module_.Start(&d_).ok());
    ASSERT_EQ(Recv(2000), 64);
    EXPECT_EQ(PortionNumber(), 1u) << "a new acquisition";
    // A buffer of one portion: the caller waiting in Recv for portion 3
    // after a late return finds the overflow when portion 3 is complete.
    SetUp();
    ASSERT_TRUE(Start("transfer.buffer = 1\n"));
    ASSERT_EQ(Recv(2000), 64);
    g_now += std::chrono::milliseconds(15);  // at 25 ms: portion 2 held
    ASSERT_EQ(Recv(2000), 64);
    EXPECT_EQ(PortionNumber(), 2u);
    g_now += std::chrono::milliseconds(10);  // at 35 ms: 3 held, and 4 overflows at 40 ms
    Clock::duration took{};
    ASSERT_EQ(Recv(2000, &took), 64);
    EXPECT_EQ(PortionNumber(), 3u);
    EXPECT_EQ(Recv(2000, &took), 64) << "portion 4 is taken as it comes";
    g_now += std::chrono::milliseconds(20);
    EXPECT_EQ(Recv(2000, &took), qmx27sim::code::kRecvPortionsLost);
    EXPECT_STREQ(module_.recv_status().text,
                 "QMX27: the buffer overflowed and stopped the acquisition: portion 6 was complete "
                 "with 1 portion held (portion 5): the caller fell behind; QMX27_Recv fails "
                 "until QMX27_Stop and QMX27_Start");
}

TEST_F(PacedModule, TheBufferOverflowsWhenItFillsWheneverTheCallerComes) {
    // 10 ms a portion, a buffer of 4, portion 3 stalled for 600 ms: it
    // reaches the caller at 630 ms. Portions 3..6 are held at 60 ms and the
    // buffer overflows at 70 ms, when portion 7 is complete. A caller that
    // waits in Recv from 20 ms and one that comes at 30 ms or 65 ms are told
    // the same.
    struct Case {
        const char* overflow;
        std::int32_t late_ms;  // from the return of the second Recv
        const char* text;
        std::uint32_t next;  // the portion the caller gets next (0: none)
        std::int32_t next_at_ms;
    } cases[] = {
        {"stop", 0,
         "QMX27: the buffer overflowed and stopped the acquisition: portion 7 was complete with 4 "
         "portions held (portion 3 to 6): a stalled transfer held the portions back; QMX27_Recv "
         "fails until QMX27_Stop and QMX27_Start",
         0, 70},
        {"stop", 10, nullptr, 0, 70},
        {"stop", 45, nullptr, 0, 70},
        // Ring: portion p is lost at (p + 4) * 10 ms, 3 .. 59 by 630 ms when
        // portion 60 (complete at 600 ms) comes with 61 .. 63.
        {"ring", 0,
         "QMX27: the buffer overflowed: 57 portions lost (portion 3 to 59 of the "
         "acquisition): a stalled transfer held the portions back; the buffer holds 4 portions",
         60, 630},
        {"ring", 10, nullptr, 60, 630},
        {"ring", 45, nullptr, 60, 630},
    };
    std::string first_text;
    for (const Case& c : cases) {
        SetUp();
        ASSERT_TRUE(Start(std::string("transfer.buffer = 4\ntransfer.stall.3 = 600\n") +
                          "transfer.overflow = " + c.overflow + "\n"));
        const Clock::time_point start = g_now;
        ASSERT_EQ(Recv(2000), 64);
        ASSERT_EQ(Recv(2000), 64);
        g_now += std::chrono::milliseconds(c.late_ms);
        std::int32_t got = 0;
        while ((got = Recv(2000)) == 0) {
        }
        ASSERT_EQ(got, qmx27sim::code::kRecvPortionsLost) << c.overflow << c.late_ms;
        EXPECT_EQ(g_now - start, std::chrono::milliseconds(c.next_at_ms))
            << c.overflow << c.late_ms << ": told as the wait ends";
        if (c.text != nullptr) first_text = c.text;
        EXPECT_EQ(module_.recv_status().text, first_text) << c.overflow << c.late_ms;
        if (c.next == 0) {
            EXPECT_EQ(Recv(2000), qmx27sim::code::kRecvPortionsLost);
            continue;
        }
        for (std::uint32_t p = c.next; p < c.next + 4; ++p) {
            ASSERT_EQ(Recv(0), 64) << p;
            EXPECT_EQ(PortionNumber(), p);
        }
        EXPECT_EQ(g_now - start, std::chrono::milliseconds(c.next_at_ms));
    }
}

TEST_F(PacedModule, ABurstLargerThanTheBufferOverflowsItAndIsNamed) {
    // Bursts of 8, a buffer of 4, 10 ms a portion: portion 5 is complete at
    // 50 ms while 1..4 wait for the rest of their burst (passed on at 80 ms).
    // A caller in Recv the whole time: with overflow = ring, portion p of a
    // burst is lost at (p + 4) * 10 ms, so 1..4 are lost (the fourth at
    // 80 ms, as the burst comes) and 5..8 delivered, in every burst.
    ASSERT_TRUE(Start("transfer.buffer = 4\ntransfer.burst = 8\n"));
    ASSERT_EQ(Recv(2000), qmx27sim::code::kRecvPortionsLost);
    EXPECT_STREQ(module_.recv_status().text,
                 "QMX27: the buffer overflowed and stopped the acquisition: portion 5 was complete "
                 "with 4 portions held (portion 1 to 4): a burst of 8 portions is larger than the "
                 "buffer; QMX27_Recv fails until QMX27_Stop and QMX27_Start");
    SetUp();
    ASSERT_TRUE(Start("transfer.buffer = 4\ntransfer.burst = 8\ntransfer.overflow = ring\n"));
    const Clock::time_point start = g_now;
    for (std::uint32_t burst = 0; burst < 3; ++burst) {
        ASSERT_EQ(Recv(2000), qmx27sim::code::kRecvPortionsLost) << burst;
        EXPECT_EQ(g_now - start, std::chrono::milliseconds(80 * (burst + 1)));
        const std::string lost = "QMX27: the buffer overflowed: 4 portions lost (portion " +
                                 std::to_string(8 * burst + 1) + " to " +
                                 std::to_string(8 * burst + 4) +
                                 " of the acquisition): a burst of 8 portions is larger than the "
                                 "buffer; the buffer holds 4 portions";
        EXPECT_EQ(module_.recv_status().text, lost);
        for (std::uint32_t p = 8 * burst + 5; p <= 8 * burst + 8; ++p) {
            ASSERT_EQ(Recv(2000), 64);
            EXPECT_EQ(PortionNumber(), p);
        }
    }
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
    EXPECT_EQ(took, std::chrono::milliseconds(40));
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

TEST_F(PacedModule, AfterLostPortionsTheComparatorsStartUnarmed) {
    // 10 ms a portion, a buffer of one: the caller takes portion 1 and comes
    // back at 210 ms, when 2..20 are lost and 21 is held. Portion 21 is
    // counted by comparators that start unarmed, as at Start: the plain
    // model here runs each input's samples of that gate one by one from an
    // unarmed state.
    ASSERT_TRUE(Start("transfer.buffer = 1\ntransfer.overflow = ring\n"));
    ASSERT_EQ(Recv(2000), 64);
    g_now += std::chrono::milliseconds(200);
    ASSERT_EQ(Recv(2000), qmx27sim::code::kRecvPortionsLost);
    ASSERT_EQ(Recv(0), 64);
    ASSERT_EQ(PortionNumber(), 21u);
    static const qmx27sim::SineTable table;
    const double high = 0.2001953125, low = -0.2001953125;  // +-0.2 V in converter steps
    for (int ch = 0; ch < 16; ++ch) {
        const int input = ch / 2;
        qmx27sim::InputWave wave;
        wave.Prepare(scenario_.signals[static_cast<std::size_t>(input)], input, 1e5, scenario_.seed,
                     table);
        wave.BeginAt(0);
        const std::int64_t first = 20 * 1000;
        bool armed = false;
        std::uint32_t edges = 0, at_first = 0, at_last = 0;
        for (std::uint32_t i = 0; i < 1000; ++i) {
            const double v = wave.CleanSample(first, i) + wave.Noise(first + i);
            if (!armed) {
                armed = v < low;
            } else if (v > high) {
                if (edges++ == 0) at_first = i;
                at_last = i;
                armed = false;
            }
        }
        EXPECT_EQ(raw_[4 * ch + 1], edges) << "channel " << ch;
        EXPECT_EQ(raw_[4 * ch + 2], at_first) << "channel " << ch;
        EXPECT_EQ(raw_[4 * ch + 3], at_last - at_first) << "channel " << ch;
    }
}

TEST_F(PacedModule, EachCallComputesUpToItsTimeOutAndAtLeastHalfAMillisecond) {
    // A complete portion of 0.1 s (10000 samples on each of 8 inputs: 80
    // looks at the clock, each finding 0.1 ms of computing done) costs about
    // 8 ms. A time-out of 10 ms delivers it in the first call; a time-out of
    // 0 computes at least 0.5 ms a call, 4 looks or more.
    struct Case {
        std::int32_t timeout_ms;
        int most_calls;
    } cases[] = {{10, 1}, {0, 20}};
    for (const Case& c : cases) {
        SetUp();
        ASSERT_TRUE(Start("", 1e5, 10000, 1000));
        g_now += std::chrono::milliseconds(100);
        g_read_cost = std::chrono::microseconds(100);
        int calls = 0;
        std::int32_t got = 0;
        while (got == 0 && calls < 1000) {
            got = Recv(c.timeout_ms);
            ++calls;
        }
        EXPECT_EQ(got, 64) << c.timeout_ms;
        EXPECT_LE(calls, c.most_calls) << c.timeout_ms;
        EXPECT_GE(calls, c.timeout_ms == 0 ? 2 : 1) << c.timeout_ms;
    }
}
