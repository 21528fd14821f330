// The measurement run: sixteen logical channels, configuration, start, five
// portions of 64 words converted into frequencies, stop.
#include <algorithm>
#include <cstdint>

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

}  // namespace

// Interrupts are acted on as in BringUp; once acquisition runs, the way out
// of an interrupted run passes through the stop step.
void MeasurementRun(ModuleDescriptor& Descriptor) {
    // Channel definition: the library may write through the level addresses,
    // so the settings are made afresh for every channel.
    Descriptor.LChannelCount = LogicalChannels;
    for (std::int32_t Channel = 0; Channel < LogicalChannels; ++Channel) {
        if (console::Interrupted()) return;
        double LevelHigh = 0.2;
        double LevelLow = -0.2;
        const std::int32_t Option1 = 0;
        const std::int32_t Option2 = 0;
        Descriptor.LChannelTable[Channel] =
            QMX27_CreateLChannel(Channel / 2 + 1, &LevelHigh, &LevelLow, Option1, Option2);
    }

    Descriptor.ConfigFlag = 1;
    Descriptor.Fs = 100000.0;
    Descriptor.Base = 32768;
    Descriptor.AcqTime = 5000;

    // The configuration is reported as the library left it.
    if (console::Interrupted()) return;
    QMX27_Result LastResult = QMX27_Config(&Descriptor);
    if (console::Interrupted()) return;
    if (LastResult != 0) {
        console::WriteLibraryText(LastResult);
        return;
    }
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

    if (console::Interrupted()) return;
    LastResult = QMX27_Start(&Descriptor);
    if (LastResult != 0) {
        // Nothing runs, so there is nothing to stop, interrupted or not.
        if (!console::Interrupted()) console::WriteLibraryText(LastResult);
        return;
    }
    // Acquisition runs: from here on an interrupt leads to the stop step.
    if (!console::Interrupted()) console::WriteLine("Module has started successfully");

    std::int32_t PortionCount = 0;
    while (PortionCount < Portions && !console::Interrupted()) {
        std::uint32_t WordCount = PortionWords;
        const std::int32_t ReceiveTimeout = ReceiveTimeoutMs;
        const std::int32_t Received =
            QMX27_Recv(&Descriptor, RawWords, nullptr, WordCount, ReceiveTimeout);
        if (console::Interrupted()) break;
        if (Received < 0) {
            console::WriteLine("Error: It is not possible to obtain the data from crait");
            break;
        }
        if (static_cast<std::int64_t>(Received) != static_cast<std::int64_t>(WordCount)) {
            console::Write("Error: the quantity received ");
            console::WriteInt(Received);
            console::Write(" sempls is not equal to quantity required ");
            console::WriteInt(WordCount);
            console::WriteLine();
            break;
        }

        LastResult =
            QMX27_ProcessData(&Descriptor, RawWords, ProcessedWords, Frequency, &WordCount);
        if (console::Interrupted()) break;
        if (LastResult != 0) {
            console::WriteLibraryText(LastResult);
            // A failed conversion ends the run without the stop step, unless
            // an interrupt came meanwhile.
            if (!console::Interrupted()) return;
            break;
        }

        ++PortionCount;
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

    // The stop is reported also in an interrupted run, unless the interrupt
    // came during the stop itself.
    const bool InterruptedBeforeStop = console::Interrupted();
    LastResult = QMX27_Stop(&Descriptor);
    if (console::Interrupted() && !InterruptedBeforeStop) return;
    if (LastResult == 0) {
        console::WriteLine("Module has stoped successfully");
    } else {
        console::WriteLibraryText(LastResult);
    }
}

}  // namespace sequence
