/*
 * Holds the table that gives each scenario setting its key pattern, its kind of value and, for a
 * setting of one call, the function that writes the value into that call's record. Lookups narrow
 * a key down by its first byte and then its first segment, using lists and shapes derived from the
 * table. The captured placeholders of a matched key then give the operation and call number.
 * ValueKind replaces the kind of a descriptor field's row with a concrete one, which has to happen
 * before ReadValue, since that refuses an unresolved kind. The derived data is indexed by row
 * position, so it follows the table's order without upkeep by hand.
 */
#include "scenario_settings.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "session_format.h"

namespace qmx27format::scenario_syntax {
namespace {

Op OpAt(const Context& c, int i) { return static_cast<Op>(c.index[i]); }
std::int32_t I32(const Context& c, int i) { return static_cast<std::int32_t>(c.index[i]); }
std::int32_t I32(const Value& v) { return static_cast<std::int32_t>(v.integer); }

// desc.<Op>.<N>.<Field>: written after the call.
void RecordDesc(CallRecord& r, const Context& c, Value& v) {
    if (r.field_count >= kDescriptorFieldCount) return;  // one per field: duplicates are refused
    CallRecord::Field& f = r.fields[r.field_count++];
    f.field = static_cast<std::uint8_t>(c.index[2]);
    // The row covers fields of different kinds, so integer, real and text are all copied; the kind
    // of the field numbered index[2] tells which one counts.
    f.integer = v.integer;
    f.real = v.real;
    // Within the field's size, which the setting's kind holds it to.
    f.text.assign(v.text.bytes, 0, std::min(v.text.bytes.size(), kMaxFieldTextBytes));
}

// text.<CODE>.<N>: one text of the call after the other in its bytes.
void RecordText(CallRecord& r, const Context& c, Value& v) {
    // A text beyond the array's room is dropped without an error, and bytes stays as it was.
    if (r.text_count >= r.texts.size()) return;
    CallRecord::Text& t = r.texts[r.text_count++];
    t.code = I32(c, 0);
    t.is_null = v.text.is_null;
    // Taken before the append, so it points at this text's first byte. Starting from empty bytes,
    // the texts "ab", null and "c" get offsets 0, 3 and 4 and sizes 2, 0 and 1.
    t.offset = r.bytes.size();
    t.size = t.is_null ? 0 : v.text.bytes.size();
    if (!t.is_null) r.bytes.append(v.text.bytes);
    // Every recorded text ends in a zero byte that its size leaves out. A null text adds one too,
    // so is_null, not the size, tells it from an empty text.
    r.bytes.push_back('\0');
}

// Op::Init is only a filler here: with op_index 0 the operation comes from the key's first
// placeholder, and the call number from its second.
constexpr CallOf kOpCall{0, Op::Init, 1};  // "<what>.{op}.{n}..."
// For keys that name no operation: the -1 makes CallOfSetting and OpOfKey take `op` itself.
constexpr CallOf Fixed(Op op, std::uint8_t n_index) { return {-1, op, n_index}; }

// One row per setting; placeholders as in scenario_keys.h. A new setting is
// a new row here and, where it changes the simulated module, an effect in
// sim/scenario_effects.cpp.
constexpr Setting kSettings[] = {
    {key::kLog, Kind::Path},
    {key::kReplay, Kind::OnOff},
    {key::kPace, Kind::PaceName},
    {key::kSeed, Kind::UInt64},
    {key::kResultEvery, Kind::Int32},
    {key::kResult, Kind::Int32, 0, false,
     [](CallRecord& r, const Context&, Value& v) { r.result_setting = I32(v); }, kOpCall},
    {key::kRecvEvery, Kind::Int32},
    {key::kRecv, Kind::Int32, 0, false,
     [](CallRecord& r, const Context&, Value& v) { r.result_setting = I32(v); },
     Fixed(Op::Recv, 0)},
    {key::kText, Kind::TextOrNull},
    {key::kCallText, Kind::TextOrNull, 0, true, RecordText, Fixed(Op::GetErrorString, 1)},
    {key::kDuration, Kind::UInt64, 0, true,
     [](CallRecord& r, const Context&, Value& v) { r.duration = v.unsigned_integer; }, kOpCall},
    {key::kLChannel, Kind::UInt32, 0, true,
     [](CallRecord& r, const Context&, Value& v) {
         // Loses nothing: Kind::UInt32 has already refused values above 4294967295.
         r.lchannel = static_cast<std::uint32_t>(v.unsigned_integer);
     },
     Fixed(Op::CreateLChannel, 0)},
    {key::kEndsEarly, Kind::Text, 0, true},
    {key::kWords, Kind::Words, 0, true,
     [](CallRecord& r, const Context&, Value& v) {
         // Needed beside the words themselves, because an empty list is a valid value and must
         // differ from a key that never came.
         r.words_given = true;
         r.words.swap(v.words);  // both keep their room
     },
     Fixed(Op::Recv, 0)},
    // The value's kind and longest text are the field's (see ValueKind).
    {key::kDesc, Kind::FieldValue, 0, true, RecordDesc, kOpCall},
    {key::kIdentModuleName, Kind::Text},
    {key::kIdentSerialNumber, Kind::Text},
    {key::kIdentFirmwareVersion, Kind::Text},
    {key::kIdentFirmwareDate, Kind::Text},
    {key::kIdentFpgaVersion, Kind::Text},
    {key::kCrateConnAddr, Kind::UInt32},
    {key::kCrateConnPort, Kind::UInt16},
    {key::kCrateCrateId, Kind::Text, kMaxCrateIdLength},
    {key::kCrateSlot, Kind::Int32},
    {key::kFaultEvery, Kind::FaultName},
    {key::kFault, Kind::FaultName, 0, false,
     [](CallRecord& r, const Context&, Value& v) {
         r.fault = v.fault;
         r.exit_status = v.exit_status;
         r.fault_given = true;
     },
     kOpCall},
    {key::kRaiseEvery, Kind::InterruptName},
    {key::kRaise, Kind::InterruptName, 0, false,
     [](CallRecord& r, const Context&, Value& v) {
         r.interrupt = v.interrupt;
         r.interrupt_given = true;
     },
     kOpCall},
    {key::kConfigFs, Kind::Real},
    {key::kConfigBase, Kind::UInt16},
    {key::kConfigAcqTime, Kind::Int32},
    {key::kConfigTbaseQnt, Kind::Int32},
    {key::kConfigLChannelCount, Kind::Int32},
    {key::kFreq, Kind::Real, 0, false,
     [](CallRecord& r, const Context& c, Value& v) {
         // The second placeholder serves as array index and as bit number, so it must stay inside
         // freq and below 32.
         r.freq[static_cast<std::size_t>(c.index[1])] = v.real;
         // Marks the entry as given, so a frequency of 0 differs from none; index 3 sets bit value
         // 8.
         r.freq_given |= 1u << c.index[1];
     },
     Fixed(Op::ProcessData, 0)},
    {key::kSignalFrequency, Kind::NonNegativeReal},
    {key::kSignalAmplitude, Kind::NonNegativeReal},
    {key::kSignalOffset, Kind::FiniteReal},
    {key::kSignalNoise, Kind::NonNegativeReal},
    {key::kTimebasePpm, Kind::Ppm},

    // How the module passes portions on.
    {key::kTransferBuffer, Kind::Count},
    {key::kTransferBurst, Kind::Count},
    {key::kTransferOverflow, Kind::OverflowName},
    {key::kTransferStall, Kind::Millis},
    {key::kTransferShort, Kind::UInt32},
    // Inputs that change over the session.
    {key::kSignalStepAt, Kind::NonNegativeReal},
    {key::kSignalStepFrequency, Kind::NonNegativeReal},
    {key::kSignalSweep, Kind::FiniteReal},
    {key::kSignalDrift, Kind::FiniteReal},
    {key::kSignalDropoutAt, Kind::NonNegativeReal},
    {key::kSignalDropoutFor, Kind::NonNegativeReal},
    {key::kSignalAmplitudeAt, Kind::NonNegativeReal},
    {key::kSignalAmplitudeTo, Kind::NonNegativeReal},
};

// Counts opening braces per pattern at compile time, so a row with too many placeholders stops the
// build instead of overrunning Context::index.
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
    // On false, op and call keep what the caller had in them.
    if (setting.record == nullptr) return false;
    op = setting.call.op_index < 0 ? setting.call.op : OpAt(context, setting.call.op_index);
    call = I32(context, setting.call.n_index);
    return true;
}

namespace {

constexpr std::string_view UpToDot(std::string_view text) noexcept {
    // Without a dot, find gives npos and substr returns the whole text, so the last segment needs
    // no special case.
    return text.substr(0, text.find('.'));
}

// The pattern segment of the placeholder with capture index `capture`.
constexpr int SegmentOfCapture(std::string_view pattern, int capture) noexcept {
    // For "fault.{op}", capture 0 is in segment 1; capture 1 runs out of dots and gives -1.
    int segment = 0, captured = 0;
    while (true) {
        const std::string_view p = UpToDot(pattern);
        // The order of the tests matters: captured goes up only at segments that open with a
        // brace.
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
    // The first byte goes lowest, so "log" gives 0x676F6C. The cast to unsigned char keeps a byte
    // of 0x80 or more from spreading into the higher bits.
    for (std::size_t i = 0; i < segment.size() && i < 8; ++i)
        head |= std::uint64_t{static_cast<unsigned char>(segment[i])} << (8 * i);
    return head;
}

// Per setting, worked out once: the first segment of its pattern and, for
// a setting of one call, the key segment that names the operation.
struct Shape {
    std::string_view first;
    std::uint64_t head = 0;
    // Stays -1 where the operation is fixed by the row or the setting belongs to no single call.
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
    // Skips `index` segments: index 1 of "crate.Slot" is "Slot", and index 2 gives an empty view.
    for (int i = 0; i < index; ++i) {
        const std::size_t dot = key.find('.');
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
    // Row indexes and counts are stored in single bytes.
    static_assert(std::size(kSettings) < 256);
    // Built on the first call and constant from then on, so returned spans stay valid.
    static const Lists lists = [] {
        Lists l;
        for (std::size_t i = 0; i < std::size(kSettings); ++i) {
            // The mask keeps the index within the 128 rows; front() needs a non-empty pattern.
            const auto first = static_cast<unsigned char>(kSettings[i].pattern.front()) & 0x7Fu;
            l.rows[first][l.count[first]++] = static_cast<std::uint8_t>(i);
        }
        return l;
    }();
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 128) return {};
    // Entries past the count are zero, which would read as setting 0, so the span ends at the
    // count.
    return {lists.rows[byte].data(), lists.count[byte]};
}

// The returned text is a view into `key` and must not outlive its bytes.
FirstSegment KeyFirstSegment(std::string_view key) noexcept {
    const std::string_view text = UpToDot(key);
    return {text, Head(text)};
}

bool FirstSegmentIs(const Setting& setting, const FirstSegment& first) noexcept {
    // The row number comes from the address, so `setting` must be an element of Settings(), never
    // a copy.
    const Shape& shape = kShapes[static_cast<std::size_t>(&setting - kSettings)];
    // Up to eight bytes, equal heads and equal sizes prove equality: "transfer" is settled without
    // a text comparison. The size test also tells a text from the same one followed by zero bytes,
    // which has the same head.
    return shape.head == first.head && shape.first.size() == first.text.size() &&
           (first.text.size() <= 8 || shape.first == first.text);
}

bool OpOfKey(std::string_view key, Op& op) noexcept {
    // front() below must not be called on an empty key.
    if (key.empty()) return false;
    const FirstSegment first = KeyFirstSegment(key);
    for (const std::size_t i : SettingsStartingWith(key.front())) {
        const Setting& setting = kSettings[i];
        if (setting.record == nullptr || !FirstSegmentIs(setting, first)) continue;
        if (setting.call.op_index < 0) {
            op = setting.call.op;
            return true;
        }
        // For desc.<Op>.<N>.<Field> this is segment 1, worked out beforehand in kShapes.
        const std::string_view name = Segment(key, kShapes[i].op_segment);
        // Relies on the operations being numbered from 0 to kOpCount - 1. If no name matches, the
        // search goes on with the next setting that shares the first segment.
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
    if (kind != Kind::FieldValue) return;
    // The third placeholder is the field's index, the same one RecordDesc stores, and must lie
    // within kDescriptorFields.
    const DescriptorField& field = kDescriptorFields[static_cast<std::size_t>(context.index[2])];
    switch (field.kind) {
        case FieldKind::Hex32:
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
            // Only a text field replaces the limit; the numeric kinds leave the row's value, which
            // their readers do not use.
            max_text = field.size;
            break;
    }
}

}  // namespace qmx27format::scenario_syntax
