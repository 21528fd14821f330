#include "call_failure.h"

#include <cstdio>

namespace qmx27format {

Failure FailureOf(Op op, bool returned, std::int64_t result,
                  std::optional<std::uint32_t> wanted) noexcept {
    if (!returned) return Failure::DidNotReturn;
    switch (op) {
        case Op::Recv:
            if (result < 0) return Failure::NoData;
            // Compared as numbers, the count signed and the words wanted unsigned.
            if (wanted && result != static_cast<std::int64_t>(*wanted)) return Failure::WrongCount;
            return Failure::None;
        case Op::CreateLChannel:
            return IsRefusedChannelWord(static_cast<std::uint32_t>(result))
                       ? Failure::RefusedChannel
                       : Failure::None;
        case Op::Close:
        case Op::GetErrorString:
            return Failure::None;
        default:
            return ReturnsCode(op) && result != 0 ? Failure::Code : Failure::None;
    }
}

std::optional<std::uint32_t> WantedOf(std::string_view args) noexcept {
    constexpr std::string_view kName = " Wanted=";
    const std::size_t at = args.find(kName);
    if (at == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + kName.size(); i < args.size() && args[i] >= '0' && args[i] <= '9';
         ++i, ++digits) {
        value = value * 10 + static_cast<std::uint64_t>(args[i] - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::string ProgramText(Failure failure, std::int64_t result, std::uint32_t wanted) {
    switch (failure) {
        case Failure::NoData:
            return kNoDataText;
        case Failure::WrongCount:
            return kQuantityReceivedText + std::to_string(result) + kQuantityRequiredText +
                   std::to_string(wanted);
        default:
            return "";
    }
}

std::string FailureWords(Failure failure, std::int64_t result, std::uint32_t wanted) {
    char word[16];
    switch (failure) {
        case Failure::None:
            return "";
        case Failure::DidNotReturn:
            return "did not return";
        case Failure::Code:
            return "code " + std::to_string(result);
        case Failure::NoData:
            return "no data (" + std::to_string(result) + ")";
        case Failure::WrongCount:
            return std::to_string(result) + " of " + std::to_string(wanted) + " words";
        case Failure::RefusedChannel:
            std::snprintf(word, sizeof word, "0x%08X",
                          static_cast<unsigned>(static_cast<std::uint32_t>(result)));
            return std::string("refused channel word ") + word;
    }
    return "";
}

}  // namespace qmx27format
