// The ten operations of the QMX27 device library, on the simulated module.
// Each one does the same four things: count the call, apply what the
// scenario injects into it (Inject), make one call into the module (or, in
// a replay, into the recording), and write its line to the call log.
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "call_log.h"
#include "error_texts.h"
#include "fault.h"
#include "module.h"
#include "qmx27api.h"
#include "replay.h"
#include "scenario.h"
#include "text_writer.h"
#include "types.h"

namespace qmx27sim {
namespace {

struct Library {
    Scenario scenario;
    CallLog log;
    ErrorTexts errors;
    Module module;
    Replay replay;
    std::array<std::int32_t, kOpCount> calls{};
};

Library g_lib;

// Writes "QMX27_<op><args> -> <result>" if the log is open.
template <class Args, class Result>
void LogCall(Op op, const Args& args, const Result& result) noexcept {
    if (!g_lib.log.IsOpen()) return;
    TextWriter& line = g_lib.log.Begin(op);
    args(line);
    line.Text(" -> ");
    result(line);
    g_lib.log.End();
}

// The first two steps of every operation: counts the call and applies what
// the scenario injects into it. An interrupt is sent first (the call then
// goes on as usual); a fault is logged and raised here; for an operation
// that returns a code, the injected code (if any) is returned.
template <class Args>
std::optional<std::int32_t> Inject(Op op, const Args& args) noexcept {
    g_lib.replay.Begin();
    std::int32_t& count = g_lib.calls[static_cast<std::size_t>(op)];
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
    SendInterrupt(g_lib.scenario.InterruptFor(op, count));
    const Fault fault = g_lib.scenario.FaultFor(op, count);
    if (fault != Fault::None) {
        LogCall(op, args, [&](TextWriter& t) { t.Text("FAULT ").Text(FaultName(fault)); });
        RaiseFault(fault);
    }
    if (op == Op::Recv) return g_lib.scenario.RecvFor(count);
    if (ReturnsCode(op)) return g_lib.scenario.ResultFor(op, count);
    return std::nullopt;
}

std::int32_t CallNumber(Op op) noexcept { return g_lib.calls[static_cast<std::size_t>(op)]; }

// The common course of an operation that returns a code: a non-zero
// injected code replaces the operation's work; else `work()` gives the
// module's status, kept for QMX27_GetErrorString. In a replay the
// recording gives the result and the descriptor's fields instead
// (`frequency`: ProcessData's).
template <class Args, class Work>
std::int32_t RunCoded(Op op, const Args& args, ModuleDescriptor* desc, const Work& work,
                      double* frequency = nullptr) noexcept {
    const std::optional<std::int32_t> injected = Inject(op, args);
    std::int32_t result = 0;
    if (g_lib.replay.active()) {
        result = g_lib.errors.Keep(g_lib.replay.Coded(op, CallNumber(op), desc, frequency));
        g_lib.replay.Pace(op, CallNumber(op));
    } else {
        result = injected.has_value() && *injected != 0 ? *injected : g_lib.errors.Keep(work());
    }
    LogCall(op, args, [&](TextWriter& t) { t.Dec(result); });
    return result;
}

const char* DescWord(const ModuleDescriptor* desc) noexcept {
    if (desc == nullptr) return "null";
    return desc == g_lib.module.descriptor() ? "same" : "other";
}

const char* PointerWord(const void* p) noexcept { return p != nullptr ? "set" : "null"; }

// Writes " desc=<same|other|null>", the argument every operation on the module logs first.
void LogDesc(TextWriter& t, const ModuleDescriptor* desc) noexcept {
    t.Text(" desc=").Text(DescWord(desc));
}

bool AllZero(const ModuleDescriptor* desc) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(desc);
    for (std::size_t i = 0; i < sizeof(ModuleDescriptor); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Loads the scenario and opens its log; on failure the defaults stay in force.
bool LoadScenario() {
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
}

// The config.* overrides: what the caller reads back after a successful Config.
void OverrideConfig(ModuleDescriptor* desc) noexcept {
    const Scenario& s = g_lib.scenario;
    if (s.config_fs) desc->Fs = *s.config_fs;
    if (s.config_base) desc->Base = *s.config_base;
    if (s.config_acq_time) desc->AcqTime = *s.config_acq_time;
    if (s.config_tbase_qnt) desc->TbaseQnt = *s.config_tbase_qnt;
    if (s.config_lchannel_count) desc->LChannelCount = *s.config_lchannel_count;
}

// The freq.<P>.<CH> overrides of the Pth ProcessData call.
void OverrideFrequencies(double* frequency) noexcept {
    const std::int32_t call = g_lib.calls[static_cast<std::size_t>(Op::ProcessData)];
    for (std::int32_t ch = 0; ch < g_lib.module.lchannel_count(); ++ch) {
        if (const double* value = g_lib.scenario.FreqFor(call, ch)) frequency[ch] = *value;
    }
}

}  // namespace
}  // namespace qmx27sim

using namespace qmx27sim;

extern "C" {

QMX27_API QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc) {
    const char* const state = desc == nullptr ? "null" : AllZero(desc) ? "zeroed" : "dirty";
    // Every Init starts afresh: scenario, log, counts, module; but in a
    // replay a later Init that the recording holds goes on through it, as
    // the session did.
    const std::int32_t done = CallNumber(Op::Init);
    const bool goes_on = g_lib.replay.active() && done < std::numeric_limits<std::int32_t>::max() &&
                         g_lib.scenario.Recorded(Op::Init, done + 1);
    if (!goes_on) {
        g_lib.log.Close();
        g_lib.errors.Reset();
        g_lib.calls = {};
        const bool loaded = LoadScenario();
        g_lib.replay.Reset(&g_lib.scenario);
        g_lib.module.Reset(g_lib.scenario, desc);
        if (!loaded) return code::kScenarioInvalid;
    } else {
        g_lib.module.Reset(g_lib.scenario, desc);
    }
    const auto args = [&](TextWriter& t) { t.Text(" desc=").Text(state); };
    return RunCoded(Op::Init, args, desc, [&] { return g_lib.module.Init(desc); });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Open(ModuleDescriptor* desc, uint32_t ConnAddr,
                                             uint16_t ConnPort, char* CrateId, int32_t Slot,
                                             const char* Firmware) {
    const auto args = [&](TextWriter& t) {
        const bool in_desc = desc != nullptr && CrateId == desc->CrateId;
        LogDesc(t, desc);
        t.Text(" ConnAddr=").Hex8(ConnAddr).Text(" ConnPort=").Dec(ConnPort).Text(" CrateId=");
        if (CrateId == nullptr) {
            t.Text("null");
        } else if (in_desc) {
            t.Quoted(BoundedText(CrateId, sizeof desc->CrateId));  // at most to the field's end
        } else {
            t.Quoted(CrateId);
        }
        t.Text(" CrateIdAddr=").Text(in_desc ? "desc" : "other").Text(" Slot=").Dec(Slot);
        t.Text(" Firmware=");
        Firmware == nullptr ? t.Text("null") : t.Quoted(Firmware);
    };
    return RunCoded(Op::Open, args, desc, [&] {
        return g_lib.module.Open(desc, ConnAddr, ConnPort, CrateId, Slot, Firmware);
    });
}

QMX27_API uint32_t QMX27_CALL QMX27_CreateLChannel(int32_t PhysChannel, double* LevelHigh,
                                                   double* LevelLow, int32_t Option1,
                                                   int32_t Option2) {
    // The levels as given: the module may write back adjusted ones.
    const double high = LevelHigh != nullptr ? *LevelHigh : 0.0;
    const double low = LevelLow != nullptr ? *LevelLow : 0.0;
    const auto args = [&](TextWriter& t) {
        t.Text(" PhysChannel=").Dec(PhysChannel).Text(" LevelHigh=");
        LevelHigh != nullptr ? t.Real(high) : t.Text("null");
        t.Text(" LevelLow=");
        LevelLow != nullptr ? t.Real(low) : t.Text("null");
        t.Text(" Option1=").Dec(Option1).Text(" Option2=").Dec(Option2);
    };
    Inject(Op::CreateLChannel, args);
    std::uint32_t word = 0;
    if (g_lib.replay.active()) {
        word = g_lib.replay.Channel(CallNumber(Op::CreateLChannel));
        g_lib.replay.Pace(Op::CreateLChannel, CallNumber(Op::CreateLChannel));
    } else {
        word = g_lib.module.CreateChannel(PhysChannel, LevelHigh, LevelLow, Option1, Option2);
    }
    LogCall(Op::CreateLChannel, args, [&](TextWriter& t) { t.Hex8(word); });
    return word;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor* desc) {
    // Logged as given, before the module writes Fs and TbaseQnt.
    ModuleDescriptor given{};
    if (desc != nullptr) given = *desc;
    const auto args = [&](TextWriter& t) {
        LogDesc(t, desc);
        if (desc == nullptr) return;
        t.Text(" ConfigFlag=")
            .Dec(given.ConfigFlag)
            .Text(" LChannelCount=")
            .Dec(given.LChannelCount)
            .Text(" LChannelTable=");
        for (int i = 0; i < kMaxLChannels; ++i) {
            if (i > 0) t.Char(',');
            t.Hex8(given.LChannelTable[i]);
        }
        t.Text(" Fs=")
            .Real(given.Fs)
            .Text(" Base=")
            .Dec(given.Base)
            .Text(" AcqTime=")
            .Dec(given.AcqTime);
    };
    return RunCoded(Op::Config, args, desc, [&] {
        Status status = g_lib.module.Configure(desc);
        if (status.ok()) OverrideConfig(desc);
        return status;
    });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor* desc) {
    const auto args = [&](TextWriter& t) { LogDesc(t, desc); };
    return RunCoded(Op::Start, args, desc, [&] { return g_lib.module.Start(desc); });
}

QMX27_API int32_t QMX27_CALL QMX27_Recv(ModuleDescriptor* desc, uint32_t* Buffer, uint32_t* Second,
                                        uint32_t Wanted, int32_t TimeoutMs) {
    const auto args = [&](TextWriter& t) {
        LogDesc(t, desc);
        t.Text(" Buffer=").Text(PointerWord(Buffer)).Text(" Second=").Text(PointerWord(Second));
        t.Text(" Wanted=").Dec(Wanted).Text(" TimeoutMs=").Dec(TimeoutMs);
    };
    // A negative injected result fails the call: nothing placed, no portion taken.
    const std::optional<std::int32_t> injected = Inject(Op::Recv, args);
    std::int32_t result = 0;
    if (g_lib.replay.active()) {
        result = g_lib.replay.Receive(CallNumber(Op::Recv), desc, Buffer, Wanted);
        g_lib.replay.Pace(Op::Recv, CallNumber(Op::Recv));
    } else {
        result = injected.has_value() && *injected < 0
                     ? *injected
                     : g_lib.module.Receive(desc, Buffer, Second, Wanted, TimeoutMs, injected);
    }
    LogCall(Op::Recv, args, [&](TextWriter& t) { t.Dec(result); });
    return result;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor* desc, uint32_t* Source,
                                                    uint32_t* Dest, double* Frequency,
                                                    uint32_t* WordCount) {
    const bool have_count = WordCount != nullptr;
    const std::uint32_t count = have_count ? *WordCount : 0;  // as given
    const auto args = [&](TextWriter& t) {
        LogDesc(t, desc);
        t.Text(" Source=").Text(PointerWord(Source)).Text(" Dest=").Text(PointerWord(Dest));
        t.Text(" Frequency=").Text(PointerWord(Frequency)).Text(" WordCount=");
        have_count ? t.Dec(count) : t.Text("null");
    };
    return RunCoded(
        Op::ProcessData, args, desc,
        [&] {
            Status status = g_lib.module.Process(desc, Source, Dest, Frequency, WordCount);
            if (status.ok()) OverrideFrequencies(Frequency);
            return status;
        },
        Frequency);
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor* desc) {
    const auto args = [&](TextWriter& t) { LogDesc(t, desc); };
    return RunCoded(Op::Stop, args, desc, [&] { return g_lib.module.Stop(desc); });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor* desc) {
    // The log stays open, so that texts asked for after Close are logged too.
    const auto args = [&](TextWriter& t) { LogDesc(t, desc); };
    return RunCoded(Op::Close, args, desc, [&] { return g_lib.module.Close(desc); });
}

QMX27_API const char* QMX27_CALL QMX27_GetErrorString(QMX27_Result Code) {
    const auto args = [&](TextWriter& t) { t.Text(" Code=").Dec(Code); };
    Inject(Op::GetErrorString, args);
    const TextOrNull* set = g_lib.scenario.TextFor(Code);
    const char* text = nullptr;
    if (g_lib.replay.active()) {
        const std::int32_t call = CallNumber(Op::GetErrorString);
        text = g_lib.replay.Text(Code, call, g_lib.errors.TextFor(Code));
        g_lib.replay.Pace(Op::GetErrorString, call);
    } else {
        text = set == nullptr ? g_lib.errors.TextFor(Code)
               : set->is_null ? nullptr
                              : set->bytes.c_str();
    }
    LogCall(Op::GetErrorString, args,
            [&](TextWriter& t) { t.Text(text != nullptr ? "text" : "null"); });
    return text;
}

}  // extern "C"
