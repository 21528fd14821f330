/*
 * Writes the lines of a recording piece by piece into one TextWriter. KeyForm::Write walks a
 * pattern already cut into pieces and fills its placeholders from a KeyValues; CallKey adds the
 * equals sign. The RecordWriter methods put the value after it and end the line, so a key written
 * alone leaves its line open for the caller to finish.
 */
#include "record_writer.h"

namespace qmx27format {

namespace {

constexpr KeyForm kResultKey{key::kResult};
constexpr KeyForm kDurationKey{key::kDuration};
constexpr KeyForm kDescKey{key::kDesc};
constexpr KeyForm kLChannelKey{key::kLChannel};
constexpr KeyForm kRecvKey{key::kRecv};
constexpr KeyForm kWordsKey{key::kWords};
constexpr KeyForm kFreqKey{key::kFreq};
constexpr KeyForm kTextKey{key::kText};
constexpr KeyForm kCallTextKey{key::kCallText};

}  // namespace

// Writes each piece as its literal text, then its placeholder. A pattern a.{op}.{n} is held as
// "a." with Op, "." with Number and an empty piece with None, so n = 3 gives a., the operation's
// name, a dot and 3.
TextWriter& KeyForm::Write(TextWriter& out, const KeyValues& values) const noexcept {
    std::size_t number = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const Piece& piece = pieces_[i];
        if (piece.text.size() == 1) {
            out.Char(piece.text.front());
        } else if (!piece.text.empty()) {
            out.Text(piece.text);
        }
        switch (piece.hole) {
            case Hole::None:
                break;
            case Hole::Op:
                out.Text(OpName(values.op));
                break;
            case Hole::Field:
                out.Text(values.field);
                break;
            case Hole::Number:
                // Number placeholders take the values in turn, whatever their names in the
                // pattern. The bound keeps a pattern with more than three of them from reading
                // past the array; the extra ones write nothing.
                if (number < std::size(values.numbers)) out.Dec(values.numbers[number++]);
                break;
        }
    }
    return out;
}

TextWriter& WriteKey(TextWriter& out, std::string_view pattern, const KeyValues& values) noexcept {
    return KeyForm(pattern).Write(out, values);
}

TextWriter& CallKey(TextWriter& out, const KeyForm& key, Op op, std::int32_t n) noexcept {
    return key.Write(out, {op, {n}, {}}).Text(" = ");
}

TextWriter& CallKey(TextWriter& out, std::string_view pattern, Op op, std::int32_t n) noexcept {
    return CallKey(out, KeyForm(pattern), op, n);
}

void RecordWriter::Comment(std::string_view text) noexcept {
    out_.Text("# ").Text(text);
    End();
}

void RecordWriter::Replay() noexcept {
    out_.Text(key::kReplay).Text(" = on");
    End();
}

void RecordWriter::EndMarkToCome() noexcept { out_.Text(kHeaderEndMark).Text(end_); }

void RecordWriter::EndMark(std::uint64_t calls, std::uint64_t bytes) noexcept {
    // Qualified because the member of the same name hides the namespace's function here.
    qmx27format::EndMark(out_, calls, bytes).Text(end_);
}

void RecordWriter::EndsEarly(std::string_view why) noexcept {
    out_.Text(key::kEndsEarly).Text(" = ").Quoted(why);
    End();
}

void RecordWriter::Result(Op op, std::int32_t n, std::int64_t result) noexcept {
    CallKey(out_, kResultKey, op, n).Dec(result);
    End();
}

void RecordWriter::Duration(Op op, std::int32_t n, std::uint64_t microseconds) noexcept {
    CallKey(out_, kDurationKey, op, n).Dec(static_cast<std::int64_t>(microseconds));
    End();
}

void RecordWriter::Raise(Op op, std::int32_t n, Interrupt interrupt) noexcept {
    CallKey(out_, kRaiseKey, op, n).Text(InterruptName(interrupt));
    End();
}

void RecordWriter::LChannel(std::int32_t n, std::uint32_t word) noexcept {
    kLChannelKey.Write(out_, {Op::CreateLChannel, {n}, {}}).Text(" = ").Hex8(word);
    End();
}

void RecordWriter::Recv(std::int32_t n, std::int32_t received) noexcept {
    kRecvKey.Write(out_, {Op::Recv, {n}, {}}).Text(" = ").Dec(received);
    End();
}

void RecordWriter::Words(std::int32_t n, const std::uint32_t* words, std::size_t count) noexcept {
    // No space after the equals sign, since each word brings its own; with a count of 0 the line
    // ends there and words is not read.
    kWordsKey.Write(out_, {Op::Recv, {n}, {}}).Text(" =");
    for (std::size_t i = 0; i < count; ++i) out_.Char(' ').Hex8(words[i]);
    End();
}

void RecordWriter::Freq(std::int32_t n, std::int32_t channel, double value) noexcept {
    // The numbers must stand in the pattern's order: n fills its first number placeholder, channel
    // the second.
    kFreqKey.Write(out_, {Op::ProcessData, {n, channel}, {}}).Text(" = ").SignedReal(value);
    End();
}

TextWriter& RecordWriter::TextKey(std::int32_t code, const std::int32_t* n) noexcept {
    if (n != nullptr)
        return kCallTextKey.Write(out_, {Op::GetErrorString, {code, *n}, {}}).Text(" = ");
    return kTextKey.Write(out_, {Op::GetErrorString, {code}, {}}).Text(" = ");
}

void RecordWriter::Text(std::int32_t code, const std::int32_t* n, const char* text) noexcept {
    TextKey(code, n);
    // A null text is the bare word, so it stays distinct from a text that reads null, which is
    // quoted.
    text != nullptr ? out_.QuotedUnbounded(text) : out_.Text("null");
    End();
}

void RecordWriter::Text(std::int32_t code, const std::int32_t* n, bool is_null,
                        std::string_view text) noexcept {
    TextKey(code, n);
    // The flag alone decides: an empty text is still written quoted.
    is_null ? out_.Text("null") : out_.Quoted(text);
    End();
}

void RecordWriter::Field(Op op, std::int32_t n, const DescriptorField& field,
                         const ModuleDescriptor& desc, bool plain) noexcept {
    // The plain form carries neither op nor n, so the line itself does not say which call it
    // belongs to.
    if (plain) {
        out_.Text(field.setting).Char('.').Text(field.name);
    } else {
        kDescKey.Write(out_, {op, {n}, field.name});
    }
    out_.Text(" = ");
    WriteFieldValue(out_, field, desc);
    End();
}

}  // namespace qmx27format
