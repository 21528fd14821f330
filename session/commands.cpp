/*
 * Carries out the check, summary, diff and plot commands over recordings, and turns each outcome
 * into an exit status. A command pulls calls one at a time from a RecordReader into an object that
 * gathers them, and asks the reader about failure and about the session's end once the calls run
 * out. Summary, diff and plot first put the file through ReplayVerdict, a separate reading; check
 * gets its verdict from the same reading as its counts. Text reports are built whole as a string
 * and leave through Written, so a failed write becomes the exit status.
 */
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "json_report.h"
#include "output_file.h"
#include "plot.h"
#include "record_reader.h"
#include "regular_file.h"
#include "scenario_reader.h"
#include "scenario_values.h"
#include "summary.h"
#include "text_out.h"
#include "text_writer.h"

namespace qmx27session {
// A nonzero index decides alone, and op and number are then ignored: "17" matches the 17th call
// whatever its operation, while "Recv.3" has index 0 and is compared by operation and number.
bool Matches(const CallPlace& place, const Call& call) {
    if (place.index != 0) return call.index == place.index;
    return call.op == place.op && call.number == place.number;
}

std::string PlaceText(const CallPlace& place) {
    if (place.index != 0) return "call " + std::to_string(place.index);
    return std::string(qmx27format::OpName(place.op)) + "." + std::to_string(place.number);
}

namespace {

// The flush brings a failure of buffered output to light here, while it can still change the exit
// status. WriteOut explains its own failure in `why`; when that is empty, errno supplies the
// words.
int Written(std::string_view text) {
    std::string why;
    if (!WriteOut(text, why) || std::fflush(stdout) != 0) {
        return Trouble("cannot write to standard output: " +
                       (why.empty() ? std::string(qmx27format::SystemErrorText(errno)) : why));
    }
    return kExitOk;
}

}  // namespace

// Callers test the result as a condition, which works because kExitOk is 0: any other value is
// returned as it is, with the message already printed.
int ReplayVerdict(const std::string& file) {
    std::string refused;
    if (qmx27format::ReadScenarioFile(file.c_str(), nullptr, nullptr, refused)) return kExitOk;
    return Trouble("not a recording: " + refused);
}

int Trouble(const std::string& what) {
    std::fprintf(stderr, "qmx27session: %s\n", what.c_str());
    return kExitTrouble;
}

// "QMX27_Recv.3" loses its prefix, splits at the dot and gives op Recv, number 3; "17" has no dot
// and gives index 17. On false, `place` may be partly filled, so it is usable only after true.
bool ParseCallPlace(std::string_view text, CallPlace& place) {
    using namespace qmx27format::scenario_syntax;
    place = CallPlace{};
    if (text.substr(0, 6) == "QMX27_") text.remove_prefix(6);
    const std::size_t dot = text.find('.');
    std::string_view number = text;
    if (dot != std::string_view::npos) {
        bool found = false;
        for (std::size_t op = 0; op < kOpCount; ++op) {
            if (qmx27format::OpName(static_cast<Op>(op)) == text.substr(0, dot)) {
                place.op = static_cast<Op>(op);
                found = true;
            }
        }
        if (!found) return false;
        number = text.substr(dot + 1);
    }
    // Catches the empty text and a name with nothing after its dot, such as "Recv.".
    if (number.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : number) {
        // The bound is tested before the multiplication, so value stays below about ten to the
        // 13th and cannot wrap 64 bits. A second dot fails here too, as it is no digit.
        if (c < '0' || c > '9' || value > 1'000'000'000'000ull) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Calls count from 1, and an index of 0 would be taken as a place given by operation.
    if (value == 0) return false;
    if (dot == std::string_view::npos) {
        place.index = value;
    } else {
        if (value > 0x7FFFFFFF) return false;
        place.number = static_cast<std::int32_t>(value);
    }
    return true;
}

int Check(const std::string& file, bool json) {
    std::string out;
    qmx27format::RecordReader reader(file);
    reader.AskVerdict();
    const bool opened = reader.Open();
    // A file that opens badly but is readable goes on: the loop is skipped and the file is
    // reported below as no recording.
    if (!opened && reader.unreadable()) return Trouble(reader.error());
    std::uint64_t counts[kOpCount] = {};
    std::uint64_t calls = 0, failed = 0;
    // The first failed calls, each with what the program said about it.
    constexpr std::size_t kListed = 5;
    std::vector<std::pair<std::uint64_t, FailureKind>> listed;
    Call call;
    while (opened && reader.Next(call)) {
        ++counts[static_cast<std::size_t>(call.op)];
        ++calls;
        if (call.op == Op::GetErrorString) {
            // A fetched text goes to every listed failure with the same code that has none yet.
            // The first text after a failure therefore stays, and later ones leave it alone.
            for (auto& [index, kind] : listed) {
                if (kind.failure == qmx27format::Failure::Code && !kind.has_text &&
                    kind.code == call.code) {
                    kind.has_text = true;
                    kind.text_null = call.text_null;
                    kind.text = call.text.substr(0, SessionSummary::kMaxTextBytes);
                }
            }
        }
        if (!call.Failed()) continue;
        // Failures past the fifth are still counted but not kept: with 7, five are listed and the
        // report adds "and 2 more failed calls".
        if (++failed > kListed) continue;
        FailureKind kind;
        kind.op = call.op;
        kind.failure = call.failure;
        kind.code = call.result;
        kind.wanted = call.wanted;
        kind.fault = std::string(call.ended_by);
        kind.first = CallName(call);
        // Failures without a library code wait for no text, so they count as having one from the
        // start.
        kind.has_text = call.failure != qmx27format::Failure::Code;
        listed.emplace_back(call.index, std::move(kind));
    }
    // A file that is no recording: check's result, with the reader's words.
    const auto not_a_recording = [&](const std::string& why) {
        Written(json ? NotARecordingJson(file, why) : "not a recording: " + why + "\n");
        return kExitTrouble;
    };
    // The replay's own verdict on the whole file, from the same reading:
    // what it refuses, with its line, is no recording.
    std::string refused;
    // Asked after the loop, since the verdict comes from the reading the loop has just done.
    if (!reader.Verdict(refused)) return not_a_recording(refused);
    if (reader.failed() && reader.unreadable()) return Trouble(reader.error());
    if (!opened || reader.failed()) return not_a_recording(reader.error());
    const SessionEnd& end = reader.end();
    if (json) {
        // A failed write outranks the finding: kExitDiffers is returned only when the report got
        // out.
        const int status = Written(CheckJson(file, calls, failed, counts, end));
        if (status != kExitOk) return status;
        return end.ending == Ending::Whole ? kExitOk : kExitDiffers;
    }
    AppendF(out, "%s: a recording of %llu calls, %llu failed\n", file.c_str(),
            static_cast<unsigned long long>(calls), static_cast<unsigned long long>(failed));
    std::string list;
    for (std::size_t op = 0; op < kOpCount; ++op) {
        if (counts[op] == 0) continue;
        AppendF(list, "%s%s %llu", list.empty() ? "" : ", ",
                std::string(qmx27format::OpName(static_cast<Op>(op))).c_str(),
                static_cast<unsigned long long>(counts[op]));
    }
    if (!list.empty()) AppendF(out, "  %s\n", list.c_str());
    for (const auto& [index, kind] : listed) {
        const std::string said = ProgramSaid(kind);
        AppendF(out, "  failed: call %llu, %s: %s%s%s\n", static_cast<unsigned long long>(index),
                kind.first.c_str(),
                qmx27format::FailureWords(kind.failure, kind.code, kind.wanted).c_str(),
                said.empty() ? "" : "; ", said.c_str());
    }
    if (failed > listed.size()) {
        AppendF(out, "  and %llu more failed calls\n",
                static_cast<unsigned long long>(failed - listed.size()));
    }
    AppendF(out, "%s\n", EndingText(end).c_str());
    const int status = Written(out);
    if (status != kExitOk) return status;
    return end.ending == Ending::Whole ? kExitOk : kExitDiffers;
}

int Summary(const std::string& file, bool json) {
    qmx27format::RecordReader reader(file);
    if (!reader.Open()) return Trouble(reader.verdict());
    if (const int refused = ReplayVerdict(file)) return refused;
    SessionSummary summary;
    Call call;
    while (reader.Next(call)) summary.Add(call);
    // Next returns false at the end and on a failure alike, so this test must come before the
    // summary is reported.
    if (reader.failed()) return Trouble(reader.verdict());
    if (json)
        return Written(SummaryJson(file, reader.bytes(), reader.header(), summary, reader.end()));
    return Written(summary.Report(file, reader.bytes(), reader.header(), reader.end()));
}

int Diff(const std::string& a, const std::string& b, const DiffOptions& options, bool json) {
    qmx27format::RecordReader ra(a), rb(b);
    if (!ra.Open()) return Trouble(ra.verdict());
    if (!rb.Open()) return Trouble(rb.verdict());
    if (const int refused = ReplayVerdict(a)) return refused;
    if (const int refused = ReplayVerdict(b)) return refused;
    SessionDiff diff(options);
    Call ca, cb;
    bool more_a = ra.Next(ca), more_b = rb.Next(cb);
    // Calls are paired by position. With 5 calls in a and 3 in b, three pairs are compared and the
    // last two of a go to OnlyA.
    while (more_a && more_b) {
        diff.Pair(ca, cb);
        more_a = ra.Next(ca);
        more_b = rb.Next(cb);
    }
    for (; more_a; more_a = ra.Next(ca)) diff.OnlyA(ca);
    for (; more_b; more_b = rb.Next(cb)) diff.OnlyB(cb);
    if (ra.failed()) return Trouble(ra.verdict());
    if (rb.failed()) return Trouble(rb.verdict());
    diff.Finish(ra.end(), rb.end());
    const int status = Written(json ? DiffJson(diff, a, b) : diff.Report(a, b));
    if (status != kExitOk) return status;
    return diff.differs() ? kExitDiffers : kExitOk;
}

// Reads the recording twice, because Plot is constructed from the finished summary of all calls
// before it takes the first one.
int PlotSvg(const std::string& file, const std::string& out) {
    SessionSummary scan;
    // Kept outside the block, as the first reader is gone by the time the picture is drawn.
    SessionEnd end;
    {
        qmx27format::RecordReader reader(file);
        if (!reader.Open()) return Trouble(reader.verdict());
        if (const int refused = ReplayVerdict(file)) return refused;
        Call call;
        while (reader.Next(call)) scan.Add(call);
        if (reader.failed()) return Trouble(reader.verdict());
        end = reader.end();
    }
    Plot plot(scan);
    qmx27format::RecordReader reader(file);
    if (!reader.Open()) return Trouble(reader.verdict());
    if (const int refused = ReplayVerdict(file)) return refused;
    Call call;
    while (reader.Next(call)) plot.Add(call);
    if (reader.failed()) return Trouble(reader.verdict());
    const std::string svg = plot.Svg(file, end);
    // Opened only once the picture is complete, so a recording that fails in either pass leaves
    // `out` untouched.
    OutputFile picture(out);
    picture.Write(svg);
    if (!picture.Close()) return Trouble("cannot write " + out + ": " + picture.why());
    return kExitOk;
}

}  // namespace qmx27session
