/*
 * Maps each key pattern of a scenario to functions that store its parsed value, and answers
 * questions about that table. A row can hold two functions: `apply` writes into the Scenario,
 * `record` into the CallRecord of one call. Both take the numbers captured from the key's
 * placeholders as Context::index, in pattern order. For a matched key, ValueKind must come before
 * ReadValue, which cannot read a FieldValue; CallOfSetting then tells which call a `record`
 * function is for. SettingsStartingWith, KeyFirstSegment and FirstSegmentIs narrow the candidate
 * rows cheaply, using kShapes, a compile-time table with the same indexes as kSettings.
 */
#include "scenario_settings.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "session_format.h"

namespace qmx27sim::scenario_syntax {
namespace {

// Valid only for a capture of {op} or {rop}: the cast itself does not check that the number names
// an operation.
Op OpAt(const Context& c, int i) { return static_cast<Op>(c.index[i]); }
std::int32_t I32(const Context& c, int i) { return static_cast<std::int32_t>(c.index[i]); }
// Meant for values read as Int32, Count or Millis: ReadInteger has already held those within
// int32, so the cast drops no bits.
std::int32_t I32(const Value& v) { return static_cast<std::int32_t>(v.integer); }
// Input numbers in keys count from 1 and the array from 0, so a captured 3 selects signals[2]. A
// captured 0 would wrap to a huge index; the capture must already be in range here. Changes works
// the same way.
InputSignal& Input(Scenario& s, const Context& c) {
    return s.signals[static_cast<std::size_t>(c.index[0] - 1)];
}
InputChanges& Changes(Scenario& s, const Context& c) {
    return s.changes[static_cast<std::size_t>(c.index[0] - 1)];
}
void SetIdent(Scenario& s, IdentField field, Value& v) {
    // The text is moved out, so `v` must be read anew before its text is used again.
    s.ident[static_cast<std::size_t>(field)] = std::move(v.text.bytes);
    // One bit per field marks it as given, which keeps an ident set to "" distinct from one not
    // mentioned. The field with enum value 2 sets 0x04; the 8-bit mask has room for values 0 to 7.
    s.ident_given |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(field));
}

// desc.<Op>.<N>.<Field>: written after the call.
void RecordDesc(CallRecord& r, const Context& c, Value& v) {
    if (r.field_count >= r.fields.size()) return;  // one per field: duplicates are refused
    CallRecord::Field& f = r.fields[r.field_count++];
    f.field = static_cast<std::uint8_t>(c.index[2]);
    // Integer and real are both copied without looking at the field's kind; only the one that
    // ValueKind chose for this field was filled by the value just read.
    f.integer = v.integer;
    f.real = v.real;
    // Cut to the fixed array of the record. std::string::copy writes no terminator, so text_size
    // is what tells a reader where the bytes end.
    const std::size_t n = std::min(v.text.bytes.size(), f.text.size());
    v.text.bytes.copy(f.text.data(), n);
    f.text_size = static_cast<std::uint8_t>(n);
}

// text.<CODE>.<N>: one text of the call after the other in its bytes.
void RecordText(CallRecord& r, const Context& c, Value& v) {
    if (r.text_count >= r.texts.size()) return;
    CallRecord::Text& t = r.texts[r.text_count++];
    t.code = I32(c, 0);
    t.is_null = v.text.is_null;
    // An offset, not a pointer: appending later texts may move the buffer of r.bytes.
    t.offset = r.bytes.size();
    t.size = t.is_null ? 0 : v.text.bytes.size();
    if (!t.is_null) r.bytes.append(v.text.bytes);
    // Every stored text gets a closing zero byte, a null one included, so each has an offset of
    // its own. Starting from empty bytes, "ab", null and "c" get offsets 0, 3 and 4 and leave 6
    // bytes. `size` leaves the zero byte out.
    r.bytes.push_back('\0');
}

// Op::Init is just a filler here: CallOfSetting takes the operation from index[0] because op_index
// is not negative.
constexpr CallOf kOpCall{0, Op::Init, 1};  // "<what>.{op}.{n}..."
// The -1 makes CallOfSetting use `op` as it stands. `n_index` is the capture that holds the call
// number: 0 for "recv.{n}", but 1 for "text.{code}.{n}", where the code comes first.
constexpr CallOf Fixed(Op op, std::uint8_t n_index) { return {-1, op, n_index}; }

// One row per setting; placeholders as in scenario_keys.h. A new setting is
// a new row here and, where it changes a call, a look-up used by Inject.
constexpr Setting kSettings[] = {
    {"log", Kind::Path,
     [](Scenario& s, const Context& c, Value& v) {
         s.log_path = std::move(v.text.bytes);
         s.log_line = c.line;
     }},
    {"replay", Kind::OnOff, [](Scenario& s, const Context&, Value& v) { s.replay = v.on; }},
    {"pace", Kind::PaceName, [](Scenario& s, const Context&, Value& v) { s.pace = v.pace; }},
    {"seed", Kind::UInt64,
     [](Scenario& s, const Context&, Value& v) { s.seed = v.unsigned_integer; }},
    {"result.{rop}", Kind::Int32,
     [](Scenario& s, const Context& c, Value& v) {
         s.result_every[static_cast<std::size_t>(c.index[0])] = I32(v);
     }},
    {"result.{rop}.{n}", Kind::Int32,
     [](Scenario& s, const Context& c, Value& v) {
         // Rows like this one have both functions: the value is either kept under (operation, call
         // number) or put straight into that call's record. Rows with a null `apply` have only the
         // second way, and are marked replay_only.
         s.result_nth[{OpAt(c, 0), I32(c, 1)}] = I32(v);
     },
     0, false, [](CallRecord& r, const Context&, Value& v) { r.result = I32(v); }, kOpCall},
    {"recv", Kind::Int32, [](Scenario& s, const Context&, Value& v) { s.recv_every = I32(v); }},
    {"recv.{n}", Kind::Int32,
     [](Scenario& s, const Context& c, Value& v) { s.recv_nth[I32(c, 0)] = I32(v); }, 0, false,
     [](CallRecord& r, const Context&, Value& v) { r.result = I32(v); }, Fixed(Op::Recv, 0)},
    {"text.{code}", Kind::TextOrNull,
     [](Scenario& s, const Context& c, Value& v) { s.texts[I32(c, 0)] = std::move(v.text); }},
    {"text.{code}.{n}", Kind::TextOrNull, nullptr, 0, true, RecordText,
     Fixed(Op::GetErrorString, 1)},
    {"duration.{op}.{n}", Kind::UInt64, nullptr, 0, true,
     [](CallRecord& r, const Context&, Value& v) { r.duration = v.unsigned_integer; }, kOpCall},
    {"lchannel.{n}", Kind::UInt32, nullptr, 0, true,
     [](CallRecord& r, const Context&, Value& v) {
         r.lchannel = static_cast<std::uint32_t>(v.unsigned_integer);
     },
     Fixed(Op::CreateLChannel, 0)},
    {"ends_early", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { s.ends_early = std::move(v.text.bytes); }, 0,
     true},
    {"words.{n}", Kind::Words, nullptr, 0, true,
     [](CallRecord& r, const Context&, Value& v) {
         // Needed because an empty list is a valid value: ReadWords accepts a blank text and adds
         // no word.
         r.words_given = true;
         // After the swap `v.words` holds the record's former words. ReadWords only appends, so
         // the list must be emptied before `v` is used for another value.
         r.words.swap(v.words);  // both keep their room
     },
     Fixed(Op::Recv, 0)},
    // The value's kind and longest text are the field's (see ValueKind).
    {"desc.{op}.{n}.{field}", Kind::FieldValue, nullptr, 0, true, RecordDesc, kOpCall},
    {"ident.ModuleName", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::ModuleName, v); }},
    {"ident.SerialNumber", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::SerialNumber, v); }},
    {"ident.FirmwareVersion", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::FirmwareVersion, v); }},
    {"ident.FirmwareDate", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::FirmwareDate, v); }},
    {"ident.FPGA_Version", Kind::Text,
     [](Scenario& s, const Context&, Value& v) { SetIdent(s, IdentField::FpgaVersion, v); }},
    {"crate.ConnAddr", Kind::UInt32,
     [](Scenario& s, const Context&, Value& v) {
         s.conn_addr = static_cast<std::uint32_t>(v.unsigned_integer);
         // Marks the address as given, so that an explicit 0 can be told from a missing setting.
         s.crate_given |= Scenario::kGivenConnAddr;
     }},
    {"crate.ConnPort", Kind::UInt16,
     [](Scenario& s, const Context&, Value& v) {
         s.conn_port = static_cast<std::uint16_t>(v.unsigned_integer);
         s.crate_given |= Scenario::kGivenConnPort;
     }},
    {"crate.CrateId", Kind::Text,
     [](Scenario& s, const Context&, Value& v) {
         s.crate_id = std::move(v.text.bytes);
         s.crate_given |= Scenario::kGivenCrateId;
     },
     kMaxCrateIdLength},
    {"crate.Slot", Kind::Int32, [](Scenario& s, const Context&, Value& v) { s.slot = I32(v); }},
    {"fault.{op}", Kind::FaultName,
     [](Scenario& s, const Context& c, Value& v) {
         // One name yields both the fault and the exit status (see FaultFromName), so the two are
         // stored together, under the same index.
         s.fault_every[static_cast<std::size_t>(c.index[0])] = v.fault;
         s.exit_status_every[static_cast<std::size_t>(c.index[0])] = v.exit_status;
     }},
    {"fault.{op}.{n}", Kind::FaultName,
     [](Scenario& s, const Context& c, Value& v) {
         s.fault_nth[{OpAt(c, 0), I32(c, 1)}] = v.fault;
         s.exit_status_nth[{OpAt(c, 0), I32(c, 1)}] = v.exit_status;
     },
     0, false,
     [](CallRecord& r, const Context&, Value& v) {
         r.fault = v.fault;
         r.exit_status = v.exit_status;
         r.fault_given = true;
     },
     kOpCall},
    {"raise.{op}", Kind::InterruptName,
     [](Scenario& s, const Context& c, Value& v) {
         s.raise_every[static_cast<std::size_t>(c.index[0])] = v.interrupt;
     }},
    {"raise.{op}.{n}", Kind::InterruptName,
     [](Scenario& s, const Context& c, Value& v) {
         s.raise_nth[{OpAt(c, 0), I32(c, 1)}] = v.interrupt;
     },
     0, false,
     [](CallRecord& r, const Context&, Value& v) {
         r.interrupt = v.interrupt;
         r.interrupt_given = true;
     },
     kOpCall},
    {"config.Fs", Kind::Real, [](Scenario& s, const Context&, Value& v) { s.config_fs = v.real; }},
    {"config.Base", Kind::UInt16,
     [](Scenario& s, const Context&, Value& v) {
         s.config_base = static_cast<std::uint16_t>(v.unsigned_integer);
     }},
    {"config.AcqTime", Kind::Int32,
     [](Scenario& s, const Context&, Value& v) { s.config_acq_time = I32(v); }},
    {"config.TbaseQnt", Kind::Int32,
     [](Scenario& s, const Context&, Value& v) { s.config_tbase_qnt = I32(v); }},
    {"config.LChannelCount", Kind::Int32,
     [](Scenario& s, const Context&, Value& v) { s.config_lchannel_count = I32(v); }},
    {"freq.{n}.{ch}", Kind::Real,
     [](Scenario& s, const Context& c, Value& v) {
         s.freq[{I32(c, 0), I32(c, 1)}] = v.real;
     },
     0, false,
     [](CallRecord& r, const Context& c, Value& v) {
         r.freq[static_cast<std::size_t>(c.index[1])] = v.real;
         // The channel capture is used as it is, without the 1 subtracted for inputs: index 3
         // fills freq[3] and sets bit 0x8. It must lie within r.freq and below 32 for the shift to
         // be defined.
         r.freq_given |= 1u << c.index[1];
     },
     Fixed(Op::ProcessData, 0)},
    {"signal.{in}.frequency", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).frequency = v.real; }},
    {"signal.{in}.amplitude", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).amplitude = v.real; }},
    {"signal.{in}.offset", Kind::FiniteReal,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).offset = v.real; }},
    {"signal.{in}.noise", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Input(s, c).noise = v.real; }},
    {"timebase.ppm", Kind::Ppm,
     [](Scenario& s, const Context&, Value& v) { s.timebase_ppm = v.real; }},

    // How the module passes portions on.
    {"transfer.buffer", Kind::Count,
     [](Scenario& s, const Context&, Value& v) { s.transfer_buffer = I32(v); }},
    {"transfer.burst", Kind::Count,
     [](Scenario& s, const Context&, Value& v) { s.transfer_burst = I32(v); }},
    {"transfer.stall.{n}", Kind::Millis,
     [](Scenario& s, const Context& c, Value& v) { s.transfer_stall[I32(c, 0)] = I32(v); }},
    {"transfer.short.{n}", Kind::UInt32,
     [](Scenario& s, const Context& c, Value& v) {
         s.transfer_short[I32(c, 0)] = static_cast<std::uint32_t>(v.unsigned_integer);
     }},
    // Inputs that change over the session.
    {"signal.{in}.step.at", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).step_at = v.real; }},
    {"signal.{in}.step.frequency", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).step_frequency = v.real; }},
    {"signal.{in}.sweep", Kind::FiniteReal,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).sweep = v.real; }},
    {"signal.{in}.drift", Kind::FiniteReal,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).drift_ppm_per_minute = v.real; }},
    {"signal.{in}.dropout.at", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).dropout_at = v.real; }},
    {"signal.{in}.dropout.for", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).dropout_for = v.real; }},
    {"signal.{in}.amplitude.at", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).amplitude_at = v.real; }},
    {"signal.{in}.amplitude.to", Kind::NonNegativeReal,
     [](Scenario& s, const Context& c, Value& v) { Changes(s, c).amplitude_to = v.real; }},
};

