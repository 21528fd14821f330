// The ten operations of the QMX27 device library, forwarded unchanged to the
// real one and recorded as they happen. Nothing here allocates after
// QMX27_Init, and nothing is written to the console.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform.h"
#include "qmx27api.h"
#include "recording.h"
#include "tap.h"

namespace qmx27tap {
namespace {

using InitFn = QMX27_Result(QMX27_CALL*)(ModuleDescriptor*);
using OpenFn = QMX27_Result(QMX27_CALL*)(ModuleDescriptor*, uint32_t, uint16_t, char*, int32_t,
                                         const char*);
using CreateLChannelFn = uint32_t(QMX27_CALL*)(int32_t, double*, double*, int32_t, int32_t);
using RecvFn = int32_t(QMX27_CALL*)(ModuleDescriptor*, uint32_t*, uint32_t*, uint32_t, int32_t);
using ProcessDataFn = QMX27_Result(QMX27_CALL*)(ModuleDescriptor*, uint32_t*, uint32_t*, double*,
                                                uint32_t*);
using GetErrorStringFn = const char*(QMX27_CALL*)(QMX27_Result);

enum Op {
    kInit,
    kOpen,
    kCreateLChannel,
    kConfig,
    kStart,
    kRecv,
    kProcessData,
    kStop,
    kClose,
    kGetErrorString,
    kOpCount
};

constexpr const char* kOpNames[kOpCount] = {"Init",  "Open",          "CreateLChannel", "Config",
                                            "Start", "Recv",          "ProcessData",    "Stop",
                                            "Close", "GetErrorString"};

struct Target {
    InitFn init = nullptr;
    OpenFn open = nullptr;
    CreateLChannelFn create_lchannel = nullptr;
    InitFn config = nullptr;
    InitFn start = nullptr;
    RecvFn recv = nullptr;
    ProcessDataFn process_data = nullptr;
    InitFn stop = nullptr;
    InitFn close = nullptr;
    GetErrorStringFn get_error_string = nullptr;
};

// Fields of the descriptor that a program reads, as the recording names them.
enum class Kind { Hex32, Unsigned16, Signed32, Real, Text };
struct Field {
    const char* name;
    std::size_t offset;
    std::size_t size;
    Kind kind;
};
constexpr Field kFields[] = {
    {"ConnAddr", offsetof(ModuleDescriptor, ConnAddr), 4, Kind::Hex32},
    {"ConnPort", offsetof(ModuleDescriptor, ConnPort), 2, Kind::Unsigned16},
    {"CrateId", offsetof(ModuleDescriptor, CrateId), QMX27_CRATE_ID_FIELD_SIZE, Kind::Text},
    {"ConfigFlag", offsetof(ModuleDescriptor, ConfigFlag), 4, Kind::Signed32},
    {"LChannelCount", offsetof(ModuleDescriptor, LChannelCount), 4, Kind::Signed32},
    {"Fs", offsetof(ModuleDescriptor, Fs), 8, Kind::Real},
    {"Base", offsetof(ModuleDescriptor, Base), 2, Kind::Unsigned16},
    {"AcqTime", offsetof(ModuleDescriptor, AcqTime), 4, Kind::Signed32},
    {"TbaseQnt", offsetof(ModuleDescriptor, TbaseQnt), 4, Kind::Signed32},
    {"ModuleName", offsetof(ModuleDescriptor, ModuleName), QMX27_MODULE_NAME_SIZE, Kind::Text},
    {"SerialNumber", offsetof(ModuleDescriptor, SerialNumber), QMX27_SERIAL_NUMBER_SIZE,
     Kind::Text},
    {"FirmwareVersion", offsetof(ModuleDescriptor, FirmwareVersion), QMX27_FIRMWARE_VERSION_SIZE,
     Kind::Text},
    {"FirmwareDate", offsetof(ModuleDescriptor, FirmwareDate), QMX27_FIRMWARE_DATE_SIZE,
     Kind::Text},
    {"FPGA_Version", offsetof(ModuleDescriptor, FPGA_Version), QMX27_FPGA_VERSION_SIZE, Kind::Text},
};
constexpr std::size_t kFieldCount = sizeof kFields / sizeof kFields[0];
constexpr std::size_t kCrateIdField = 2;
constexpr std::size_t kFirstIdentField = 9;

// The fields an operation fills, recorded after it succeeded even when the
// library left a value unchanged, under the stand-in's own setting when
// there is one (the first call of that operation).
struct OwnFields {
    std::size_t first, last;  // indexes into kFields, inclusive
    const char* setting;      // "crate", "ident", "config"
};

// Texts of result codes seen so far, to notice when one changes.
struct SeenText {
    std::int32_t code;
    bool is_null;
    std::uint64_t hash;
};
constexpr std::size_t kSeenTexts = 64;

enum class State { Idle, Forwarding };

struct Tap {
    State state = State::Idle;
    void* library = nullptr;
    Target target;
    std::int32_t failure = code::kNotInitialised;
    char failure_text[2048] = "QMX27 tap: no QMX27_Init has succeeded";
    char unknown_text[128] = {};
    Recording recording;
    const ModuleDescriptor* desc = nullptr;  // the one the last QMX27_Init got
    std::int32_t calls[kOpCount] = {};
    int depth = 0;  // calls of the tap in progress (a target calling its own exports)
    unsigned char before[sizeof(ModuleDescriptor)] = {};
    SeenText seen[kSeenTexts] = {};
    std::size_t seen_count = 0;
};

Tap g_tap;

std::int32_t NextCall(Op op) noexcept {
    std::int32_t& count = g_tap.calls[op];
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
    return count;
}

// ---- Loading the target ------------------------------------------------------

template <class Fn>
bool Resolve(Fn& slot, const char* name, TextWriter& missing) noexcept {
    slot = reinterpret_cast<Fn>(platform::FindExport(g_tap.library, name));
    if (slot == nullptr) {
        if (missing.View().size() > 0) missing.Text(", ");
        missing.Text(name);
    }
    return slot != nullptr;
}

std::int32_t Fail(std::int32_t code) noexcept {
    if (g_tap.library != nullptr) platform::UnloadLibrary(g_tap.library);
    g_tap.library = nullptr;
    g_tap.target = {};
    g_tap.failure = code;
    return code;
}

void TwoDigits(TextWriter& out, int value) noexcept {
    if (value < 10) out.Char('0');
    out.Dec(value);
}

// Loads the target and opens the recording; on failure nothing is left
// behind but the code and its text.
std::int32_t Start() noexcept {
    TextWriter text(g_tap.failure_text, sizeof g_tap.failure_text);
    char path_buffer[1024];
    TextWriter path(path_buffer, sizeof path_buffer);
    const char* named = std::getenv("QMX27TAP_TARGET");
    if (named != nullptr && named[0] != '\0') {
        if (!platform::HasDirectoryPart(named)) path.Text(platform::kCurrentDirectoryPrefix);
        path.Text(named);
    } else if (!platform::DirectoryOf(&g_tap, path)) {
        text.Text("QMX27 tap: cannot load the device library ")
            .Text(platform::kDefaultTargetName)
            .Text(" (the tap's own directory is not known)");
        return Fail(code::kTargetNotLoaded);
    } else {
        path.Text(platform::kDefaultTargetName);
    }

    char why_buffer[1024];
    TextWriter why(why_buffer, sizeof why_buffer);
    g_tap.library = platform::LoadLibraryFile(path_buffer, why);
    if (g_tap.library == nullptr) {
        text.Text("QMX27 tap: cannot load the device library ")
            .Text(path.View())
            .Text(" (")
            .Text(why.View())
            .Char(')');
        return Fail(code::kTargetNotLoaded);
    }
    why.Reset();
    Target& t = g_tap.target;
    bool complete = Resolve(t.init, "QMX27_Init", why);
    complete &= Resolve(t.open, "QMX27_Open", why);
    complete &= Resolve(t.create_lchannel, "QMX27_CreateLChannel", why);
    complete &= Resolve(t.config, "QMX27_Config", why);
    complete &= Resolve(t.start, "QMX27_Start", why);
    complete &= Resolve(t.recv, "QMX27_Recv", why);
    complete &= Resolve(t.process_data, "QMX27_ProcessData", why);
    complete &= Resolve(t.stop, "QMX27_Stop", why);
    complete &= Resolve(t.close, "QMX27_Close", why);
    complete &= Resolve(t.get_error_string, "QMX27_GetErrorString", why);
    if (!complete) {
        text.Text("QMX27 tap: the device library ")
            .Text(path.View())
            .Text(" lacks ")
            .Text(why.View());
        return Fail(code::kTargetIncomplete);
    }
    // Named by a path that leads back to the tap: forwarding would never end.
    // (The tap's own address, not &QMX27_Init, which a preloaded library
    // may take the place of.)
    if (platform::SameModule(reinterpret_cast<const void*>(t.init), &g_tap)) {
        text.Text("QMX27 tap: cannot load the device library ")
            .Text(path.View())
            .Text(" (it is the tap itself)");
        return Fail(code::kTargetNotLoaded);
    }

    char record_buffer[1024];
    TextWriter record(record_buffer, sizeof record_buffer);
    why.Reset();
    bool created = false;
    const char* named_record = std::getenv("QMX27TAP_RECORD");
    if (named_record != nullptr && named_record[0] != '\0') {
        record.Text(named_record);
        bool existed = false;
        created = g_tap.recording.Create(record_buffer, false, existed, why);
    } else {
        // A new file in the working directory, named by the date and time.
        const platform::DateTime now = platform::LocalNow();
        for (int attempt = 1; attempt <= 100 && !created; ++attempt) {
            record.Reset();
            why.Reset();
            record.Text("qmx27tap-").Dec(now.year);
            TwoDigits(record, now.month);
            TwoDigits(record, now.day);
            TwoDigits(record.Char('-'), now.hour);
            TwoDigits(record, now.minute);
            TwoDigits(record, now.second);
            if (attempt > 1) record.Char('-').Dec(attempt);
            record.Text(".txt");
            bool existed = false;
            created = g_tap.recording.Create(record_buffer, true, existed, why);
            if (!created && !existed) break;
        }
    }
    if (!created) {
        text.Text("QMX27 tap: cannot write the recording ")
            .Text(record.View())
            .Text(" (")
            .Text(why.View())
            .Char(')');
        return Fail(code::kRecordNotWritable);
    }

    TextWriter& out = g_tap.recording.Out();
    const platform::DateTime now = platform::LocalNow();
    out.Text("# QMX27 session recorded by the tap: a scenario file of the stand-in device\n");
    out.Text("# library (tap/README.md). Device library: ").Quoted(path.View()).Char('\n');
    out.Text("# Started ").Dec(now.year);
    TwoDigits(out.Char('-'), now.month);
    TwoDigits(out.Char('-'), now.day);
    TwoDigits(out.Char(' '), now.hour);
    TwoDigits(out.Char(':'), now.minute);
    TwoDigits(out.Char(':'), now.second);
    out.Text(" local time.\n");
    out.Text("# One call per comment line: seconds since the start, +duration, the call\n");
    out.Text("# and its result; then the settings that play it back (durations in\n");
    out.Text("# microseconds). QMX27SIM_SCENARIO=<this file> makes the stand-in replay it.\n");
    out.Text("replay = on\n");
    g_tap.recording.Flush();
    if (!g_tap.recording.IsOpen()) {
        text.Text("QMX27 tap: cannot write the recording ")
            .Text(record.View())
            .Text(" (write failed)");
        return Fail(code::kRecordNotWritable);
    }
    g_tap.state = State::Forwarding;
    return 0;
}

// ---- Recording helpers -------------------------------------------------------

bool Recordable() noexcept { return g_tap.depth == 1 && g_tap.recording.IsOpen(); }

const char* DescWord(const ModuleDescriptor* desc) noexcept {
    if (desc == nullptr) return "null";
    return desc == g_tap.desc ? "same" : "other";
}

const char* PointerWord(const void* p) noexcept { return p != nullptr ? "set" : "null"; }

std::size_t BoundedLength(const char* text, std::size_t limit) noexcept {
    std::size_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return n;
}

// Keeps the descriptor as it is before a call, to see what the call changed.
void Snapshot(const ModuleDescriptor* desc) noexcept {
    if (desc != nullptr) std::memcpy(g_tap.before, desc, sizeof g_tap.before);
}

bool FieldChanged(const Field& field, const unsigned char* after) noexcept {
    const unsigned char* was = g_tap.before + field.offset;
    const unsigned char* now = after + field.offset;
    if (field.kind != Kind::Text) return std::memcmp(was, now, field.size) != 0;
    // A text is what a reader sees: the bytes up to its terminator.
    const auto* a = reinterpret_cast<const char*>(was);
    const auto* b = reinterpret_cast<const char*>(now);
    const std::size_t length = BoundedLength(b, field.size);
    return BoundedLength(a, field.size) != length || std::memcmp(a, b, length) != 0;
}

void WriteValue(TextWriter& out, const Field& field, const unsigned char* desc) noexcept {
    const unsigned char* at = desc + field.offset;
    switch (field.kind) {
        case Kind::Hex32: {
            std::uint32_t value;
            std::memcpy(&value, at, 4);
            out.Hex8(value);
            break;
        }
        case Kind::Unsigned16: {
            std::uint16_t value;
            std::memcpy(&value, at, 2);
            out.Dec(value);
            break;
        }
        case Kind::Signed32: {
            std::int32_t value;
            std::memcpy(&value, at, 4);
            out.Dec(value);
            break;
        }
        case Kind::Real: {
            double value;
            std::memcpy(&value, at, 8);
            out.SignedReal(value);
            break;
        }
        case Kind::Text: {
            const auto* text = reinterpret_cast<const char*>(at);
            out.Quoted(std::string_view(text, BoundedLength(text, field.size)));
            break;
        }
    }
}

// The descriptor's fields after a call: those the operation fills (after a
// success) and every other one the call changed.
void RecordDescriptor(std::int32_t number, const ModuleDescriptor* desc, bool succeeded,
                      const OwnFields* own) noexcept {
    if (desc == nullptr) return;
    const auto* after = reinterpret_cast<const unsigned char*>(desc);
    TextWriter& out = g_tap.recording.Out();
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        const Field& field = kFields[i];
        const bool is_own = succeeded && own != nullptr && i >= own->first && i <= own->last;
        if (!is_own && !FieldChanged(field, after)) continue;
        bool plain = is_own && number == 1;
        // crate.CrateId holds at most 33 bytes: an unterminated one needs the per-call form.
        if (plain && i == kCrateIdField &&
            BoundedLength(reinterpret_cast<const char*>(after + field.offset), field.size) ==
                field.size)
            plain = false;
        if (plain) {
            out.Text(own->setting).Char('.').Text(field.name);
        } else {
            g_tap.recording.Key("desc").Char('.').Text(field.name);
        }
        out.Text(" = ");
        WriteValue(out, field, after);
        out.Char('\n');
    }
}

void RecordResult(std::int32_t result) noexcept {
    TextWriter& out = g_tap.recording.Out();
    out.Dec(result).Char('\n');
    g_tap.recording.Key("result").Text(" = ").Dec(result).Char('\n');
}

void RecordDuration(std::uint64_t start, std::uint64_t end) noexcept {
    g_tap.recording.Key("duration")
        .Text(" = ")
        .Dec(static_cast<std::int64_t>(end - start))
        .Char('\n');
}

std::uint64_t TextHash(const char* text) noexcept {
    std::uint64_t hash = 14695981039346656037ull;
    for (; *text != '\0'; ++text) {
        hash ^= static_cast<unsigned char>(*text);
        hash *= 1099511628211ull;
    }
    return hash;
}

// A call's record: begun before forwarding, finished after.
class CallRecord {
  public:
    explicit CallRecord(Op op) noexcept {
        ++g_tap.depth;
        if (g_tap.depth == 1) number_ = NextCall(op);
        active_ = Recordable();
        if (active_) g_tap.recording.Begin(kOpNames[op], number_, platform::NowMicroseconds());
    }
    ~CallRecord() { --g_tap.depth; }
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    bool active() const noexcept { return active_; }
    std::int32_t number() const noexcept { return number_; }
    TextWriter& Args() noexcept { return g_tap.recording.Args(); }
    void Pending() noexcept {
        g_tap.recording.Pending();
        start_ = platform::NowMicroseconds();
    }
    // Starts the finished record; returns the writer positioned after "-> ".
    TextWriter& Finish() noexcept {
        end_ = platform::NowMicroseconds();
        return g_tap.recording.Finish(end_ - start_);
    }
    void End() noexcept {
        RecordDuration(start_, end_);
        g_tap.recording.End();
    }

