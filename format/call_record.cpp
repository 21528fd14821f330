#include "call_record.h"

namespace qmx27format {

void CallRecord::Reserve(std::size_t max_words) {
    words.reserve(max_words);
    bytes.reserve(kMaxCallTextBytes);
    for (Field& field : fields) field.text.reserve(kMaxFieldTextBytes);
}

void CallRecord::Clear(Op for_op, std::int32_t for_number) noexcept {
    op = for_op;
    number = for_number;
    first_offset = first_line = end_offset = 0;
    result_setting.reset();
    lchannel.reset();
    duration.reset();
    fault = Fault::None;
    fault_given = false;
    interrupt = Interrupt::None;
    interrupt_given = false;
    words_given = false;
    words.clear();
    field_count = 0;
    freq_given = 0;
    text_count = 0;
    bytes.clear();
    index = 0;
    at_us.reset();
    returned = true;
    ended_by = {};
    result = 0;
    line.clear();
    code = 0;
    text_null = false;
    text.clear();
    text_given = false;
    failure = Failure::None;
    wanted = 0;
}

const CallRecord::Text* CallRecord::TextFor(std::int32_t for_code) const noexcept {
    for (std::size_t i = 0; i < text_count; ++i) {
        if (texts[i].code == for_code) return &texts[i];
    }
    return nullptr;
}

std::string CallName(const CallRecord& call) {
    return std::string(OpName(call.op)) + "." + std::to_string(call.number);
}

}  // namespace qmx27format