// Counts the opening braces of each pattern, at compile time. "desc.{op}.{n}.{field}" needs three
// places in Context::index; a new row that needs more than kMaxPlaceholders stops the build.
constexpr bool PlaceholdersFit() {
    for (const Setting& setting : kSettings) {
        std::size_t count = 0;
        for (const char c : setting.pattern) count += c == '{' ? 1 : 0;
        if (count > kMaxPlaceholders) return false;
    }
    return true;
}
static_assert(PlaceholdersFit(), "a key holds more placeholders than Context::index");

}  // namespace

std::span<const Setting> Settings() noexcept { return kSettings; }

bool CallOfSetting(const Setting& setting, const Context& context, Op& op,
                   std::int32_t& call) noexcept {
    // Without a record function `op` and `call` are left untouched, so the caller must look at the
    // result first.
    if (setting.record == nullptr) return false;
    // For "duration.{op}.{n}" the operation is index[0] and the call index[1]; for "lchannel.{n}"
    // the operation is CreateLChannel and the call index[0].
    op = setting.call.op_index < 0 ? setting.call.op : OpAt(context, setting.call.op_index);
    call = I32(context, setting.call.n_index);
    return true;
}

namespace {

constexpr std::string_view UpToDot(std::string_view text) noexcept {
    // Without a dot, find gives npos and substr returns the whole text.
    return text.substr(0, text.find('.'));
}

// The pattern segment of the placeholder with capture index `capture`.
constexpr int SegmentOfCapture(std::string_view pattern, int capture) noexcept {
    int segment = 0, captured = 0;
    while (true) {
        const std::string_view p = UpToDot(pattern);
        // `captured` goes up only at segments that open with a brace, as the && stops before it at
        // the others. In "text.{code}.{n}", capture 0 is segment 1 and capture 1 is segment 2.
        if (!p.empty() && p.front() == '{' && captured++ == capture) return segment;
        const std::size_t dot = pattern.find('.');
        if (dot == std::string_view::npos) return -1;
        pattern.remove_prefix(dot + 1);
        ++segment;
    }
}

// The first bytes of a segment as one number, for a quick first look.
constexpr std::uint64_t Head(std::string_view segment) noexcept {
    std::uint64_t head = 0;
    // Stops at 8 bytes, since a shift by 64 or more is undefined. Byte i lands in bits 8*i and up:
    // "recv" gives 0x76636572. Missing bytes count as zero, so a head alone does not tell how long
    // the segment was.
    for (std::size_t i = 0; i < segment.size() && i < 8; ++i)
        head |= std::uint64_t{static_cast<unsigned char>(segment[i])} << (8 * i);
    return head;
}

// Per setting, worked out once: the first segment of its pattern and, for
// a setting of one call, the key segment that names the operation.
struct Shape {
    std::string_view first;
    std::uint64_t head = 0;
    // Stays -1 for a setting of the whole scenario and for one whose operation is fixed by its
    // row.
    int op_segment = -1;
};

constexpr std::array<Shape, std::size(kSettings)> MakeShapes() {
    std::array<Shape, std::size(kSettings)> shapes{};
    for (std::size_t i = 0; i < std::size(kSettings); ++i) {
        shapes[i].first = UpToDot(kSettings[i].pattern);
        shapes[i].head = Head(shapes[i].first);
        if (kSettings[i].record != nullptr && kSettings[i].call.op_index >= 0)
            shapes[i].op_segment =
                SegmentOfCapture(kSettings[i].pattern, kSettings[i].call.op_index);
    }
    return shapes;
}

constexpr std::array<Shape, std::size(kSettings)> kShapes = MakeShapes();

// The segment of `key` at `index`.
std::string_view Segment(std::string_view key, int index) noexcept {
    for (int i = 0; i < index; ++i) {
        const std::size_t dot = key.find('.');
        // A key with too few segments gives an empty text, which callers must expect: the key has
        // not been matched against the pattern yet.
        if (dot == std::string_view::npos) return {};
        key.remove_prefix(dot + 1);
    }
    return UpToDot(key);
}

}  // namespace

