#include "call_record.h"

namespace qmx27format {

void CallRecord::Reserve(std::size_t max_words) {
    words.reserve(max_words);
    bytes.reserve(kMaxCallTextBytes);
}

void CallRecord::Clear(Op for_op, std::int32_t for_call) noexcept {
    op = for_op;
    call = for_call;
    first_offset = first_line = end_offset = 0;
    result.reset();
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
}

const CallRecord::Text* CallRecord::TextFor(std::int32_t code) const noexcept {
    for (std::size_t i = 0; i < text_count; ++i) {
        if (texts[i].code == code) return &texts[i];
    }
    return nullptr;
}

}  // namespace qmx27format
