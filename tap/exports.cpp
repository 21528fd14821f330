// The ten operations of the QMX27 device library, forwarded unchanged to the
// real one and recorded as they happen. Only the program's calls are
// recorded: a call the target makes of these exports, from any thread, is
// forwarded unrecorded. Nothing here allocates after QMX27_Init. The tap
// writes to standard error only at an Init that starts it: where it records
// (unless QMX27TAP_QUIET is set), or why it cannot.
#include <cfenv>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "call_end.h"
#include "descriptor_changes.h"
#include "format/record_writer.h"
#include "format/session_format.h"
#include "qmx27api.h"
#include "recording.h"
#include "system.h"
#include "tap.h"
#include "target.h"

namespace qmx27tap {
namespace {

using qmx27format::Op;
namespace args = qmx27format::args;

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
    Target target;
    std::int32_t failure = code::kNotInitialised;
    char failure_text[2048] = "QMX27 tap: no QMX27_Init has succeeded";
    char unknown_text[128] = {};
    Recording recording;
    const ModuleDescriptor* desc = nullptr;  // the one the last QMX27_Init got
    // Init's descriptor from its success to a Close: what the calls without a
    // descriptor argument may change.
    const ModuleDescriptor* session = nullptr;
    std::int32_t configured = 0;  // channels of the caller's last Config, 0..16
    SeenText seen[kSeenTexts] = {};
    std::size_t seen_count = 0;
};

Tap g_tap;

// Says on standard error where the session is recorded, so that a tap left
// in place is noticed; QMX27TAP_QUIET (any value) keeps it silent.
void NoticeRecording(std::string_view name) noexcept {
    const char* quiet = std::getenv("QMX27TAP_QUIET");
    if (quiet != nullptr && quiet[0] != '\0') return;
    char name_buffer[1024];
    TextWriter named(name_buffer);
    named.Text(name);
    char line_buffer[2048];
    TextWriter line(line_buffer);
    line.Text("QMX27 tap: recording to ");
    if (named.Cut() || !platform::FullPath(named.View().data(), line)) line.Text(name);
    platform::WriteStandardError(line.View());
}

// The tap cannot record: its text goes to standard error as well as to the
// program, whose report may not be read at once.
std::int32_t Failed(std::int32_t code) noexcept {
    g_tap.failure = code;
    platform::WriteStandardError(g_tap.failure_text);
    return code;
}

// Loads the target and opens the recording; on failure nothing is left
// behind but the code and its text.
std::int32_t Start() noexcept {
    TextWriter text(g_tap.failure_text, sizeof g_tap.failure_text);
    char path_buffer[1024];
    TextWriter path(path_buffer, sizeof path_buffer);
    if (const std::int32_t failed = LoadTarget(&g_tap, g_tap.target, path, text)) {
        return Failed(failed);
    }
    char record_buffer[1024];
    TextWriter record(record_buffer, sizeof record_buffer);
    char why_buffer[1024];
    TextWriter why(why_buffer, sizeof why_buffer);
    if (!g_tap.recording.Open(path.View(), record, why)) {
        text.Text("QMX27 tap: cannot write the recording ")
            .Text(record.View())
            .Text(" (")
            .Text(why.View())
            .Char(')');
        UnloadTarget(g_tap.target);
        return Failed(code::kRecordNotWritable);
    }
    NoticeRecording(record.View());
    call_end::Install(g_tap.recording);
    g_tap.state = State::Forwarding;
    return 0;
}

const char* DescWord(const ModuleDescriptor* desc) noexcept {
    return qmx27format::DescWord(desc, g_tap.desc);
}

void RecordResult(std::int32_t result) noexcept {
    g_tap.recording.Out().Dec(result).Char('\n');
    g_tap.recording.Settings().Result(g_tap.recording.op(), g_tap.recording.number(), result);
}

std::uint64_t TextHash(const char* text) noexcept {
    std::uint64_t hash = 14695981039346656037ull;
    for (; *text != '\0'; ++text) {
        hash ^= static_cast<unsigned char>(*text);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The caller's floating-point state, held while the tap works: its flags
// saved and cleared, every trap masked; Restore puts it back as it was. On
// x86-64 the tap's arithmetic is SSE alone, so the SSE control and status
// register is all of it (two instructions, against a whole environment
// saved and loaded); elsewhere the whole floating-point environment.
class HeldFloatingPoint {
  public:
#if defined(__x86_64__)
    void Hold() noexcept {
        held_ = __builtin_ia32_stmxcsr();
        __builtin_ia32_ldmxcsr(kQuiet);
    }
    void Restore() noexcept { __builtin_ia32_ldmxcsr(held_); }

  private:
    static constexpr unsigned kQuiet = 0x1F80;  // all exceptions masked, no flag set
    unsigned held_ = kQuiet;
#else
    void Hold() noexcept { std::feholdexcept(&held_); }
    void Restore() noexcept { std::fesetenv(&held_); }

  private:
    std::fenv_t held_{};
#endif
};

// A call of the program as the tap records it: begun before forwarding,
// finished after. Active only for a call of the program (`caller`: the
// address the call returns to; `frame`: the export's) while the recording
// is open, and not made inside another call of the same thread (the
// library calling its own exports, a signal handler calling the tap). The
// recording's work neither sees nor leaves a trace in the floating-point
// state: flags and traps are held while it writes (a signalling NaN written
// raises nothing), and the program's state is back before the call is
// forwarded and before it returns.
class RecordedCall {
  public:
    RecordedCall(Op op, const void* caller, const void* frame) noexcept : op_(op) {
        if (!g_tap.recording.IsOpen() || InTarget(g_tap.target, caller)) return;
        slot_ = g_tap.recording.Enter(op, reinterpret_cast<std::uintptr_t>(frame), &token_);
        if (slot_ == nullptr) return;
        fp_.Hold();
    }
    ~RecordedCall() {
        if (slot_ != nullptr && !ended_) g_tap.recording.Leave(*slot_);
    }
    RecordedCall(const RecordedCall&) = delete;
    RecordedCall& operator=(const RecordedCall&) = delete;

    bool active() const noexcept { return slot_ != nullptr; }
    std::int32_t number() const noexcept { return g_tap.recording.number(); }
    TextWriter& Args() noexcept { return g_tap.recording.Args(*slot_); }
    // Before forwarding: the descriptor as it is, the pending record.
    void Pending(const ModuleDescriptor* desc) noexcept {
        changes_.Before(desc);
        const std::uint64_t now = platform::NowMicroseconds();
        g_tap.recording.Pending(*slot_, now);
        start_ = platform::NowMicroseconds();
        fp_.Restore();
    }
    // Starts the finished record; returns the writer positioned after "-> ".
    TextWriter& Finish() noexcept {
        fp_.Hold();  // as the call left it
        end_ = platform::NowMicroseconds();
        interrupt_ = static_cast<qmx27format::Interrupt>(slot_->interrupt);
        return g_tap.recording.Finish(*slot_, end_ - start_);
    }
    // The descriptor's fields the call filled or changed.
    void Descriptor(const ModuleDescriptor* desc, bool succeeded) noexcept {
        changes_.Record(g_tap.recording, op_, number(), desc, succeeded);
    }
    void End() noexcept {
        qmx27format::RecordWriter& settings = g_tap.recording.Settings();
        if (interrupt_ != qmx27format::Interrupt::None) settings.Raise(op_, number(), interrupt_);
        settings.Duration(op_, number(), end_ - start_);
        ended_ = true;
        g_tap.recording.End(*slot_);
        fp_.Restore();
    }

  private:
    Op op_;
    CallSlot* slot_ = nullptr;
    bool ended_ = false;
    volatile std::uint64_t token_ = 0;
    DescriptorChanges changes_;
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
    HeldFloatingPoint fp_;
    qmx27format::Interrupt interrupt_ = qmx27format::Interrupt::None;
};

// The common course of the operations that take only the descriptor.
QMX27_Result ForwardDescOnly(Op op, decltype(&::QMX27_Start) forward, ModuleDescriptor* desc,
                             const void* caller, const void* frame) noexcept {
    RecordedCall call(op, caller, frame);
    if (!call.active()) return forward(desc);
    args::DescOnly(call.Args(), DescWord(desc));
    call.Pending(desc);
    const QMX27_Result result = forward(desc);
    call.Finish();
    RecordResult(result);
    call.Descriptor(desc, result == 0);
    call.End();
    return result;
}

}  // namespace
}  // namespace qmx27tap

using namespace qmx27tap;

#define QMX27TAP_CALLER __builtin_return_address(0), __builtin_frame_address(0)

extern "C" {

QMX27_API QMX27_Result QMX27_CALL QMX27_Init(ModuleDescriptor* desc) {
    if (g_tap.state != State::Forwarding) {
        if (const std::int32_t failed = Start()) return failed;
    }
    RecordedCall call(Op::Init, QMX27TAP_CALLER);
    if (!call.active()) return g_tap.target.init(desc);
    g_tap.desc = desc;
    args::Init(call.Args(), args::InitState(desc));
    call.Pending(desc);
    const QMX27_Result result = g_tap.target.init(desc);
    if (result == 0) g_tap.session = desc;
    call.Finish();
    RecordResult(result);
    call.Descriptor(desc, result == 0);
    call.End();
    return result;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Open(ModuleDescriptor* desc, uint32_t ConnAddr,
                                             uint16_t ConnPort, char* CrateId, int32_t Slot,
                                             const char* Firmware) {
    if (g_tap.state != State::Forwarding) return g_tap.failure;
    RecordedCall call(Op::Open, QMX27TAP_CALLER);
    if (!call.active()) return g_tap.target.open(desc, ConnAddr, ConnPort, CrateId, Slot, Firmware);
    args::Open(call.Args(), DescWord(desc), desc, ConnAddr, ConnPort, CrateId, Slot, Firmware);
    call.Pending(desc);
    const QMX27_Result result =
        g_tap.target.open(desc, ConnAddr, ConnPort, CrateId, Slot, Firmware);
    call.Finish();
    RecordResult(result);
    call.Descriptor(desc, result == 0);
    call.End();
    return result;
}

QMX27_API uint32_t QMX27_CALL QMX27_CreateLChannel(int32_t PhysChannel, double* LevelHigh,
                                                   double* LevelLow, int32_t Option1,
                                                   int32_t Option2) {
    if (g_tap.state != State::Forwarding) return 0;
    RecordedCall call(Op::CreateLChannel, QMX27TAP_CALLER);
    if (!call.active())
        return g_tap.target.create_lchannel(PhysChannel, LevelHigh, LevelLow, Option1, Option2);
    args::CreateLChannel(call.Args(), PhysChannel, LevelHigh, LevelLow, Option1, Option2);
    const ModuleDescriptor* const session = g_tap.session;
    call.Pending(session);
    const uint32_t word =
        g_tap.target.create_lchannel(PhysChannel, LevelHigh, LevelLow, Option1, Option2);
    TextWriter& out = call.Finish();
    qmx27format::ChannelResult(out, word);
    out.Char('\n');
    g_tap.recording.Settings().LChannel(call.number(), word);
    call.Descriptor(session, false);
    call.End();
    return word;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Config(ModuleDescriptor* desc) {
    if (g_tap.state != State::Forwarding) return g_tap.failure;
    RecordedCall call(Op::Config, QMX27TAP_CALLER);
    if (!call.active()) return g_tap.target.config(desc);
    args::Config(call.Args(), DescWord(desc), desc);
    if (desc != nullptr) {
        const std::int32_t given = desc->LChannelCount;
        g_tap.configured = given < 0                     ? 0
                           : given > QMX27_MAX_LCHANNELS ? QMX27_MAX_LCHANNELS
                                                         : given;
    }
    call.Pending(desc);
    const QMX27_Result result = g_tap.target.config(desc);
    call.Finish();
    RecordResult(result);
    call.Descriptor(desc, result == 0);
    call.End();
    return result;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Start(ModuleDescriptor* desc) {
    if (g_tap.state != State::Forwarding) return g_tap.failure;
    return ForwardDescOnly(Op::Start, g_tap.target.start, desc, QMX27TAP_CALLER);
}

QMX27_API int32_t QMX27_CALL QMX27_Recv(ModuleDescriptor* desc, uint32_t* Buffer, uint32_t* Second,
                                        uint32_t Wanted, int32_t TimeoutMs) {
    if (g_tap.state != State::Forwarding) return -1;
    RecordedCall call(Op::Recv, QMX27TAP_CALLER);
    if (!call.active()) return g_tap.target.recv(desc, Buffer, Second, Wanted, TimeoutMs);
    args::Recv(call.Args(), DescWord(desc), Buffer, Second, Wanted, TimeoutMs);
    call.Pending(desc);
    const int32_t received = g_tap.target.recv(desc, Buffer, Second, Wanted, TimeoutMs);
    TextWriter& out = call.Finish();
    out.Dec(received).Char('\n');
    g_tap.recording.Settings().Recv(call.number(), received);
    // The words placed: never more than wanted, whatever the result says.
    if (received > 0 && Buffer != nullptr) {
        const std::uint32_t placed = static_cast<std::uint32_t>(received) < Wanted
                                         ? static_cast<std::uint32_t>(received)
                                         : Wanted;
        if (placed > 0) g_tap.recording.Settings().Words(call.number(), Buffer, placed);
    }
    call.Descriptor(desc, false);
    call.End();
    return received;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_ProcessData(ModuleDescriptor* desc, uint32_t* Source,
                                                    uint32_t* Dest, double* Frequency,
                                                    uint32_t* WordCount) {
    if (g_tap.state != State::Forwarding) return g_tap.failure;
    RecordedCall call(Op::ProcessData, QMX27TAP_CALLER);
    if (!call.active()) return g_tap.target.process_data(desc, Source, Dest, Frequency, WordCount);
    args::ProcessData(call.Args(), DescWord(desc), Source, Dest, Frequency, WordCount);
    call.Pending(desc);
    const QMX27_Result result = g_tap.target.process_data(desc, Source, Dest, Frequency, WordCount);
    call.Finish();
    RecordResult(result);
    call.Descriptor(desc, false);
    // The values a caller reads: as many as the channels it configured,
    // whatever count the library leaves in the descriptor.
    if (result == 0 && Frequency != nullptr) {
        qmx27format::RecordWriter& settings = g_tap.recording.Settings();
        for (std::int32_t ch = 0; ch < g_tap.configured; ++ch)
            settings.Freq(call.number(), ch, Frequency[ch]);
    }
    call.End();
    return result;
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Stop(ModuleDescriptor* desc) {
    if (g_tap.state != State::Forwarding) return g_tap.failure;
    return ForwardDescOnly(Op::Stop, g_tap.target.stop, desc, QMX27TAP_CALLER);
}

QMX27_API QMX27_Result QMX27_CALL QMX27_Close(ModuleDescriptor* desc) {
    // Nothing was acquired without a target: releasing it succeeds.
    if (g_tap.state != State::Forwarding) return 0;
    const QMX27_Result result =
        ForwardDescOnly(Op::Close, g_tap.target.close, desc, QMX27TAP_CALLER);
    g_tap.session = nullptr;  // the caller may release the descriptor now
    return result;
}

QMX27_API const char* QMX27_CALL QMX27_GetErrorString(QMX27_Result Code) {
    if (g_tap.state != State::Forwarding) {
        if (Code == g_tap.failure) return g_tap.failure_text;
        TextWriter text(g_tap.unknown_text, sizeof g_tap.unknown_text);
        text.Text("QMX27 tap: no device library is loaded (code ").Dec(Code).Char(')');
        return g_tap.unknown_text;
    }
    RecordedCall call(Op::GetErrorString, QMX27TAP_CALLER);
    if (!call.active()) return g_tap.target.get_error_string(Code);
    args::GetErrorString(call.Args(), Code);
    const ModuleDescriptor* const session = g_tap.session;
    call.Pending(session);
    const char* text = g_tap.target.get_error_string(Code);
    TextWriter& out = call.Finish();
    qmx27format::TextResult(out, text);
    out.Char('\n');
    // text.<CODE> the first time; a code whose text changes gets text.<CODE>.<N>.
    const std::uint64_t hash = text != nullptr ? TextHash(text) : 0;
    SeenText* seen = nullptr;
    for (std::size_t i = 0; i < g_tap.seen_count; ++i) {
        if (g_tap.seen[i].code == Code) seen = &g_tap.seen[i];
    }
    const bool same = seen != nullptr && seen->is_null == (text == nullptr) && seen->hash == hash;
    if (!same) {
        const std::int32_t number = call.number();
        const bool per_call = seen != nullptr || g_tap.seen_count == kSeenTexts;
        g_tap.recording.Settings().Text(Code, per_call ? &number : nullptr, text);
        if (seen == nullptr && g_tap.seen_count < kSeenTexts) {
            g_tap.seen[g_tap.seen_count++] = {Code, text == nullptr, hash};
        }
    }
    call.Descriptor(session, false);
    call.End();
    return text;
}

}  // extern "C"