std::span<const std::uint8_t> SettingsStartingWith(char c) noexcept {
    // Per first byte, the settings whose pattern starts with it, in the
    // table's order.
    struct Lists {
        std::array<std::array<std::uint8_t, std::size(kSettings)>, 128> rows{};
        std::array<std::uint8_t, 128> count{};
    };
    // The row indexes would still fit a byte with 256 rows, but a count of 256 would wrap to 0.
    static_assert(std::size(kSettings) < 256);
    // Built on the first call and kept until the program ends, so the returned spans stay valid.
    // Initialising a local static is thread-safe in C++.
    static const Lists lists = [] {
        Lists l;
        for (std::size_t i = 0; i < std::size(kSettings); ++i) {
            const auto first = static_cast<unsigned char>(kSettings[i].pattern.front()) & 0x7Fu;
            // Going through the table upwards keeps each list in matching order: the one for 'r'
            // begins with rows 1, 4, 5, 6 and 7, from "replay" to "recv.{n}".
            l.rows[first][l.count[first]++] = static_cast<std::uint8_t>(i);
        }
        return l;
    }();
    const auto byte = static_cast<unsigned char>(c);
    // A key may start with any byte of the input; without this check one of 128 or more would
    // index past the arrays.
    if (byte >= 128) return {};
    return {lists.rows[byte].data(), lists.count[byte]};
}

