/*
 * Writes an invented session as text: each call gets a comment line with its time and duration,
 * followed by the settings that carry its result. WriteSynthetic goes through setup, one receive
 * and one conversion per portion, then the closing calls. Comment lines and settings share one
 * TextWriter, so they reach the file in the order written; its buffer drains through ToFile into
 * the Sink, whose byte count goes into the end mark. Times are added up from the given durations,
 * not measured.
 */
#include "session_recordings.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "qmx27api.h"
#include "record_writer.h"
#include "session_format.h"
#include "text_writer.h"

namespace session_fixture {
namespace {

using qmx27format::Op;
using qmx27format::RecordWriter;
using qmx27format::TextWriter;

// The file and the bytes written to it.
struct Sink {
    std::FILE* file;
    std::uint64_t bytes = 0;
};

// Counts what fwrite accepted, not what was asked for. A short write is not reported here; it
// stays in the stream's error flag, which WriteSynthetic reads at the end.
void ToFile(void* sink, const char* data, std::size_t size) {
    auto& s = *static_cast<Sink*>(sink);
    s.bytes += std::fwrite(data, 1, size, s.file);
}

class Writer {
  public:
    explicit Writer(std::FILE* file) : sink_{file}, out_(buffer_, sizeof buffer_, ToFile, &sink_) {}
    ~Writer() { out_.Flush(); }

    // The call line "# <at> +<duration> QMX27_<Op><args> -> " and the clock.
    TextWriter& Line(Op op, std::uint64_t duration) {
        ++calls_;
        qmx27format::CallComment(out_, now_, &duration, op);
        start_ = now_;
        // Leaves 5 microseconds between calls: Init starts at 10 and lasts 40, so Open starts at
        // 55, and its 3 put the next call at 63.
        now_ += duration + 5;
        return out_;
    }
    // The descriptor's fields that call `n` of `op` filled, as their own settings.
    void Fields(Op op, const ModuleDescriptor& desc) {
        for (const qmx27format::DescriptorField& field : qmx27format::kDescriptorFields) {
            // Fields without a setting of their own are skipped. The call number is fixed at 1, so
            // this fits only the first call of an operation.
            if (field.filled_by == op && !field.setting.empty())
                settings_.Field(op, 1, field, desc, true);
        }
    }
    TextWriter& out() { return out_; }
    RecordWriter& settings() { return settings_; }
    // The last line, as the tap ends a recording it finished.
    void EndMark() {
        // Flushed first because sink_.bytes counts only what has left the buffer. The count
        // therefore covers everything before the end mark, but not the mark itself.
        out_.Flush();
        settings_.EndMark(calls_, sink_.bytes);
    }