  private:
    std::int32_t number_ = 0;
    bool active_ = false;
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
};

// The common course of the operations that take only the descriptor.
QMX27_Result ForwardDescOnly(Op op, InitFn forward, ModuleDescriptor* desc,
                             const OwnFields* own) noexcept {
    CallRecord call(op);
    if (!call.active()) return forward(desc);
    call.Args().Text(" desc=").Text(DescWord(desc));
    Snapshot(desc);
    call.Pending();
    const QMX27_Result result = forward(desc);
    call.Finish();
    RecordResult(result);
    RecordDescriptor(call.number(), desc, result == 0, own);
    call.End();
    return result;
}

}  // namespace
}  // namespace qmx27tap

using namespace qmx27tap;

extern "C" {

QMX27_API QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc) {
    if (g_tap.state != State::Forwarding) {
        if (const std::int32_t failed = Start()) return failed;
    }
    bool zeroed = desc != nullptr;
    if (desc != nullptr) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(desc);
        for (std::size_t i = 0; i < sizeof(ModuleDescriptor) && zeroed; ++i) zeroed = bytes[i] == 0;
    }
    g_tap.desc = desc;
    static const OwnFields own = {0, kCrateIdField, "crate"};
    CallRecord call(kInit);
    if (!call.active()) return g_tap.target.init(desc);
    call.Args().Text(" desc=").Text(desc == nullptr ? "null" : zeroed ? "zeroed" : "dirty");
    Snapshot(desc);
    call.Pending();
    const QMX27_Result result = g_tap.target.init(desc);
    call.Finish();
    RecordResult(result);
    RecordDescriptor(call.number(), desc, result == 0, &own);
    call.End();
    return result;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Open(ModuleDescriptor* desc, uint32_t ConnAddr,
                                             uint16_t ConnPort, char* CrateId, int32_t Slot,
                                             const char* Firmware) {
    if (g_tap.state != State::Forwarding) return g_tap.failure;
    CallRecord call(kOpen);
    if (!call.active()) return g_tap.target.open(desc, ConnAddr, ConnPort, CrateId, Slot, Firmware);
    const bool in_desc = desc != nullptr && CrateId == desc->CrateId;
    TextWriter& args = call.Args();
    args.Text(" desc=").Text(DescWord(desc)).Text(" ConnAddr=").Hex8(ConnAddr);
    args.Text(" ConnPort=").Dec(ConnPort).Text(" CrateId=");
    if (CrateId == nullptr) {
        args.Text("null");
    } else if (in_desc) {
        args.Quoted(std::string_view(CrateId, BoundedLength(CrateId, sizeof desc->CrateId)));
    } else {
        args.QuotedUnbounded(CrateId);
    }
    args.Text(" CrateIdAddr=").Text(in_desc ? "desc" : "other").Text(" Slot=").Dec(Slot);
    args.Text(" Firmware=");
    if (Firmware == nullptr) {
        args.Text("null");
    } else {
        args.QuotedUnbounded(Firmware);
    }
    Snapshot(desc);
    call.Pending();
    const QMX27_Result result =
        g_tap.target.open(desc, ConnAddr, ConnPort, CrateId, Slot, Firmware);
    call.Finish();
    RecordResult(result);
    static const OwnFields own = {kFirstIdentField, kFieldCount - 1, "ident"};
    RecordDescriptor(call.number(), desc, result == 0, &own);
    call.End();
    return result;
}

