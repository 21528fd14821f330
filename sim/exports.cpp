// The ten operations of the QMX27 device library. Each one does the same
// four things: count the call, apply what the scenario injects as the call
// begins (Inject), make one call into the device chosen at QMX27_Init (the
// simulated module, or the replay of a recording), and write its line to
// the call log. No exception leaves an operation.
#include <array>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "call_log.h"
#include "device.h"
#include "error_texts.h"
#include "injection.h"
#include "qmx27api.h"
#include "replay.h"
#include "scenario.h"
#include "session_format.h"
#include "simulated_device.h"
#include "status.h"
#include "text_writer.h"
#include "wait_clock.h"

namespace qmx27sim {
namespace {

struct Library {
    Scenario scenario;
    CallLog log;
    ErrorTexts errors;
    SimulatedDevice simulated;
    Replay replay;
    Device* device = &simulated;
    std::array<std::int32_t, kOpCount> calls{};

    // Before any Init: the healthy module of the defaults.
    Library() noexcept {
        simulated.Reset(scenario, nullptr);
        replay.Reset(scenario);
    }
};

Library g_lib;

// Writes "QMX27_<op><args> -> <result>" if the log is open.
template <class Args, class Result>
void LogCall(Op op, const Args& args, const Result& result) noexcept {
    if (!g_lib.log.IsOpen()) return;
    TextWriter& line = g_lib.log.Begin(op);
    args(line);
    ResultArrow(line);
    result(line);
    g_lib.log.End();
}

// The first two steps of every operation: counts the call and applies what
// the scenario injects as it begins: an interrupt is sent first (the call
// then goes on as usual); a fault is logged and raised here. Returns the
// call's number.
template <class Args>
std::int32_t Inject(Op op, const Args& args) noexcept {
    g_lib.device->Begin();
    std::int32_t& count = g_lib.calls[static_cast<std::size_t>(op)];
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
    const CallRecord* record = g_lib.device->Recorded(op, count);
    const Fault fault = injection::AtBegin(g_lib.scenario, record, op, count);
    if (fault != Fault::None) {
        LogCall(op, args, [&](TextWriter& t) { t.Text("FAULT ").Text(FaultName(fault)); });
        injection::RaiseAt(g_lib.scenario, record, op, count, fault);
    }
    return count;
}

std::int32_t CallNumber(Op op) noexcept { return g_lib.calls[static_cast<std::size_t>(op)]; }

// The common course of an operation that returns a code: the device's
// status for call `call`, kept for QMX27_GetErrorString.
template <class Args, class Work>
std::int32_t RunCoded(Op op, const Args& args, const Work& work) noexcept {
    const std::int32_t call = Inject(op, args);
    const std::int32_t result = g_lib.errors.Keep(work(*g_lib.device, call));
    g_lib.device->End(op, call);
    LogCall(op, args, [&](TextWriter& t) { t.Dec(result); });
    return result;
}

const char* Word(const ModuleDescriptor* desc) noexcept {
    return DescWord(desc, g_lib.simulated.descriptor());
}

// Loads the scenario and opens its log; on failure the defaults stay in
// force and the reason is kept for the text of kScenarioInvalid.
bool LoadScenario() noexcept {
    try {
        Scenario loaded;
        std::string error;
        const char* path = std::getenv("QMX27SIM_SCENARIO");
        bool ok = path == nullptr || path[0] == '\0' || LoadScenarioFile(path, loaded, error);
        if (ok && loaded.log_path.has_value()) {
            std::string why;
            if (!g_lib.log.Open(*loaded.log_path, why)) {
                char quoted[512];  // the path as the log line shows it, cut if longer
                TextWriter(quoted).Quoted(*loaded.log_path);
                error = "Scenario " + loaded.path + " line " + std::to_string(loaded.log_line) +
                        ": log: cannot open " + quoted + " for writing (" + why + ")";
                ok = false;
            }
        }
        if (!ok) {
            g_lib.scenario = Scenario{};
            g_lib.errors.KeepScenarioError(std::move(error));
            return false;
        }
        g_lib.scenario = std::move(loaded);
        return true;
    } catch (const std::bad_alloc&) {
        g_lib.scenario = Scenario{};
        try {
            g_lib.errors.KeepScenarioError("Scenario: not enough memory to read it");
        } catch (...) {
        }
        return false;
    }
}

}  // namespace
}  // namespace qmx27sim

using namespace qmx27sim;

