// The report's real-number form, checked against an exact decimal oracle
// (exact_decimal.h) on about 1.1 million doubles and on a table of hard cases.

#include "real_form.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "exact_decimal.h"
#include "real_form_detail.h"

namespace {

using std::uint64_t;

constexpr double Bits(uint64_t bits) { return std::bit_cast<double>(bits); }

double Parse(const std::string& text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    EXPECT_EQ(ec, std::errc()) << text;
    EXPECT_EQ(end, text.data() + text.size()) << text;
    return v;
}

// FormatReal into a buffer pre-filled with a marker and followed by a guard:
// a character left unwritten shows as the marker (which no form contains),
// a write past the 23 characters as a damaged guard.
std::string Format(double v) {
    struct {
        char form[console::kRealFormWidth];
        char guard[9];
    } buf;
    std::memset(&buf, '#', sizeof buf);
    console::FormatReal(v, buf.form);
    if (std::string(buf.guard, sizeof buf.guard) != std::string(sizeof buf.guard, '#')) {
        return "wrote past the 23 characters";
    }
    return std::string(buf.form, sizeof buf.form);
}

bool IsFiniteNonZero(double v) {
    const uint64_t magnitude = std::bit_cast<uint64_t>(v) & 0x7FFF'FFFF'FFFF'FFFF;
    return magnitude != 0 && magnitude < 0x7FF0'0000'0000'0000;
}

std::string Hex(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<uint64_t>(v)));
    return text;
}

void ExpectMatchesOracle(const std::vector<double>& values) {
    int failures = 0;
    for (const double v : values) {
        const std::string got = Format(v);
        const std::string want = exact_decimal::Form(v);
        if (got != want) {
            ADD_FAILURE() << "bits " << Hex(v) << ": got \"" << got << "\", want \"" << want << '"';
            if (++failures == 10) return;
        }
    }
}

// ---------------------------------------------------------------------------
// Value sets, all from fixed seeds.

std::vector<double> RandomBitPatterns(int count) {
    std::mt19937_64 rng(20240611);
    std::vector<double> values;
    for (int i = 0; i < count; ++i) values.push_back(Bits(rng()));
    return values;
}

// Every biased exponent, NaN/infinity included, with the extreme significands
// and random ones; so every binary exponent's decimal-exponent guess is hit.
std::vector<double> EveryBinaryExponent() {
    std::mt19937_64 rng(7);
    constexpr uint64_t kFractionMask = (uint64_t{1} << 52) - 1;
    std::vector<double> values;
    for (uint64_t biased = 0; biased < 2048; ++biased) {
        for (const uint64_t fraction :
             {uint64_t{0}, uint64_t{1}, kFractionMask, kFractionMask - 1}) {
            values.push_back(Bits((biased << 52) | fraction));
        }
        for (int i = 0; i < 60; ++i) {
            const uint64_t sign = rng() & (uint64_t{1} << 63);
            values.push_back(Bits(sign | (biased << 52) | (rng() & kFractionMask)));
        }
    }
    return values;
}

