#include "statistics.h"

#include <bit>
#include <cmath>

namespace qmx27session {

void RunningMoments::Add(double value) noexcept {
    if (!std::isfinite(value)) {
        ++not_finite_;
        return;
    }
    ++count_;
    if (value == 0.0) ++zeros_;
    if (value < min_) min_ = value;
    if (value > max_) max_ = value;
    const double before = mean_;
    mean_ += (value - mean_) / static_cast<double>(count_);
    m2_ += (static_cast<long double>(value) - before) * (static_cast<long double>(value) - mean_);
}

double RunningMoments::deviation() const noexcept {
    if (count_ < 2 || m2_ <= 0.0L) return 0.0;
    return static_cast<double>(std::sqrt(m2_ / static_cast<long double>(count_)));
}

std::size_t DurationHistogram::BucketOf(std::uint64_t us) noexcept {
    if (us < kExactBelow) return static_cast<std::size_t>(us);
    // For 1000 the exponent is 9 and the sub-bucket 250 & 127 = 122, giving bucket 256 + 128 + 122
    // = 506, which holds 1000 to 1003.
    const int exponent = static_cast<int>(std::bit_width(us)) - 1;  // 8..63
    const auto sub = static_cast<std::size_t>((us >> (exponent - 7)) & (kSubBuckets - 1));
    return kExactBelow + static_cast<std::size_t>(exponent - 8) * kSubBuckets + sub;
}

std::uint64_t DurationHistogram::BucketLow(std::size_t bucket) noexcept {
    if (bucket < kExactBelow) return bucket;
    const std::size_t rest = bucket - kExactBelow;
    const int exponent = static_cast<int>(rest / kSubBuckets) + 8;
    const std::uint64_t sub = rest % kSubBuckets;
    return (std::uint64_t{1} << exponent) + (sub << (exponent - 7));
}

std::uint64_t DurationHistogram::BucketHigh(std::size_t bucket) noexcept {
    if (bucket < kExactBelow) return bucket;
    const int exponent = static_cast<int>((bucket - kExactBelow) / kSubBuckets) + 8;
    return BucketLow(bucket) + ((std::uint64_t{1} << (exponent - 7)) - 1);
}

void DurationHistogram::Add(std::uint64_t us) noexcept {
    ++counts_[BucketOf(us)];
    ++count_;
    if (us < min_) min_ = us;
    if (us > max_) max_ = us;
}

std::uint64_t DurationHistogram::median() const noexcept {
    if (count_ == 0) return 0;
    const std::uint64_t rank = (count_ + 1) / 2;  // 1-based
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
        seen += counts_[bucket];
        if (seen < rank) continue;
        const std::uint64_t low = BucketLow(bucket), high = BucketHigh(bucket);
        std::uint64_t middle = low + (high - low) / 2;
        // A bucket's middle may be a duration that never occurred: a single 1000 gives 1001, which
        // the maximum brings back to 1000.
        if (middle < min_) middle = min_;
        if (middle > max_) middle = max_;
        return middle;
    }
    return max_;
}

}  // namespace qmx27session
