#include "session_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qmx27format {

std::string_view OpName(Op op) noexcept {
    static constexpr std::string_view kNames[kOpCount] = {
        "Init", "Open",        "CreateLChannel", "Config", "Start",
        "Recv", "ProcessData", "Stop",           "Close",  "GetErrorString",
    };
    return kNames[static_cast<std::size_t>(op)];
}

bool ReturnsCode(Op op) noexcept {
    return op != Op::CreateLChannel && op != Op::Recv && op != Op::GetErrorString;
}

const char* FaultName(Fault fault) noexcept {
    switch (fault) {
        case Fault::Segv:
            return "SIGSEGV";
        case Fault::Fpe:
            return "SIGFPE";
        case Fault::Ill:
            return "SIGILL";
        case Fault::Bus:
            return "SIGBUS";
        case Fault::Abort:
            return "SIGABRT";
        case Fault::Exit:
            return "exit";
        case Fault::StackOverflow:
            return "stack-overflow";
        case Fault::Unknown:
            return "unknown";
        case Fault::None:
            break;
    }
    return "none";
}

std::string_view ExitName(std::int32_t status) noexcept {
    struct Names {
        char text[256][9];
        Names() noexcept {
            for (int n = 0; n < 256; ++n) std::snprintf(text[n], sizeof text[n], "exit %d", n);
        }
    };
    static const Names names;
    if (status < 0 || status > 255) return FaultName(Fault::Exit);
    return names.text[status];
}

bool FaultFromName(std::string_view name, Fault& fault, std::int32_t& exit_status) noexcept {
    constexpr std::string_view kExit = "exit ";
    if (name.size() > kExit.size() && name.size() <= kExit.size() + 3 &&
        name.substr(0, kExit.size()) == kExit) {
        std::int32_t status = 0;
        for (const char c : name.substr(kExit.size())) {
            if (c < '0' || c > '9') return false;
            status = status * 10 + (c - '0');
        }
        if (status > 255) return false;
        fault = Fault::Exit;
        exit_status = status;
        return true;
    }
    for (Fault candidate : {Fault::Segv, Fault::Fpe, Fault::Ill, Fault::Bus, Fault::Abort,
                            Fault::Exit, Fault::StackOverflow, Fault::Unknown}) {
        if (name == FaultName(candidate)) {
            fault = candidate;
            return true;
        }
    }
    return false;
}

namespace {

struct NamedInterrupt {
    Interrupt interrupt;
    const char* name;
};
constexpr NamedInterrupt kInterrupts[] = {
    {Interrupt::Int, "SIGINT"},   {Interrupt::Term, "SIGTERM"}, {Interrupt::Hup, "SIGHUP"},
    {Interrupt::Quit, "SIGQUIT"}, {Interrupt::Usr1, "SIGUSR1"}, {Interrupt::Alrm, "SIGALRM"},
    {Interrupt::Xcpu, "SIGXCPU"},
};

}  // namespace

bool InterruptFromName(std::string_view name, Interrupt& interrupt) noexcept {
    for (const NamedInterrupt& known : kInterrupts) {
        if (name == known.name) {
            interrupt = known.interrupt;
            return true;
        }
    }
    return false;
}

const char* InterruptName(Interrupt interrupt) noexcept {
    for (const NamedInterrupt& known : kInterrupts) {
        if (known.interrupt == interrupt) return known.name;
    }
    return "none";
}

// ---- The descriptor's fields ------------------------------------------------

std::string_view FieldText(const ModuleDescriptor& desc, const DescriptorField& field) noexcept {
    return BoundedText(reinterpret_cast<const char*>(&desc) + field.offset, field.size);
}

void WriteFieldValue(TextWriter& out, const DescriptorField& field,
                     const ModuleDescriptor& desc) noexcept {
    const auto* at = reinterpret_cast<const unsigned char*>(&desc) + field.offset;
    switch (field.kind) {
        case FieldKind::Hex32: {
            std::uint32_t value;
            std::memcpy(&value, at, sizeof value);
            out.Hex8(value);
            break;
        }
        case FieldKind::Unsigned16: {
            std::uint16_t value;
            std::memcpy(&value, at, sizeof value);
            out.Dec(value);
            break;
        }
        case FieldKind::Signed32: {
            std::int32_t value;
            std::memcpy(&value, at, sizeof value);
            out.Dec(value);
            break;
        }
        case FieldKind::Real: {
            double value;
            std::memcpy(&value, at, sizeof value);
            out.SignedReal(value);
            break;
        }
        case FieldKind::Text:
            out.Quoted(FieldText(desc, field));
            break;
    }
}

