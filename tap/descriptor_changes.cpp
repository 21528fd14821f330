#include "descriptor_changes.h"

#include <cstring>

#include "format/record_writer.h"
#include "format/session_format.h"

namespace qmx27tap {

using qmx27format::DescriptorField;
using qmx27format::FieldKind;
using qmx27format::kDescriptorFields;

namespace {

bool Changed(const DescriptorField& field, const ModuleDescriptor& was,
             const ModuleDescriptor& now) noexcept {
    if (field.kind != FieldKind::Text) {
        return std::memcmp(reinterpret_cast<const unsigned char*>(&was) + field.offset,
                           reinterpret_cast<const unsigned char*>(&now) + field.offset,
                           field.size) != 0;
    }
    // A text is what a reader sees: the bytes up to its terminator.
    return qmx27format::FieldText(was, field) != qmx27format::FieldText(now, field);
}

}  // namespace

void DescriptorChanges::Before(const ModuleDescriptor* desc) noexcept {
    // A null keeps the earlier copy; Record returns early on null, so passing both the same
    // pointer never compares a stale copy.
    if (desc != nullptr) std::memcpy(&before_, desc, sizeof before_);
}

void DescriptorChanges::Record(Recording& recording, qmx27format::Op op, std::int32_t number,
                               const ModuleDescriptor* desc, bool succeeded) const noexcept {
    if (desc == nullptr) return;
    qmx27format::RecordWriter& settings = recording.Settings();
    for (const DescriptorField& field : kDescriptorFields) {
        const bool is_own = succeeded && field.filled_by == op && !field.setting.empty();
        if (!is_own && !Changed(field, before_, *desc)) continue;
        // A text that fills its field holds no terminator, which the plain
        // settings (crate.CrateId at most 33 bytes) cannot give.
        const bool plain =
            is_own && number == 1 &&
            (field.kind != FieldKind::Text ||
             qmx27format::FieldText(*desc, field).size() < field.size || field.setting != "crate");
        settings.Field(op, number, field, *desc, plain);
    }
}

}  // namespace qmx27tap
