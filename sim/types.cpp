/*
 * Gives two facts about an operation: its printable name and whether it returns a result code.
 */
#include "types.h"

namespace qmx27sim {

std::string_view OpName(Op op) noexcept {
    // Indexed by the enumerator's value, so the order must match Op.
    static constexpr std::string_view kNames[kOpCount] = {
        "Init", "Open",        "CreateLChannel", "Config", "Start",
        "Recv", "ProcessData", "Stop",           "Close",  "GetErrorString",
    };
    return kNames[static_cast<std::size_t>(op)];
}

bool ReturnsCode(Op op) noexcept {
    return op != Op::CreateLChannel && op != Op::Recv && op != Op::GetErrorString;
}

}  // namespace qmx27sim
