#include "session_record.h"

namespace qmx27session {

void Call::Clear() noexcept {
    index = 0;
    op = Op::Init;
    number = 0;
    at_us.reset();
    duration_us.reset();
    returned = true;
    fault.clear();
    result = 0;
    line.clear();
    code = 0;
    text_null = false;
    text.clear();
    text_given = false;
    words.clear();
    freq.fill(0.0);
    freq_set = 0;
    desc.clear();
}

std::string CallName(const Call& call) {
    return std::string(qmx27format::OpName(call.op)) + "." + std::to_string(call.number);
}

}  // namespace qmx27session
