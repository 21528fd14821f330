#include "session_recordings.h"

#include <cstdio>

#include "qmx27api.h"
#include "session_format.h"
#include "text_writer.h"

namespace session_fixture {
namespace {

using qmx27format::Op;
using qmx27format::TextWriter;
namespace key = qmx27format::key;

void ToFile(void* file, const char* data, std::size_t size) {
    // A short write is not reported here. It sets the stream's error flag, which WriteSynthetic
    // reads with ferror at the end.
    std::fwrite(data, 1, size, static_cast<std::FILE*>(file));
}

class Writer {
  public:
    explicit Writer(std::FILE* file) : out_(buffer_, sizeof buffer_, ToFile, file) {}
    ~Writer() { out_.Flush(); }

    // The call line "# <at> +<duration> QMX27_<Op><args> -> " and the clock.
    TextWriter& Line(Op op, std::uint64_t duration) {
        qmx27format::CallComment(out_, now_, &duration, op);
        start_ = now_;
        now_ += duration + 5;
        return out_;
    }
    TextWriter& Key(std::string_view what, Op op, int n) {
        return out_.Text(what).Char('.').Text(qmx27format::OpName(op)).Char('.').Dec(n);
    }
    void Duration(Op op, int n, std::uint64_t duration) {
        Key(key::kDuration, op, n).Text(" = ").Dec(static_cast<std::int64_t>(duration)).Char('\n');
    }
    void Result(Op op, int n, std::int64_t result) {
        Key(key::kResult, op, n).Text(" = ").Dec(result).Char('\n');
    }
    TextWriter& out() { return out_; }

  private:
    char buffer_[1 << 16];
    TextWriter out_;
    std::uint64_t now_ = 10;
    std::uint64_t start_ = 0;
};

}  // namespace

bool WriteSynthetic(const std::string& path, const Synthetic& s) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    {
        Writer w(file);
        TextWriter& out = w.out();
        out.Text("# A session made for the session tool's tests.\n");
        out.Text(key::kReplay).Text(" = on\n");
        qmx27format::args::Init(w.Line(Op::Init, 40), "zeroed");
        qmx27format::ResultArrow(out).Text("0\n");
        w.Result(Op::Init, 1, 0);
        out.Text(
            "crate.ConnAddr = 0xC0A80105\ncrate.ConnPort = 5025\ncrate.CrateId = \"CRATE-01\"\n");
        w.Duration(Op::Init, 1, 40);
        qmx27format::args::DescOnly(w.Line(Op::Open, 3), "same");
        qmx27format::ResultArrow(out).Text("0\n");
        w.Result(Op::Open, 1, 0);
        out.Text("ident.ModuleName = \"QMX27-SIM\"\nident.SerialNumber = \"SIM-2403-00417\"\n");
        out.Text("ident.FirmwareVersion = ").Quoted(s.firmware).Char('\n');
        out.Text("ident.FirmwareDate = \"2026-03-18\"\nident.FPGA_Version = \"1.07\"\n");
        w.Duration(Op::Open, 1, 3);
        for (int ch = 0; ch < s.channels; ++ch) {
            const double high = 0.2, low = -0.2;
            const auto word = static_cast<std::uint32_t>(((ch / 2 + 1) << 16) | ch);
            qmx27format::args::CreateLChannel(w.Line(Op::CreateLChannel, 1), ch / 2 + 1, &high,
                                              &low, 0, 0);
            qmx27format::ResultArrow(out).Hex8(word).Char('\n');
            out.Text(key::kLChannel).Char('.').Dec(ch + 1).Text(" = ").Hex8(word).Char('\n');
            w.Duration(Op::CreateLChannel, ch + 1, 1);
        }
        qmx27format::args::DescOnly(w.Line(Op::Config, 28), "same");
        qmx27format::ResultArrow(out).Text("0\n");
        w.Result(Op::Config, 1, 0);
        out.Text("config.LChannelCount = ").Dec(s.channels).Char('\n');
        out.Text(
            "config.Fs = 100000\nconfig.Base = 32768\nconfig.AcqTime = 5000\nconfig.TbaseQnt = "
            "15\n");
        w.Duration(Op::Config, 1, 28);
        qmx27format::args::DescOnly(w.Line(Op::Start, 2), "same");
        qmx27format::ResultArrow(out).Text("0\n");
        w.Result(Op::Start, 1, 0);
        w.Duration(Op::Start, 1, 2);
        const int buffer = 1;  // any non-null pointer
        const std::uint32_t words = static_cast<std::uint32_t>(4 * s.channels);
        int texts = 0;
        bool failed = false;
        for (int p = 1; p <= s.portions; ++p) {
            const std::uint64_t recv_us = s.recv_us(p);
            qmx27format::args::Recv(w.Line(Op::Recv, recv_us), "same", &buffer, nullptr, words,
                                    2000);
            qmx27format::ResultArrow(out).Dec(words).Char('\n');
            out.Text(key::kRecv).Char('.').Dec(p).Text(" = ").Dec(words).Char('\n');
            out.Text(key::kWords).Char('.').Dec(p).Text(" =");
            for (int ch = 0; ch < s.channels; ++ch) {
                out.Char(' ').Hex8(0xC5000000u | (static_cast<std::uint32_t>(ch) << 16) |
                                   static_cast<std::uint32_t>(p & 0xFFFF));
                out.Text(" 0x0000000F 0x00000467 0x0000739E");
            }
            out.Char('\n');
            w.Duration(Op::Recv, p, recv_us);
            qmx27format::args::ProcessData(w.Line(Op::ProcessData, 1), "same", &buffer, &buffer,
                                           &buffer, &words);
            if (p == s.failed_portion) {
                qmx27format::ResultArrow(out).Dec(s.failed_code).Char('\n');
                w.Result(Op::ProcessData, p, s.failed_code);
                w.Duration(Op::ProcessData, p, 1);
                // The program asks for the text, reports it and closes.
                qmx27format::args::GetErrorString(w.Line(Op::GetErrorString, 1), s.failed_code);
                qmx27format::ResultArrow(out).Text("text\n");
                out.Text(key::kText)
                    .Char('.')
                    .Dec(s.failed_code)
                    .Text(" = ")
                    .Quoted(s.failed_text)
                    .Char('\n');
                w.Duration(Op::GetErrorString, ++texts, 1);
                failed = true;
                break;
            }
            qmx27format::ResultArrow(out).Text("0\n");
            w.Result(Op::ProcessData, p, 0);
            for (int ch = 0; ch < s.channels; ++ch) {
                out.Text(key::kFreq)
                    .Char('.')
                    .Dec(p)
                    .Char('.')
                    .Dec(ch)
                    .Text(" = ")
                    .SignedReal(s.frequency(p, ch))
                    .Char('\n');
            }
            w.Duration(Op::ProcessData, p, 1);
        }
        if (s.close && !failed) {
            qmx27format::args::DescOnly(w.Line(Op::Stop, 1), "same");
            qmx27format::ResultArrow(out).Text("0\n");
            w.Result(Op::Stop, 1, 0);
            w.Duration(Op::Stop, 1, 1);
        }
        if (s.close) {
            qmx27format::args::DescOnly(w.Line(Op::Close, 1), "same");
            qmx27format::ResultArrow(out).Text("0\n");
            w.Result(Op::Close, 1, 0);
            w.Duration(Op::Close, 1, 1);
        }
    }
    const bool ok = std::ferror(file) == 0;
    return std::fclose(file) == 0 && ok;
}

}  // namespace session_fixture
