#include "identification.h"

#include "text_out.h"

namespace qmx27session {

using qmx27format::FieldKind;
using qmx27format::kDescriptorFields;

std::string FieldText(const FieldChange& change) {
    switch (kDescriptorFields[change.field].kind) {
        case FieldKind::Hex32: {
            std::string out;
            AppendF(out, "0x%08llX", static_cast<unsigned long long>(change.integer));
            return out;
        }
        case FieldKind::Unsigned16:
        case FieldKind::Signed32:
            return std::to_string(change.integer);
        case FieldKind::Real:
            return Real(change.real);
        case FieldKind::Text:
            break;
    }
    return Quoted(change.text);
}

void Identification::Add(const Call& call) {
    for (std::size_t i = 0; i < call.field_count; ++i) {
        const FieldChange& change = call.fields[i];
        if (change.field < now_.size()) now_[change.field] = change;
    }
    if (!call.returned || call.result != 0 || !qmx27format::ReturnsCode(call.op)) return;
    for (std::size_t i = 0; i < now_.size(); ++i) {
        if (kDescriptorFields[i].filled_by == call.op && now_[i]) kept_[i] = now_[i];
    }
}

std::vector<Identification::Entry> Identification::Entries(Op filled_by) const {
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kDescriptorFields[i].filled_by == filled_by && kept_[i]) {
            entries.push_back({i, FieldText(*kept_[i])});
        }
    }
    return entries;
}

const FieldChange* Identification::Field(std::string_view name) const {
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kDescriptorFields[i].name == name && kept_[i]) return &*kept_[i];
    }
    return nullptr;
}

std::string Identification::Line(Op filled_by) const {
    std::string line;
    for (const Entry& entry : Entries(filled_by)) {
        if (!line.empty()) line += ", ";
        const std::string_view name = kDescriptorFields[entry.field].name;
        line += name;
        line += ' ';
        line += entry.value;
        // Units are chosen by field name; other fields get none.
        if (name == "Fs") line += " Hz";
        if (name == "AcqTime") line += " ms";
    }
    return line;
}

}  // namespace qmx27session
