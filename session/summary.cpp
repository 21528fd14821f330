#include "summary.h"

#include <algorithm>
#include <cmath>

#include "scenario_values.h"
#include "text_out.h"

namespace qmx27session {

std::string ProgramSaid(const FailureKind& kind) {
    using qmx27format::Failure;
    switch (kind.failure) {
        case Failure::Code:
            if (!kind.has_text) return "its text not asked for";
            return "text " + (kind.text_null ? std::string("null") : Quoted(kind.text));
        case Failure::NoData:
        case Failure::WrongCount:
            return "the program said " +
                   Quoted(qmx27format::ProgramText(kind.failure, kind.code, kind.wanted));
        case Failure::RefusedChannel:
            return "the program stores it unchecked; the library refuses it at Config";
        default:
            return "";
    }
}

bool Converted(const Call& call) noexcept { return call.op == Op::ProcessData && !call.Failed(); }

std::string EndingText(const SessionEnd& end) {
    const char* what = "";
    switch (end.ending) {
        case Ending::Whole:
            what = "whole";
            break;
        case Ending::NotKnownWhole:
            what = "not known to be whole";
            break;
        case Ending::Interrupted:
            what = "interrupted";
            break;
        case Ending::Signalled:
            what = "ended by a signal";
            break;
        case Ending::DidNotReturn:
            what = "a call did not return";
            break;
        case Ending::EndsEarly:
            what = "the recording ends early";
            break;
        case Ending::Incomplete:
            what = "incomplete";
            break;
    }
    std::string text = what;
    if (!end.why.empty()) text += ": " + end.why;
    return text;
}

namespace {

// One form for every number of the channel table, so that its columns line
// up: fixed decimals, enough for the smallest spread to show three digits
// (3 to 9); values of 1e12 Hz or more in exponent form, all alike.
struct ChannelColumns {
    bool exponent = false;
    int decimals = 6;
    std::string Text(double value) const {
        std::string out;
        AppendF(out, exponent ? "%.*e" : "%.*f", decimals, value);
        return out;
    }
};

ChannelColumns ColumnsFor(const std::array<RunningMoments, qmx27format::kMaxLChannels>& channels) {
    ChannelColumns columns;
    double spread = INFINITY;
    for (const RunningMoments& m : channels) {
        if (m.count() == 0) continue;
        if (std::fabs(m.min()) >= 1e12 || std::fabs(m.max()) >= 1e12) columns.exponent = true;
        if (m.deviation() > 0.0) spread = std::fmin(spread, m.deviation());
    }
    if (columns.exponent) {
        columns.decimals = 9;
    } else if (std::isfinite(spread)) {
        const int first = static_cast<int>(std::floor(std::log10(spread)));  // its first digit
        columns.decimals = std::clamp(2 - first, 3, 9);
    }
    return columns;
}

}  // namespace

// Each OpStats holds a histogram of 7424 64-bit counters, about 58 KiB, so they live on the heap
// rather than inside the summary. Every slot is filled here, which lets the other methods
// dereference them without a null check.
SessionSummary::SessionSummary() {
    for (auto& op : ops_) op = std::make_unique<OpStats>();
}

void SessionSummary::Add(const Call& call) {
    ++calls_;
    OpStats& stats = *ops_[static_cast<std::size_t>(call.op)];
    ++stats.calls;
    if (call.duration) stats.durations.Add(*call.duration);
    clock_.Start(call);
    identification_.Add(call);

    if (call.op == Op::GetErrorString) {
        // The text a failure was reported with: the first one asked for its code.
        for (FailureKind& kind : failures_) {
            if (kind.failure == qmx27format::Failure::Code && kind.code == call.code &&
                !kind.has_text) {
                kind.has_text = true;
                kind.text_null = call.text_null;
                kind.text = call.text.substr(0, kMaxTextBytes);
            }
        }
    }
    if (call.op == Op::ProcessData && call.returned && call.result == 0) {
        for (int ch = 0; ch < kMaxLChannels; ++ch) {
            if (call.HasFreq(ch))
                channels_[static_cast<std::size_t>(ch)].Add(
                    call.freq[static_cast<std::size_t>(ch)]);
        }
    }
    if (!call.Failed()) return;
    ++stats.failed;
    const bool returned = call.failure != qmx27format::Failure::DidNotReturn;
    for (FailureKind& kind : failures_) {
        if (kind.op == call.op && kind.failure == call.failure && kind.wanted == call.wanted &&
            (returned ? kind.code == call.result : kind.fault == call.ended_by)) {
            ++kind.count;
            return;
        }
    }
    if (failures_.size() >= kMaxFailureKinds) {
        ++more_failure_kinds_;
        return;
    }
    FailureKind kind;
    kind.op = call.op;
    kind.failure = call.failure;
    kind.code = returned ? call.result : 0;
    kind.wanted = call.wanted;
    kind.fault = std::string(call.ended_by.substr(0, kMaxTextBytes));
    kind.count = 1;
    kind.first = CallName(call);
    // Only a code has a text of the library's.
    kind.has_text = call.failure != qmx27format::Failure::Code;
    failures_.push_back(std::move(kind));
}

std::string SessionSummary::Report(const std::string& file, std::uint64_t bytes,
                                   const Header& header, const SessionEnd& end) const {
    std::string out;
    AppendF(out, "Recording        %s, %llu bytes, %llu calls over %s s\n", file.c_str(),
            static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(calls_),
            Seconds(clock_.end()).c_str());
    // The path as the system names it, backslashes single.
    AppendF(out, "Device library   %s\n",
            header.library.empty() ? "(not named)"
                                   : qmx27format::scenario_syntax::AsTyped(header.library).c_str());
    AppendF(out, "Started          %s\n",
            header.started.empty() ? "(not said)" : header.started.c_str());
    const auto line = [&](const char* title, Op op) {
        const std::string text = identification_.Line(op);
        AppendF(out, "%-16s %s\n", title, text.empty() ? "(none)" : text.c_str());
    };
    line("Crate", Op::Init);
    line("Identification", Op::Open);
    line("Configuration", Op::Config);

    AppendF(out, "\n%-16s %9s %8s %10s %10s %10s\n", "Calls", "calls", "failed", "min us",
            "median us", "max us");
    for (std::size_t i = 0; i < kOpCount; ++i) {
        const OpStats& stats = *ops_[i];
        if (stats.calls == 0) continue;
        AppendF(out, "  %-14s %9llu %8llu",
                std::string(qmx27format::OpName(static_cast<Op>(i))).c_str(),
                static_cast<unsigned long long>(stats.calls),
                static_cast<unsigned long long>(stats.failed));
        if (stats.durations.count() == 0) {
            out += "          -          -          -\n";
        } else {
            AppendF(out, " %10llu %10llu %10llu\n",
                    static_cast<unsigned long long>(stats.durations.min()),
                    static_cast<unsigned long long>(stats.durations.median()),
                    static_cast<unsigned long long>(stats.durations.max()));
        }
    }

    out += "\nFailures\n";
    if (failures_.empty()) out += "  none\n";
    for (const FailureKind& kind : failures_) {
        const std::string op(qmx27format::OpName(kind.op));
        if (kind.failure == qmx27format::Failure::DidNotReturn) {
            AppendF(out, "  %s did not return (%s): %llu call%s, first %s\n", op.c_str(),
                    kind.fault.c_str(), static_cast<unsigned long long>(kind.count),
                    kind.count == 1 ? "" : "s", kind.first.c_str());
            continue;
        }
        std::string result = Code(kind.code);
        if (kind.failure == qmx27format::Failure::RefusedChannel) {
            result.clear();
            AppendF(result, "0x%08llX, a refused channel word",
                    static_cast<unsigned long long>(static_cast<std::uint32_t>(kind.code)));
        } else if (kind.failure == qmx27format::Failure::WrongCount) {
            result = std::to_string(kind.code);
            AppendF(result, " of %u words wanted", static_cast<unsigned>(kind.wanted));
        } else if (kind.failure == qmx27format::Failure::NoData) {
            result = std::to_string(kind.code);
        }
        AppendF(out, "  %s returned %s: %llu call%s, first %s, %s\n", op.c_str(), result.c_str(),
                static_cast<unsigned long long>(kind.count), kind.count == 1 ? "" : "s",
                kind.first.c_str(), ProgramSaid(kind).c_str());
    }
    if (more_failure_kinds_ > 0) {
        AppendF(out, "  and %llu more failed calls of other kinds\n",
                static_cast<unsigned long long>(more_failure_kinds_));
    }

    AppendF(out, "\n%-8s %10s %7s %18s %18s %18s %15s\n", "Channel", "readings", "zeros", "min Hz",
            "mean Hz", "max Hz", "std dev Hz");
    const ChannelColumns columns = ColumnsFor(channels_);
    bool any = false;
    for (int ch = 0; ch < kMaxLChannels; ++ch) {
        const RunningMoments& m = channels_[static_cast<std::size_t>(ch)];
        if (m.count() == 0 && m.not_finite() == 0) continue;
        any = true;
        AppendF(out, "  %-6d %10llu %7llu", ch,
                static_cast<unsigned long long>(m.count() + m.not_finite()),
                static_cast<unsigned long long>(m.zeros()));
        if (m.count() == 0) {
            out += "                  -                  -                  -               -";
        } else {
            AppendF(out, " %18s %18s %18s %15s", columns.Text(m.min()).c_str(),
                    columns.Text(m.mean()).c_str(), columns.Text(m.max()).c_str(),
                    columns.Text(m.deviation()).c_str());
        }
        if (m.not_finite() > 0) {
            AppendF(out, "  (%llu not finite)", static_cast<unsigned long long>(m.not_finite()));
        }
        out += '\n';
    }
    if (!any) out += "  no frequencies\n";

    AppendF(out, "\nEnded            %s\n", EndingText(end).c_str());
    return out;
}

}  // namespace qmx27session
