// What a call did to the caller's descriptor: the fields as they were
// before it, compared with what it left.
#pragma once

#include <cstdint>

#include "qmx27api.h"
#include "recording.h"

namespace qmx27tap {

class DescriptorChanges {
  public:
    // Keeps the descriptor as it is before a call.
    void Before(const ModuleDescriptor* desc) noexcept;
    // Records the fields after call `number` of `op`: those the operation
    // fills (after a success, even when unchanged; under its plain setting
    // for the first call) and every other one the call changed.
    void Record(Recording& recording, qmx27format::Op op, std::int32_t number,
                const ModuleDescriptor* desc, bool succeeded) const noexcept;

  private:
    ModuleDescriptor before_{};
};

}  // namespace qmx27tap
