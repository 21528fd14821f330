/*
 * Draws a recorded session as one SVG text: panels of frequency against time, up to four in a row,
 * above a timeline with one lane per operation. The constructor takes the time span, the panels'
 * ranges and the lanes from a summary that must already cover the calls Add will get. Add then
 * folds each call into columns one pixel wide, so the curves and bars take space by the drawing's
 * width and not by the number of calls. Calls must come in recorded order, because an error text
 * is matched to failures seen earlier. Svg turns the columns and the summary into text and changes
 * nothing.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "text_out.h"

namespace qmx27session {
namespace {

// Works byte by byte, so a character of several UTF-8 bytes becomes as many question marks. The
// single quote is left alone: the result fits element text and attributes in double quotes.
std::string Xml(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // Control bytes are not allowed in XML; the rest is the recording's ASCII.
                out +=
                    (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                        ? '?'
                        : c;
        }
    }
    return out;
}

// For coordinates: a thousandth of a pixel is finer than the drawing can show and keeps the text
// short.
std::string Num(double value) {
    std::string out;
    AppendF(out, "%.3f", value);
    return out;
}

// Seven significant digits hide the rounding left by adding up steps: 0.30000000000000004 is
// printed as 0.3.
std::string Label(double value) {
    std::string out;
    AppendF(out, "%.7g", value);
    return out;
}

// A duration for a person: "80 us", "1.25 ms", "2.5 s".
std::string Duration(std::uint64_t us) {
    std::string out;
    if (us < 1000) {
        // The two escaped bytes are the micro sign in UTF-8, the encoding the SVG declares. The
        // letter s is no hex digit, so the escape ends before it.
        AppendF(out, "%llu \xC2\xB5s", static_cast<unsigned long long>(us));
    } else if (us < 1000000) {
        AppendF(out, "%.3g ms", static_cast<double>(us) / 1e3);
    } else {
        AppendF(out, "%.4g s", static_cast<double>(us) / 1e6);
    }
    return out;
}

// A failed call in words: "call 21, Recv.3: 37 of 64 words; the program
// said ...".
std::string Described(std::uint64_t index, const FailureKind& kind) {
    // The result is plain text, not yet escaped; Svg passes it through Xml before writing it.
    const std::string said = ProgramSaid(kind);
    std::string out = "call " + std::to_string(index) + ", " + kind.first + ": " +
                      qmx27format::FailureWords(kind.failure, kind.code, kind.wanted);
    if (kind.failure == qmx27format::Failure::DidNotReturn) out += " (" + kind.fault + ")";
    if (!said.empty()) out += "; " + said;
    return out;
}

// Lane colours by operation, and the failure colour.
constexpr const char* kLaneColour = "#3b6fb6";
constexpr const char* kFailColour = "#d62728";
constexpr const char* kLineColour = "#1f4e96";

}  // namespace

// Round positions within lo..hi, at steps of 1, 2, 5 or 10 times a power of ten. The step is the
// first of these not below the range divided by count: for 0 to 7 and a count of 4, raw is 1.75,
// the step 2 and the ticks 0, 2, 4, 6.
std::vector<double> Ticks(double lo, double hi, int count) {
    std::vector<double> ticks;
    // Written as a negation so that a NaN bound also ends here. An empty result leaves the axis
    // without marks.
    if (!(hi > lo) || !std::isfinite(hi - lo)) return ticks;
    const double raw = (hi - lo) / count;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * magnitude;
        if (step >= raw) break;
    }
    // (At the edges of the reals a step may underflow, or the last tick
    // overflow.)
    if (!(step > 0.0) || !std::isfinite(step)) return ticks;
    // Added steps drift: from 0 to 0.3 in steps of 0.1 the last sum is 0.30000000000000004, above
    // hi. A billionth of a step as slack keeps that tick.
    double last = hi + step * 1e-9;
    if (!std::isfinite(last)) last = hi;
    for (double t = std::ceil(lo / step) * step; std::isfinite(t) && t <= last; t += step) {
        // Near zero the rounding rest would be printed as a tiny number, and ceil of a small
        // negative quotient gives minus zero, printed as -0.
        ticks.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
        // A step too small to change t would keep the loop running for ever; the cap ends it.
        if (ticks.size() > 100) break;
    }
    return ticks;
}

Plot::Plot(const SessionSummary& scan) : scan_(scan) {
    // At least one microsecond, since positions are divided by the span and an empty session would
    // give zero.
    span_s_ = static_cast<double>(std::max<std::uint64_t>(scan.end_us(), 1)) / 1e6;
    // Maps a channel to its index in panels_; -1 stands for a channel without readings, which gets
    // no panel.
    panel_of_.fill(-1);
    std::vector<int> channels;
    for (int ch = 0; ch < kMaxLChannels; ++ch) {
        if (scan.channel(ch).count() > 0) channels.push_back(ch);
    }
    const int n = static_cast<int>(channels.size());
    const int columns = n == 0 ? 1 : std::min(n, 4);
    // Division rounded up: six channels make four columns and (6 + 3) / 4 = 2 rows.
    rows_ = n == 0 ? 0 : (n + columns - 1) / columns;
    const int cell = (kWidth - 20) / columns;
    for (int i = 0; i < n; ++i) {
        const RunningMoments& m = scan.channel(channels[static_cast<std::size_t>(i)]);
        Panel panel;
        panel.channel = channels[static_cast<std::size_t>(i)];
        // A margin of 8 % of the range, or for a constant channel of a
        // thousandth of its value (at least the least real there is), and
        // the panel's values within the reals: f1 > f0 for any channel. The
        // span is at least kMinSpanPpm of the value, so that noise of a few
        // millihertz on kilohertz stays as small as it is.
        const double range = m.max() - m.min();
        // If max - min overflows, the range is taken in halves: 16 % of half the range is 8 % of
        // the whole.
        double pad = std::isfinite(range) ? range * 0.08 : (m.max() / 2 - m.min() / 2) * 0.16;
        const double least = std::fabs(m.mean()) * kMinSpanPpm * 1e-6;
        // Widens both sides equally until the span is exactly least: with a range of 0.5 and a
        // least span of 1, the pad goes from 0.04 to 0.25.
        if (std::isfinite(range) && range + 2 * pad < least) pad = (least - range) / 2;
        // Reached when neither the range nor the mean gave a margin. Readings that are all zero
        // get 1, so their axis runs from -1 to 1.
        if (!(pad > 0.0)) pad = m.max() != 0.0 ? std::fabs(m.max()) * 1e-3 : 1.0;
        pad = std::fmax(pad, std::numeric_limits<double>::denorm_min());
        panel.f0 = std::fmax(m.min() - pad, -std::numeric_limits<double>::max());
        panel.f1 = std::fmin(m.max() + pad, std::numeric_limits<double>::max());
        // Panels fill row by row: with four columns, i = 5 is the second panel of the second row.
        panel.x = 10 + (i % columns) * cell + kPanelLeft;
        panel.y = 50 + (i / columns) * kPanelHeight + kPanelTop;
        panel.width = cell - kPanelLeft - kPanelRight;
        panel.height = kPanelHeight - kPanelTop - kPanelBottom;
        // One column for each pixel of the panel's width; Add and Svg both rely on this match.
        panel.columns.resize(static_cast<std::size_t>(panel.width));
        panel_of_[static_cast<std::size_t>(panel.channel)] = i;
        panels_.push_back(std::move(panel));
    }
    timeline_width_ = kWidth - kTimelineLeft - kTimelineRight;
    for (std::size_t op = 0; op < kOpCount; ++op) {
        // An operation without calls keeps an empty busy vector, which Add and Svg take as the
        // sign that it has no lane.
        if (scan.op(static_cast<Op>(op)).calls == 0) continue;
        lanes_[op].busy.assign(static_cast<std::size_t>(timeline_width_), 0.0);
        lanes_[op].marks.assign(static_cast<std::size_t>(timeline_width_), 0);
    }
}

void Plot::Add(const Call& call) {
    const std::uint64_t start_us = clock_.Start(call);
    // A call without a duration counts as zero long: it leaves a mark in its column but adds no
    // busy time.
    const std::uint64_t duration = call.duration.value_or(0);

    // The timeline: the call's extent spread over the columns it covers.
    Lane& lane = lanes_[static_cast<std::size_t>(call.op)];
    if (!lane.busy.empty()) {
        const double per_column = span_s_ * 1e6 / timeline_width_;  // microseconds
        const double from = static_cast<double>(start_us),
                     to = from + static_cast<double>(duration);
        // Clamped because a call that ends exactly at the end of the span would fall one column
        // past the last.
        const auto column_of = [&](double us) {
            const double c = std::floor(us / per_column);
            return static_cast<std::size_t>(
                std::clamp(c, 0.0, static_cast<double>(timeline_width_ - 1)));
        };
        const std::size_t first = column_of(from), last = column_of(to);
        // Each column gets the part of the call that lies inside it. With columns of 100 us, a
        // call from 250 to 420 us adds 50, 100 and 20 us to columns 2, 3 and 4.
        for (std::size_t c = first; c <= last; ++c) {
            const double lo = std::max(from, static_cast<double>(c) * per_column);
            const double hi = std::min(to, static_cast<double>(c + 1) * per_column);
            if (hi > lo) lane.busy[c] += hi - lo;
        }
        // Bits for the column a call starts in: 1 for any call, 2 for a failed one, 4 for one that
        // did not return. They are joined by OR, so one column can hold the marks of several
        // calls.
        std::uint8_t mark = 1;
        if (call.Failed()) mark |= 2;
        if (!call.returned) mark |= 4;
        lane.marks[first] |= mark;
        // failed_ counts on after named_ has reached kMaxNamed, so that the totals in the drawing
        // stay right while the stored details stay bounded.
        if (call.Failed() && ++failed_ <= kMaxNamed) {
            Named named;
            named.index = call.index;
            named.column = first;
            named.kind.op = call.op;
            named.kind.failure = call.failure;
            named.kind.code = call.result;
            named.kind.wanted = call.wanted;
            named.kind.fault = std::string(call.ended_by);
            named.kind.first = CallName(call);
            // Only a failure by code waits for a text; the others are marked as having one, and
            // the search below passes over them.
            named.kind.has_text = call.failure != qmx27format::Failure::Code;
            named_.push_back(std::move(named));
        }
    }
    // The text a failed code was reported with.
    if (call.op == Op::GetErrorString) {
        // The text goes to every stored failure with this code that still lacks one, so a single
        // lookup can serve several calls. A failure that already has its text keeps it, even if
        // the same code is looked up again later.
        for (Named& named : named_) {
            FailureKind& kind = named.kind;
            if (kind.failure != qmx27format::Failure::Code || kind.has_text ||
                kind.code != call.code)
                continue;
            kind.has_text = true;
            kind.text_null = call.text_null;
            kind.text = call.text.substr(0, SessionSummary::kMaxTextBytes);
        }
    }

    // The frequencies: a conversion's values at the time it returned.
    if (call.op != Op::ProcessData || !call.returned || call.result != 0) return;
    // The end of the call, not its start, places the reading on the time axis.
    const double t = static_cast<double>(start_us + duration) / 1e6;
    for (int ch = 0; ch < kMaxLChannels; ++ch) {
        const int index = panel_of_[static_cast<std::size_t>(ch)];
        if (index < 0 || !call.HasFreq(ch)) continue;
        const double value = call.freq[static_cast<std::size_t>(ch)];
        // An infinite or NaN reading could not be placed between f0 and f1, and as a column's
        // first value it would spoil the minimum and maximum.
        if (!std::isfinite(value)) continue;
        Panel& panel = panels_[static_cast<std::size_t>(index)];
        const double c = std::floor(t / span_s_ * panel.width);
        Column& column = panel.columns[static_cast<std::size_t>(
            std::clamp(c, 0.0, static_cast<double>(panel.width - 1)))];
        // The first reading sets both extremes, and its time is kept for the case that it stays
        // alone. Afterwards min_first tells which extreme was reached first: readings 5, 7, 3
        // leave min 3, max 7 and min_first false, so the curve goes from 7 to 3.
        if (column.count == 0) {
            column.min = column.max = value;
            column.first_t = t;
        } else if (value < column.min) {
            column.min = value;
            column.min_first = false;
        } else if (value > column.max) {
            column.max = value;
            column.min_first = true;
        }
        ++column.count;
    }
}

// Needs all calls added before. The height is worked out first, since the opening tag states it;
// the panels, the timeline and the list of failures then follow from top to bottom.
std::string Plot::Svg(const std::string& file, const SessionEnd& end) const {
    int lanes = 0;
    for (const Lane& lane : lanes_) lanes += lane.busy.empty() ? 0 : 1;
    const int timeline_top = 50 + rows_ * kPanelHeight + 40;
    // Counts the list's lines for the height: a heading, the named failures, and one more line if
    // some are left over. It must agree with what is printed at the end.
    const std::size_t legend =
        failed_ == 0 ? 0
                     : std::min(named_.size(), kLegendLines) + 1 + (failed_ > kLegendLines ? 1 : 0);
    const int height = timeline_top + lanes * kLaneHeight + 60 + static_cast<int>(legend) * 15;
    std::string svg;
    AppendF(svg,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
            "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"11\" "
            "data-span-s=\"%s\">\n",
            kWidth, height, kWidth, height, Real(span_s_).c_str());
    AppendF(svg, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", kWidth, height);
    AppendF(
        svg,
        "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">QMX27 session %s</text>\n",
        Xml(file).c_str());
    AppendF(svg, "<text x=\"10\" y=\"40\">%llu calls over %s s; %s</text>\n",
            static_cast<unsigned long long>(scan_.calls()), Label(span_s_).c_str(),
            Xml(EndingText(end)).c_str());

    const std::vector<double> time_ticks = Ticks(0.0, span_s_, 4);
    for (const Panel& p : panels_) {
        const auto px = [&](double t) { return p.x + t / span_s_ * p.width; };
        // In halves where f1 - f0 exceeds the largest real.
        const double span = p.f1 - p.f0;
        // SVG's y grows downwards, so f1 lies at the panel's top edge and f0 at its bottom.
        const auto py = [&](double f) {
            const double y = std::isfinite(span)
                                 ? p.y + (p.f1 - f) / span * p.height
                                 : p.y + (p.f1 / 2 - f / 2) / (p.f1 / 2 - p.f0 / 2) * p.height;
            // A position that cannot be computed is drawn at mid-height, so that no inf or nan
            // gets into the coordinates.
            return std::isfinite(y) ? y : p.y + p.height / 2.0;
        };
        // The data attributes hold the panel's place and its range, enough to turn a drawn
        // position back into a frequency.
        AppendF(svg,
                "<g class=\"panel\" data-channel=\"%d\" data-x=\"%d\" data-y=\"%d\" "
                "data-width=\"%d\" data-height=\"%d\" data-f0=\"%s\" data-f1=\"%s\">\n",
                p.channel, p.x, p.y, p.width, p.height, Real(p.f0).c_str(), Real(p.f1).c_str());
        // How large a change is: the readings' range, also relative to their
        // mean, on the title's line at the panel's right.
        const RunningMoments& m = scan_.channel(p.channel);
        AppendF(svg, "<text x=\"%d\" y=\"%d\" font-weight=\"bold\">channel %d, Hz</text>\n",
                p.x - kPanelLeft + 8, p.y - 8, p.channel);
        const double spread = m.max() - m.min();
        const double ppm = spread / std::fabs(m.mean()) * 1e6;
        // One reading has no range, and a mean of zero makes the ratio infinite or NaN, so the
        // text is left out. Readings from 999.999 to 1000.001 around a mean of 1000 give 0.002 Hz
        // and 2 ppm.
        if (m.count() > 1 && m.mean() != 0.0 && std::isfinite(spread) && std::isfinite(ppm)) {
            AppendF(svg,
                    "<text class=\"scale\" x=\"%d\" y=\"%d\" text-anchor=\"end\" font-size=\"9\" "
                    "fill=\"#444\">range %.3g Hz, %.3g ppm</text>\n",
                    p.x + p.width, p.y - 8, spread, ppm);
        }
        AppendF(svg,
                "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#fafafa\" "
                "stroke=\"#888\" stroke-width=\"1\"/>\n",
                p.x, p.y, p.width, p.height);
        for (const double f : Ticks(p.f0, p.f1, 4)) {
            const std::string y = Num(py(f));
            AppendF(svg,
                    "<line x1=\"%d\" y1=\"%s\" x2=\"%d\" y2=\"%s\" stroke=\"#ddd\"/>"
                    "<text x=\"%d\" y=\"%s\" text-anchor=\"end\" "
                    "dominant-baseline=\"middle\">%s</text>\n",
                    p.x, y.c_str(), p.x + p.width, y.c_str(), p.x - 4, y.c_str(), Label(f).c_str());
        }
        for (const double t : time_ticks) {
            const std::string x = Num(px(t));
            AppendF(svg,
                    "<line x1=\"%s\" y1=\"%d\" x2=\"%s\" y2=\"%d\" stroke=\"#888\"/>"
                    "<text x=\"%s\" y=\"%d\" text-anchor=\"middle\">%s</text>\n",
                    x.c_str(), p.y + p.height, x.c_str(), p.y + p.height + 4, x.c_str(),
                    p.y + p.height + 15, Label(t).c_str());
        }
        AppendF(svg, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">time, s</text>\n", p.x + p.width,
                p.y + p.height + 27);
        std::string points;
        std::size_t count = 0;
        // A column with several readings gives two points at the same x, its extremes in the order
        // they were reached. A short spike stays visible, and the curve has at most two points per
        // pixel of width.
        for (std::size_t c = 0; c < p.columns.size(); ++c) {
            const Column& column = p.columns[c];
            if (column.count == 0) continue;
            if (column.count == 1) {
                // A reading alone in its column is drawn at its exact time and not at the column's
                // centre.
                AppendF(points, "%s,%s ", Num(px(column.first_t)).c_str(),
                        Num(py(column.min)).c_str());
                ++count;
                continue;
            }
            // The centre of the pixel: column 7 of a panel that starts at x = 60 is drawn at 67.5.
            const std::string x = Num(p.x + static_cast<double>(c) + 0.5);
            const double a = column.min_first ? column.min : column.max;
            const double b = column.min_first ? column.max : column.min;
            AppendF(points, "%s,%s %s,%s ", x.c_str(), Num(py(a)).c_str(), x.c_str(),
                    Num(py(b)).c_str());
            count += 2;
        }
        // Drops the space after the last pair; pop_back on an empty string would be undefined.
        if (!points.empty()) points.pop_back();
        AppendF(svg,
                "<polyline class=\"freq\" data-channel=\"%d\" fill=\"none\" stroke=\"%s\" "
                "stroke-width=\"1.5\" points=\"%s\"/>\n",
                p.channel, kLineColour, points.c_str());
        // Few points: each one marked, so that a five-portion run shows its
        // portions, with its value on hover.
        if (count <= 60) {
            // The title holds the value through Real and not through the shorter Label, so
            // hovering shows more than the axis does.
            const auto dot = [&](const std::string& x, double value, const std::string& when) {
                AppendF(svg,
                        "<circle cx=\"%s\" cy=\"%s\" r=\"2.5\" fill=\"%s\"><title>%s Hz%s</title>"
                        "</circle>\n",
                        x.c_str(), Num(py(value)).c_str(), kLineColour, Real(value).c_str(),
                        when.c_str());
            };
            for (std::size_t c = 0; c < p.columns.size(); ++c) {
                const Column& column = p.columns[c];
                if (column.count == 0) continue;
                if (column.count == 1) {
                    dot(Num(px(column.first_t)), column.min, " at " + Label(column.first_t) + " s");
                    continue;
                }
                const std::string x = Num(p.x + static_cast<double>(c) + 0.5);
                // The two extremes are shown without a time, because the column keeps only that of
                // its first reading.
                dot(x, column.min_first ? column.min : column.max, "");
                dot(x, column.min_first ? column.max : column.min, "");
            }
        }
        svg += "</g>\n";
    }

    // The timeline.
    const int x0 = kTimelineLeft;
    // Takes microseconds, unlike px, which takes seconds.
    const auto tx = [&](double us) { return x0 + us / (span_s_ * 1e6) * timeline_width_; };
    AppendF(
        svg,
        "<g class=\"timeline\" data-x=\"%d\" data-y=\"%d\" data-width=\"%d\" data-height=\"%d\">\n",
        x0, timeline_top, timeline_width_, lanes * kLaneHeight);
    AppendF(svg,
            "<text x=\"10\" y=\"%d\" font-weight=\"bold\">calls: count, median and longest "
            "duration</text>\n",
            timeline_top - 10);
    int lane_index = 0;
    for (std::size_t op = 0; op < kOpCount; ++op) {
        const Lane& lane = lanes_[op];
        if (lane.busy.empty()) continue;
        const int y = timeline_top + lane_index * kLaneHeight;
        // Counts the lanes drawn, not the operations, so an operation without calls leaves no gap.
        ++lane_index;
        const SessionSummary::OpStats& stats = scan_.op(static_cast<Op>(op));
        AppendF(svg, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", x0, y,
                timeline_width_, kLaneHeight, lane_index % 2 ? "#f4f4f4" : "#ffffff");
        // Only the name goes through Xml. The durations are added afterwards, because Xml would
        // turn the micro sign's two bytes into question marks.
        std::string label = Xml(qmx27format::OpName(static_cast<Op>(op)));
        AppendF(label, " %llu", static_cast<unsigned long long>(stats.calls));
        if (stats.durations.count() > 0) {
            AppendF(label, ", %s / %s", Duration(stats.durations.median()).c_str(),
                    Duration(stats.durations.max()).c_str());
        }
        if (stats.failed > 0)
            AppendF(label, ", %llu failed", static_cast<unsigned long long>(stats.failed));
        AppendF(
            svg,
            "<text x=\"%d\" y=\"%d\" text-anchor=\"end\" dominant-baseline=\"middle\">%s</text>\n",
            x0 - 6, y + kLaneHeight / 2, label.c_str());
        // Runs of columns with a call in them, as one bar each, the darker
        // the more of the column's time went to calls (a column with only
        // short calls stays light).
        const double per_column_us = span_s_ * 1e6 / timeline_width_;
        // Levels from 0 to 4 by the busy share of the column. With columns of 1000 us, 600 us
        // gives level 4, 200 us level 3, 50 us level 2 and 5 us level 1. A call of no length still
        // gets level 1 through its mark.
        const auto shade = [&](std::size_t column) {
            if (lane.busy[column] <= 0.0 && lane.marks[column] == 0) return 0;
            const double part = lane.busy[column] / per_column_us;
            return part >= 0.5 ? 4 : part >= 0.1 ? 3 : part >= 0.01 ? 2 : 1;
        };
        static constexpr const char* kOpacity[] = {"0", "0.45", "0.6", "0.8", "1"};
        std::size_t c = 0;
        const std::size_t width = lane.busy.size();
        // Neighbouring columns of equal level become one rectangle, which keeps the file small:
        // levels 1 1 3 0 2 make three bars, of widths 2, 1 and 1.
        while (c < width) {
            const int level = shade(c);
            if (level == 0) {
                ++c;
                continue;
            }
            const std::size_t from = c;
            while (c < width && shade(c) == level) ++c;
            AppendF(svg,
                    "<rect class=\"call\" x=\"%zu\" y=\"%d\" width=\"%zu\" height=\"%d\" "
                    "fill=\"%s\" fill-opacity=\"%s\"/>\n",
                    static_cast<std::size_t>(x0) + from, y + 4, c - from, kLaneHeight - 8,
                    kLaneColour, kOpacity[level]);
        }
        // Few calls: where one follows another without a gap, a thin break.
        if (stats.calls * 4 <= width) {
            // A break goes where a call starts and the column before it was busy, hence the start
            // at 1. The limit of one call per four columns keeps the breaks from eating up the
            // bars: 800 columns allow up to 200 calls.
            for (std::size_t m = 1; m < width; ++m) {
                if ((lane.marks[m] & 1) == 0 || lane.busy[m - 1] <= 0.0) continue;
                AppendF(svg,
                        "<rect x=\"%zu\" y=\"%d\" width=\"1\" height=\"%d\" fill=\"white\"/>\n",
                        static_cast<std::size_t>(x0) + m, y + 4, kLaneHeight - 8);
            }
        }
        for (std::size_t m = 0; m < width; ++m) {
            if ((lane.marks[m] & 2) == 0) continue;
            const std::size_t x = static_cast<std::size_t>(x0) + m;
            // Named on hover: the failed calls that start in this column.
            std::string title;
            std::size_t in_column = 0;
            for (const Named& named : named_) {
                if (named.kind.op != static_cast<Op>(op) || named.column != m) continue;
                // Three are described and the rest only counted: five failures in a column end
                // with "and 2 more".
                if (++in_column > 3) continue;
                if (!title.empty()) title += "\n";
                title += Described(named.index, named.kind);
            }
            if (in_column > 3) title += "\nand " + std::to_string(in_column - 3) + " more";
            // Failures beyond kMaxNamed left their mark but no details, so a general title stands
            // in.
            if (title.empty())
                title = "failed calls of " + std::string(qmx27format::OpName(static_cast<Op>(op)));
            // A triangle pointing down: its tip is at x, y + 8, and its upper edge is 8 wide and 7
            // higher.
            AppendF(svg,
                    "<path class=\"failure\" d=\"M%zu,%d l4,-7 l-8,0 z\" fill=\"%s\">"
                    "<title>%s</title></path>\n",
                    x, y + 8, kFailColour, Xml(title).c_str());
            if ((lane.marks[m] & 4) != 0) {
                AppendF(svg,
                        "<text x=\"%zu\" y=\"%d\" fill=\"%s\" font-weight=\"bold\">did not "
                        "return</text>\n",
                        x + 6, y + kLaneHeight / 2 + 4, kFailColour);
            }
        }
    }
    const int axis_y = timeline_top + lanes * kLaneHeight;
    AppendF(svg, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#888\"/>\n", x0, axis_y,
            x0 + timeline_width_, axis_y);
    // The timeline is wider than a panel, so it asks for about twice as many ticks.
    for (const double t : Ticks(0.0, span_s_, 8)) {
        const std::string x = Num(tx(t * 1e6));
        AppendF(svg,
                "<line x1=\"%s\" y1=\"%d\" x2=\"%s\" y2=\"%d\" stroke=\"#888\"/>"
                "<text x=\"%s\" y=\"%d\" text-anchor=\"middle\">%s</text>\n",
                x.c_str(), axis_y, x.c_str(), axis_y + 4, x.c_str(), axis_y + 15, Label(t).c_str());
    }
    AppendF(svg, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">time, s</text>\n",
            x0 + timeline_width_, axis_y + 30);
    // Where the recording ends, and how.
    const std::string end_x = Num(tx(static_cast<double>(scan_.end_us())));
    const bool whole = end.ending == Ending::Whole;
    AppendF(svg,
            "<line class=\"end\" x1=\"%s\" y1=\"%d\" x2=\"%s\" y2=\"%d\" stroke=\"%s\" "
            "stroke-width=\"2\" stroke-dasharray=\"4,3\"/>\n",
            end_x.c_str(), timeline_top - 4, end_x.c_str(), axis_y,
            whole ? "#2ca02c" : kFailColour);
    AppendF(svg,
            "<text x=\"%d\" y=\"%d\" fill=\"%s\" text-anchor=\"end\">recording ends: %s</text>\n",
            x0 + timeline_width_, axis_y + 45, whole ? "#2ca02c" : kFailColour,
            Xml(EndingText(end)).c_str());
    // The failures, named under the timeline.
    if (failed_ > 0) {
        // Tied to the height computed at the top: the heading is 65 below the axis and each line
        // takes 15, which leaves 10 under the last one. A change to either number here must be
        // made there too.
        int line_y = axis_y + 65;
        AppendF(svg,
                "<text class=\"legend\" x=\"10\" y=\"%d\" fill=\"%s\" "
                "font-weight=\"bold\">&#9660; %llu failed call%s</text>\n",
                line_y, kFailColour, static_cast<unsigned long long>(failed_),
                failed_ == 1 ? "" : "s");
        for (std::size_t i = 0; i < named_.size() && i < kLegendLines; ++i) {
            line_y += 15;
            AppendF(svg, "<text class=\"legend\" x=\"20\" y=\"%d\">%s</text>\n", line_y,
                    Xml(Described(named_[i].index, named_[i].kind)).c_str());
        }
        if (failed_ > kLegendLines) {
            // Taken from failed_ and not from the size of named_, which stops growing at
            // kMaxNamed.
            AppendF(svg, "<text class=\"legend\" x=\"20\" y=\"%d\">and %llu more</text>\n",
                    line_y + 15, static_cast<unsigned long long>(failed_ - kLegendLines));
        }
    }
    // Closes the timeline's group, which also holds the axis, the end line and the list of
    // failures, and then the drawing.
    svg += "</g>\n</svg>\n";
    return svg;
}

}  // namespace qmx27session
