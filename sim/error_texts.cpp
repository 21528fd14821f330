/*
 * Keeps the latest text of each failure and finds one for any code asked about. Keep files a
 * status's text under its code, and TextFor prefers that to the built-in text until Reset.
 * Returned pointers may lead into the object's own buffers, which later calls overwrite.
 */
#include "error_texts.h"

#include <cstring>
#include <utility>

#include "text_writer.h"

namespace qmx27sim {
namespace {

// Built-in texts of the library's codes, in code order from code::kFirst.
constexpr const char* kBuiltIn[] = {
    "QMX27: the scenario file could not be loaded",
    "QMX27: the descriptor is not the one given to QMX27_Init",
    "QMX27: the library is not initialised (no successful QMX27_Init)",
    "QMX27: the operation is not allowed in the module's present state",
    "QMX27: no crate answers at that address and port",
    "QMX27: the crate identifier does not match the crate",
    "QMX27: the crate slot holds no QMX27 module",
    "QMX27: no firmware file name given",
    "QMX27: ConfigFlag is not supported",
    "QMX27: LChannelCount is not 1..16",
    "QMX27: LChannelTable holds a word QMX27_CreateLChannel did not issue",
    "QMX27: Fs is not 1000..1000000 Hz",
    "QMX27: Base is not 256..65535",
    "QMX27: AcqTime is out of range",
    "QMX27: a required pointer argument is null",
    "QMX27: WordCount is not one portion",
    "QMX27: Source does not hold a portion from QMX27_Recv",
    "QMX27: the Fs the portion was acquired at cannot be known",
};
// Texts are found by code - kFirst, so a code added without its text stops the build; their order
// is not checked.
static_assert(std::size(kBuiltIn) == static_cast<std::size_t>(code::kLast - code::kFirst + 1));

constexpr char kNoneLost[] = "QMX27: the module's buffer overflowed (portions were lost)";

}  // namespace

void ErrorTexts::Reset() noexcept {
    for (auto& text : detail_) text[0] = '\0';
    lost_[0] = '\0';
    scenario_error_.clear();
}

// Copies all kStatusTextSize bytes whatever the text's length, replacing an earlier text of the
// same code, and hands the code back for the caller to return.
std::int32_t ErrorTexts::Keep(const Status& status) noexcept {
    if (status.code >= code::kFirst && status.code <= code::kLast) {
        std::memcpy(detail_[status.code - code::kFirst], status.text, kStatusTextSize);
    }
    if (status.code == code::kRecvPortionsLost) std::memcpy(lost_, status.text, kStatusTextSize);
    return status.code;
}

void ErrorTexts::KeepScenarioError(std::string text) { scenario_error_ = std::move(text); }

// With nothing kept, kFirst + 2 finds detail_[2] empty and yields kBuiltIn[2], the "not
// initialised" text.
const char* ErrorTexts::TextFor(std::int32_t code) noexcept {
    if (code == 0) return "QMX27: no error";
    if (code == code::kScenarioInvalid && !scenario_error_.empty()) return scenario_error_.c_str();
    if (code == code::kRecvPortionsLost) return lost_[0] != '\0' ? lost_ : kNoneLost;
    if (code >= code::kFirst && code <= code::kLast) {
        const char* detail = detail_[code - code::kFirst];
        return detail[0] != '\0' ? detail : kBuiltIn[code - code::kFirst];
    }
    // Unknown codes share one buffer, so the text for one lasts only until the next is asked
    // about.
    TextWriter(generic_).Text("QMX27: unknown error code ").Dec(code);
    return generic_;
}

}  // namespace qmx27sim
