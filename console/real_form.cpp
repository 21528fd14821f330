// The report's real-number form: d.dddddddddddddd, 'E', sign, four exponent
// digits; 15 significant digits of the exact binary value, ties away from
// zero.
//
// Fast path. Write |v| = M * 2^e' with M normalised to [2^63, 2^64), guess the
// decimal exponent E0 from the binary one and multiply M by a 128-bit 10^k,
// k = 14 - E0. The product's integer part I holds 15 or 16 digits and its
// next 64 bits, F, the fraction. The table truncates, so the exact fraction
// lies in [F, F + 2) units of 2^-64 (see Scale): rounding is settled unless F
// sits right below a rounding boundary.
//
// Exact path. When it does (an exact tie whose power of ten is not exact in
// 128 bits, i.e. integers of 16 or 17 digits ending in 5 or 50, or a value
// within 2^-63 units of the 15th digit of a tie), AtLeastMidpoint compares the
// exact value against I + 1/2 in big integers.

#include "real_form.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "real_form_detail.h"

namespace console {
namespace detail {

bool AtLeastMidpoint(std::uint64_t m, int e, int k, std::uint64_t i) noexcept {
    // m * 2^e * 10^k >= i + 1/2  <=>  m * 2^t * 5^k >= 2i + 1  with t = e + k + 1.
    // Negative powers move to the other side, leaving integers on both.
    BigUint lhs = BigUint::FromU64(m);
    BigUint rhs = BigUint::FromU64(2 * i + 1);
    (k >= 0 ? lhs : rhs).MulPow5(k >= 0 ? k : -k);
    const int t = e + k + 1;
    (t >= 0 ? lhs : rhs).ShiftLeft(t >= 0 ? t : -t);
    return Compare(lhs, rhs) >= 0;
}

}  // namespace detail

namespace {

using std::uint64_t;

constexpr uint64_t kTen14 = 100'000'000'000'000;
constexpr uint64_t kTen15 = 10 * kTen14;
constexpr uint64_t kHalf = uint64_t{1} << 63;  // 1/2 in units of 2^-64

struct U128 {
    uint64_t hi;
    uint64_t lo;
};

// 64 x 64 -> 128 bits from 32-bit halves, for compilers without a 128-bit type.
constexpr U128 Mul64Portable(uint64_t a, uint64_t b) noexcept {
    const uint64_t a0 = a & 0xFFFF'FFFF, a1 = a >> 32;
    const uint64_t b0 = b & 0xFFFF'FFFF, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFF'FFFF) + (p10 & 0xFFFF'FFFF);  // < 3 * 2^32
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFF'FFFF)};
}
static_assert(Mul64Portable(~uint64_t{0}, ~uint64_t{0}).hi == ~uint64_t{0} - 1);
static_assert(Mul64Portable(~uint64_t{0}, ~uint64_t{0}).lo == 1);
static_assert(Mul64Portable(uint64_t{1} << 63, 6).hi == 3);
static_assert(Mul64Portable(0xFFFF'FFFF'0000'0001, 0x1'0000'0001).hi == 0x1'0000'0000);  // 2^96 + 1
static_assert(Mul64Portable(0xFFFF'FFFF'0000'0001, 0x1'0000'0001).lo == 1);

inline U128 Mul64(uint64_t a, uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 Uint128;
    const Uint128 p = static_cast<Uint128>(a) * b;
    return {static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
#else
    return Mul64Portable(a, b);
#endif
}

// floor(b * log10(2)). 315653 / 2^20 = 0.3010299206 is close enough to
// log10(2) = 0.3010299957 that the floor is exact for |b| <= 2620, which
// covers the -1074..1023 needed (the tests go through every one). The shift
// is arithmetic (C++20), so negative b floors as well.
constexpr int FloorLog10Pow2(int b) noexcept { return (b * 315653) >> 20; }

// The table entry and the shift for binary exponent b = floor(log2 |v|).
// With M in [2^63, 2^64) and the entry's significand T in [2^127, 2^128), the
// product P = M * T has 190 or 191 significant bits, and
//   X = |v| * 10^k = P * 2^-(128 + sh),   sh = -65 - b - exp2.
// X lies in [10^14, 2 * 10^15) (below 2^51), so the integer part is the top
// word of P shifted right by sh, and sh must stay inside a word.
constexpr int ShiftFor(int b, const detail::Pow10& p) noexcept { return -65 - b - p.exp2; }

constexpr const detail::Pow10& Pow10For(int b) noexcept {
    return detail::kPow10Table[static_cast<std::size_t>(14 - FloorLog10Pow2(b) -
                                                        detail::kPow10Min)];
}

constexpr bool ShiftsInRange() noexcept {
    if (14 - FloorLog10Pow2(-1074) != detail::kPow10Max) return false;
    if (14 - FloorLog10Pow2(1023) != detail::kPow10Min) return false;
    for (int b = -1074; b <= 1023; ++b) {
        const int sh = ShiftFor(b, Pow10For(b));
        if (sh < 1 || sh > 63) return false;
    }
    return true;
}
static_assert(ShiftsInRange(),
              "every binary exponent must map to a table entry and a shift of 1..63");

struct Scaled {
    uint64_t integer;   // I = floor(X~)
    uint64_t fraction;  // F = next 64 bits of X~
};

// X~ = M * T * 2^-(128 + sh), computed from the top two words of the 192-bit
// product. Error bound: T is 10^k * 2^-exp2 truncated by less than 1, so the
// exact product exceeds M * T by less than M < 2^64, i.e. X by less than
// 2^-(64 + sh): 2^-sh <= 1/2 units of 2^-64. Dropping the lowest word and the
// bits below F costs less than one more unit. So the exact fraction lies in
// [F, F + 2) units of 2^-64, possibly carrying into I + 1 (which never changes
// a rounding decision in the callers).
inline Scaled Scale(uint64_t m_norm, const detail::Pow10& p, int sh) noexcept {
    const U128 low = Mul64(m_norm, p.lo);
    const U128 high = Mul64(m_norm, p.hi);
    const uint64_t mid = high.lo + low.hi;
    const uint64_t top = high.hi + (mid < high.lo ? 1 : 0);
    return {top >> sh, (top << (64 - sh)) | (mid >> sh)};
}

constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

inline void WritePair(char* at, std::uint32_t v) noexcept {  // v < 100
    std::memcpy(at, &kDigitPairs[2 * v], 2);
}

// Positions 2..23: digits of n (15 of them, n < 10^15) as d.dddddddddddddd,
// then E, the exponent's sign and four digits (|exp10| <= 324).
inline void WriteBody(char (&out)[kRealFormWidth], uint64_t n, int exp10) noexcept {
    const auto head = static_cast<std::uint32_t>(n / 100'000'000);  // first 7 digits
    const auto tail = static_cast<std::uint32_t>(n % 100'000'000);  // last 8 digits
    const std::uint32_t head_rest = head % 1'000'000;
    out[1] = static_cast<char>('0' + head / 1'000'000);
    out[2] = '.';
    WritePair(out + 3, head_rest / 10'000);
    WritePair(out + 5, head_rest / 100 % 100);
    WritePair(out + 7, head_rest % 100);
    WritePair(out + 9, tail / 1'000'000);
    WritePair(out + 11, tail / 10'000 % 100);
    WritePair(out + 13, tail / 100 % 100);
    WritePair(out + 15, tail % 100);
    out[17] = 'E';
    out[18] = exp10 < 0 ? '-' : '+';
    const auto mag = static_cast<std::uint32_t>(exp10 < 0 ? -exp10 : exp10);
    WritePair(out + 19, mag / 100);
    WritePair(out + 21, mag % 100);
}

void WriteRightAligned(char (&out)[kRealFormWidth], const char* text, std::size_t len) noexcept {
    std::memset(out, ' ', kRealFormWidth - len);
    std::memcpy(out + (kRealFormWidth - len), text, len);
}

}  // namespace

void FormatReal(double value, char (&out)[kRealFormWidth]) noexcept {
    // IEEE binary64: sign bit, 11-bit biased exponent (all ones: NaN or
    // infinity), 52-bit fraction.
    const auto bits = std::bit_cast<uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);

    if (biased == 0x7FF) {
        if (fraction != 0) {
            WriteRightAligned(out, "Nan", 3);
        } else {
            WriteRightAligned(out, negative ? "-Inf" : "+Inf", 4);
        }
        return;
    }
    out[0] = negative ? '-' : ' ';
    if (biased == 0 && fraction == 0) {
        WriteBody(out, 0, 0);
        return;
    }

    // |v| = m * 2^e exactly (1075 = bias 1023 + 52 fraction bits); subnormals
    // share the exponent of the smallest normal.
    const uint64_t m = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
    const int e = (biased == 0 ? 1 : biased) - 1075;
    const int lz = std::countl_zero(m);
    const int b = e - lz + 63;  // floor(log2 |v|)
    // E0 = floor(b log10 2) is E or E - 1 for |v| in [10^E, 10^(E+1)).
    const int e0 = FloorLog10Pow2(b);
    const int k = 14 - e0;
    const detail::Pow10& p = detail::kPow10Table[static_cast<std::size_t>(k - detail::kPow10Min)];
    const Scaled x = Scale(m << lz, p, ShiftFor(b, p));

    uint64_t n;
    int exp10;
    if (x.integer < kTen15) {
        // E0 = E, or the exact X is in [10^15, 10^15 + 2^-63), where rounding
        // X and carrying gives the same 1.00000000000000E(E0+1) as the other
        // branch. Round X: up when the exact fraction is >= 1/2 (ties away).
        // With the fraction in [F, F + 2) that is certain for F >= 2^63 and
        // excluded for F <= 2^63 - 2; only F = 2^63 - 1 is open. The band
        // checked here also takes 2^63 - 2, one unit of slack that costs
        // nothing. X >= 10^14, so X~ > 10^14 - 2^-63 and n >= 10^14.
        const bool up = x.fraction - (kHalf - 2) < 2 ? detail::AtLeastMidpoint(m, e, k, x.integer)
                                                     : x.fraction >= kHalf;
        n = x.integer + (up ? 1 : 0);
        exp10 = e0;
        if (n == kTen15) {  // carry out of the first digit: 9.99...95 -> 1.00...0 E+1
            n = kTen14;
            ++exp10;
        }
    } else {
        // E = E0 + 1: X has 16 integer digits (X < 2 * 10^15); round X / 10.
        // The boundary is I = ...5 with F = 0, reached from below only when
        // I ends in 4 and F >= 2^64 - 1 (band checked: F >= 2^64 - 2).
        const uint64_t q = x.integer / 10;
        const uint64_t r = x.integer % 10;
        const bool up = r == 4 && x.fraction >= ~uint64_t{0} - 1
                            ? detail::AtLeastMidpoint(m, e, k - 1, q)
                            : r >= 5;
        n = q + (up ? 1 : 0);  // < 2 * 10^14 + 1: no carry
        exp10 = e0 + 1;
    }
    WriteBody(out, n, exp10);
}

}  // namespace console