QMX27_API uint32_t QMX27_CALL QMX27_CreateLChannel(int32_t PhysChannel, double* LevelHigh,
                                                   double* LevelLow, int32_t Option1,
                                                   int32_t Option2) {
    if (g_tap.state != State::Forwarding) return 0;
    CallRecord call(kCreateLChannel);
    if (!call.active())
        return g_tap.target.create_lchannel(PhysChannel, LevelHigh, LevelLow, Option1, Option2);
    TextWriter& args = call.Args();
    args.Text(" PhysChannel=").Dec(PhysChannel).Text(" LevelHigh=");
    LevelHigh != nullptr ? args.Real(*LevelHigh) : args.Text("null");
    args.Text(" LevelLow=");
    LevelLow != nullptr ? args.Real(*LevelLow) : args.Text("null");
    args.Text(" Option1=").Dec(Option1).Text(" Option2=").Dec(Option2);
    call.Pending();
    const uint32_t word =
        g_tap.target.create_lchannel(PhysChannel, LevelHigh, LevelLow, Option1, Option2);
    TextWriter& out = call.Finish();
    out.Hex8(word).Char('\n');
    out.Text("lchannel.").Dec(call.number()).Text(" = ").Hex8(word).Char('\n');
    call.End();
    return word;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor* desc) {
    if (g_tap.state != State::Forwarding) return g_tap.failure;
    CallRecord call(kConfig);
    if (!call.active()) return g_tap.target.config(desc);
    TextWriter& args = call.Args();
    args.Text(" desc=").Text(DescWord(desc));
    if (desc != nullptr) {
        args.Text(" ConfigFlag=").Dec(desc->ConfigFlag);
        args.Text(" LChannelCount=").Dec(desc->LChannelCount).Text(" LChannelTable=");
        for (int i = 0; i < QMX27_MAX_LCHANNELS; ++i) {
            if (i > 0) args.Char(',');
            args.Hex8(desc->LChannelTable[i]);
        }
        args.Text(" Fs=").Real(desc->Fs).Text(" Base=").Dec(desc->Base);
        args.Text(" AcqTime=").Dec(desc->AcqTime);
    }
    Snapshot(desc);
    call.Pending();
    const QMX27_Result result = g_tap.target.config(desc);
    call.Finish();
    RecordResult(result);
    // LChannelCount, Fs, Base, AcqTime, TbaseQnt: the stand-in's config.*.
    static const OwnFields own = {4, 8, "config"};
    RecordDescriptor(call.number(), desc, result == 0, &own);
    call.End();
    return result;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor* desc) {
    if (g_tap.state != State::Forwarding) return g_tap.failure;
    return ForwardDescOnly(kStart, g_tap.target.start, desc, nullptr);
}

