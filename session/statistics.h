// Statistics of a session in memory that does not grow with its length:
// running moments of the frequencies, and a histogram of durations that
// gives their median.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qmx27session {

// Count, minimum, maximum, mean and standard deviation of a series of
// finite values, by Welford's running update (no sum of squares, so no
// cancellation for values far from zero). Values that are not finite are
// counted apart and take no part in the rest.
class RunningMoments {
  public:
    void Add(double value) noexcept;

    std::uint64_t count() const noexcept { return count_; }  // finite values
    std::uint64_t not_finite() const noexcept { return not_finite_; }
    std::uint64_t zeros() const noexcept { return zeros_; }
    double min() const noexcept { return min_; }
    double max() const noexcept { return max_; }
    double mean() const noexcept { return mean_; }
    // Population standard deviation (divided by the count); 0 for one value.
    double deviation() const noexcept;

  private:
    std::uint64_t count_ = 0;
    std::uint64_t not_finite_ = 0;
    std::uint64_t zeros_ = 0;
    double min_ = std::numeric_limits<double>::infinity();
    double max_ = -std::numeric_limits<double>::infinity();
    double mean_ = 0.0;
    // Sum of squared distances from the running mean, in the wider type: the
    // square of a distance between subnormal readings is below double's range.
    long double m2_ = 0.0L;
};

// Durations in microseconds: exact minimum, maximum and count; the median
// from a histogram with one bucket per microsecond below 256 us and 128
// buckets per power of two above, so that the median is exact below 256 us
// and within 0.4 % of the true one above (the middle of a bucket 1/128 of
// its lower end wide). Its size is fixed: 7424 counters.
class DurationHistogram {
  public:
    void Add(std::uint64_t microseconds) noexcept;

    std::uint64_t count() const noexcept { return count_; }
    std::uint64_t min() const noexcept { return min_; }
    std::uint64_t max() const noexcept { return max_; }
    // The lower median, the ceil(count/2)-th smallest duration, to the
    // precision above, never outside [min, max]; 0 without durations.
    std::uint64_t median() const noexcept;

    static constexpr int kExactBelow = 256;
    static constexpr int kSubBuckets = 128;
    static constexpr std::size_t kBuckets = kExactBelow + (64 - 8) * kSubBuckets;

    // Bucket of a duration and the smallest and largest duration it holds.
    static std::size_t BucketOf(std::uint64_t microseconds) noexcept;
    static std::uint64_t BucketLow(std::size_t bucket) noexcept;
    static std::uint64_t BucketHigh(std::size_t bucket) noexcept;

  private:
    std::array<std::uint64_t, kBuckets> counts_{};
    std::uint64_t count_ = 0;
    std::uint64_t min_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max_ = 0;
};

}  // namespace qmx27session
