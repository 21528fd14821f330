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
    if (!have_first_) {
        have_first_ = true;
        first_index_ = call.index;
        (side == 0 ? first_a_ : first_b_) = CallWithResult(call);
        (side == 0 ? first_b_ : first_a_) = "(no such call)";
    }
    diverged_ = true;
    Keep(side, call);
}

void SessionDiff::CompareCalls(const Call& a, const Call& b) {
    ++calls_[0];
    ++calls_[1];
    if (diverged_) return;
    bool same = true;
    if (a.op != b.op || a.returned != b.returned) {
        diverged_ = true;
        same = false;
    } else if (!a.returned) {
        same = a.ended_by == b.ended_by;
    } else if (a.op == Op::GetErrorString) {
        if (a.code != b.code) {
            same = false;
            ++other_results_;
        } else if (a.text_null != b.text_null || a.text != b.text) {
            same = false;
            ++other_texts_;
        }
    } else if (a.result != b.result) {
        same = false;
        ++other_results_;
    }
    if (!same && !have_first_) {
        have_first_ = true;
        first_index_ = a.index;
        first_a_ = CallWithResult(a);
        first_b_ = CallWithResult(b);
    }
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
    if (have_first_ || !ending_a_.empty() || calls_[0] != calls_[1]) return true;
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

    if (have_first_ || !ending_a_.empty() || calls_[0] != calls_[1]) {
        AppendF(out, "\nCalls: %llu | %llu\n", static_cast<unsigned long long>(calls_[0]),
                static_cast<unsigned long long>(calls_[1]));
        if (have_first_) {
            AppendF(out, "  first diverging call, %llu:\n    A %s\n    B %s\n",
                    static_cast<unsigned long long>(first_index_), first_a_.c_str(),
                    first_b_.c_str());
        }
        if (diverged_) {
            out += "  the operations called differ from there on\n";
        } else if (other_results_ + other_texts_ > 0) {
            AppendF(out, "  results differ in %llu calls, texts in %llu\n",
                    static_cast<unsigned long long>(other_results_),
                    static_cast<unsigned long long>(other_texts_));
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