void StoreFieldValue(ModuleDescriptor& desc, const DescriptorField& field,
                     const FieldValue& value) noexcept {
    auto* at = reinterpret_cast<unsigned char*>(&desc) + field.offset;
    switch (field.kind) {
        case FieldKind::Hex32: {
            const auto v = static_cast<std::uint32_t>(value.integer);
            std::memcpy(at, &v, sizeof v);
            break;
        }
        case FieldKind::Unsigned16: {
            const auto v = static_cast<std::uint16_t>(value.integer);
            std::memcpy(at, &v, sizeof v);
            break;
        }
        case FieldKind::Signed32: {
            const auto v = static_cast<std::int32_t>(value.integer);
            std::memcpy(at, &v, sizeof v);
            break;
        }
        case FieldKind::Real:
            std::memcpy(at, &value.real, sizeof value.real);
            break;
        case FieldKind::Text:
            WriteField(reinterpret_cast<char*>(at), field.size, value.text);
            break;
    }
}

// ---- Call lines ---------------------------------------------------------------

const char* DescWord(const ModuleDescriptor* desc, const ModuleDescriptor* session) noexcept {
    if (desc == nullptr) return "null";
    return desc == session ? "same" : "other";
}

const char* PointerWord(const void* pointer) noexcept {
    return pointer != nullptr ? "set" : "null";
}

TextWriter& CallName(TextWriter& out, Op op) noexcept {
    return out.Text("QMX27_").Text(OpName(op));
}

TextWriter& ResultArrow(TextWriter& out) noexcept { return out.Text(" -> "); }

namespace args {
namespace {

void Desc(TextWriter& out, const char* desc_word) noexcept { out.Text(" desc=").Text(desc_word); }

void QuotedOrNull(TextWriter& out, const char* text) noexcept {
    text == nullptr ? out.Text("null") : out.QuotedUnbounded(text);
}

void RealOrNull(TextWriter& out, const double* value) noexcept {
    value == nullptr ? out.Text("null") : out.Real(*value);
}

}  // namespace

const char* InitState(const ModuleDescriptor* desc) noexcept {
    if (desc == nullptr) return "null";
    const auto* bytes = reinterpret_cast<const unsigned char*>(desc);
    for (std::size_t i = 0; i < sizeof(ModuleDescriptor); ++i) {
        if (bytes[i] != 0) return "dirty";
    }
    return "zeroed";
}

void Init(TextWriter& out, const char* state) noexcept { Desc(out, state); }

void Open(TextWriter& out, const char* desc_word, const ModuleDescriptor* desc,
          std::uint32_t conn_addr, std::uint16_t conn_port, const char* crate_id, std::int32_t slot,
          const char* firmware) noexcept {
    const bool in_desc = desc != nullptr && crate_id == desc->CrateId;
    Desc(out, desc_word);
    out.Text(" ConnAddr=").Hex8(conn_addr).Text(" ConnPort=").Dec(conn_port).Text(" CrateId=");
    if (in_desc) {
        out.Quoted(BoundedText(crate_id, sizeof desc->CrateId));  // at most to the field's end
    } else {
        QuotedOrNull(out, crate_id);
    }
    out.Text(" CrateIdAddr=").Text(in_desc ? "desc" : "other").Text(" Slot=").Dec(slot);
    out.Text(" Firmware=");
    QuotedOrNull(out, firmware);
}

void CreateLChannel(TextWriter& out, std::int32_t phys_channel, const double* level_high,
                    const double* level_low, std::int32_t option1, std::int32_t option2) noexcept {
    out.Text(" PhysChannel=").Dec(phys_channel).Text(" LevelHigh=");
    RealOrNull(out, level_high);
    out.Text(" LevelLow=");
    RealOrNull(out, level_low);
    out.Text(" Option1=").Dec(option1).Text(" Option2=").Dec(option2);
}

void Config(TextWriter& out, const char* desc_word, const ModuleDescriptor* given) noexcept {
    Desc(out, desc_word);
    if (given == nullptr) return;
    out.Text(" ConfigFlag=").Dec(given->ConfigFlag);
    out.Text(" LChannelCount=").Dec(given->LChannelCount).Text(" LChannelTable=");
    for (int i = 0; i < QMX27_MAX_LCHANNELS; ++i) {
        if (i > 0) out.Char(',');
        out.Hex8(given->LChannelTable[i]);
    }
    out.Text(" Fs=").Real(given->Fs).Text(" Base=").Dec(given->Base);
    out.Text(" AcqTime=").Dec(given->AcqTime);
}

void DescOnly(TextWriter& out, const char* desc_word) noexcept { Desc(out, desc_word); }

void Recv(TextWriter& out, const char* desc_word, const void* buffer, const void* second,
          std::uint32_t wanted, std::int32_t timeout_ms) noexcept {
    Desc(out, desc_word);
    out.Text(" Buffer=").Text(PointerWord(buffer)).Text(" Second=").Text(PointerWord(second));
    out.Text(" Wanted=").Dec(wanted).Text(" TimeoutMs=").Dec(timeout_ms);
}

void ProcessData(TextWriter& out, const char* desc_word, const void* source, const void* dest,
                 const void* frequency, const std::uint32_t* word_count) noexcept {
    Desc(out, desc_word);
    out.Text(" Source=").Text(PointerWord(source)).Text(" Dest=").Text(PointerWord(dest));
    out.Text(" Frequency=").Text(PointerWord(frequency)).Text(" WordCount=");
    word_count == nullptr ? out.Text("null") : out.Dec(*word_count);
}

void GetErrorString(TextWriter& out, std::int32_t code) noexcept { out.Text(kCode).Dec(code); }

}  // namespace args

