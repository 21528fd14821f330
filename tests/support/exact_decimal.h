// Test oracle for the real-number form. It shares nothing with the code under
// test: the double is expanded exactly in decimal (base 10^9 limbs, plain
// schoolbook multiplication: m * 2^e for e >= 0, m * 5^-e scaled by 10^e
// otherwise, from tables of 2^n and 5^n built once by repeated
// multiplication), then its first 16 digits decide the rounding to 15.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace exact_decimal {

struct Expansion {
    std::array<int, 16> digits{};  // first 16 significant digits, zero-padded
    bool rest_nonzero = false;     // any non-zero digit after the 16th
    int exponent = 0;              // decimal exponent of the first digit
};

struct Rounded {
    std::uint64_t n = 0;  // 15 digits rounded ties away: 10^14 <= n <= 10^15
    int exponent = 0;     // of the exact value's first digit (before any carry)
};

namespace internal {

// Decimal integer, base 10^9, least significant limb first. 90 limbs hold
// m * 5^1074 < 2^53 * 5^1074 (767 digits), the largest expansion needed.
class Decimal {
  public:
    explicit Decimal(std::uint64_t v) {
        for (; v != 0; v /= kBase) limb_[size_++] = static_cast<std::uint32_t>(v % kBase);
    }

    // f <= 5^13: limb * f + carry stays below 2^63.
    void Mul(std::uint64_t f) {
        std::uint64_t carry = 0;
        for (int i = 0; i < size_; ++i) {
            const std::uint64_t cur = limb_[i] * f + carry;
            limb_[i] = static_cast<std::uint32_t>(cur % kBase);
            carry = cur / kBase;
        }
        for (; carry != 0; carry /= kBase)
            limb_[size_++] = static_cast<std::uint32_t>(carry % kBase);
    }

    // a * b for b of at most two limbs (b < 10^18): each column sums at most
    // two products below 10^18 plus a carry, which stays below 2^63.
    static Decimal Times(const Decimal& a, const Decimal& b) {
        Decimal r(0);
        std::uint64_t carry = 0;
        for (int k = 0; k < a.size_ + b.size_; ++k) {
            std::uint64_t column = carry;
            for (int j = 0; j < b.size_ && j <= k; ++j) {
                if (k - j < a.size_) column += std::uint64_t{a.limb_[k - j]} * b.limb_[j];
            }
            r.limb_[k] = static_cast<std::uint32_t>(column % kBase);
            carry = column / kBase;
        }
        r.size_ = a.size_ + b.size_;
        while (r.size_ > 0 && r.limb_[r.size_ - 1] == 0) --r.size_;
        return r;
    }

    // Calls emit(digit) for every decimal digit, most significant first, until
    // emit returns false.
    template <typename Emit>
    void Digits(Emit emit) const {
        char buf[9];
        for (int i = size_ - 1; i >= 0; --i) {
            std::uint32_t v = limb_[i];
            for (int j = 8; j >= 0; --j, v /= 10) buf[j] = static_cast<char>(v % 10);
            int first = 0;
            if (i == size_ - 1) {
                while (first < 8 && buf[first] == 0) ++first;  // no leading zeros
            }
            for (int j = first; j < 9; ++j) {
                if (!emit(buf[j])) return;
            }
        }
    }

    int DigitCount() const {
        int top = 0;
        for (std::uint32_t v = limb_[size_ - 1]; v != 0; v /= 10) ++top;
        return 9 * (size_ - 1) + top;
    }

  private:
    static constexpr std::uint64_t kBase = 1'000'000'000;
    std::array<std::uint32_t, 90> limb_{};
    int size_ = 0;
};

}  // namespace internal

// base^0 .. base^max_exponent, each from the one before.
inline std::vector<internal::Decimal> Powers(std::uint64_t base, int max_exponent) {
    std::vector<internal::Decimal> powers{internal::Decimal(1)};
    for (int i = 1; i <= max_exponent; ++i) {
        powers.push_back(powers.back());
        powers.back().Mul(base);
    }
    return powers;
}

// Exact expansion of a finite, non-zero double.
inline Expansion Expand(double v) {
    static const std::vector<internal::Decimal> kPow2 = Powers(2, 971);
    static const std::vector<internal::Decimal> kPow5 = Powers(5, 1074);

    const auto bits = std::bit_cast<std::uint64_t>(v);
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased != 0) m |= std::uint64_t{1} << 52;
    const int e = (biased == 0 ? 1 : biased) - 1075;  // |v| = m * 2^e

    // |v| = d for e >= 0; |v| = m * 5^-e * 10^e = d * 10^e otherwise.
    const internal::Decimal d = internal::Decimal::Times(
        e >= 0 ? kPow2[static_cast<std::size_t>(e)] : kPow5[static_cast<std::size_t>(-e)],
        internal::Decimal(m));

    Expansion x;
    x.exponent = d.DigitCount() - 1 + (e < 0 ? e : 0);
    int count = 0;
    d.Digits([&](char digit) {
        if (count < 16) {
            x.digits[static_cast<std::size_t>(count++)] = digit;
            return true;
        }
        if (digit != 0) {
            x.rest_nonzero = true;
            return false;
        }
        return true;
    });
    return x;
}

inline Rounded Round(const Expansion& x) {
    Rounded r;
    for (int i = 0; i < 15; ++i)
        r.n = 10 * r.n + static_cast<std::uint64_t>(x.digits[static_cast<std::size_t>(i)]);
    if (x.digits[15] >= 5) ++r.n;  // a 5 rounds up whatever follows: ties away
    r.exponent = x.exponent;
    return r;
}

// True when the 16th digit is 5 and nothing but zeros follow.
inline bool IsTie(const Expansion& x) { return x.digits[15] == 5 && !x.rest_nonzero; }

// The 23-character form.
inline std::string Form(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const bool negative = (bits >> 63) != 0;
    if ((bits & 0x7FF0'0000'0000'0000) == 0x7FF0'0000'0000'0000) {
        const bool nan = (bits & 0x000F'FFFF'FFFF'FFFF) != 0;
        const std::string text = nan ? "Nan" : (negative ? "-Inf" : "+Inf");
        return std::string(23 - text.size(), ' ') + text;
    }
    std::uint64_t n = 0;
    int exponent = 0;
    if ((bits << 1) != 0) {
        const Rounded r = Round(Expand(v));
        n = r.n;
        exponent = r.exponent;
        if (n == 1'000'000'000'000'000) {
            n /= 10;
            ++exponent;
        }
    }
    std::string digits = std::to_string(n);
    digits.insert(0, 15 - digits.size(), '0');
    std::string exp_digits = std::to_string(exponent < 0 ? -exponent : exponent);
    exp_digits.insert(0, 4 - exp_digits.size(), '0');
    return std::string(1, negative ? '-' : ' ') + digits[0] + '.' + digits.substr(1) + 'E' +
           (exponent < 0 ? '-' : '+') + exp_digits;
}

}  // namespace exact_decimal