FirstSegment KeyFirstSegment(std::string_view key) noexcept {
    const std::string_view text = UpToDot(key);
    // The result views the bytes of `key`, which must outlive it.
    return {text, Head(text)};
}

bool FirstSegmentIs(const Setting& setting, const FirstSegment& first) noexcept {
    // The row number comes from the address, so `setting` must be an element of Settings() itself;
    // a copy would give a meaningless index.
    const Shape& shape = kShapes[static_cast<std::size_t>(&setting - kSettings)];
    // Up to 8 bytes, equal heads and equal sizes prove the segments equal. Only longer ones need
    // the full comparison: for "ends_early" the head covers just "ends_ear".
    return shape.head == first.head && shape.first.size() == first.text.size() &&
           (first.text.size() <= 8 || shape.first == first.text);
}

bool OpOfKey(std::string_view key, Op& op) noexcept {
    // Calling front() on an empty view is undefined, hence the early return.
    if (key.empty()) return false;
    const FirstSegment first = KeyFirstSegment(key);
    for (const std::size_t i : SettingsStartingWith(key.front())) {
        const Setting& setting = kSettings[i];
        if (setting.record == nullptr || !FirstSegmentIs(setting, first)) continue;
        // A row with a fixed operation is settled by the first segment alone: "lchannel.4" gives
        // CreateLChannel without a look at the 4.
        if (setting.call.op_index < 0) {
            op = setting.call.op;
            return true;
        }
        // For "duration.{op}.{n}" this is segment 1. A name that equals no OpName leaves `op`
        // unset and the search goes on with the next row.
        const std::string_view name = Segment(key, kShapes[i].op_segment);
        for (std::size_t o = 0; o < kOpCount; ++o) {
            if (OpName(static_cast<Op>(o)) == name) {
                op = static_cast<Op>(o);
                return true;
            }
        }
    }
    return false;
}

void ValueKind(const Setting& setting, const Context& context, Kind& kind,
               std::size_t& max_text) noexcept {
    kind = setting.kind;
    max_text = setting.max_text;
    // Past this point the key came from the desc row, the one with kind FieldValue, so index[2]
    // holds the captured field. For other rows that index need not mean anything.
    if (kind != Kind::FieldValue) return;
    const DescriptorField& field = kDescriptorFields[static_cast<std::size_t>(context.index[2])];
    switch (field.kind) {
        case FieldKind::Hex32:
            // Despite its name, such a field may be written in decimal too: ParseInteger takes
            // both forms, and UInt32 sets the range.
            kind = Kind::UInt32;
            break;
        case FieldKind::Unsigned16:
            kind = Kind::UInt16;
            break;
        case FieldKind::Signed32:
            kind = Kind::Int32;
            break;
        case FieldKind::Real:
            kind = Kind::Real;
            break;
        case FieldKind::Text:
            kind = Kind::Text;
            // Replaces the row's own limit, which is 0 (none) for desc, so ReadText refuses a text
            // longer than the field before RecordDesc copies it.
            max_text = field.size;
            break;
    }
}

}  // namespace qmx27sim::scenario_syntax
