// The one writer of a recording's lines: its settings, each key written by
// its pattern (session_format.h, key::), and its comments. The tap, the
// session tool's cut and the tests' recordings all write through it; the
// call comment and call line come from session_format.h. Nothing here
// allocates or locks: the tap writes from a call in progress, and a key from
// a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qmx27api.h"
#include "session_format.h"
#include "text_writer.h"

namespace qmx27format {

// The values a key's placeholders take, in the pattern's order: {op} and
// {rop} take `op`; {n}, {code}, {ch} and {in} the numbers one after the
// other; {field} the field's name.
struct KeyValues {
    Op op = Op::Init;
    std::int64_t numbers[3] = {0, 0, 0};
    std::string_view field;
};

// A key's pattern cut once into its literal pieces and placeholders, so
// that writing a key is a few copies (the keys of key:: are cut at compile
// time, KeyForm of key::kFreq and so on).
class KeyForm {
  public:
    constexpr explicit KeyForm(std::string_view pattern) noexcept {
        while (count_ < kMaxPieces) {
            const std::size_t open = pattern.find('{');
            Piece& piece = pieces_[count_++];
            piece.text = pattern.substr(0, open);
            if (open == std::string_view::npos) return;
            const std::size_t close = pattern.find('}', open);
            const std::string_view name = pattern.substr(open + 1, close - open - 1);
            piece.hole = name == "op" || name == "rop" ? Hole::Op
                         : name == "field"             ? Hole::Field
                                                       : Hole::Number;
            if (close == std::string_view::npos) return;
            pattern.remove_prefix(close + 1);
        }
    }
    TextWriter& Write(TextWriter& out, const KeyValues& values) const noexcept;

  private:
    enum class Hole : std::uint8_t { None, Op, Number, Field };
    struct Piece {
        std::string_view text;
        Hole hole = Hole::None;
    };
    static constexpr std::size_t kMaxPieces = 5;  // four placeholders at most
    Piece pieces_[kMaxPieces] = {};
    std::size_t count_ = 0;
};

// Writes the key `pattern` names with `values` in its placeholders.
TextWriter& WriteKey(TextWriter& out, std::string_view pattern, const KeyValues& values) noexcept;

// "<key> = " for the setting of call `n` of `op` (fault, raise, result,
// duration): the start of a line that a value ends.
TextWriter& CallKey(TextWriter& out, const KeyForm& key, Op op, std::int32_t n) noexcept;
TextWriter& CallKey(TextWriter& out, std::string_view pattern, Op op, std::int32_t n) noexcept;

// The keys of key:: that the writer writes, cut.
inline constexpr KeyForm kFaultKey{key::kFault};
inline constexpr KeyForm kRaiseKey{key::kRaise};

class RecordWriter {
  public:
    // Lines end in `line_end`: a recording's own ("\r\n" in one from
    // Windows), or "\n" for a writer that turns them into the platform's.
    explicit RecordWriter(TextWriter& out, std::string_view line_end = "\n") noexcept
        : out_(out), end_(line_end) {}

    TextWriter& out() noexcept { return out_; }

    // "# <text>": a comment line.
    void Comment(std::string_view text) noexcept;
    // replay = on: the file is a recording.
    void Replay() noexcept;
    // ends_early = "<why>".
    void EndsEarly(std::string_view why) noexcept;
    // The header's line that says an end mark is to come, and the end mark
    // itself (session_format.h): the last line of a finished recording.
    void EndMarkToCome() noexcept;
    void EndMark(std::uint64_t calls, std::uint64_t bytes) noexcept;

    // The settings of call `n` of `op`.
    void Result(Op op, std::int32_t n, std::int64_t result) noexcept;
    void Duration(Op op, std::int32_t n, std::uint64_t microseconds) noexcept;
    void Raise(Op op, std::int32_t n, Interrupt interrupt) noexcept;
    void LChannel(std::int32_t n, std::uint32_t word) noexcept;
    void Recv(std::int32_t n, std::int32_t received) noexcept;
    void Words(std::int32_t n, const std::uint32_t* words, std::size_t count) noexcept;
    void Freq(std::int32_t n, std::int32_t channel, double value) noexcept;
    // text.<CODE> (`n` null) or text.<CODE>.<N>: the text quoted, or null.
    void Text(std::int32_t code, const std::int32_t* n, const char* text) noexcept;
    void Text(std::int32_t code, const std::int32_t* n, bool is_null,
              std::string_view text) noexcept;
    // A descriptor field's value after call `n` of `op`: the field's own
    // setting ("<setting>.<Field>") when `plain`, else desc.<Op>.<N>.<Field>.
    void Field(Op op, std::int32_t n, const DescriptorField& field, const ModuleDescriptor& desc,
               bool plain) noexcept;

  private:
    TextWriter& TextKey(std::int32_t code, const std::int32_t* n) noexcept;
    // The line's end: one byte as one byte.
    void End() noexcept {
        end_.size() == 1 ? static_cast<void>(out_.Char(end_.front()))
                         : static_cast<void>(out_.Text(end_));
    }

    TextWriter& out_;
    std::string_view end_;
};

}  // namespace qmx27format
