// After QMX27_Init returns, no operation of the stand-in library allocates
// from the heap, on any path: failures, injected results, the call log and
// error texts included.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "malloc_counter.h"
#include "qmx27api.h"
#include "support/scratch.h"

namespace {

class Allocations : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv("QMX27SIM_SCENARIO"); }
    void Use(const std::string& text) {
        const std::string path = dir_ + "/s.scn";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs(("log = \"" + dir_ + "/calls.log\"\n" + text).c_str(), f);
        std::fclose(f);
        setenv("QMX27SIM_SCENARIO", path.c_str(), 1);
    }
    // Counts the allocations made by `calls`, which must not use gtest.
    template <class Calls>
    unsigned CountIn(const Calls& calls) {
        unsigned long allocations = 0;
        CountAllocationsIn(&allocations);
        calls();
        CountAllocationsIn(nullptr);
        return static_cast<unsigned>(allocations);
    }
    // Init, Open, one channel on input 1, Config with portions of `base` samples at 100 kHz.
    static bool ConfigureOneChannel(ModuleDescriptor& d, std::int32_t acq_ms,
                                    std::uint16_t base = 256) {
        if (QMX27_Init(&d) != 0) return false;
        if (QMX27_Open(&d, d.ConnAddr, d.ConnPort, d.CrateId, 5, "qmx27.ttf") != 0) return false;
        d.LChannelCount = 1;
        double high = 0.2, low = -0.2;
        d.LChannelTable[0] = QMX27_CreateLChannel(1, &high, &low, 0, 0);
        d.ConfigFlag = 1;
        d.Fs = 100000.0;
        d.Base = base;
        d.AcqTime = acq_ms;
        return QMX27_Config(&d) == 0;
    }
    const test_support::ScratchDir scratch_{"qmx27alloc"};
    const std::string dir_ = scratch_.path().string();
};

