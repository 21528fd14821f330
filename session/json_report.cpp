#include "json_report.h"

#include <cmath>

#include "session_json.h"

namespace qmx27session {
namespace {

using qmx27format::FieldKind;
using qmx27format::kDescriptorFields;

std::string Name(Op op) { return std::string(qmx27format::OpName(op)); }

// The fields `op` fills, as the last successful call left them: numbers as
// numbers, texts as strings.
void Fields(std::string& out, const Identification& id, Op op) {
    JsonObject object(out);
    for (const auto& field : kDescriptorFields) {
        if (field.filled_by != op) continue;
        const FieldChange* value = id.Field(field.name);
        if (value == nullptr) continue;
        switch (field.kind) {
            case FieldKind::Text:
                object.String(field.name, value->text);
                break;
            case FieldKind::Real:
                object.Real(field.name, value->real);
                break;
            default:
                object.Int(field.name, value->integer);
                break;
        }
    }
    object.End();
}

}  // namespace

std::string CheckJson(const std::string& file, std::uint64_t calls, std::uint64_t failed,
                      const std::uint64_t (&counts)[kOpCount], const SessionEnd& end) {
    std::string out;
    JsonObject doc(out);
    doc.String("file", file).Bool("recording", true).Bool("whole", end.ending == Ending::Whole);
    doc.UInt("calls", calls).UInt("failed", failed);
    doc.Key("calls_per_op");
    JsonObject ops(out);
    for (std::size_t op = 0; op < kOpCount; ++op) {
        if (counts[op] > 0) ops.UInt(Name(static_cast<Op>(op)), counts[op]);
    }
    ops.End();
    EndingJson(doc, end);
    doc.End();
    return out + "\n";
}

std::string NotARecordingJson(const std::string& file, const std::string& error) {
    std::string out;
    JsonObject doc(out);
    doc.String("file", file).Bool("recording", false).Bool("whole", false).String("error", error);
    doc.End();
    return out + "\n";
}

std::string SummaryJson(const std::string& file, std::uint64_t bytes, const Header& header,
                        const SessionSummary& summary, const SessionEnd& end) {
    std::string out;
    JsonObject doc(out);
    doc.String("file", file).UInt("bytes", bytes).UInt("calls", summary.calls());
    doc.UInt("duration_us", summary.end_us());
    header.library.empty() ? doc.Null("library") : doc.String("library", header.library);
    header.started.empty() ? doc.Null("started") : doc.String("started", header.started);
    doc.Key("crate");
    Fields(out, summary.identification(), Op::Init);
    doc.Key("identification");
    Fields(out, summary.identification(), Op::Open);
    doc.Key("configuration");
    Fields(out, summary.identification(), Op::Config);

    doc.Key("operations");
    JsonObject ops(out);
    for (std::size_t i = 0; i < kOpCount; ++i) {
        const SessionSummary::OpStats& stats = summary.op(static_cast<Op>(i));
        if (stats.calls == 0) continue;
        ops.Key(Name(static_cast<Op>(i)));
        JsonObject op(out);
        op.UInt("calls", stats.calls).UInt("failed", stats.failed);
        if (stats.durations.count() == 0) {
            op.Null("min_us").Null("median_us").Null("max_us");
        } else {
            op.UInt("min_us", stats.durations.min())
                .UInt("median_us", stats.durations.median())
                .UInt("max_us", stats.durations.max());
        }
        op.End();
    }
    ops.End();

    doc.Key("failures");
    out += '[';
    bool first = true;
    for (const FailureKind& kind : summary.failures()) {
        if (!first) out += ',';
        first = false;
        JsonObject failure(out);
        // The session format's one rule: what failed, and what the program said.
        const bool returned = kind.failure != qmx27format::Failure::DidNotReturn;
        const bool coded = kind.failure == qmx27format::Failure::Code;
        failure.String("op", Name(kind.op)).Bool("returned", returned);
        returned ? failure.Int("code", kind.code) : failure.Null("code");
        returned ? failure.Null("fault") : failure.String("fault", kind.fault);
        failure.UInt("count", kind.count).String("first", kind.first);
        failure.String("failure", qmx27format::FailureWords(kind.failure, kind.code, kind.wanted));
        if (coded && kind.has_text && !kind.text_null) {
            failure.String("text", kind.text);
        } else {
            failure.Null("text");
        }
        failure.Bool("text_asked", coded && kind.has_text);
        const std::string said = qmx27format::ProgramText(kind.failure, kind.code, kind.wanted);
        said.empty() ? failure.Null("program_said") : failure.String("program_said", said);
        failure.End();
    }
    out += ']';
    doc.UInt("more_failures", summary.more_failure_kinds());

    doc.Key("channels");
    out += '[';
    first = true;
    for (int ch = 0; ch < kMaxLChannels; ++ch) {
        const RunningMoments& m = summary.channel(ch);
        if (m.count() == 0 && m.not_finite() == 0) continue;
        if (!first) out += ',';
        first = false;
        JsonObject channel(out);
        channel.Int("channel", ch)
            .UInt("readings", m.count() + m.not_finite())
            .UInt("zeros", m.zeros())
            .UInt("not_finite", m.not_finite());
        if (m.count() == 0) {
            channel.Null("min").Null("mean").Null("max").Null("std_dev");
        } else {
            channel.Real("min", m.min())
                .Real("mean", m.mean())
                .Real("max", m.max())
                .Real("std_dev", m.deviation());
        }
        channel.End();
    }
    out += ']';
    EndingJson(doc, end);
    doc.End();
    return out + "\n";
}

std::string DiffJson(const SessionDiff& diff, const std::string& a, const std::string& b) {
    std::string out;
    JsonObject doc(out);
    doc.String("a", a).String("b", b).Bool("differ", diff.differs());
    doc.Key("identification");
    out += '[';
    bool first = true;
    for (const Op op : {Op::Init, Op::Open, Op::Config}) {
        const auto ea = diff.id_[0].Entries(op), eb = diff.id_[1].Entries(op);
        for (const FieldDifference& d : FieldDifferences(ea, eb, op)) {
            if (!first) out += ',';
            first = false;
            JsonObject field(out);
            field.String("field", kDescriptorFields[d.field].name);
            d.a != nullptr ? field.String("a", *d.a) : field.Null("a");
            d.b != nullptr ? field.String("b", *d.b) : field.Null("b");
            field.End();
        }
    }
    out += ']';

    doc.Key("calls");
    JsonObject calls(out);
    calls.UInt("a", diff.calls_[0]).UInt("b", diff.calls_[1]);
    // Where the operations first differ, with each side's calls from there;
    // apart from it, the calls whose results differ while the operations agree.
    if (diff.diverged_) {
        calls.Key("first_diverging");
        JsonObject first_call(out);
        first_call.UInt("call", diff.diverged_at_);
        const char* sides[2] = {"a", "b"};
        for (int side = 0; side < 2; ++side) {
            const auto& after = diff.after_[side];
            after.empty() ? first_call.Null(sides[side]) : first_call.String(sides[side], after[0]);
        }
        for (int side = 0; side < 2; ++side) {
            first_call.Key(side == 0 ? "a_calls" : "b_calls");
            out += '[';
            for (std::size_t i = 0; i < diff.after_[side].size(); ++i) {
                if (i > 0) out += ',';
                JsonString(out, diff.after_[side][i]);
            }
            out += ']';
        }
        first_call.End();
    } else {
        calls.Null("first_diverging");
    }
    calls.Bool("operations_differ", diff.diverged_)
        .UInt("results_differ", diff.result_diffs_)
        .UInt("texts_differ", diff.text_diffs_);
    calls.Key("results_shown");
    out += '[';
    for (std::size_t i = 0; i < diff.results_.size(); ++i) {
        if (i > 0) out += ',';
        JsonString(out, diff.results_[i]);
    }
    out += ']';
    if (diff.ending_a_.empty()) {
        calls.Null("ended");
    } else {
        calls.Key("ended");
        JsonObject ended(out);
        ended.String("a", diff.ending_a_).String("b", diff.ending_b_);
        ended.End();
    }
    calls.End();

    doc.Real("tolerance", diff.options_.tolerance).Key("frequencies");
    out += '[';
    first = true;
    for (int ch = 0; ch < kMaxLChannels; ++ch) {
        const auto& d = diff.channels_[static_cast<std::size_t>(ch)];
        if (d.count == 0) continue;
        if (!first) out += ',';
        first = false;
        JsonObject channel(out);
        channel.Int("channel", ch).UInt("count", d.count).Int("first_portion", d.first_portion);
        channel.Real("largest_deviation", d.largest).Int("largest_portion", d.largest_portion);
        d.largest_missing_a ? channel.Null("a") : channel.Real("a", d.largest_a);
        d.largest_missing_b ? channel.Null("b") : channel.Real("b", d.largest_b);
        channel.End();
    }
    out += ']';

    doc.Real("factor", diff.options_.factor).Key("durations");
    out += '[';
    first = true;
    for (std::size_t i = 0; i < kOpCount; ++i) {
        const auto& d = diff.durations_[i];
        if (d.count == 0) continue;
        if (!first) out += ',';
        first = false;
        JsonObject op(out);
        op.String("op", Name(static_cast<Op>(i))).UInt("count", d.count).Int("first", d.first);
        op.Real("largest_factor", d.largest).Int("largest_call", d.largest_call);
        op.UInt("a_us", d.largest_a).UInt("b_us", d.largest_b);
        op.End();
    }
    out += ']';
    doc.Bool("compared_in_part", diff.overflow_);
    doc.End();
    return out + "\n";
}

}  // namespace qmx27session
