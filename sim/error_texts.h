// Texts for result codes: the library's own codes with the details of their
// last occurrence, and a generic text for any other code.
#pragma once

#include <cstdint>
#include <string>

#include "status.h"

namespace qmx27sim {

class ErrorTexts {
  public:
    // Forgets the details of earlier failures.
    void Reset() noexcept;
    // Remembers `status`'s text for its code; returns the code.
    std::int32_t Keep(const Status& status) noexcept;
    // Remembers why the scenario could not be loaded (kScenarioInvalid).
    void KeepScenarioError(std::string text);
    // Zero-terminated text for `code`, valid until the next call for the same code.
    const char* TextFor(std::int32_t code) noexcept;

  private:
    static constexpr int kOwnCodes = code::kLast - code::kFirst + 1;
    char detail_[kOwnCodes][kStatusTextSize] = {};
    char lost_[kStatusTextSize] = {};  // kRecvPortionsLost's, which QMX27_Recv returns
    std::string scenario_error_;
    char generic_[64] = {};  // "QMX27: unknown error code -2147483648" and its terminator fit
};

}  // namespace qmx27sim
