// `qmx27session follow`: a recording shown as the tap writes it. Each look
// reads what was added since the last one through the session reader's
// live reading; between looks it sleeps, so that it costs next to nothing
// while it waits, and it never writes to the recording.
#include "follow.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "commands.h"
#include "follow_platform.h"
#include "record_reader.h"
#include "summary.h"
#include "text_out.h"
#include "text_writer.h"

namespace qmx27session {
namespace {

// Between two looks at the file. A record stored just after a look is
// shown at the second look after it (see RecordReader::NextLive): within
// about twice this.
constexpr int kLookMs = 25;

// What follow shows of each call, built in storage kept from call to call:
// a long session costs no allocation per portion.
class View {
  public:
    explicit View(std::uint32_t channels) : channels_(channels) { line_.reserve(1024); }

    void Show(const Call& call) {
        const std::uint64_t at = clock_.Start(call);
        if (call.index == 1) first_ = at;
        last_op_ = call.op;
        last_number_ = call.number;
        calls_ = call.index;
        line_.clear();
        const std::string_view op = qmx27format::OpName(call.op);
        if (Converted(call)) {
            const std::uint64_t since = at - first_;
            AppendF(line_, "%.*s.%-*d %5llu.%06llu s", static_cast<int>(op.size()), op.data(),
                    static_cast<int>(15 - std::min<std::size_t>(op.size(), 15)), call.number,
                    static_cast<unsigned long long>(since / 1000000u),
                    static_cast<unsigned long long>(since % 1000000u));
            for (int ch = 0; ch < kMaxLChannels; ++ch) {
                if (((channels_ >> ch) & 1u) == 0 || !call.HasFreq(ch)) continue;
                char value[qmx27format::kRealTextSize];
                const std::size_t size =
                    qmx27format::ShortestReal(call.freq[static_cast<std::size_t>(ch)], value);
                AppendF(line_, "  %d: %.*s", ch, static_cast<int>(size), value);
            }
        } else if (call.op == Op::GetErrorString && failed_code_ && *failed_code_ == call.code) {
            line_ = "  its text: " + (call.text_null ? std::string("null") : Quoted(call.text));
        } else if (call.Failed()) {
            // The session format's one rule, with what the program said.
            AppendF(line_, "failed: %.*s.%d ", static_cast<int>(op.size()), op.data(), call.number);
            if (!call.returned) {
                line_ += "did not return: " + std::string(call.ended_by);
            } else if (call.failure == qmx27format::Failure::Code) {
                line_ += "returned " + Code(call.result);
            } else {
                line_ += qmx27format::FailureWords(call.failure, call.result, call.wanted);
                const std::string said =
                    qmx27format::ProgramText(call.failure, call.result, call.wanted);
                if (!said.empty()) line_ += "; the program said " + Quoted(said);
            }
        }
        failed_code_.reset();
        if (call.failure == qmx27format::Failure::Code) failed_code_ = call.result;
        if (line_.empty()) return;
        line_ += '\n';
        std::fputs(line_.c_str(), stdout);
    }
    std::uint64_t calls() const noexcept { return calls_; }
    // "Recv.3": the last call shown.
    std::string last() const {
        return calls_ == 0 ? std::string()
                           : std::string(qmx27format::OpName(last_op_)) + "." +
                                 std::to_string(last_number_);
    }

  private:
    std::uint32_t channels_;
    SessionClock clock_;
    std::uint64_t first_ = 0, calls_ = 0;
    Op last_op_ = Op::Init;
    std::int32_t last_number_ = 0;
    std::string line_;
    std::optional<std::int64_t> failed_code_;  // the code of the call before, if it failed
};

int Flushed(int status) {
    if (std::fflush(stdout) != 0) return Trouble("cannot write to standard output");
    return status;
}

int Stopped(const View& view) {
    std::printf("stopped following after %llu calls%s%s; the recording may go on\n",
                static_cast<unsigned long long>(view.calls()),
                view.calls() > 0 ? ", the last " : "", view.last().c_str());
    return Flushed(kExitOk);
}

}  // namespace

int Follow(const std::string& file, std::uint32_t channels) {
    CatchInterrupts();
    WriterWatch watch(file);
    View view(channels);
    // Until its header is written, a new recording is no recording yet.
    std::unique_ptr<qmx27format::RecordReader> reader;
    for (;;) {
        const bool gone = watch.Gone();
        reader = std::make_unique<qmx27format::RecordReader>(file);
        if (reader->Open()) break;
        if (gone || reader->unreadable()) return Trouble(reader->error());
        if (Interrupted()) return Stopped(view);
        Pause(kLookMs);
    }
    const Header& header = reader->header();
    std::printf("%s: device library %s, started %s\n", file.c_str(),
                header.library.empty() ? "unknown" : Quoted(header.library).c_str(),
                header.started.empty() ? "at an unknown time" : header.started.c_str());
    Call call;
    for (;;) {
        // Whether the writer has gone is known before the look: what the
        // look then finds is all there is.
        const bool gone = watch.Gone();
        qmx27format::RecordReader::Live got;
        while ((got = reader->NextLive(call, gone)) == qmx27format::RecordReader::Live::Call)
            view.Show(call);
        if (got == qmx27format::RecordReader::Live::End) {
            std::printf("%s\n", EndingText(reader->end()).c_str());
            return Flushed(reader->end().ending == Ending::Whole ? kExitOk : kExitDiffers);
        }
        if (got == qmx27format::RecordReader::Live::Error) {
            Flushed(kExitOk);
            return Trouble(reader->error());
        }
        if (std::fflush(stdout) != 0) return Trouble("cannot write to standard output");
        if (Interrupted()) return Stopped(view);
        Pause(kLookMs);
        if (Interrupted()) return Stopped(view);
    }
}

}  // namespace qmx27session
