// `qmx27session summary`: what a session did, from its calls one at a time,
// in memory that does not depend on the session's length.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "identification.h"
#include "session_record.h"
#include "statistics.h"

namespace qmx27session {

// The failures of one kind (the session format's rule, call_failure.h):
// calls of one operation that failed alike, with one code, count or channel
// word, or that did not return.
struct FailureKind {
    Op op = Op::Init;
    qmx27format::Failure failure = qmx27format::Failure::None;
    std::int64_t code = 0;  // the result: a code, a count or a channel word
    std::uint32_t wanted = 0;
    std::string fault;  // what ended a call that did not return
    std::uint64_t count = 0;
    std::string first;  // the first such call ("Config.1")
    bool has_text = false;
    bool text_null = false;
    std::string text;  // the library's text for the code, asked for after the first one
};

// What the program said about a failure: the library's text (for a code,
// once asked for), its own text, or that it said nothing.
std::string ProgramSaid(const FailureKind& kind);

class SessionSummary {
  public:
    SessionSummary();
    void Add(const Call& call);

    // The whole report.
    std::string Report(const std::string& file, std::uint64_t bytes, const Header& header,
                       const SessionEnd& end) const;

    struct OpStats {
        std::uint64_t calls = 0;
        std::uint64_t failed = 0;
        DurationHistogram durations;
    };
    const OpStats& op(Op op) const noexcept { return *ops_[static_cast<std::size_t>(op)]; }
    const RunningMoments& channel(int ch) const noexcept {
        return channels_[static_cast<std::size_t>(ch)];
    }
    const std::vector<FailureKind>& failures() const noexcept { return failures_; }
    std::uint64_t more_failure_kinds() const noexcept { return more_failure_kinds_; }
    const Identification& identification() const noexcept { return identification_; }
    std::uint64_t calls() const noexcept { return calls_; }
    std::uint64_t end_us() const noexcept { return clock_.end(); }

    // Failure kinds beyond this many are counted, not listed; a text is kept
    // up to this many bytes.
    static constexpr std::size_t kMaxFailureKinds = 64;
    static constexpr std::size_t kMaxTextBytes = 1024;

  private:
    std::array<std::unique_ptr<OpStats>, kOpCount> ops_;
    std::array<RunningMoments, kMaxLChannels> channels_{};
    std::vector<FailureKind> failures_;
    std::uint64_t more_failure_kinds_ = 0;
    Identification identification_;
    std::uint64_t calls_ = 0;
    SessionClock clock_;
};

// True for a converted portion: a ProcessData call that did not fail.
bool Converted(const Call& call) noexcept;

// How the recording ends, in words: "whole: ...".
std::string EndingText(const SessionEnd& end);

}  // namespace qmx27session