void ChannelResult(TextWriter& out, std::uint32_t word) noexcept { out.Hex8(word); }

void TextResult(TextWriter& out, const char* text) noexcept {
    out.Text(text != nullptr ? "text" : "null");
}

TextWriter& CallComment(TextWriter& out, std::uint64_t at_us, const std::uint64_t* duration_us,
                        Op op) noexcept {
    out.Text("# ").Seconds(at_us);
    if (duration_us != nullptr) out.Text(" +").Seconds(*duration_us);
    return CallName(out.Char(' '), op);
}

namespace {

// "12.345678" as microseconds, taken off the front of `text`.
bool ReadSeconds(std::string_view& text, std::uint64_t& us) noexcept {
    std::size_t i = 0;
    std::uint64_t whole = 0;
    // At most 12 digits of seconds: no overflow, and 31,000 years.
    while (i < text.size() && i < 12 && text[i] >= '0' && text[i] <= '9') {
        whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
        ++i;
    }
    if (i == 0 || i + 7 > text.size() || text[i] != '.') return false;
    std::uint64_t fraction = 0;
    for (std::size_t k = i + 1; k < i + 7; ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        fraction = fraction * 10 + static_cast<std::uint64_t>(text[k] - '0');
    }
    us = whole * 1000000u + fraction;
    text.remove_prefix(i + 7);
    return true;
}

}  // namespace

bool ReadCallComment(std::string_view text, CallCommentView& call, std::string_view& why) noexcept {
    why = {};
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (!ReadSeconds(text, call.at_us)) return false;
    call.has_duration = false;
    if (text.substr(0, 2) == " +") {
        text.remove_prefix(2);
        if (!ReadSeconds(text, call.duration_us)) {
            why = "a call comment with a malformed duration";
            return true;
        }
        call.has_duration = true;
    }
    if (text.substr(0, 7) != " QMX27_") {
        why = "a call comment without the operation";
        return true;
    }
    text.remove_prefix(7);
    const std::size_t name_end = std::min(text.find(' '), text.size());
    bool found = false;
    for (std::size_t op = 0; op < kOpCount && !found; ++op) {
        if (OpName(static_cast<Op>(op)) == text.substr(0, name_end)) {
            call.op = static_cast<Op>(op);
            found = true;
        }
    }
    if (!found) {
        why = "a call comment of an unknown operation";
        return true;
    }
    text.remove_prefix(name_end);
    const std::size_t arrow = text.rfind(" -> ");
    if (arrow == std::string_view::npos) {
        why = "a call comment without its result";
        return true;
    }
    call.args = text.substr(0, arrow);
    call.result = text.substr(arrow + 4);
    return true;
}

TextWriter& EndMark(TextWriter& out, std::uint64_t calls, std::uint64_t bytes) noexcept {
    return out.Text(kEndMark)
        .Dec(static_cast<std::int64_t>(calls))
        .Text(" calls, ")
        .Dec(static_cast<std::int64_t>(bytes))
        .Text(" bytes before this line.");
}

bool ReadEndMark(std::string_view line, std::uint64_t& calls, std::uint64_t& bytes) noexcept {
    if (line.substr(0, kEndMark.size()) != kEndMark) return false;
    line.remove_prefix(kEndMark.size());
    const auto number = [&line](std::uint64_t& value) {
        if (line.empty() || line.front() < '0' || line.front() > '9') return false;
        value = 0;
        while (!line.empty() && line.front() >= '0' && line.front() <= '9') {
            if (value > (UINT64_MAX - 9) / 10) return false;
            value = value * 10 + static_cast<std::uint64_t>(line.front() - '0');
            line.remove_prefix(1);
        }
        return true;
    };
    constexpr std::string_view kCalls = " calls, ", kBytes = " bytes before this line.";
    if (!number(calls) || line.substr(0, kCalls.size()) != kCalls) return false;
    line.remove_prefix(kCalls.size());
    return number(bytes) && line == kBytes;
}

}  // namespace qmx27format
