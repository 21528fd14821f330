// `qmx27session cut`: the calls of a range of a recording, as a recording
// of their own that the stand-in replays. The header and each kept call's
// record are copied byte for byte; what a kept call needs from a call left
// out (the text of an error code asked for before) is written in the
// format's own form; the end of the range is marked as a cut.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "output_file.h"
#include "record_reader.h"
#include "record_writer.h"
#include "session_format.h"
#include "text_out.h"
#include "text_writer.h"

namespace qmx27session {
namespace {

// Copies byte ranges of the recording, in increasing order, reading it
// once from start to end (no seeking: a 32-bit offset would end at 2 GiB).
class Copier {
  public:
    explicit Copier(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
    ~Copier() {
        if (file_ != nullptr) std::fclose(file_);
    }
    bool Copy(std::uint64_t from, std::uint64_t to, OutputFile& out) {
        if (file_ == nullptr || from < at_) return false;
        char buffer[1 << 16];
        while (at_ < to) {
            const std::uint64_t until = at_ < from ? from : to;
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, until - at_));
            const std::size_t got = std::fread(buffer, 1, want, file_);
            if (got == 0) return false;
            if (at_ >= from) out.Write(std::string_view(buffer, got));
            at_ += got;
        }
        return out.ok();
    }

  private:
    std::FILE* file_;
    std::uint64_t at_ = 0;
};

void ToString(void* context, const char* data, std::size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

}  // namespace

int Cut(const std::string& file, const std::optional<CallPlace>& from,
        const std::optional<CallPlace>& until, const std::string& out_path) {
    qmx27format::RecordReader reader(file);
    if (!reader.Open()) return Trouble(reader.verdict());
    if (const int refused = ReplayVerdict(file)) return refused;
    if (SameFile(file, out_path)) return Trouble(out_path + " is the recording itself");
    Copier copier(file);
    OutputFile out(out_path);
    if (!out.ok()) return Trouble("cannot write " + out_path + ": " + out.why());
    if (!copier.Copy(0, reader.header_end(), out))
        return Trouble("cannot copy " + file + ": " + out.why());

    bool keeping = !from.has_value();
    bool reached_from = keeping, reached_until = false;
    std::uint64_t kept = 0;
    Call call;
    while (reader.Next(call)) {
        if (!keeping && Matches(*from, call)) keeping = reached_from = true;
        if (!keeping) continue;
        if (!copier.Copy(reader.record_begin(), reader.record_end(), out)) {
            return Trouble("cannot copy " + file + ": " + out.why());
        }
        // A text given by a call before the range: given here.
        if (call.op == Op::GetErrorString && !call.text_given && from.has_value()) {
            std::string text;
            char buffer[256];
            qmx27format::TextWriter writer(buffer, sizeof buffer, ToString, &text);
            qmx27format::RecordWriter(writer, reader.crlf() ? "\r\n" : "\n")
                .Text(call.code, &call.number, call.text_null, call.text);
            writer.Flush();
            out.Write(text);
        }
        ++kept;
        if (until && Matches(*until, call)) {
            reached_until = true;
            break;
        }
    }
    if (reader.failed()) return Trouble(reader.verdict());
    if (!reached_from) return Trouble(file + " has no " + PlaceText(*from));
    if (until && !reached_until)
        return Trouble(file + " has no " + PlaceText(*until) + " after the calls kept");
    // Only a range that stops before the recording's end is a cut; any
    // other ends with the end mark.
    const bool cut_short = until && (reader.Next(call) || reader.failed());
    if (cut_short) {
        std::string marker;
        char buffer[256];
        qmx27format::TextWriter writer(buffer, sizeof buffer, ToString, &marker);
        const std::string why = "cut by qmx27session";
        // In the recording's own line ends.
        qmx27format::RecordWriter lines(writer, reader.crlf() ? "\r\n" : "\n");
        lines.Comment("The recording ends here: the session went on after this call.");
        lines.EndsEarly(why);
        writer.Flush();
        out.Write(marker);
    }
    if (!cut_short) {
        std::string mark;
        char buffer[256];
        qmx27format::TextWriter writer(buffer, sizeof buffer, ToString, &mark);
        qmx27format::RecordWriter(writer, reader.crlf() ? "\r\n" : "\n")
            .EndMark(kept, out.written());
        writer.Flush();
        out.Write(mark);
    }
    if (!out.Close()) return Trouble("cannot write " + out_path + ": " + out.why());
    return kExitOk;
}

}  // namespace qmx27session
