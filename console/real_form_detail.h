// Internals of the real-number form, shared by real_form.cpp and its test: a
// small fixed-size unsigned integer, the table of 128-bit powers of ten built
// from it at compile time, and the exact midpoint comparison that backs the
// fast path up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace console::detail {

// Unsigned integer of up to 1024 bits in 32-bit limbs, least significant
// first. Usable at compile time (the table below) and at run time (the exact
// comparison); it lives on the stack, so nothing here allocates.
// Invariant: limb[i] == 0 for i >= size, and size is the count of limbs up to
// and including the highest non-zero one.
struct BigUint {
    static constexpr int kLimbs = 32;
    std::array<std::uint32_t, kLimbs> limb{};
    int size = 0;

    static constexpr BigUint FromU64(std::uint64_t v) noexcept {
        BigUint x;
        x.limb[0] = static_cast<std::uint32_t>(v);
        x.limb[1] = static_cast<std::uint32_t>(v >> 32);
        x.size = x.limb[1] != 0 ? 2 : (x.limb[0] != 0 ? 1 : 0);
        return x;
    }

    // Precondition for the mutating operations: the result fits in kLimbs.
    constexpr void MulSmall(std::uint32_t f) noexcept {
        std::uint64_t carry = 0;
        for (int i = 0; i < size; ++i) {
            const std::uint64_t p = std::uint64_t{limb[i]} * f + carry;
            limb[i] = static_cast<std::uint32_t>(p);
            carry = p >> 32;
        }
        if (carry != 0) limb[size++] = static_cast<std::uint32_t>(carry);
    }

    constexpr void MulPow5(int n) noexcept {
        constexpr std::uint32_t kPow5_13 = 1220703125;  // 5^13, the largest below 2^32
        for (; n >= 13; n -= 13) MulSmall(kPow5_13);
        std::uint32_t rest = 1;
        for (; n > 0; --n) rest *= 5;
        MulSmall(rest);
    }

    constexpr void DivSmall(std::uint32_t d) noexcept {  // truncating
        std::uint64_t rem = 0;
        for (int i = size - 1; i >= 0; --i) {
            const std::uint64_t cur = (rem << 32) | limb[i];
            limb[i] = static_cast<std::uint32_t>(cur / d);
            rem = cur % d;
        }
        while (size > 0 && limb[size - 1] == 0) --size;
    }

    constexpr void ShiftLeft(int n) noexcept {
        if (size == 0 || n == 0) return;
        const int words = n / 32;
        const int bits = n % 32;
        int top = size - 1 + words;
        if (bits != 0) {
            const std::uint32_t spill = limb[size - 1] >> (32 - bits);
            if (spill != 0) limb[top + 1] = spill;
            for (int i = size - 1; i > 0; --i) {
                limb[i + words] = (limb[i] << bits) | (limb[i - 1] >> (32 - bits));
            }
            limb[words] = limb[0] << bits;
            if (spill != 0) ++top;
        } else {
            for (int i = size - 1; i >= 0; --i) limb[i + words] = limb[i];
        }
        for (int i = 0; i < words; ++i) limb[i] = 0;
        size = top + 1;
    }

    constexpr int BitLength() const noexcept {
        if (size == 0) return 0;
        int top = 0;
        for (std::uint32_t t = limb[size - 1]; t != 0; t >>= 1) ++top;
        return (size - 1) * 32 + top;
    }

    // Bits [pos, pos + 64) as a number; bits below 0 read as zero.
    constexpr std::uint64_t Bits64At(int pos) const noexcept {
        std::uint64_t r = 0;
        for (int b = 63; b >= 0; --b) {
            const int at = pos + b;
            const bool set = at >= 0 && at / 32 < size && ((limb[at / 32] >> (at % 32)) & 1) != 0;
            r = (r << 1) | (set ? 1u : 0u);
        }
        return r;
    }

    friend constexpr int Compare(const BigUint& a, const BigUint& b) noexcept {
        if (a.size != b.size) return a.size < b.size ? -1 : 1;
        for (int i = a.size - 1; i >= 0; --i) {
            if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
        }
        return 0;
    }
};

// 10^k for kPow10Min <= k <= kPow10Max as a 128-bit significand and a binary
// exponent: 10^k = (hi * 2^64 + lo + d) * 2^exp2 with 0 <= d < 1 and
// hi >= 2^63. The significand is the exact value truncated, never rounded up,
// so a product with it never exceeds the exact product; for 0 <= k <= 55
// (5^55 < 2^128) it is exact.
// The range is what FormatReal uses: k = 14 - E0 with E0 = floor(b * log10 2)
// and b = floor(log2 |v|) from -1074 (smallest subnormal, E0 = -324) to 1023
// (largest double, E0 = 307).
struct Pow10 {
    std::uint64_t hi;
    std::uint64_t lo;
    int exp2;
};

inline constexpr int kPow10Min = -293;
inline constexpr int kPow10Max = 338;

constexpr std::array<Pow10, kPow10Max - kPow10Min + 1> MakePow10Table() noexcept {
    std::array<Pow10, kPow10Max - kPow10Min + 1> table{};
    const auto top128 = [](const BigUint& x, int extra_exp2) {
        const int r = x.BitLength() - 128;  // may be negative: then exact
        return Pow10{x.Bits64At(r + 64), x.Bits64At(r), r + extra_exp2};
    };
    // k >= 0: 10^k = 5^k * 2^k.
    BigUint pow5 = BigUint::FromU64(1);
    for (int k = 0; k <= kPow10Max; ++k) {
        table[static_cast<std::size_t>(k - kPow10Min)] = top128(pow5, k);
        pow5.MulSmall(5);
    }
    // k = -j < 0: 10^-j = 2^-j / 5^j, taken from R_j = floor(2^kP / 5^j).
    // R_{j+1} = floor(R_j / 5) exactly, and truncating R_j to 128 bits is
    // again a floor, so every entry is the exact value truncated. kP = 896
    // keeps R_293 (5^293 < 2^681) above 2^214, well over 128 bits.
    constexpr int kP = 896;
    BigUint recip = BigUint::FromU64(1);
    recip.ShiftLeft(kP);
    for (int j = 1; j <= -kPow10Min; ++j) {
        recip.DivSmall(5);
        table[static_cast<std::size_t>(-j - kPow10Min)] = top128(recip, -kP - j);
    }
    return table;
}

inline constexpr auto kPow10Table = MakePow10Table();

// Exact decision behind the fast path: whether m * 2^e * 10^k >= i + 1/2.
// Preconditions (FormatReal meets them): m < 2^53, -1074 <= e <= 971,
// kPow10Min - 1 <= k <= kPow10Max, 2^43 <= m * 2^e * 10^k < 2^52 and
// i < 2^52. Then both sides of the comparison stay below 2^848 (the largest,
// m * 5^338 scaled by at most 2^9, comes from the smallest subnormals), so
// they fit in BigUint with room for one more limb.
bool AtLeastMidpoint(std::uint64_t m, int e, int k, std::uint64_t i) noexcept;

}  // namespace console::detail
