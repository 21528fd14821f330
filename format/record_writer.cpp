#include "record_writer.h"

namespace qmx27format {

TextWriter& WriteKey(TextWriter& out, std::string_view pattern, const KeyValues& values) noexcept {
    std::size_t number = 0;
    while (!pattern.empty()) {
        const std::size_t open = pattern.find('{');
        out.Text(pattern.substr(0, open));
        if (open == std::string_view::npos) break;
        const std::size_t close = pattern.find('}', open);
        const std::string_view name = pattern.substr(open + 1, close - open - 1);
        if (name == "op" || name == "rop") {
            out.Text(OpName(values.op));
        } else if (name == "field") {
            out.Text(values.field);
        } else if (number < std::size(values.numbers)) {
            out.Dec(values.numbers[number++]);
        }
        if (close == std::string_view::npos) break;
        pattern.remove_prefix(close + 1);
    }
    return out;
}

TextWriter& CallKey(TextWriter& out, std::string_view pattern, Op op, std::int32_t n) noexcept {
    return WriteKey(out, pattern, {op, {n}, {}}).Text(" = ");
}

TextWriter& CallKey(TextWriter& out, std::string_view pattern, Op op, std::int32_t first,
                    std::int32_t n) noexcept {
    return WriteKey(out, pattern, {op, {first, n}, {}}).Text(" = ");
}

void RecordWriter::Comment(std::string_view text) noexcept {
    out_.Text("# ").Text(text).Text(end_);
}

void RecordWriter::Replay() noexcept { out_.Text(key::kReplay).Text(" = on").Text(end_); }

void RecordWriter::EndMarkToCome() noexcept { out_.Text(kHeaderEndMark).Text(end_); }

void RecordWriter::EndMark(std::uint64_t calls, std::uint64_t bytes) noexcept {
    qmx27format::EndMark(out_, calls, bytes).Text(end_);
}

void RecordWriter::EndsEarly(std::string_view why) noexcept {
    out_.Text(key::kEndsEarly).Text(" = ").Quoted(why).Text(end_);
}

void RecordWriter::Result(Op op, std::int32_t n, std::int64_t result) noexcept {
    CallKey(out_, key::kResult, op, n).Dec(result).Text(end_);
}

void RecordWriter::Duration(Op op, std::int32_t n, std::uint64_t microseconds) noexcept {
    CallKey(out_, key::kDuration, op, n).Dec(static_cast<std::int64_t>(microseconds)).Text(end_);
}

void RecordWriter::Raise(Op op, std::int32_t n, Interrupt interrupt) noexcept {
    CallKey(out_, key::kRaise, op, n).Text(InterruptName(interrupt)).Text(end_);
}

void RecordWriter::LChannel(std::int32_t n, std::uint32_t word) noexcept {
    WriteKey(out_, key::kLChannel, {Op::CreateLChannel, {n}, {}}).Text(" = ").Hex8(word).Text(end_);
}

void RecordWriter::Recv(std::int32_t n, std::int32_t received) noexcept {
    WriteKey(out_, key::kRecv, {Op::Recv, {n}, {}}).Text(" = ").Dec(received).Text(end_);
}

void RecordWriter::Words(std::int32_t n, const std::uint32_t* words, std::size_t count) noexcept {
    WriteKey(out_, key::kWords, {Op::Recv, {n}, {}}).Text(" =");
    for (std::size_t i = 0; i < count; ++i) out_.Char(' ').Hex8(words[i]);
    out_.Text(end_);
}

void RecordWriter::Freq(std::int32_t n, std::int32_t channel, double value) noexcept {
    WriteKey(out_, key::kFreq, {Op::ProcessData, {n, channel}, {}})
        .Text(" = ")
        .SignedReal(value)
        .Text(end_);
}

TextWriter& RecordWriter::TextKey(std::int32_t code, const std::int32_t* n) noexcept {
    if (n != nullptr) return CallKey(out_, key::kCallText, Op::GetErrorString, code, *n);
    return WriteKey(out_, key::kText, {Op::GetErrorString, {code}, {}}).Text(" = ");
}

void RecordWriter::Text(std::int32_t code, const std::int32_t* n, const char* text) noexcept {
    TextKey(code, n);
    text != nullptr ? out_.QuotedUnbounded(text) : out_.Text("null");
    out_.Text(end_);
}

void RecordWriter::Text(std::int32_t code, const std::int32_t* n, bool is_null,
                        std::string_view text) noexcept {
    TextKey(code, n);
    is_null ? out_.Text("null") : out_.Quoted(text);
    out_.Text(end_);
}

void RecordWriter::Field(Op op, std::int32_t n, const DescriptorField& field,
                         const ModuleDescriptor& desc, bool plain) noexcept {
    if (plain) {
        out_.Text(field.setting).Char('.').Text(field.name);
    } else {
        WriteKey(out_, key::kDesc, {op, {n}, field.name});
    }
    out_.Text(" = ");
    WriteFieldValue(out_, field, desc);
    out_.Text(end_);
}

}  // namespace qmx27format