extern "C" {

QMX27_API QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc) {
    const char* const state = args::InitState(desc);
    const auto args = [&](TextWriter& t) { args::Init(t, state); };
    // Every Init starts afresh: scenario, log, counts, device; but in a
    // replay a later Init that the recording holds goes on through it, as
    // the session did. The device is chosen here, once per session.
    const std::int32_t done = CallNumber(Op::Init);
    const CallRecord* next = done < std::numeric_limits<std::int32_t>::max()
                                 ? g_lib.device->Recorded(Op::Init, done + 1)
                                 : nullptr;
    const bool goes_on = next != nullptr && next->Recorded();
    if (!goes_on) {
        g_lib.log.Close();
        g_lib.errors.Reset();
        g_lib.calls = {};
        const bool loaded = LoadScenario();
        g_lib.simulated.Reset(g_lib.scenario, desc);
        g_lib.replay.Reset(g_lib.scenario);
        g_lib.device =
            g_lib.scenario.replay ? static_cast<Device*>(&g_lib.replay) : &g_lib.simulated;
        if (!loaded) return code::kScenarioInvalid;
        // A replay's recorded waits end on an interrupt.
        if (g_lib.device->WaitsEndOnInterrupts()) platform::WatchInterrupts();
    } else {
        g_lib.simulated.Reset(g_lib.scenario, desc);
    }
    return RunCoded(Op::Init, args,
                    [&](Device& d, std::int32_t call) { return d.Init(call, desc); });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Open(ModuleDescriptor* desc, uint32_t ConnAddr,
                                             uint16_t ConnPort, char* CrateId, int32_t Slot,
                                             const char* Firmware) {
    const auto args = [&](TextWriter& t) {
        args::Open(t, Word(desc), desc, ConnAddr, ConnPort, CrateId, Slot, Firmware);
    };
    return RunCoded(Op::Open, args, [&](Device& d, std::int32_t call) {
        return d.Open(call, desc, ConnAddr, ConnPort, CrateId, Slot, Firmware);
    });
}

QMX27_API uint32_t QMX27_CALL QMX27_CreateLChannel(int32_t PhysChannel, double* LevelHigh,
                                                   double* LevelLow, int32_t Option1,
                                                   int32_t Option2) {
    // The levels as given: the module may write back adjusted ones.
    const double high = LevelHigh != nullptr ? *LevelHigh : 0.0;
    const double low = LevelLow != nullptr ? *LevelLow : 0.0;
    const auto args = [&](TextWriter& t) {
        args::CreateLChannel(t, PhysChannel, LevelHigh != nullptr ? &high : nullptr,
                             LevelLow != nullptr ? &low : nullptr, Option1, Option2);
    };
    const std::int32_t call = Inject(Op::CreateLChannel, args);
    const std::uint32_t word =
        g_lib.device->CreateChannel(call, PhysChannel, LevelHigh, LevelLow, Option1, Option2);
    g_lib.device->End(Op::CreateLChannel, call);
    LogCall(Op::CreateLChannel, args, [&](TextWriter& t) { ChannelResult(t, word); });
    return word;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor* desc) {
    // Logged as given, before the module writes Fs and TbaseQnt.
    ModuleDescriptor given{};
    if (desc != nullptr) given = *desc;
    const auto args = [&](TextWriter& t) {
        args::Config(t, Word(desc), desc != nullptr ? &given : nullptr);
    };
    return RunCoded(Op::Config, args,
                    [&](Device& d, std::int32_t call) { return d.Configure(call, desc); });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor* desc) {
    const auto args = [&](TextWriter& t) { args::DescOnly(t, Word(desc)); };
    return RunCoded(Op::Start, args,
                    [&](Device& d, std::int32_t call) { return d.Start(call, desc); });
}

QMX27_API int32_t QMX27_CALL QMX27_Recv(ModuleDescriptor* desc, uint32_t* Buffer, uint32_t* Second,
                                        uint32_t Wanted, int32_t TimeoutMs) {
    const auto args = [&](TextWriter& t) {
        args::Recv(t, Word(desc), Buffer, Second, Wanted, TimeoutMs);
    };
    const std::int32_t call = Inject(Op::Recv, args);
    const std::int32_t result =
        g_lib.device->Receive(call, desc, Buffer, Second, Wanted, TimeoutMs);
    // Lost portions: the module says which, for QMX27_GetErrorString(-4).
    if (result == code::kRecvPortionsLost) {
        if (const Status* lost = g_lib.device->LostPortions()) g_lib.errors.Keep(*lost);
    }
    g_lib.device->End(Op::Recv, call);
    LogCall(Op::Recv, args, [&](TextWriter& t) { t.Dec(result); });
    return result;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor* desc, uint32_t* Source,
                                                    uint32_t* Dest, double* Frequency,
                                                    uint32_t* WordCount) {
    const bool have_count = WordCount != nullptr;
    const std::uint32_t count = have_count ? *WordCount : 0;  // as given
    const auto args = [&](TextWriter& t) {
        args::ProcessData(t, Word(desc), Source, Dest, Frequency, have_count ? &count : nullptr);
    };
    return RunCoded(Op::ProcessData, args, [&](Device& d, std::int32_t call) {
        return d.Process(call, desc, Source, Dest, Frequency, WordCount);
    });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor* desc) {
    const auto args = [&](TextWriter& t) { args::DescOnly(t, Word(desc)); };
    return RunCoded(Op::Stop, args,
                    [&](Device& d, std::int32_t call) { return d.Stop(call, desc); });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor* desc) {
    // The log stays open, so that texts asked for after Close are logged too.
    const auto args = [&](TextWriter& t) { args::DescOnly(t, Word(desc)); };
    return RunCoded(Op::Close, args,
                    [&](Device& d, std::int32_t call) { return d.Close(call, desc); });
}

QMX27_API const char* QMX27_CALL QMX27_GetErrorString(QMX27_Result Code) {
    const auto args = [&](TextWriter& t) { args::GetErrorString(t, Code); };
    const std::int32_t call = Inject(Op::GetErrorString, args);
    const char* text = g_lib.device->Text(call, Code, g_lib.errors.TextFor(Code));
    g_lib.device->End(Op::GetErrorString, call);
    LogCall(Op::GetErrorString, args, [&](TextWriter& t) { TextResult(t, text); });
    return text;
}

}  // extern "C"
