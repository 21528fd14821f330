#include "diff.h"

#include <cmath>

#include "summary.h"
#include "text_out.h"

namespace qmx27session {

using qmx27format::kDescriptorFields;
using qmx27format::OpName;

std::string CallWithResult(const Call& call) {
    std::string out = std::to_string(call.index) + " " + CallName(call) + ": " + call.line;
    if (!call.returned) return out + " -> did not return (" + std::string(call.ended_by) + ")";
    out += " -> ";
    if (call.op == Op::CreateLChannel) {
        AppendF(out, "0x%08llX", static_cast<unsigned long long>(call.result));
    } else if (call.op == Op::GetErrorString) {
        out += call.text_null ? "null" : Quoted(call.text);
    } else {
        out += std::to_string(call.result);
    }
    return out;
}

SessionDiff::SessionDiff(DiffOptions options) : options_(options) {}

// Keep runs for both sides even after a divergence: if A has its third Recv at place 12 and B at
// place 14, the two still meet in the queue for durations and frequencies.
void SessionDiff::Pair(const Call& a, const Call& b) {
    id_[0].Add(a);
    id_[1].Add(b);
    CompareCalls(a, b);
    Keep(0, a);
    Keep(1, b);
}

void SessionDiff::OnlyA(const Call& a) { Only(0, a); }
void SessionDiff::OnlyB(const Call& b) { Only(1, b); }

void SessionDiff::Only(int side, const Call& call) {
    id_[side].Add(call);
    ++calls_[side];
    side == 0 ? Diverged(&call, nullptr) : Diverged(nullptr, &call);
    Keep(side, call);
}

void SessionDiff::Diverged(const Call* a, const Call* b) {
    if (!diverged_) {
        diverged_ = true;
        diverged_at_ = (a != nullptr ? a : b)->index;
    }
    const Call* calls[2] = {a, b};
    for (int side = 0; side < 2; ++side) {
        if (calls[side] != nullptr && after_[side].size() < kShownAfter)
            after_[side].push_back(CallWithResult(*calls[side]));
    }
}

namespace {

// A call's result for the list of results that differ: "-> 37 (37 of 64
// words)", "-> \"text\"", "-> did not return (SIGSEGV)".
std::string ResultOf(const Call& call) {
    std::string out = "-> ";
    if (!call.returned) return out + "did not return (" + std::string(call.ended_by) + ")";
    if (call.op == Op::CreateLChannel) {
        AppendF(out, "0x%08llX",
                static_cast<unsigned long long>(static_cast<std::uint32_t>(call.result)));
    } else if (call.op == Op::GetErrorString) {
        out += call.text_null ? "null" : Quoted(call.text);
    } else {
        out += std::to_string(call.result);
    }
    if (call.Failed()) {
        out += " (" + qmx27format::FailureWords(call.failure, call.result, call.wanted) + ")";
    }
    return out;
}

}  // namespace

void SessionDiff::CompareCalls(const Call& a, const Call& b) {
    ++calls_[0];
    ++calls_[1];
    if (diverged_ || a.op != b.op) {
        Diverged(&a, &b);
        return;
    }
    // The same operation: its result (a handle included), the words it
    // placed, its text, or how it ended.
    bool same = a.returned == b.returned;
    if (same && !a.returned) {
        same = a.ended_by == b.ended_by;
    } else if (same && a.op == Op::GetErrorString) {
        same = a.code == b.code && a.text_null == b.text_null && a.text == b.text;
    } else if (same) {
        same = a.result == b.result && a.words == b.words;
    }
    if (same) return;
    if (a.op == Op::GetErrorString) ++text_diffs_;
    if (++result_diffs_ > kShownResults) return;
    std::string line = std::to_string(a.index) + " " + CallName(a) + ": ";
    if (a.op == Op::GetErrorString && a.code != b.code) {
        line += a.line + " " + ResultOf(a) + " | " + b.line + " " + ResultOf(b);
    } else {
        line += ResultOf(a) + " | " + ResultOf(b);
        if (a.returned && b.returned && a.result == b.result && a.words != b.words)
            line += ", other words";
    }
    results_.push_back(std::move(line));
}

void SessionDiff::Keep(int side, const Call& call) {
    if (overflow_) return;
    Kept kept;
    kept.number = call.number;
    kept.index = call.index;
    kept.has_duration = call.duration.has_value();
    kept.duration = call.duration.value_or(0);
    kept.converted = call.op == Op::ProcessData && call.returned && call.result == 0;
    kept.freq_set = kept.converted ? call.freq_given : 0;
    kept.freq = call.freq;
    const auto op = static_cast<std::size_t>(call.op);
    std::deque<Kept>& other = pending_[1 - side][op];
    if (!other.empty()) {
        const Kept counterpart = other.front();
        other.pop_front();
        --pending_count_;
        side == 0 ? Compare(kept, counterpart, call.op) : Compare(counterpart, kept, call.op);
        return;
    }
    if (pending_count_ >= kMaxPending) {
        overflow_ = true;
        return;
    }
    pending_[side][op].push_back(kept);
    ++pending_count_;
}

void SessionDiff::Compare(const Kept& a, const Kept& b, Op op) {
    if (a.has_duration && b.has_duration) {
        const std::uint64_t shorter = a.duration < b.duration ? a.duration : b.duration;
        const std::uint64_t longer = a.duration < b.duration ? b.duration : a.duration;
        if (longer - shorter >= kDurationFloorUs &&
            static_cast<double>(longer) > options_.factor * static_cast<double>(shorter)) {
            DurationDiff& d = durations_[static_cast<std::size_t>(op)];
            const double factor = shorter == 0
                                      ? INFINITY
                                      : static_cast<double>(longer) / static_cast<double>(shorter);
            if (d.count++ == 0) d.first = a.number;
            if (factor > d.largest) {
                d.largest = factor;
                d.largest_call = a.number;
                d.largest_a = a.duration;
                d.largest_b = b.duration;
            }
        }
    }
    if (op != Op::ProcessData || (!a.converted && !b.converted)) return;
    for (int ch = 0; ch < kMaxLChannels; ++ch) {
        const auto c = static_cast<std::size_t>(ch);
        const bool in_a = ((a.freq_set >> ch) & 1u) != 0, in_b = ((b.freq_set >> ch) & 1u) != 0;
        if (!in_a && !in_b) continue;
        double deviation = 0.0;
        if (in_a != in_b) {
            deviation = INFINITY;
        } else {
            const double x = a.freq[c], y = b.freq[c];
            if (std::isnan(x) || std::isnan(y)) {
                deviation = std::isnan(x) && std::isnan(y) ? 0.0 : INFINITY;
            } else if (x == y) {
                // 0 and -0 are equal, but the program prints them apart.
                deviation = std::signbit(x) == std::signbit(y) ? 0.0 : INFINITY;
            } else {
                const double scale = std::fmax(std::fabs(x), std::fabs(y));
                deviation = std::isfinite(scale) ? std::fabs(x - y) / scale : INFINITY;
                if (!(deviation > options_.tolerance)) deviation = 0.0;
            }
        }
        if (deviation == 0.0) continue;
        ChannelDiff& d = channels_[c];
        if (d.count++ == 0) d.first_portion = a.number;
        if (deviation > d.largest) {
            d.largest = deviation;
            d.largest_portion = a.number;
            d.largest_a = a.freq[c];
            d.largest_b = b.freq[c];
            d.largest_missing_a = !in_a;
            d.largest_missing_b = !in_b;
        }
    }
}

void SessionDiff::Finish(const SessionEnd& a, const SessionEnd& b) {
    // Two whole sessions end alike whatever their length.
    if (a.ending != b.ending || (a.ending != Ending::Whole && a.why != b.why)) {
        // Filled only when the endings differ; differs and Report read a non-empty ending_a_ as
        // that signal.
        ending_a_ = EndingText(a);
        ending_b_ = EndingText(b);
    }
}

namespace {

bool IdentificationDiffers(const Identification& a, const Identification& b, Op op,
                           std::string* out) {
    const auto ea = a.Entries(op), eb = b.Entries(op);
    const std::vector<FieldDifference> differences = FieldDifferences(ea, eb, op);
    if (out != nullptr) {
        for (const FieldDifference& d : differences) {
            AppendF(*out, "  %-16s %s | %s\n", std::string(kDescriptorFields[d.field].name).c_str(),
                    d.a != nullptr ? d.a->c_str() : "(none)",
                    d.b != nullptr ? d.b->c_str() : "(none)");
        }
    }
    return !differences.empty();
}

}  // namespace

std::vector<FieldDifference> FieldDifferences(const std::vector<Identification::Entry>& ea,
                                              const std::vector<Identification::Entry>& eb, Op op) {
    std::vector<FieldDifference> differences;
    for (std::size_t field = 0; field < qmx27format::kDescriptorFieldCount; ++field) {
        if (kDescriptorFields[field].filled_by != op) continue;
        const std::string* va = nullptr;
        const std::string* vb = nullptr;
        for (const auto& e : ea) va = e.field == field ? &e.value : va;
        for (const auto& e : eb) vb = e.field == field ? &e.value : vb;
        if (va == nullptr && vb == nullptr) continue;
        if (va != nullptr && vb != nullptr && *va == *vb) continue;
        differences.push_back({field, va, vb});
    }
    return differences;
}

bool SessionDiff::differs() const noexcept {
    if (diverged_ || result_diffs_ > 0 || !ending_a_.empty() || calls_[0] != calls_[1]) return true;
    for (const Op op : {Op::Init, Op::Open, Op::Config}) {
        if (IdentificationDiffers(id_[0], id_[1], op, nullptr)) return true;
    }
    for (const auto& c : channels_) {
        if (c.count > 0) return true;
    }
    for (const auto& d : durations_) {
        if (d.count > 0) return true;
    }
    return false;
}

std::string SessionDiff::Report(const std::string& name_a, const std::string& name_b) const {
    std::string out;
    if (!differs()) return out;
    AppendF(out, "A: %s\nB: %s\n", name_a.c_str(), name_b.c_str());

    std::string ident;
    for (const Op op : {Op::Init, Op::Open, Op::Config}) {
        IdentificationDiffers(id_[0], id_[1], op, &ident);
    }
    if (!ident.empty()) out += "\nIdentification and configuration (A | B)\n" + ident;

    if (diverged_ || result_diffs_ > 0 || !ending_a_.empty() || calls_[0] != calls_[1]) {
        AppendF(out, "\nCalls: %llu | %llu\n", static_cast<unsigned long long>(calls_[0]),
                static_cast<unsigned long long>(calls_[1]));
        if (diverged_) {
            AppendF(out, "  the operations called differ from call %llu on:\n",
                    static_cast<unsigned long long>(diverged_at_));
            for (int side = 0; side < 2; ++side) {
                if (after_[side].empty()) {
                    AppendF(out, "    %c (no call %llu)\n", side == 0 ? 'A' : 'B',
                            static_cast<unsigned long long>(diverged_at_));
                }
                for (std::size_t i = 0; i < after_[side].size(); ++i) {
                    AppendF(out, "    %s %s\n",
                            i > 0       ? " "
                            : side == 0 ? "A"
                                        : "B",
                            after_[side][i].c_str());
                }
            }
        }
        if (result_diffs_ > 0) {
            AppendF(out, "  results that differ where the operations agree: %llu call%s\n",
                    static_cast<unsigned long long>(result_diffs_), result_diffs_ == 1 ? "" : "s");
            for (const std::string& line : results_) AppendF(out, "    %s\n", line.c_str());
            if (result_diffs_ > results_.size()) {
                AppendF(out, "    and %llu more\n",
                        static_cast<unsigned long long>(result_diffs_ - results_.size()));
            }
        }
        if (!ending_a_.empty()) {
            AppendF(out, "  ended: %s | %s\n", ending_a_.c_str(), ending_b_.c_str());
        }
    }

    std::string freq;
    for (int ch = 0; ch < kMaxLChannels; ++ch) {
        const ChannelDiff& d = channels_[static_cast<std::size_t>(ch)];
        if (d.count == 0) continue;
        AppendF(freq, "  channel %d: %llu portion%s, first portion %d, largest", ch,
                static_cast<unsigned long long>(d.count), d.count == 1 ? "" : "s", d.first_portion);
        if (d.largest_missing_a || d.largest_missing_b) {
            AppendF(freq, " at portion %d: %s | %s\n", d.largest_portion,
                    d.largest_missing_a ? "(none)" : Real(d.largest_a).c_str(),
                    d.largest_missing_b ? "(none)" : Real(d.largest_b).c_str());
        } else if (std::isinf(d.largest)) {
            AppendF(freq, " at portion %d: %s | %s Hz\n", d.largest_portion,
                    Real(d.largest_a).c_str(), Real(d.largest_b).c_str());
        } else {
            AppendF(freq, " %s at portion %d: %s | %s Hz\n", Approx(d.largest, 3).c_str(),
                    d.largest_portion, Real(d.largest_a).c_str(), Real(d.largest_b).c_str());
        }
    }
    if (!freq.empty()) {
        AppendF(out, "\nFrequencies beyond a relative tolerance of %s (A | B)\n%s",
                Approx(options_.tolerance, 6).c_str(), freq.c_str());
    }

    std::string dur;
    for (std::size_t i = 0; i < kOpCount; ++i) {
        const DurationDiff& d = durations_[i];
        if (d.count == 0) continue;
        const std::string op(OpName(static_cast<Op>(i)));
        AppendF(dur, "  %s: %llu call%s, first %s.%d, largest factor %s at %s.%d: %llu | %llu us\n",
                op.c_str(), static_cast<unsigned long long>(d.count), d.count == 1 ? "" : "s",
                op.c_str(), d.first, Approx(d.largest, 3).c_str(), op.c_str(), d.largest_call,
                static_cast<unsigned long long>(d.largest_a),
                static_cast<unsigned long long>(d.largest_b));
    }
    if (!dur.empty()) {
        AppendF(out, "\nDurations beyond a factor of %s (A | B)\n%s",
                Approx(options_.factor, 6).c_str(), dur.c_str());
    }
    if (overflow_) {
        AppendF(out,
                "\n(the calls diverge too far to pair: frequencies and durations compared "
                "for the first %zu calls kept)\n",
                kMaxPending);
    }
    return out;
}

}  // namespace qmx27session
