// The ten operations of the QMX27 device library, on the simulated module.
// Each call: count it, raise the fault or return the code the scenario puts
// on it, otherwise check its arguments and the module's state and do the
// work; then write its line to the call log.
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "call_log.h"
#include "error_texts.h"
#include "fault.h"
#include "module_model.h"
#include "qmx27api.h"
#include "scenario.h"
#include "text_writer.h"
#include "types.h"

namespace qmx27sim {
namespace {

enum class Stage { None, Initialised, Opened, Closed };

struct Library {
    Scenario scenario;
    CallLog log;
    ErrorTexts errors;
    ModuleModel model;
    const ModuleDescriptor* desc = nullptr;  // the one the last QMX27_Init got
    Stage stage = Stage::None;
    std::array<std::int32_t, kOpCount> calls{};
    std::uint32_t portion[kMaxLChannels * kWordsPerChannel] = {};
};

Library g_lib;

std::int32_t NextCall(Op op) noexcept {
    std::int32_t& count = g_lib.calls[static_cast<std::size_t>(op)];
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
    return count;
}

const char* DescWord(const ModuleDescriptor* desc) noexcept {
    if (desc == nullptr) return "null";
    return desc == g_lib.desc ? "same" : "other";
}

const char* PointerWord(const void* p) noexcept { return p != nullptr ? "set" : "null"; }

// Bytes of a zero-terminated text, read no further than `limit` bytes.
std::string_view Bounded(const char* text, std::size_t limit) noexcept {
    std::size_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return {text, n};
}

template <class Fill>
std::int32_t Fail(std::int32_t code, Fill fill) noexcept {
    Status status;
    status.code = code;
    TextWriter text(status.text);
    text.Text("QMX27: ");
    fill(text);
    return g_lib.errors.Keep(status);
}

std::int32_t FailText(std::int32_t code, const char* text) noexcept {
    return Fail(code, [&](TextWriter& t) { t.Text(text); });
}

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

// Sends the scenario's interrupt for this call, if any; then raises its
// fault, if any, after logging it. Otherwise the call goes on as usual.
template <class Args>
void FaultIfAsked(Op op, std::int32_t call, const Args& args) noexcept {
    SendInterrupt(g_lib.scenario.InterruptFor(op, call));
    const Fault fault = g_lib.scenario.FaultFor(op, call);
    if (fault == Fault::None) return;
    LogCall(op, args, [&](TextWriter& t) { t.Text("FAULT ").Text(FaultName(fault)); });
    RaiseFault(fault);
}

// The common course of a code-returning operation; `work(call)` does its own part.
template <class Args, class Work>
std::int32_t RunCoded(Op op, const Args& args, const Work& work) noexcept {
    const std::int32_t call = NextCall(op);
    FaultIfAsked(op, call, args);
    std::int32_t result = 0;
    const auto injected = g_lib.scenario.ResultFor(op, call);
    if (injected.has_value() && *injected != 0) {
        result = *injected;  // a failing operation does nothing else
    } else {
        result = work(call);
    }
    LogCall(op, args, [&](TextWriter& t) { t.Dec(result); });
    return result;
}

// Checks shared by the operations that need an open module.
std::int32_t CheckOpened(const ModuleDescriptor* desc, const char* op) noexcept {
    if (desc == nullptr || desc != g_lib.desc) {
        return Fail(code::kBadDescriptor, [&](TextWriter& t) {
            t.Text(op).Text(" got ").Text(
                desc == nullptr ? "a null descriptor"
                                : "a descriptor other than the one given to QMX27_Init");
        });
    }
    switch (g_lib.stage) {
        case Stage::Opened:
            return 0;
        case Stage::Initialised:
            return Fail(code::kWrongState,
                        [&](TextWriter& t) { t.Text(op).Text(" before a successful QMX27_Open"); });
        case Stage::Closed:
            return Fail(code::kNotInitialised,
                        [&](TextWriter& t) { t.Text(op).Text(" after QMX27_Close"); });
        case Stage::None:
            break;
    }
    return Fail(code::kNotInitialised,
                [&](TextWriter& t) { t.Text(op).Text(" before a successful QMX27_Init"); });
}

void WriteField(char* field, std::size_t size, const std::string& text) noexcept {
    // Shorter texts are terminated and zero-padded; longer ones fill the field.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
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
            char quoted[512];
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

}  // namespace
}  // namespace qmx27sim

using namespace qmx27sim;

extern "C" {

QMX27_API QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc) {
    const char* const state = desc == nullptr ? "null" : AllZero(desc) ? "zeroed" : "dirty";
    // Every Init starts afresh: scenario, log, counts, module.
    g_lib.log.Close();
    g_lib.errors.Reset();
    g_lib.stage = Stage::None;
    g_lib.calls = {};
    g_lib.desc = desc;
    const bool loaded = LoadScenario();
    g_lib.model.Reset(g_lib.scenario.signals, g_lib.scenario.seed);
    if (!loaded) return code::kScenarioInvalid;

    const auto args = [&](TextWriter& t) { t.Text(" desc=").Text(state); };
    return RunCoded(Op::Init, args, [&](std::int32_t) -> std::int32_t {
        if (desc == nullptr)
            return FailText(code::kBadDescriptor, "QMX27_Init got a null descriptor");
        const Scenario& s = g_lib.scenario;
        std::memcpy(desc->LibraryOwned0, "QX27", 4);
        desc->ConnAddr = s.conn_addr;
        desc->ConnPort = s.conn_port;
        WriteField(desc->CrateId, sizeof desc->CrateId, s.crate_id);
        g_lib.stage = Stage::Initialised;
        return 0;
    });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Open(ModuleDescriptor* desc, uint32_t ConnAddr,
                                             uint16_t ConnPort, char* CrateId, int32_t Slot,
                                             const char* Firmware) {
    const bool in_desc = desc != nullptr && CrateId == desc->CrateId;
    const auto args = [&](TextWriter& t) {
        t.Text(" desc=")
            .Text(DescWord(desc))
            .Text(" ConnAddr=")
            .Hex8(ConnAddr)
            .Text(" ConnPort=")
            .Dec(ConnPort);
        t.Text(" CrateId=");
        if (CrateId == nullptr) {
            t.Text("null");
        } else {
            t.Quoted(in_desc ? Bounded(CrateId, sizeof desc->CrateId) : std::string_view(CrateId));
        }
        t.Text(" CrateIdAddr=").Text(in_desc ? "desc" : "other").Text(" Slot=").Dec(Slot);
        t.Text(" Firmware=");
        if (Firmware == nullptr) {
            t.Text("null");
        } else {
            t.Quoted(Firmware);
        }
    };
    return RunCoded(Op::Open, args, [&](std::int32_t) -> std::int32_t {
        if (g_lib.stage == Stage::Opened && desc != nullptr && desc == g_lib.desc) {
            return FailText(code::kWrongState, "QMX27_Open while the module is already open");
        }
        if (desc == nullptr || desc != g_lib.desc) {
            return Fail(code::kBadDescriptor, [&](TextWriter& t) {
                t.Text("QMX27_Open got ")
                    .Text(desc == nullptr ? "a null descriptor"
                                          : "a descriptor other than the one given to QMX27_Init");
            });
        }
        if (g_lib.stage != Stage::Initialised) {
            return FailText(code::kNotInitialised,
                            g_lib.stage == Stage::Closed
                                ? "QMX27_Open after QMX27_Close"
                                : "QMX27_Open before a successful QMX27_Init");
        }
        const Scenario& s = g_lib.scenario;
        if (ConnAddr != s.conn_addr || ConnPort != s.conn_port) {
            return Fail(code::kCrateNotFound, [&](TextWriter& t) {
                t.Text("no crate answers at ")
                    .Ipv4(ConnAddr)
                    .Char(':')
                    .Dec(ConnPort)
                    .Text(" (the crate is at ")
                    .Ipv4(s.conn_addr)
                    .Char(':')
                    .Dec(s.conn_port)
                    .Char(')');
            });
        }
        if (CrateId == nullptr)
            return FailText(code::kBadArgument, "QMX27_Open got a null CrateId");
        if (std::strcmp(CrateId, s.crate_id.c_str()) != 0) {
            return Fail(code::kCrateIdMismatch, [&](TextWriter& t) {
                t.Text("the crate at ")
                    .Ipv4(s.conn_addr)
                    .Char(':')
                    .Dec(s.conn_port)
                    .Text(" is ")
                    .Quoted(Bounded(s.crate_id.c_str(), kMaxCrateIdLength))
                    .Text(", not ")
                    .Quoted(Bounded(CrateId, kMaxCrateIdLength + 1));
            });
        }
        if (Slot != s.slot) {
            return Fail(code::kNoModuleInSlot, [&](TextWriter& t) {
                t.Text("crate slot ")
                    .Dec(Slot)
                    .Text(" holds no QMX27 module (it is in slot ")
                    .Dec(s.slot)
                    .Char(')');
            });
        }
        if (Firmware == nullptr || Firmware[0] == '\0') {
            return FailText(code::kFirmwareNameMissing, "QMX27_Open got no firmware file name");
        }
        WriteField(desc->ModuleName, sizeof desc->ModuleName, s.ident[0]);
        WriteField(desc->SerialNumber, sizeof desc->SerialNumber, s.ident[1]);
        WriteField(desc->FirmwareVersion, sizeof desc->FirmwareVersion, s.ident[2]);
        WriteField(desc->FirmwareDate, sizeof desc->FirmwareDate, s.ident[3]);
        WriteField(desc->FPGA_Version, sizeof desc->FPGA_Version, s.ident[4]);
        g_lib.stage = Stage::Opened;
        return 0;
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
    const std::int32_t call = NextCall(Op::CreateLChannel);
    FaultIfAsked(Op::CreateLChannel, call, args);
    const std::uint32_t word =
        g_lib.model.CreateChannel(PhysChannel, LevelHigh, LevelLow, Option1, Option2);
    LogCall(Op::CreateLChannel, args, [&](TextWriter& t) { t.Hex8(word); });
    return word;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor* desc) {
    ModuleModel::Request request{};
    if (desc != nullptr) {
        request.config_flag = desc->ConfigFlag;
        request.lchannel_count = desc->LChannelCount;
        for (int i = 0; i < kMaxLChannels; ++i) request.table[i] = desc->LChannelTable[i];
        request.fs = desc->Fs;
        request.base = desc->Base;
        request.acq_time_ms = desc->AcqTime;
    }
    const auto args = [&](TextWriter& t) {
        t.Text(" desc=").Text(DescWord(desc));
        if (desc == nullptr) return;
        t.Text(" ConfigFlag=")
            .Dec(request.config_flag)
            .Text(" LChannelCount=")
            .Dec(request.lchannel_count);
        t.Text(" LChannelTable=");
        for (int i = 0; i < kMaxLChannels; ++i) {
            if (i > 0) t.Char(',');
            t.Hex8(request.table[i]);
        }
        t.Text(" Fs=")
            .Real(request.fs)
            .Text(" Base=")
            .Dec(request.base)
            .Text(" AcqTime=")
            .Dec(request.acq_time_ms);
    };
    return RunCoded(Op::Config, args, [&](std::int32_t) -> std::int32_t {
        if (const std::int32_t failed = CheckOpened(desc, "QMX27_Config")) return failed;
        if (g_lib.model.running()) {
            return FailText(code::kWrongState,
                            "QMX27_Config while acquisition runs (QMX27_Stop first)");
        }
        ModuleModel::Applied applied{};
        const Status status = g_lib.model.Configure(request, applied);
        if (!status.ok()) return g_lib.errors.Keep(status);
        desc->Fs = applied.fs;
        desc->TbaseQnt = applied.tbase_qnt;
        const Scenario& s = g_lib.scenario;
        if (s.config_fs) desc->Fs = *s.config_fs;
        if (s.config_base) desc->Base = *s.config_base;
        if (s.config_acq_time) desc->AcqTime = *s.config_acq_time;
        if (s.config_tbase_qnt) desc->TbaseQnt = *s.config_tbase_qnt;
        if (s.config_lchannel_count) desc->LChannelCount = *s.config_lchannel_count;
        return 0;
    });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor* desc) {
    const auto args = [&](TextWriter& t) { t.Text(" desc=").Text(DescWord(desc)); };
    return RunCoded(Op::Start, args, [&](std::int32_t) -> std::int32_t {
        if (const std::int32_t failed = CheckOpened(desc, "QMX27_Start")) return failed;
        if (!g_lib.model.configured()) {
            return FailText(code::kWrongState, "QMX27_Start before a successful QMX27_Config");
        }
        if (g_lib.model.running())
            return FailText(code::kWrongState, "QMX27_Start while acquisition already runs");
        g_lib.model.Start(g_lib.scenario.pace);
        return 0;
    });
}

QMX27_API int32_t QMX27_CALL QMX27_Recv(ModuleDescriptor* desc, uint32_t* Buffer, uint32_t* Second,
                                        uint32_t Wanted, int32_t TimeoutMs) {
    const auto args = [&](TextWriter& t) {
        t.Text(" desc=").Text(DescWord(desc)).Text(" Buffer=").Text(PointerWord(Buffer));
        t.Text(" Second=")
            .Text(PointerWord(Second))
            .Text(" Wanted=")
            .Dec(Wanted)
            .Text(" TimeoutMs=")
            .Dec(TimeoutMs);
    };
    const std::int32_t call = NextCall(Op::Recv);
    FaultIfAsked(Op::Recv, call, args);
    const auto injected = g_lib.scenario.RecvFor(call);
    const auto finish = [&](std::int32_t result) {
        LogCall(Op::Recv, args, [&](TextWriter& t) { t.Dec(result); });
        return result;
    };
    if (injected.has_value() && *injected < 0) return finish(*injected);

    std::int32_t natural = 0;
    std::uint32_t available = 0;  // words of a new portion in g_lib.portion
    if (desc == nullptr || desc != g_lib.desc || g_lib.stage != Stage::Opened) {
        natural = code::kRecvBadDescriptor;
    } else if ((Buffer == nullptr && Wanted > 0) || Second != nullptr || TimeoutMs < 0) {
        natural = code::kRecvBadArgument;
    } else if (!g_lib.model.running()) {
        natural = code::kRecvNotRunning;
    } else if (Wanted > 0 && g_lib.model.AwaitPortion(TimeoutMs) == ModuleModel::Arrival::Ready) {
        g_lib.model.MeasurePortion(g_lib.portion);
        available = g_lib.model.PortionWords();
        natural = static_cast<std::int32_t>(available < Wanted ? available : Wanted);
    }
    if (!injected.has_value()) {
        if (natural > 0)
            std::memcpy(Buffer, g_lib.portion, static_cast<std::size_t>(natural) * sizeof *Buffer);
        return finish(natural);
    }
    // An injected count: that many words placed (at most Wanted), zeros past the portion.
    if (Buffer != nullptr) {
        const std::uint32_t place = static_cast<std::uint32_t>(*injected) < Wanted
                                        ? static_cast<std::uint32_t>(*injected)
                                        : Wanted;
        for (std::uint32_t i = 0; i < place; ++i) Buffer[i] = i < available ? g_lib.portion[i] : 0u;
    }
    return finish(*injected);
}

QMX27_API QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor* desc, uint32_t* Source,
                                                    uint32_t* Dest, double* Frequency,
                                                    uint32_t* WordCount) {
    const bool have_count = WordCount != nullptr;
    const std::uint32_t count = have_count ? *WordCount : 0;
    const auto args = [&](TextWriter& t) {
        t.Text(" desc=").Text(DescWord(desc)).Text(" Source=").Text(PointerWord(Source));
        t.Text(" Dest=")
            .Text(PointerWord(Dest))
            .Text(" Frequency=")
            .Text(PointerWord(Frequency))
            .Text(" WordCount=");
        have_count ? t.Dec(count) : t.Text("null");
    };
    return RunCoded(Op::ProcessData, args, [&](std::int32_t call) -> std::int32_t {
        if (const std::int32_t failed = CheckOpened(desc, "QMX27_ProcessData")) return failed;
        if (!g_lib.model.configured()) {
            return FailText(code::kWrongState,
                            "QMX27_ProcessData before a successful QMX27_Config");
        }
        if (Source == nullptr || Dest == nullptr || Frequency == nullptr || WordCount == nullptr) {
            return Fail(code::kBadArgument, [&](TextWriter& t) {
                t.Text("QMX27_ProcessData got a null ")
                    .Text(Source == nullptr      ? "Source"
                          : Dest == nullptr      ? "Dest"
                          : Frequency == nullptr ? "Frequency"
                                                 : "WordCount");
            });
        }
        const Status status = g_lib.model.Decode(Source, count, Dest, Frequency);
        if (!status.ok()) return g_lib.errors.Keep(status);
        *WordCount = g_lib.model.PortionWords();
        const std::int32_t channels =
            static_cast<std::int32_t>(g_lib.model.PortionWords()) / kWordsPerChannel;
        for (std::int32_t ch = 0; ch < channels; ++ch) {
            if (const double* value = g_lib.scenario.FreqFor(call, ch)) Frequency[ch] = *value;
        }
        return 0;
    });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor* desc) {
    const auto args = [&](TextWriter& t) { t.Text(" desc=").Text(DescWord(desc)); };
    return RunCoded(Op::Stop, args, [&](std::int32_t) -> std::int32_t {
        if (const std::int32_t failed = CheckOpened(desc, "QMX27_Stop")) return failed;
        if (!g_lib.model.running())
            return FailText(code::kWrongState, "QMX27_Stop while no acquisition runs");
        g_lib.model.Stop();
        return 0;
    });
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor* desc) {
    const auto args = [&](TextWriter& t) { t.Text(" desc=").Text(DescWord(desc)); };
    return RunCoded(Op::Close, args, [&](std::int32_t) -> std::int32_t {
        switch (g_lib.stage) {
            case Stage::None:
                return 0;  // nothing acquired: no Init, or it failed
            case Stage::Closed:
                return FailText(code::kWrongState, "QMX27_Close called again after QMX27_Close");
            case Stage::Initialised:
            case Stage::Opened:
                break;
        }
        if (desc != g_lib.desc) {
            return FailText(code::kBadDescriptor,
                            "QMX27_Close got a descriptor other than the one given to QMX27_Init");
        }
        g_lib.model.Stop();
        g_lib.stage = Stage::Closed;
        // The log stays open, so that texts asked for after Close are logged too.
        return 0;
    });
}

QMX27_API const char* QMX27_CALL QMX27_GetErrorString(QMX27_Result Code) {
    const auto args = [&](TextWriter& t) { t.Text(" Code=").Dec(Code); };
    const std::int32_t call = NextCall(Op::GetErrorString);
    FaultIfAsked(Op::GetErrorString, call, args);
    const char* text = nullptr;
    if (const TextOrNull* set = g_lib.scenario.TextFor(Code)) {
        text = set->is_null ? nullptr : set->bytes.c_str();
    } else {
        text = g_lib.errors.TextFor(Code);
    }
    LogCall(Op::GetErrorString, args,
            [&](TextWriter& t) { t.Text(text != nullptr ? "text" : "null"); });
    return text;
}

}  // extern "C"
