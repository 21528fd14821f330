// The measurement run: sixteen logical channels, configuration, start, five
// portions of 64 words converted into frequencies, stop.
#include <algorithm>
#include <cstdint>

#include "call_failure.h"
#include "call_rule.h"
#include "console.h"
#include "run.h"

namespace sequence {
namespace {

// Logical channels, two on each of the physical inputs 1 to 8.
constexpr std::int32_t LogicalChannels = QMX27_MAX_LCHANNELS;
constexpr std::int32_t Portions = 5;
constexpr std::uint32_t PortionWords = 64;
constexpr std::int32_t ReceiveTimeoutMs = 2000;

// Room for the largest portion the module can deliver.
constexpr std::size_t BufferWords = 2501;

// Reserved once for the whole run: nothing is allocated per portion.
std::uint32_t RawWords[BufferWords];
std::uint32_t ProcessedWords[BufferWords];
double Frequency[LogicalChannels];

// Channel definition and configuration. True when the configuration was
// accepted and reported.
bool Configure(ModuleDescriptor& Descriptor) {
    // The library may write through the level addresses, so the settings are
    // made afresh for every channel.
    Descriptor.LChannelCount = LogicalChannels;
    for (std::int32_t Channel = 0; Channel < LogicalChannels; ++Channel) {
        double LevelHigh = 0.2;
        double LevelLow = -0.2;
        const std::int32_t Option1 = 0;
        const std::int32_t Option2 = 0;
        const Called Outcome = Call(CallKind::Run, [&] {
            Descriptor.LChannelTable[Channel] =
                QMX27_CreateLChannel(Channel / 2 + 1, &LevelHigh, &LevelLow, Option1, Option2);
        });
        if (Outcome != Called::Reported) return false;
    }

    Descriptor.ConfigFlag = 1;
    Descriptor.Fs = 100000.0;
    Descriptor.Base = 32768;
    Descriptor.AcqTime = 5000;

    QMX27_Result LastResult = 0;
    if (Call(CallKind::Run, [&] { LastResult = QMX27_Config(&Descriptor); }) != Called::Reported) {
        return false;
    }
    if (LastResult != 0) {
        ReportLibraryText(LastResult);
        return false;
    }
    // The configuration is reported as the library left it.
    console::WriteLine("Module has configured successfully");
    console::Write("Fs= ");
    console::WriteReal(Descriptor.Fs);
    console::WriteLine();
    console::Write("Base= ");
    console::WriteInt(Descriptor.Base);
    console::WriteLine();
    console::Write("AcqTime= ");
    console::WriteInt(Descriptor.AcqTime);
    console::WriteLine(" mc");
    console::Write("TbaseQnt= ");
    console::WriteInt(Descriptor.TbaseQnt);
    console::WriteLine();
    return true;
}

// True when acquisition runs: Start returned 0, even if an interrupt came
// during it (then it is not reported, and the stop step follows).
bool Start(ModuleDescriptor& Descriptor) {
    QMX27_Result LastResult = 0;
    const Called Outcome = Call(CallKind::Run, [&] { LastResult = QMX27_Start(&Descriptor); });
    if (Outcome == Called::NotMade) return false;
    if (LastResult != 0) {
        // Nothing runs, so there is nothing to stop, interrupted or not.
        if (Outcome == Called::Reported) ReportLibraryText(LastResult);
        return false;
    }
    if (Outcome == Called::Reported) console::WriteLine("Module has started successfully");
    return true;
}

// Takes the portions. False when a conversion failed (the run then ends
// without the stop step unless it was interrupted); true on every other way
// out, interrupts included.
bool ReceivePortions(ModuleDescriptor& Descriptor) {
    for (std::int32_t PortionCount = 1; PortionCount <= Portions; ++PortionCount) {
        std::uint32_t WordCount = PortionWords;
        const std::int32_t ReceiveTimeout = ReceiveTimeoutMs;
        std::int32_t Received = 0;
        if (Call(CallKind::Run, [&] {
                Received = QMX27_Recv(&Descriptor, RawWords, nullptr, WordCount, ReceiveTimeout);
            }) != Called::Reported) {
            return true;
        }
        if (Received < 0) {
            console::WriteLine(qmx27format::kNoDataText);
            return true;
        }
        if (static_cast<std::int64_t>(Received) != static_cast<std::int64_t>(WordCount)) {
            console::Write(qmx27format::kQuantityReceivedText);
            console::WriteInt(Received);
            console::Write(qmx27format::kQuantityRequiredText);
            console::WriteInt(WordCount);
            console::WriteLine();
            return true;
        }

        QMX27_Result LastResult = 0;
        if (Call(CallKind::Run, [&] {
                LastResult =
                    QMX27_ProcessData(&Descriptor, RawWords, ProcessedWords, Frequency, &WordCount);
            }) != Called::Reported) {
            return true;
        }
        if (LastResult != 0) {
            ReportLibraryText(LastResult);
            return false;
        }

        console::Write("Received ");
        console::WriteInt(PortionCount);
        console::WriteLine(" portion of the data");
        // Bounded by the descriptor's count, and never past Frequency's end
        // whatever the library left there.
        const std::int32_t Printed = std::min(Descriptor.LChannelCount, LogicalChannels);
        for (std::int32_t Channel = 0; Channel < Printed; ++Channel) {
            console::Write("Value of frequency for ");
            console::WriteInt(Channel);
            console::Write(" the logic channel: ");
            console::WriteReal(Frequency[Channel]);
            console::WriteLine();
        }
        console::WriteLine();
    }
    return true;
}

// The stop step, made also in an interrupted run; reported unless the
// interrupt came during the stop itself.
void Stop(ModuleDescriptor& Descriptor) {
    QMX27_Result LastResult = 0;
    if (Call(CallKind::WindDown, [&] { LastResult = QMX27_Stop(&Descriptor); }) !=
        Called::Reported) {
        return;
    }
    if (LastResult == 0) {
        console::WriteLine("Module has stoped successfully");
    } else {
        ReportLibraryText(LastResult);
    }
}

}  // namespace

void MeasurementRun(ModuleDescriptor& Descriptor) {
    if (!Configure(Descriptor)) return;
    if (!Start(Descriptor)) return;
    // Acquisition runs: from here on every way out passes through the stop
    // step, except after a failed conversion; an interrupt that has come by
    // the end of that failure's report stops it all the same, whichever
    // moment of the report it came at.
    if (ReceivePortions(Descriptor) || console::Interrupted()) Stop(Descriptor);
}

}  // namespace sequence
