#include "portion_ledger.h"

namespace qmx27sim {

std::uint64_t PortionLedger::Digest(const std::uint32_t* words, std::uint32_t count) noexcept {
    // 64-bit FNV-1a over the words' bytes, then the count.
    std::uint64_t hash = 0xCBF29CE484222325ull;
    const auto add = [&](std::uint32_t word) {
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (word >> (8 * byte)) & 0xFFu;
            hash *= 0x100000001B3ull;
        }
    };
    for (std::uint32_t i = 0; i < count; ++i) add(words[i]);
    add(count);
    return hash;
}

void PortionLedger::Delivered(const std::uint32_t* words, std::uint32_t count,
                              const Acquired& acquired) noexcept {
    Entry& entry = entries_[next_];
    if (entry.count != 0) {
        if (!forgot_) {
            forgot_ = true;
            forgotten_ = entry.acquired;
        } else if (!(entry.acquired == forgotten_)) {
            forgot_several_ = true;
        }
    }
    entry = {Digest(words, count), count, acquired};
    next_ = (next_ + 1) % kEntries;
}

PortionLedger::Known PortionLedger::Find(const std::uint32_t* words, std::uint32_t count,
                                         Acquired& acquired) const noexcept {
    const std::uint64_t digest = Digest(words, count);
    Known known = Known::Unknown;
    // The newest first, so that `acquired` is the latest delivery's.
    for (std::size_t i = 0; i < kEntries; ++i) {
        const Entry& entry = entries_[(next_ + kEntries - 1 - i) % kEntries];
        if (entry.count != count || entry.digest != digest) continue;
        if (known == Known::Unknown) {
            acquired = entry.acquired;
            known = Known::Found;
        } else if (entry.acquired.fs != acquired.fs) {
            return Known::Ambiguous;
        }
    }
    return known;
}

bool PortionLedger::Latest(Acquired& acquired) const noexcept {
    const Entry& entry = entries_[(next_ + kEntries - 1) % kEntries];
    if (entry.count == 0) return false;
    acquired = entry.acquired;
    return true;
}

bool PortionLedger::ForgotOtherThan(const Acquired& present) const noexcept {
    return forgot_ && (forgot_several_ || !(forgotten_ == present));
}

}  // namespace qmx27sim