TEST_F(Allocations, NoneAfterInitOnAnyPath) {
    Use("pace = instant\ntext.5 = \"five\" * 100\ntext.6 = null\nrecv.2 = 10\nrecv.3 = 99\nrecv.4 "
        "= -9\n"
        "result.ProcessData.2 = 23\nresult.Stop.1 = 4\nfreq.3.1 = nan\nconfig.Fs = 1\n");
    static ModuleDescriptor d{};
    ASSERT_EQ(QMX27_Init(&d), 0);
    int failures = 0;  // results that differ from what the scenario asks
    const std::string long_name(5000, 'f');
    const unsigned n = CountIn([&] {
        ModuleDescriptor other{};
        char crate[34] = "nope";
        failures += QMX27_Open(&d, d.ConnAddr + 1, d.ConnPort, d.CrateId, 5, "qmx27.ttf") == 0;
        failures += QMX27_Open(&d, d.ConnAddr, d.ConnPort, crate, 5, "qmx27.ttf") == 0;
        failures += QMX27_Open(&d, d.ConnAddr, d.ConnPort, d.CrateId, 6, "qmx27.ttf") == 0;
        failures += QMX27_Open(&d, d.ConnAddr, d.ConnPort, d.CrateId, 5, long_name.c_str()) != 0;
        d.LChannelCount = 16;
        for (int i = 0; i < 16; ++i) {
            double high = 0.2, low = -0.2;
            d.LChannelTable[i] = QMX27_CreateLChannel(i / 2 + 1, &high, &low, 0, 0);
        }
        QMX27_CreateLChannel(0, nullptr, nullptr, 1, 1);
        d.ConfigFlag = 1;
        d.Fs = 1.0;
        d.Base = 32768;
        d.AcqTime = 5000;
        failures += QMX27_Config(&d) == 0;
        QMX27_GetErrorString(QMX27_Config(&other));
        d.Fs = 100000.0;
        failures += QMX27_Config(&d) != 0;
        d.Fs = 100000.0;
        failures += QMX27_Start(&d) != 0;
        std::uint32_t raw[64], dest[64];
        double freq[16];
        for (int i = 0; i < 5; ++i) {
            QMX27_Recv(&d, raw, nullptr, 64, 2000);
            std::uint32_t count = 64;
            QMX27_GetErrorString(QMX27_ProcessData(&d, raw, dest, freq, &count));
        }
        std::uint32_t count = 63;
        QMX27_GetErrorString(QMX27_ProcessData(&d, raw, dest, freq, &count));
        raw[0] = 0;
        count = 64;
        QMX27_GetErrorString(QMX27_ProcessData(&d, raw, dest, freq, &count));
        QMX27_Recv(&other, raw, nullptr, 64, 2000);
        for (const QMX27_Result code : {0, 5, 6, 0x5C00, 0x5C04, 0x5C0F, -77, 123456})
            QMX27_GetErrorString(code);
        failures += QMX27_Stop(&d) != 4;
        failures += QMX27_Stop(&d) != 0;
        failures += QMX27_Close(&d) != 0;
        QMX27_Close(&d);
        QMX27_GetErrorString(0x5C03);
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(n, 0u);
    // The counter works: the same kind of run allocates in Init.
    Use("pace = instant\n");
    EXPECT_GT(CountIn([] { QMX27_Init(&d); }), 0u);
}

TEST_F(Allocations, NoneWhileWaitingForAPortion) {
    Use("pace = real\n");
    static ModuleDescriptor d{};
    ASSERT_TRUE(ConfigureOneChannel(d, 100));
    std::int32_t got[3] = {};
    const unsigned n = CountIn([&] {
        QMX27_Start(&d);
        std::uint32_t raw[4];
        got[0] = QMX27_Recv(&d, raw, nullptr, 4, 0);     // not ready, no wait
        got[1] = QMX27_Recv(&d, raw, nullptr, 4, 1000);  // waits its 2.56 ms gate
        got[2] = QMX27_Recv(&d, raw, nullptr, 4, 1000);
        QMX27_Stop(&d);
        QMX27_Close(&d);
    });
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(got[1], 4);
    EXPECT_EQ(got[2], 4);
}

TEST_F(Allocations, NoneWithTheTransferAndInputsThatChange) {
    // Portions of 20.48 ms and a buffer of 3: the caller loses a portion only
    // where it means to, asleep for 300 ms (about 12 portions lost); anywhere
    // else it may be held up for 60 ms on a busy machine and lose none.
    Use("pace = real\ntransfer.buffer = 3\ntransfer.overflow = ring\ntransfer.stall.1 = 3\n"
        "transfer.short.2 = 1\n"
        "signal.1.sweep = 1000\nsignal.1.step.at = 0.003\nsignal.1.dropout.at = 0.01\n"
        "signal.1.dropout.for = 0.01\nsignal.1.amplitude.at = 0.05\nsignal.1.amplitude.to = 2\n");
    static ModuleDescriptor d{};
    ASSERT_TRUE(ConfigureOneChannel(d, 1000, 2048));
    std::int32_t got[4] = {};
    char lost[256] = {};  // the text of got[3], copied before later calls replace it
    const unsigned n = CountIn([&] {
        QMX27_Start(&d);
        std::uint32_t raw[4];
        got[0] = QMX27_Recv(&d, raw, nullptr, 4, 1000);  // the stalled first portion
        got[1] = QMX27_Recv(&d, raw, nullptr, 4, 1000);  // one word of the second
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        got[2] = QMX27_Recv(&d, raw, nullptr, 4, 1000);  // the rest of it
        got[3] = QMX27_Recv(&d, raw, nullptr, 4, 1000);  // behind: lost portions
        if (const char* text = QMX27_GetErrorString(got[3]); text != nullptr)
            std::strncpy(lost, text, sizeof lost - 1);
        for (int i = 0; i < 5; ++i) QMX27_Recv(&d, raw, nullptr, 4, 1000);
        QMX27_Stop(&d);
        QMX27_Close(&d);
    });
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(got[0], 4);
    EXPECT_EQ(got[1], 1);
    EXPECT_EQ(got[2], 3);
    EXPECT_EQ(got[3], -4);
    EXPECT_NE(std::string(lost).find("portions lost (portion 3 to "), std::string::npos) << lost;
}

}  // namespace