QMX27_API int32_t QMX27_CALL QMX27_Recv(ModuleDescriptor* desc, uint32_t* Buffer, uint32_t* Second,
                                        uint32_t Wanted, int32_t TimeoutMs) {
    if (g_tap.state != State::Forwarding) return -1;
    CallRecord call(kRecv);
    if (!call.active()) return g_tap.target.recv(desc, Buffer, Second, Wanted, TimeoutMs);
    TextWriter& args = call.Args();
    args.Text(" desc=").Text(DescWord(desc)).Text(" Buffer=").Text(PointerWord(Buffer));
    args.Text(" Second=").Text(PointerWord(Second)).Text(" Wanted=").Dec(Wanted);
    args.Text(" TimeoutMs=").Dec(TimeoutMs);
    Snapshot(desc);
    call.Pending();
    const int32_t received = g_tap.target.recv(desc, Buffer, Second, Wanted, TimeoutMs);
    TextWriter& out = call.Finish();
    out.Dec(received).Char('\n');
    out.Text("recv.").Dec(call.number()).Text(" = ").Dec(received).Char('\n');
    // The words placed: never more than wanted, whatever the result says.
    if (received > 0 && Buffer != nullptr) {
        const std::uint32_t placed = static_cast<std::uint32_t>(received) < Wanted
                                         ? static_cast<std::uint32_t>(received)
                                         : Wanted;
        if (placed > 0) {
            out.Text("words.").Dec(call.number()).Text(" =");
            for (std::uint32_t i = 0; i < placed; ++i) out.Char(' ').Hex8(Buffer[i]);
            out.Char('\n');
        }
    }
    RecordDescriptor(call.number(), desc, false, nullptr);
    call.End();
    return received;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor* desc, uint32_t* Source,
                                                    uint32_t* Dest, double* Frequency,
                                                    uint32_t* WordCount) {
    if (g_tap.state != State::Forwarding) return g_tap.failure;
    CallRecord call(kProcessData);
    if (!call.active()) return g_tap.target.process_data(desc, Source, Dest, Frequency, WordCount);
    TextWriter& args = call.Args();
    args.Text(" desc=").Text(DescWord(desc)).Text(" Source=").Text(PointerWord(Source));
    args.Text(" Dest=").Text(PointerWord(Dest)).Text(" Frequency=").Text(PointerWord(Frequency));
    args.Text(" WordCount=");
    WordCount != nullptr ? args.Dec(*WordCount) : args.Text("null");
    Snapshot(desc);
    call.Pending();
    const QMX27_Result result = g_tap.target.process_data(desc, Source, Dest, Frequency, WordCount);
    call.Finish();
    RecordResult(result);
    RecordDescriptor(call.number(), desc, false, nullptr);
    // The values a caller reads: as many as the descriptor's count says, at most 16.
    if (result == 0 && desc != nullptr && Frequency != nullptr) {
        const std::int32_t count =
            desc->LChannelCount < QMX27_MAX_LCHANNELS ? desc->LChannelCount : QMX27_MAX_LCHANNELS;
        TextWriter& out = g_tap.recording.Out();
        for (std::int32_t ch = 0; ch < count; ++ch) {
            out.Text("freq.").Dec(call.number()).Char('.').Dec(ch).Text(" = ");
            out.SignedReal(Frequency[ch]).Char('\n');
        }
    }
    call.End();
    return result;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor* desc) {
    if (g_tap.state != State::Forwarding) return g_tap.failure;
    return ForwardDescOnly(kStop, g_tap.target.stop, desc, nullptr);
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor* desc) {
    // Nothing was acquired without a target: releasing it succeeds.
    if (g_tap.state != State::Forwarding) return 0;
    return ForwardDescOnly(kClose, g_tap.target.close, desc, nullptr);
}

