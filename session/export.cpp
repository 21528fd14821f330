// `qmx27session export`: the frequencies as CSV, or every call as JSON
// Lines, read one call at a time: memory does not grow with the recording.
#include "export.h"

#include <bit>
#include <cmath>
#include <utility>

#include "commands.h"
#include "output_file.h"
#include "record_reader.h"
#include "session_json.h"
#include "summary.h"
#include "text_out.h"
#include "text_writer.h"

namespace qmx27session {

void CsvField(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void CsvReal(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
    } else {
        char text[qmx27format::kRealTextSize];
        out.append(text, qmx27format::ShortestReal(value, text));
    }
}

namespace {

// The channels a portion holds a frequency for: up to the highest one.
int ChannelsOf(const Call& call) noexcept { return 32 - std::countl_zero(call.freq_given); }

// Writes a flushed piece of `text` once it is long, so that the text never grows.
void Drain(std::string& text, OutputFile& out) {
    if (text.size() < (1u << 16)) return;
    out.Write(text);
    text.clear();
}

// One pass of the CSV: `channels` columns. Sets `needed` to the channels
// the session's portions hold; when that is more, the caller writes again.
int CsvPass(const std::string& file, int channels, OutputFile& out, int& needed) {
    qmx27format::RecordReader reader(file);
    if (!reader.Open()) return Trouble(reader.error());
    std::string text;
    text.reserve(1u << 17);
    text += "call,time_s";
    for (int ch = 0; ch < channels; ++ch) text += ",ch" + std::to_string(ch);
    text += kCsvLineEnd;
    SessionClock clock;
    std::uint64_t first = 0;
    Call call;
    while (reader.Next(call)) {
        const std::uint64_t at = clock.Start(call);
        if (call.index == 1) first = at;
        if (!Converted(call)) continue;
        needed = std::max(needed, ChannelsOf(call));
        text += qmx27format::OpName(call.op);
        text += '.';
        text += std::to_string(call.number);
        text += ',';
        text += Seconds(at - first);
        for (int ch = 0; ch < channels; ++ch) {
            text += ',';
            if (call.HasFreq(ch)) CsvReal(text, call.freq[static_cast<std::size_t>(ch)]);
        }
        text += kCsvLineEnd;
        Drain(text, out);
    }
    if (reader.failed()) return Trouble(reader.error());
    out.Write(text);
    return kExitOk;
}

int Csv(const std::string& file, const std::string& out_path) {
    // The columns: the channels of the session's portions. A first pass
    // finds them for standard output; a file is written at once with the
    // first portion's channels, and again should a later portion hold more.
    int channels = 0;
    if (out_path == "-") {
        qmx27format::RecordReader reader(file);
        if (!reader.Open()) return Trouble(reader.error());
        Call call;
        while (reader.Next(call)) {
            if (Converted(call)) channels = std::max(channels, ChannelsOf(call));
        }
        if (reader.failed()) return Trouble(reader.error());
    } else {
        qmx27format::RecordReader reader(file);
        if (!reader.Open()) return Trouble(reader.error());
        Call call;
        while (reader.Next(call)) {
            if (Converted(call)) {
                channels = ChannelsOf(call);
                break;
            }
        }
        if (reader.failed()) return Trouble(reader.error());
    }
    for (;;) {
        OutputFile out(out_path);
        if (!out.ok()) return Trouble("cannot write " + out_path + ": " + out.why());
        int needed = channels;
        const int status = CsvPass(file, channels, out, needed);
        if (status != kExitOk) return status;
        if (needed > channels) {
            channels = needed;
            continue;  // `out` is removed, and written again
        }
        if (!out.Close()) return Trouble("cannot write " + out_path + ": " + out.why());
        return kExitOk;
    }
}

int Jsonl(const std::string& file, const std::string& out_path) {
    qmx27format::RecordReader reader(file);
    if (!reader.Open()) return Trouble(reader.error());
    OutputFile out(out_path);
    if (!out.ok()) return Trouble("cannot write " + out_path + ": " + out.why());
    std::string text;
    text.reserve(1u << 17);
    SessionClock clock;
    // A call is written once the next one is read: the text of a failure
    // comes with the GetErrorString call after it.
    Call calls[2];
    std::uint64_t at[2] = {0, 0};
    int held = -1;  // calls[held] waits for the next call
    std::uint64_t count = 0, failed = 0;
    for (int next = 0;; next ^= 1) {
        const bool more = reader.Next(calls[next]);
        if (more) {
            at[next] = clock.Start(calls[next]);
            ++count;
            if (calls[next].Failed()) ++failed;
        }
        if (held >= 0) {
            const Call& call = calls[held];
            const Call* asked = nullptr;
            if (more && calls[next].op == Op::GetErrorString && call.Failed() && call.returned &&
                qmx27format::ReturnsCode(call.op) && calls[next].code == call.result) {
                asked = &calls[next];
            }
            CallJson(text, call, at[held], asked);
            text += '\n';
            Drain(text, out);
        }
        if (!more) break;
        held = next;
    }
    if (reader.failed()) return Trouble(reader.error());
    JsonObject end(text);
    end.UInt("calls", count).UInt("failed", failed);
    EndingJson(end, reader.end());
    end.End();
    text += '\n';
    out.Write(text);
    if (!out.Close()) return Trouble("cannot write " + out_path + ": " + out.why());
    return kExitOk;
}

}  // namespace

int Export(const std::string& file, ExportForm form, const std::string& out) {
    if (out != "-" && SameFile(file, out)) return Trouble(out + " is the recording itself");
    {
        qmx27format::RecordReader reader(file);
        if (!reader.Open()) return Trouble(reader.verdict());
        if (const int refused = ReplayVerdict(file)) return refused;
    }
    return form == ExportForm::Csv ? Csv(file, out) : Jsonl(file, out);
}

}  // namespace qmx27session
