// `qmx27session diff`: what differs between two sessions, read side by
// side one call at a time, in the order a user cares about: identification
// and configuration, the calls, the frequencies, the durations.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "identification.h"
#include "session_record.h"

namespace qmx27session {

struct DiffOptions {
    // Frequencies differ when |a - b| > tolerance * max(|a|, |b|); 0: any difference.
    double tolerance = 0.0;
    // Durations differ when the longer is more than `factor` times the
    // shorter and at least kDurationFloorUs longer.
    double factor = 2.0;
};
inline constexpr std::uint64_t kDurationFloorUs = 1000;

class SessionDiff {
  public:
    explicit SessionDiff(DiffOptions options);

    // The calls of A and B in their order; Pair for the calls at the same
    // place in both, Only for those beyond the other's end.
    void Pair(const Call& a, const Call& b);
    void OnlyA(const Call& a);
    void OnlyB(const Call& b);
    void Finish(const SessionEnd& a, const SessionEnd& b);

    bool differs() const noexcept;
    std::string Report(const std::string& name_a, const std::string& name_b) const;
    // The same facts as one JSON document (json_report.cpp).
    friend std::string DiffJson(const SessionDiff& diff, const std::string& a,
                                const std::string& b);

    // Calls kept waiting for their counterpart once the sessions' calls have
    // diverged; beyond this the frequencies and durations are not compared.
    static constexpr std::size_t kMaxPending = 20000;
    // Calls shown of each side from where the operations differ, and calls
    // shown whose results differ.
    static constexpr std::size_t kShownAfter = 3;
    static constexpr std::size_t kShownResults = 5;

  private:
    // What the per-operation comparisons keep of a call.
    struct Kept {
        std::int32_t number = 0;
        std::uint64_t index = 0;
        bool has_duration = false;
        std::uint64_t duration = 0;
        bool converted = false;  // a ProcessData that returned 0
        std::uint32_t freq_set = 0;
        std::array<double, kMaxLChannels> freq{};
    };
    void Only(int side, const Call& call);  // a call beyond the other side's end
    void Keep(int side, const Call& call);
    void Compare(const Kept& a, const Kept& b, Op op);
    void CompareCalls(const Call& a, const Call& b);

    DiffOptions options_;
    Identification id_[2];
    std::uint64_t calls_[2] = {0, 0};
    std::array<std::deque<Kept>, kOpCount> pending_[2];
    std::size_t pending_count_ = 0;
    bool overflow_ = false;

    // The calls: where the sequence of operations first differs, with each
    // side's calls from there; and the calls whose result, words or text
    // differ while the operations agree.
    void Diverged(const Call* a, const Call* b);
    bool diverged_ = false;
    std::uint64_t diverged_at_ = 0;
    std::vector<std::string> after_[2];  // each side's calls from there on, the first few
    std::uint64_t result_diffs_ = 0;
    std::uint64_t text_diffs_ = 0;      // of them, GetErrorString calls
    std::vector<std::string> results_;  // the first few of them
    std::string ending_a_, ending_b_;

    // Frequencies per channel.
    struct ChannelDiff {
        std::uint64_t count = 0;
        std::int32_t first_portion = 0;
        double largest = -1.0;  // relative deviation; infinity when one is missing or NaN
        std::int32_t largest_portion = 0;
        double largest_a = 0.0, largest_b = 0.0;
        bool largest_missing_a = false, largest_missing_b = false;
    };
    std::array<ChannelDiff, kMaxLChannels> channels_{};

    // Durations per operation.
    struct DurationDiff {
        std::uint64_t count = 0;
        std::int32_t first = 0;
        double largest = 0.0;
        std::int32_t largest_call = 0;
        std::uint64_t largest_a = 0, largest_b = 0;
    };
    std::array<DurationDiff, kOpCount> durations_{};
};

// A descriptor field that differs: its index and the values (null: none).
struct FieldDifference {
    std::size_t field = 0;
    const std::string* a = nullptr;
    const std::string* b = nullptr;
};
// The fields filled by `op` that differ between `a` and `b`; the values
// point into `ea` and `eb`, their entries.
std::vector<FieldDifference> FieldDifferences(const std::vector<Identification::Entry>& ea,
                                              const std::vector<Identification::Entry>& eb, Op op);

// A call with its result as the call log writes it ("QMX27_Recv ... -> 64").
std::string CallWithResult(const Call& call);

}  // namespace qmx27session