QMX27_API const char* QMX27_CALL QMX27_GetErrorString(QMX27_Result Code) {
    if (g_tap.state != State::Forwarding) {
        if (Code == g_tap.failure) return g_tap.failure_text;
        TextWriter text(g_tap.unknown_text, sizeof g_tap.unknown_text);
        text.Text("QMX27 tap: no device library is loaded (code ").Dec(Code).Char(')');
        return g_tap.unknown_text;
    }
    CallRecord call(kGetErrorString);
    if (!call.active()) return g_tap.target.get_error_string(Code);
    call.Args().Text(" Code=").Dec(Code);
    call.Pending();
    const char* text = g_tap.target.get_error_string(Code);
    TextWriter& out = call.Finish();
    out.Text(text != nullptr ? "text" : "null").Char('\n');
    // text.<CODE> the first time; a code whose text changes gets text.<CODE>.<N>.
    const std::uint64_t hash = text != nullptr ? TextHash(text) : 0;
    SeenText* seen = nullptr;
    for (std::size_t i = 0; i < g_tap.seen_count; ++i) {
        if (g_tap.seen[i].code == Code) seen = &g_tap.seen[i];
    }
    const bool same = seen != nullptr && seen->is_null == (text == nullptr) && seen->hash == hash;
    if (!same) {
        out.Text("text.").Dec(Code);
        if (seen != nullptr || g_tap.seen_count == kSeenTexts) out.Char('.').Dec(call.number());
        out.Text(" = ");
        text != nullptr ? out.QuotedUnbounded(text) : out.Text("null");
        out.Char('\n');
        if (seen == nullptr && g_tap.seen_count < kSeenTexts) {
            g_tap.seen[g_tap.seen_count++] = {Code, text == nullptr, hash};
        }
    }
    call.End();
    return text;
}

}  // extern "C"
