#include "scenario_keys.h"

#include <limits>

#include "scenario_values.h"
#include "session_format.h"

namespace qmx27format::scenario_syntax {
namespace {

std::string OpList(bool code_returning_only) {
    std::string list;
    for (std::size_t i = 0; i < kOpCount; ++i) {
        const Op op = static_cast<Op>(i);
        if (code_returning_only && !ReturnsCode(op)) continue;
        if (!list.empty()) list += ", ";
        list += OpName(op);
    }
    return list;
}

// Reads one placeholder segment; false with `error` set when it does not fit.
bool ReadPlaceholder(std::string_view name, std::string_view segment, std::int64_t& out,
                     std::string& error) {
    if (name == "op" || name == "rop") {
        for (std::size_t i = 0; i < kOpCount; ++i) {
            const Op op = static_cast<Op>(i);
            if (OpName(op) == segment && (name == "op" || ReturnsCode(op))) {
                out = static_cast<std::int64_t>(i);
                return true;
            }
        }
        error = Shown(segment) + " is not one of " + OpList(name == "rop");
        return false;
    }
    if (name == "field") {
        std::string list;
        for (std::size_t i = 0; i < kDescriptorFieldCount; ++i) {
            if (kDescriptorFields[i].name == segment) {
                out = static_cast<std::int64_t>(i);
                return true;
            }
            if (i > 0) list += ", ";
            list += kDescriptorFields[i].name;
        }
        error = Shown(segment) + " is not one of " + list;
        return false;
    }
    struct Bounds {
        std::string_view name;
        const char* what;
        std::int64_t min, max;
    };
    static constexpr Bounds kBounds[] = {
        {"n", "call number", 1, std::numeric_limits<std::int32_t>::max()},
        {"code", "code", std::numeric_limits<std::int32_t>::min(),
         std::numeric_limits<std::int32_t>::max()},
        {"ch", "logical channel", 0, kMaxLChannels - 1},
        {"in", "physical input", 1, kPhysInputs},
    };
    for (const Bounds& b : kBounds) {
        if (b.name != name) continue;
        bool negative = false;
        std::uint64_t magnitude = 0;
        const bool number = ParseInteger(segment, negative, magnitude) == IntParse::Ok;
        // Every bound is within +-2^32, so a larger magnitude is out of range
        // and is never turned into a signed value.
        const bool fits = number && magnitude <= (std::uint64_t{1} << 32);
        const std::int64_t v = fits ? SignedValue(negative, magnitude) : 0;
        if (!fits || v < b.min || v > b.max) {
            error = std::string(b.what) + " " + Shown(segment) + " is not an integer in " +
                    std::to_string(b.min) + ".." + std::to_string(b.max);
            return false;
        }
        out = v;
        return true;
    }
    return false;
}

}  // namespace

KeyMatch MatchKey(std::string_view pattern, std::string_view key, Context& context,
                  std::string& error) {
    int captured = 0;
    std::string placeholder_error;
    bool placeholder_failed = false;
    while (true) {
        const std::size_t p_end = pattern.find('.');
        const std::size_t k_end = key.find('.');
        const std::string_view p = pattern.substr(0, p_end);
        const std::string_view k = key.substr(0, k_end);
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            std::int64_t value = 0;
            if (!placeholder_failed &&
                ReadPlaceholder(p.substr(1, p.size() - 2), k, value, placeholder_error)) {
                context.index[captured] = value;
            } else {
                placeholder_failed = true;
            }
            ++captured;
        } else if (p != k) {
            return KeyMatch::No;
        }
        if ((p_end == std::string_view::npos) != (k_end == std::string_view::npos))
            return KeyMatch::No;
        if (p_end == std::string_view::npos) break;
        pattern.remove_prefix(p_end + 1);
        key.remove_prefix(k_end + 1);
    }
    if (placeholder_failed) {
        error = placeholder_error;
        return KeyMatch::BadPlaceholder;
    }
    return KeyMatch::Yes;
}

}  // namespace qmx27format::scenario_syntax
