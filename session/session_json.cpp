#include "session_json.h"

#include "call_failure.h"
#include "summary.h"

namespace qmx27session {

void CallJson(std::string& out, const Call& call, std::uint64_t at_us, const Call* asked) {
    const std::string_view op = qmx27format::OpName(call.op);
    std::string_view args = call.line;
    args.remove_prefix(std::min(args.size(), 6 + op.size()));  // "QMX27_" and the name
    while (!args.empty() && args.front() == ' ') args.remove_prefix(1);

    JsonObject object(out);
    object.UInt("call", call.index);
    object.Key("place");
    out += '"';
    out += op;
    out += '.';
    out += std::to_string(call.number);
    out += '"';
    object.String("op", op).String("args", args).UInt("at_us", at_us);
    if (call.duration) {
        object.UInt("duration_us", *call.duration);
    } else {
        object.Null("duration_us");
    }
    if (call.returned && call.op != Op::GetErrorString) {
        object.Int("result", call.result);
    } else {
        object.Null("result");
    }
    object.Bool("failed", call.Failed());
    if (call.Failed()) {
        // Which failure, and what the program wrote of it in its own words.
        object.String("failure", qmx27format::FailureWords(call.failure, call.result, call.wanted));
        const std::string said = qmx27format::ProgramText(call.failure, call.result, call.wanted);
        said.empty() ? object.Null("program_said") : object.String("program_said", said);
    }
    object.String("ended", call.returned ? std::string_view("returned") : call.ended_by);
    if (call.op == Op::Recv && call.returned) object.UInt("words", call.words.size());
    if (call.op == Op::ProcessData && call.freq_given != 0) {
        object.Key("freq");
        out += '[';
        for (int ch = 0; ch < kMaxLChannels && (call.freq_given >> ch) != 0; ++ch) {
            if (ch > 0) out += ',';
            if (call.HasFreq(ch)) {
                JsonReal(out, call.freq[static_cast<std::size_t>(ch)]);
            } else {
                out += "null";
            }
        }
        out += ']';
    }
    if (call.op == Op::GetErrorString) {
        object.Int("code", call.code);
        if (call.returned && !call.text_null) {
            object.String("text", call.text);
        } else {
            object.Null("text");
        }
    }
    if (asked != nullptr) {
        if (asked->returned && !asked->text_null) {
            object.String("failure_text", asked->text);
        } else {
            object.Null("failure_text");
        }
    }
    object.End();
}

const char* EndingKey(Ending ending) noexcept {
    switch (ending) {
        case Ending::Whole:
            return "whole";
        case Ending::NotKnownWhole:
            return "not_known_whole";
        case Ending::Interrupted:
            return "interrupted";
        case Ending::Signalled:
            return "signalled";
        case Ending::DidNotReturn:
            return "did_not_return";
        case Ending::EndsEarly:
            return "ends_early";
        case Ending::Incomplete:
            break;
    }
    return "incomplete";
}

void EndingJson(JsonObject& object, const SessionEnd& end) {
    object.String("ending", EndingKey(end.ending)).String("ending_text", EndingText(end));
}

}  // namespace qmx27session
