// The crate, the module's identification and its configuration as a
// session left them: the descriptor fields each of Init, Open and Config
// fills, as they were after its last successful call.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "session_format.h"
#include "session_record.h"

namespace qmx27session {

class Identification {
  public:
    void Add(const Call& call);

    // One entry per field that a successful call filled, in the field
    // table's order: its name and its value in the recording's form.
    struct Entry {
        std::size_t field;
        std::string value;
    };
    std::vector<Entry> Entries(Op filled_by) const;
    // "192.168.1.5:5025", "CrateId \"CRATE-01\"" and the like, joined.
    std::string Line(Op filled_by) const;
    // The kept value of the field named `name` ("SerialNumber"); null: none.
    const FieldChange* Field(std::string_view name) const;

  private:
    // The descriptor as the calls so far left it, and the values kept at
    // the last successful call of the operation that fills each field.
    std::array<std::optional<FieldChange>, qmx27format::kDescriptorFieldCount> now_{};
    std::array<std::optional<FieldChange>, qmx27format::kDescriptorFieldCount> kept_{};
};

// A field's value in the recording's form: 0xC0A80105, 5025, 100000, "text".
std::string FieldText(const FieldChange& change);

}  // namespace qmx27session
