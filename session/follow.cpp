// `qmx27session follow`: a recording shown as the tap writes it. Each look
// reads what was added since the last one through the session reader's
// live reading; between looks it sleeps, so that it costs next to nothing
// while it waits, and it never writes to the recording.
#include "follow.h"

#include <cstdio>
#include <memory>

#include "commands.h"
#include "follow_platform.h"
#include "record_reader.h"
#include "summary.h"
#include "text_out.h"

namespace qmx27session {
namespace {

// Between two looks at the file. A record stored just after a look is
// shown at the second look after it (see RecordReader::NextLive): within
// about twice this.
constexpr int kLookMs = 25;

class View {
  public:
    explicit View(std::uint32_t channels) : channels_(channels) {}

    void Show(const Call& call) {
        const std::uint64_t at = clock_.Start(call);
        if (call.index == 1) first_ = at;
        last_ = CallName(call);
        calls_ = call.index;
        std::string line;
        if (Converted(call)) {
            AppendF(line, "%-16s %12s s", last_.c_str(), Seconds(at - first_).c_str());
            for (int ch = 0; ch < kMaxLChannels; ++ch) {
                if (((channels_ >> ch) & 1u) == 0 || !call.HasFreq(ch)) continue;
                AppendF(line, "  %d: %s", ch,
                        Real(call.freq[static_cast<std::size_t>(ch)]).c_str());
            }
        } else if (call.op == Op::GetErrorString && failed_code_ && *failed_code_ == call.code) {
            line = "  its text: " + (call.text_null ? std::string("null") : Quoted(call.text));
        } else if (Failed(call)) {
            AppendF(line, "failed: %s %s", last_.c_str(),
                    call.returned ? ("returned " + Code(call.result)).c_str()
                                  : ("did not return: " + std::string(call.ended_by)).c_str());
        }
        failed_code_.reset();
        if (Failed(call) && call.returned && call.op != Op::Recv) failed_code_ = call.result;
        if (line.empty()) return;
        line += '\n';
        std::fputs(line.c_str(), stdout);
    }
    std::uint64_t calls() const noexcept { return calls_; }
    const std::string& last() const noexcept { return last_; }

  private:
    std::uint32_t channels_;
    SessionClock clock_;
    std::uint64_t first_ = 0, calls_ = 0;
    std::string last_;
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