std::vector<double> Subnormals(int count) {
    std::mt19937_64 rng(11);
    std::vector<double> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(Bits(rng() & 0x800F'FFFF'FFFF'FFFF));  // sign and fraction only
    }
    return values;
}

// `radius` neighbours on each side of `center` (finite results only).
void AddNeighbours(std::vector<double>& values, double center, int radius) {
    const uint64_t c = std::bit_cast<uint64_t>(center);
    for (int d = -radius; d <= radius; ++d) {
        const double v = Bits(c + static_cast<uint64_t>(static_cast<std::int64_t>(d)));
        if (std::bit_cast<uint64_t>(v) < 0x7FF0'0000'0000'0000) values.push_back(v);
    }
}

// 64 neighbours each side of the double nearest 10^E, for every E.
std::vector<double> NearPowersOfTen() {
    std::vector<double> values;
    for (int e = -323; e <= 308; ++e) AddNeighbours(values, Parse("1e" + std::to_string(e)), 64);
    return values;
}

// Next to the midpoints between adjacent 15-digit forms (16 digits ending in
// 5) at random exponents, and next to the carry point 9.999999999999995e E.
std::vector<double> NearRoundingBoundaries(int midpoints) {
    std::mt19937_64 rng(13);
    std::vector<double> values;
    for (int i = 0; i < midpoints; ++i) {
        const std::string digits =
            std::to_string(100'000'000'000'000 + rng() % 900'000'000'000'000) + "5";
        const int e = static_cast<int>(rng() % 632) - 323;  // -323 .. 308
        if (e == 308 && digits > "1797") continue;          // beyond the largest double
        AddNeighbours(values,
                      Parse(digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(e)),
                      2);
    }
    for (int e = -323; e <= 307; ++e) {
        AddNeighbours(values, Parse("9.999999999999995e" + std::to_string(e)), 8);
    }
    return values;
}

// ---------------------------------------------------------------------------
// The oracle itself, against the standard library's correctly rounded
// (round-half-even) conversion: the two must agree everywhere but at ties.

// The 15 digits and exponent of a std::to_chars scientific form with 14 decimals.
struct Decimal15 {
    uint64_t digits = 0;
    int exponent = 0;
    bool operator==(const Decimal15&) const = default;
};

Decimal15 StandardRoundHalfEven(double v) {
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, 14);
    const std::string s(text, result.ptr);  // [-]d.ddddddddddddddde[+-]dd[d]
    const std::size_t dot = s.find('.');
    Decimal15 d;
    d.digits = std::stoull(s.substr(dot - 1, 1) + s.substr(dot + 1, 14));
    d.exponent = std::stoi(s.substr(s.find('e') + 1));
    return d;
}

Decimal15 OracleRoundHalfAway(double v) {
    const exact_decimal::Rounded r = exact_decimal::Round(exact_decimal::Expand(v));
    if (r.n == 1'000'000'000'000'000) return {r.n / 10, r.exponent + 1};
    return {r.n, r.exponent};
}

TEST(ExactDecimalOracle, AgreesWithStandardConversionExceptAtTies) {
    std::vector<double> values;
    for (const auto& set : {RandomBitPatterns(60'000), EveryBinaryExponent(), Subnormals(10'000),
                            NearPowersOfTen(), NearRoundingBoundaries(10'000)}) {
        for (std::size_t i = 0; i < set.size(); i += 4) values.push_back(set[i]);
    }
    int compared = 0;
    int failures = 0;
    for (const double v : values) {
        if (!IsFiniteNonZero(v)) continue;
        if (exact_decimal::IsTie(exact_decimal::Expand(v))) continue;
        ++compared;
        const Decimal15 want = StandardRoundHalfEven(v);
        const Decimal15 got = OracleRoundHalfAway(v);
        if (!(got == want)) {
            ADD_FAILURE() << "bits " << Hex(v) << ": oracle " << got.digits << "e" << got.exponent
                          << ", standard " << want.digits << "e" << want.exponent;
            if (++failures == 10) break;
        }
    }
    EXPECT_GT(compared, 50'000);
}

// ---------------------------------------------------------------------------
// FormatReal against the oracle: about 1.1 million values in all.

TEST(RealFormMatchesOracle, RandomBitPatterns) {
    ExpectMatchesOracle(RandomBitPatterns(1'000'000));
}
TEST(RealFormMatchesOracle, EveryBinaryExponent) { ExpectMatchesOracle(EveryBinaryExponent()); }
TEST(RealFormMatchesOracle, Subnormals) { ExpectMatchesOracle(Subnormals(100'000)); }
TEST(RealFormMatchesOracle, NearPowersOfTen) { ExpectMatchesOracle(NearPowersOfTen()); }
TEST(RealFormMatchesOracle, NearRoundingBoundaries) {
    ExpectMatchesOracle(NearRoundingBoundaries(40'000));
}

// ---------------------------------------------------------------------------
// Hard cases. `kind` states what the oracle must confirm about the value.

enum class Kind {
    kPlain,
    kCarry,     // rounds up out of the first digit: the exponent goes up by one
    kTie,       // the 16th digit is 5 and only zeros follow
    kAboveTie,  // the 16th digit is 5 and something non-zero follows
    kBelowTie,  // the neighbour below a tie: 16th digit 4, then non-zero
    kNoCarry,   // the neighbour below a carry: stays at 9.99999999999999
};

struct HardCase {
    double value;
    Kind kind;
    const char* text;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// clang-format off
const HardCase kHardCases[] = {
    // The examples of the form.
    {100000.0,                     Kind::kPlain,    " 1.00000000000000E+0005"},
    {-0.2,                         Kind::kPlain,    "-2.00000000000000E-0001"},
    {1234.56789012345678,          Kind::kPlain,    " 1.23456789012346E+0003"},
    {1e-300,                       Kind::kPlain,    " 1.00000000000000E-0300"},
    {1.0,                          Kind::kPlain,    " 1.00000000000000E+0000"},
    {-123456789012345.0,           Kind::kPlain,    "-1.23456789012345E+0014"},
    // Zeros, NaNs (quiet, signalling, either sign, any payload), infinities.
    {0.0,                          Kind::kPlain,    " 0.00000000000000E+0000"},
    {-0.0,                         Kind::kPlain,    "-0.00000000000000E+0000"},
    {Bits(0x7FF8'0000'0000'0000),  Kind::kPlain,    "                    Nan"},
    {Bits(0xFFF8'0000'0000'0000),  Kind::kPlain,    "                    Nan"},
    {Bits(0x7FF0'0000'0000'0001),  Kind::kPlain,    "                    Nan"},
    {Bits(0xFFF4'0000'0000'0000),  Kind::kPlain,    "                    Nan"},
    {Bits(0x7FFF'FFFF'FFFF'FFFF),  Kind::kPlain,    "                    Nan"},
    {kInf,                         Kind::kPlain,    "                   +Inf"},
    {-kInf,                        Kind::kPlain,    "                   -Inf"},
    // Ends of the range: exponents -0324 and +0308.
    {4.9406564584124654e-324,      Kind::kAboveTie, " 4.94065645841247E-0324"},  // smallest subnormal
    {-4.9406564584124654e-324,     Kind::kAboveTie, "-4.94065645841247E-0324"},
    {2.2250738585072009e-308,      Kind::kPlain,    " 2.22507385850720E-0308"},  // largest subnormal
    {2.2250738585072014e-308,      Kind::kPlain,    " 2.22507385850720E-0308"},  // smallest normal
    {1.7976931348623157e308,       Kind::kPlain,    " 1.79769313486232E+0308"},  // largest double
    {-1.7976931348623157e308,      Kind::kPlain,    "-1.79769313486232E+0308"},
    // Carry out of the first digit, and the neighbour below that does not.
    // The literal 9.999999999999995 itself lies below the tie (…99467…).
    {9.999999999999995,            Kind::kNoCarry,  " 9.99999999999999E+0000"},
    {9.9999999999999964,           Kind::kCarry,    " 1.00000000000000E+0001"},
    {9.9999999999999947,           Kind::kNoCarry,  " 9.99999999999999E+0000"},
    {-9.9999999999999964,          Kind::kCarry,    "-1.00000000000000E+0001"},
    {0.99999999999999956,          Kind::kCarry,    " 1.00000000000000E+0000"},
    {99999.999999999956,           Kind::kCarry,    " 1.00000000000000E+0005"},
    {99999.999999999942,           Kind::kNoCarry,  " 9.99999999999999E+0004"},
    {9999999999999996.0,           Kind::kCarry,    " 1.00000000000000E+0016"},
    {9999999999999994.0,           Kind::kNoCarry,  " 9.99999999999999E+0015"},
    {9.9999999999999951e-308,      Kind::kCarry,    " 1.00000000000000E-0307"},
    {9.9999999999999961e307,       Kind::kCarry,    " 1.00000000000000E+0308"},
    {9.9999999999999941e307,       Kind::kNoCarry,  " 9.99999999999999E+0307"},
    // Exact ties go away from zero; the neighbours on either side agree with
    // the side they are on. 999999999999999.5 is a tie that also carries.
    {1.000030517578125,            Kind::kTie,      " 1.00003051757813E+0000"},  // 1 + 2^-15
    {-1.000030517578125,           Kind::kTie,      "-1.00003051757813E+0000"},
    {1.0000305175781252,           Kind::kAboveTie, " 1.00003051757813E+0000"},
    {1.0000305175781248,           Kind::kBelowTie, " 1.00003051757812E+0000"},
    {4.291534423828125e-06,        Kind::kTie,      " 4.29153442382813E-0006"},  // 9 * 2^-21
    {90092828284855.25,            Kind::kTie,      " 9.00928282848553E+0013"},
    {605.5318603515625,            Kind::kTie,      " 6.05531860351563E+0002"},
    {0.0007534027099609375,        Kind::kTie,      " 7.53402709960938E-0004"},
    {999999999999999.5,            Kind::kTie,      " 1.00000000000000E+0015"},
    {999999999999999.38,           Kind::kNoCarry,  " 9.99999999999999E+0014"},
    // Ties where 10^-1 or 10^-2 is not exact in 128 bits, so the fast path
    // cannot decide and the exact comparison does.
    {2000000000000005.0,           Kind::kTie,      " 2.00000000000001E+0015"},
    {2000000000000004.8,           Kind::kBelowTie, " 2.00000000000000E+0015"},
    {2000000000000005.2,           Kind::kAboveTie, " 2.00000000000001E+0015"},
    {-2000000000000005.0,          Kind::kTie,      "-2.00000000000001E+0015"},
    {10000000000000050.0,          Kind::kTie,      " 1.00000000000001E+0016"},
    {10000000000000048.0,          Kind::kBelowTie, " 1.00000000000000E+0016"},
    {10000000000000052.0,          Kind::kAboveTie, " 1.00000000000001E+0016"},
    {1000000000000005.0,           Kind::kTie,      " 1.00000000000001E+0015"},
};
// clang-format on

// Whether the oracle finds `v` to be of the special `kind` (not kPlain).
bool HasKind(double v, Kind kind) {
    const exact_decimal::Expansion x = exact_decimal::Expand(v);
    const bool carries = exact_decimal::Round(x).n == 1'000'000'000'000'000;
    bool nines = true;
    for (int i = 0; i < 15; ++i) nines = nines && x.digits[static_cast<std::size_t>(i)] == 9;
    switch (kind) {
        case Kind::kCarry:
            return carries;
        case Kind::kNoCarry:
            return nines && !carries;
        case Kind::kTie:
            return exact_decimal::IsTie(x);
        case Kind::kAboveTie:
            return x.digits[15] == 5 && x.rest_nonzero;
        case Kind::kBelowTie:
            return x.digits[15] == 4 && x.rest_nonzero;
        case Kind::kPlain:
            break;
    }
    return false;
}

TEST(RealFormHardCases, ProduceTheExpectedText) {
    for (const HardCase& c : kHardCases) {
        EXPECT_EQ(Format(c.value), c.text) << "bits " << Hex(c.value);
    }
}

TEST(RealFormHardCases, OracleConfirmsTextAndKind) {
    for (const HardCase& c : kHardCases) {
        EXPECT_EQ(exact_decimal::Form(c.value), c.text) << "bits " << Hex(c.value);
        if (c.kind != Kind::kPlain) {
            EXPECT_TRUE(HasKind(c.value, c.kind))
                << "bits " << Hex(c.value) << " is not of its stated kind";
        }
    }
}

// At an exact tie whose 15th digit is even, round-half-even (the standard
// conversion) keeps the digit and the form must not: it goes one unit up in
// magnitude, whatever the sign.
TEST(RealFormHardCases, TiesRoundAwayFromZeroNotToEven) {
    for (const double v :
         {1.000030517578125, -1.000030517578125, 4.291534423828125e-06, 90092828284855.25,
          2000000000000005.0, -2000000000000005.0, 10000000000000050.0}) {
        ASSERT_TRUE(exact_decimal::IsTie(exact_decimal::Expand(v))) << "bits " << Hex(v);
        const Decimal15 even = StandardRoundHalfEven(v);
        ASSERT_EQ(even.digits % 2, 0u)
            << "bits " << Hex(v) << ": 15th digit is odd, both rules agree";
        const std::string form = Format(v);
        const uint64_t away = std::stoull(form.substr(1, 1) + form.substr(3, 14));
        EXPECT_EQ(away, even.digits + 1) << "bits " << Hex(v) << ": " << form;
    }
}

// ---------------------------------------------------------------------------
// The exact comparison behind the fast path, on its own: for the oracle's
// rounded n, the exact value must lie in [n - 1/2, n + 1/2).

TEST(RealFormExactComparison, BracketsTheOracleRounding) {
    std::vector<double> values = RandomBitPatterns(100'000);
    for (const auto& set : {Subnormals(20'000), NearRoundingBoundaries(10'000)}) {
        values.insert(values.end(), set.begin(), set.end());
    }
    for (const HardCase& c : kHardCases) values.push_back(c.value);
    int checked = 0;
    int failures = 0;
    for (const double v : values) {
        if (!IsFiniteNonZero(v)) continue;
        const uint64_t bits = std::bit_cast<uint64_t>(v);
        const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
        uint64_t m = bits & ((uint64_t{1} << 52) - 1);
        if (biased != 0) m |= uint64_t{1} << 52;
        const int e = (biased == 0 ? 1 : biased) - 1075;
        const exact_decimal::Rounded r = exact_decimal::Round(exact_decimal::Expand(v));
        const int k = 14 - r.exponent;
        ++checked;
        const bool from_below = console::detail::AtLeastMidpoint(m, e, k, r.n - 1);
        const bool from_above = !console::detail::AtLeastMidpoint(m, e, k, r.n);
        if (!from_below || !from_above) {
            ADD_FAILURE() << "bits " << Hex(v) << ": n = " << r.n << ", k = " << k
                          << (from_below ? "" : ": below n - 1/2")
                          << (from_above ? "" : ": at or above n + 1/2");
            if (++failures == 10) break;
        }
    }
    EXPECT_GT(checked, 100'000);
}

}  // namespace
