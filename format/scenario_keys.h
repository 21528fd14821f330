// Matching a key of a scenario line against a setting's pattern: segments
// separated by '.', placeholders in braces. {op} any operation, {rop} a
// code-returning one, {n} a call or portion number from 1, {code} any int32,
// {ch} a logical channel 0..15, {in} a physical input 1..8, {field} a
// descriptor field by name (its index in kDescriptorFields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx27format::scenario_syntax {

inline constexpr std::size_t kMaxPlaceholders = 3;  // in one key

// Numbers taken from a key's placeholders, and the line.
struct Context {
    std::int64_t index[kMaxPlaceholders] = {0, 0, 0};
    int line = 0;
};

enum class KeyMatch { No, Yes, BadPlaceholder };

// Yes with the placeholders' values in `context`; BadPlaceholder with
// `error` set when the key has the pattern's shape but a placeholder's
// segment does not fit.
KeyMatch MatchKey(std::string_view pattern, std::string_view key, Context& context,
                  std::string& error);

}  // namespace qmx27format::scenario_syntax