  private:
    // Declaration order matters: out_ is built from sink_ and buffer_, and settings_ from out_, so
    // each must come after what it uses.
    Sink sink_;
    std::uint64_t calls_ = 0;
    char buffer_[1 << 16];
    TextWriter out_;
    RecordWriter settings_{out_};
    std::uint64_t now_ = 10;
    std::uint64_t start_ = 0;
};

}  // namespace

bool WriteSynthetic(const std::string& path, const Synthetic& s) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    {
        // The inner block makes the Writer's destructor flush the last text while the file is
        // still open, ahead of the ferror check.
        Writer w(file);
        TextWriter& out = w.out();
        RecordWriter& settings = w.settings();
        // The module's descriptor as the session leaves it.
        ModuleDescriptor desc{};
        desc.ConnAddr = 0xC0A80105u;
        desc.ConnPort = 5025;
        qmx27format::WriteField(desc.CrateId, sizeof desc.CrateId, "CRATE-01");
        qmx27format::WriteField(desc.ModuleName, sizeof desc.ModuleName, "QMX27-SIM");
        qmx27format::WriteField(desc.SerialNumber, sizeof desc.SerialNumber, "SIM-2403-00417");
        qmx27format::WriteField(desc.FirmwareVersion, sizeof desc.FirmwareVersion, s.firmware);
        qmx27format::WriteField(desc.FirmwareDate, sizeof desc.FirmwareDate, "2026-03-18");
        qmx27format::WriteField(desc.FPGA_Version, sizeof desc.FPGA_Version, "1.07");
        desc.LChannelCount = s.channels;
        desc.Fs = 100000.0;
        desc.Base = 32768;
        desc.AcqTime = 5000;
        desc.TbaseQnt = 15;
        settings.Comment("A session made for the session tool's tests.");
        settings.EndMarkToCome();
        settings.Replay();
        qmx27format::args::Init(w.Line(Op::Init, 40), "zeroed");
        qmx27format::ResultArrow(out).Text("0\n");
        settings.Result(Op::Init, 1, 0);
        w.Fields(Op::Init, desc);
        settings.Duration(Op::Init, 1, 40);
        qmx27format::args::DescOnly(w.Line(Op::Open, 3), "same");
        qmx27format::ResultArrow(out).Text("0\n");
        settings.Result(Op::Open, 1, 0);
        w.Fields(Op::Open, desc);
        settings.Duration(Op::Open, 1, 3);
        for (int ch = 0; ch < s.channels; ++ch) {
            const double high = 0.2, low = -0.2;
            // Channels go in pairs, with the pair's number in the high half and the channel in the
            // low: channel 5 gives 5 / 2 + 1 = 3 and the word 0x00030005.
            const auto word = static_cast<std::uint32_t>(((ch / 2 + 1) << 16) | ch);
            qmx27format::args::CreateLChannel(w.Line(Op::CreateLChannel, 1), ch / 2 + 1, &high,
                                              &low, 0, 0);
            qmx27format::ResultArrow(out).Hex8(word).Char('\n');
            // Calls are numbered from 1 and channels from 0, so channel 0 belongs to call 1.
            settings.LChannel(ch + 1, word);
            settings.Duration(Op::CreateLChannel, ch + 1, 1);
        }
        qmx27format::args::DescOnly(w.Line(Op::Config, 28), "same");
        qmx27format::ResultArrow(out).Text("0\n");
        settings.Result(Op::Config, 1, 0);
        w.Fields(Op::Config, desc);
        settings.Duration(Op::Config, 1, 28);
        qmx27format::args::DescOnly(w.Line(Op::Start, 2), "same");
        qmx27format::ResultArrow(out).Text("0\n");
        settings.Result(Op::Start, 1, 0);
        settings.Duration(Op::Start, 1, 2);
        const int buffer = 1;  // any non-null pointer
        const std::uint32_t words = static_cast<std::uint32_t>(4 * s.channels);
        std::vector<std::uint32_t> received(words);
        int texts = 0;
        bool failed = false;
        for (int p = 1; p <= s.portions; ++p) {
            // Asked for once, so the comment line and the duration setting agree even if the
            // function gives varying values.
            const std::uint64_t recv_us = s.recv_us(p);
            qmx27format::args::Recv(w.Line(Op::Recv, recv_us), "same", &buffer, nullptr, words,
                                    2000);
            qmx27format::ResultArrow(out).Dec(words).Char('\n');
            settings.Recv(p, static_cast<std::int32_t>(words));
            for (std::size_t ch = 0; ch < static_cast<std::size_t>(s.channels); ++ch) {
                // The first of a channel's four words tells where it belongs: channel 2 in portion
                // 3 gives 0xC5020003. Only the low 16 bits of the portion fit, so portion 65537
                // looks like portion 1.
                received[4 * ch] = 0xC5000000u | static_cast<std::uint32_t>(ch) << 16 |
                                   static_cast<std::uint32_t>(p & 0xFFFF);
                received[4 * ch + 1] = 0x0000000Fu;
                received[4 * ch + 2] = 0x00000467u;
                received[4 * ch + 3] = 0x0000739Eu;
            }
            settings.Words(p, received.data(), received.size());
            settings.Duration(Op::Recv, p, recv_us);
            qmx27format::args::ProcessData(w.Line(Op::ProcessData, 1), "same", &buffer, &buffer,
                                           &buffer, &words);
            // Portions start at 1, so a failed_portion of 0 never matches. On a match the loop
            // ends after the error text: the failed portion gets no frequencies and later ones are
            // not written.
            if (p == s.failed_portion) {
                qmx27format::ResultArrow(out).Dec(s.failed_code).Char('\n');
                settings.Result(Op::ProcessData, p, s.failed_code);
                settings.Duration(Op::ProcessData, p, 1);
                // The program asks for the text, reports it and closes.
                qmx27format::args::GetErrorString(w.Line(Op::GetErrorString, 1), s.failed_code);
                qmx27format::ResultArrow(out).Text("text\n");
                settings.Text(s.failed_code, nullptr, false, s.failed_text);
                settings.Duration(Op::GetErrorString, ++texts, 1);
                failed = true;
                break;
            }
            qmx27format::ResultArrow(out).Text("0\n");
            settings.Result(Op::ProcessData, p, 0);
            for (int ch = 0; ch < s.channels; ++ch) settings.Freq(p, ch, s.frequency(p, ch));
            settings.Duration(Op::ProcessData, p, 1);
        }
        // After a failed conversion the session goes to Close without a Stop.
        if (s.close && !failed) {
            qmx27format::args::DescOnly(w.Line(Op::Stop, 1), "same");
            qmx27format::ResultArrow(out).Text("0\n");
            settings.Result(Op::Stop, 1, 0);
            settings.Duration(Op::Stop, 1, 1);
        }
        if (s.close) {
            qmx27format::args::DescOnly(w.Line(Op::Close, 1), "same");
            qmx27format::ResultArrow(out).Text("0\n");
            settings.Result(Op::Close, 1, 0);
            settings.Duration(Op::Close, 1, 1);
            w.EndMark();
        }
    }
    // The flag is read before fclose, after which the stream may not be used. fclose stands left
    // of && so that it runs even after an earlier error, and its own failure counts too.
    const bool ok = std::ferror(file) == 0;
    return std::fclose(file) == 0 && ok;
}

}  // namespace session_fixture
