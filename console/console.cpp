// Buffered standard output, the line and number writers, the final read, and
// the one way a console failure or a fault ends the run.
#include "console.h"

#include <cstdlib>
#include <cstring>

#include "process_guard.h"
#include "real_form.h"
#include "standard_streams.h"

namespace console {
namespace {

// Standard output's buffer. To a file or a pipe it is passed on in whole
// blocks of this size; to a character device at the end of every write.
constexpr std::size_t kBufferSize = 128;

// Longest error text piece converted at once; longer texts go in pieces,
// since the conversion is one byte per character.
constexpr std::size_t kConversionChunk = 256;

constexpr std::string_view kLineEnd = "\r\n";
constexpr char kCtrlZ = 26;

struct StandardOutput {
    char buffer[kBufferSize];
    std::size_t used = 0;
    bool opened = false;
    // Set when, after an interrupt, standard output failed or would not take
    // more within the bound: the rest of the report is dropped, and the
    // closing goes on without it.
    bool dropped = false;
    streams::OutputKind kind = streams::OutputKind::FileOrPipe;
};

StandardOutput g_output;

// Ends the run: "<program>: <what>[: <system text>]" on standard error in the
// console's code page, exit status 1. Used from ordinary code only.
[[noreturn]] void FailIo(std::string_view what, const streams::IoError& error) noexcept {
    char report[512];
    std::size_t length = 0;
    auto append = [&](std::string_view piece) {
        const std::size_t room = sizeof report - length;
        const std::size_t n = piece.size() < room ? piece.size() : room;
        std::memcpy(report + length, piece.data(), n);
        length += n;
    };
    char description[256];
    streams::DescribeError(error, description, sizeof description);
    append("qmx27demo: ");
    append(what);
    append(": ");
    append(description);
    if (length > sizeof report - kLineEnd.size()) length = sizeof report - kLineEnd.size();
    streams::AnsiToOem(report, length);
    append(kLineEnd);
    streams::WriteError(report, length);
    streams::HoldWindowAfterFailure();
    guard::Exit(1);
}

// Passes the buffer on; false when the system refused it.
bool Flush(streams::IoError& error) noexcept {
    const std::size_t used = g_output.used;
    g_output.used = 0;
    return used == 0 || g_output.dropped || streams::WriteOutput(g_output.buffer, used, error);
}

// A console failure ends the run, unless it comes after an interrupt: then
// nothing stops the closing, and the rest of the report is dropped.
void FailOrDrop(std::string_view what, const streams::IoError& error) noexcept {
    if (!guard::Interrupted()) FailIo(what, error);
    g_output.dropped = true;
    g_output.used = 0;
}

// Before any report of a fatal failure, whatever is buffered is passed on;
// if that fails too, the report that follows says enough.
void FlushBeforeFatal() noexcept {
    streams::IoError ignored;
    Flush(ignored);
}

void FlushOrFail() noexcept {
    streams::IoError error;
    if (!Flush(error)) FailOrDrop("cannot write to standard output", error);
}

void EnsureOpen() noexcept {
    if (g_output.opened) return;
    streams::IoError error;
    if (!streams::OpenStandardOutput(g_output.kind, error)) {
        FailOrDrop("cannot open standard output", error);
    }
    g_output.opened = true;
}

// Appends to the buffer, passing on every block that fills.
void Put(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t room = kBufferSize - g_output.used;
        const std::size_t n = text.size() < room ? text.size() : room;
        std::memcpy(g_output.buffer + g_output.used, text.data(), n);
        g_output.used += n;
        text.remove_prefix(n);
        if (g_output.used == kBufferSize) FlushOrFail();
    }
}

// Every console operation is one write: opened before, and on a character
// device passed on in full when it ends.
struct WriteScope {
    WriteScope() noexcept { EnsureOpen(); }
    ~WriteScope() {
        if (g_output.kind == streams::OutputKind::CharacterDevice) FlushOrFail();
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
};

// Set when the run has ended its own way; until then an exit is the device
// library's doing.
bool g_finished = false;

// Runs at exit(): when the device library ends the process itself, what was
// written still reaches standard output.
void PassOnAtLibraryExit() {
    if (g_finished) return;
    FlushBeforeFatal();
    constexpr std::string_view kReport = "qmx27demo: the device library ended the program\r\n";
    streams::WriteError(kReport.data(), kReport.size());
    streams::HoldWindowAfterFailure();
}

// Runs inside the fault handler: async-signal-safe calls only.
void ReportFault(const char* fault_name) noexcept {
    FlushBeforeFatal();
    constexpr std::string_view kPrefix = "qmx27demo: fatal fault: ";
    streams::WriteError(kPrefix.data(), kPrefix.size());
    streams::WriteError(fault_name, std::strlen(fault_name));
    streams::WriteError(kLineEnd.data(), kLineEnd.size());
    streams::HoldWindowAfterFailure();
    guard::Exit(1);
}

}  // namespace

void Startup() noexcept {
    streams::Take();
    guard::SetFaultHook(&ReportFault);
    guard::SetNoteSink(&streams::NoteOnError);
#if defined(_WIN32)
    guard::SetInterruptHook(&EndInterrupted);
#endif
    guard::Startup();
    // Registered after the device library was loaded, so this runs before
    // the library's own exit handlers.
    guard::AtExit(&PassOnAtLibraryExit);
}

void ReclaimAfterLibraryCall() noexcept { guard::AfterLibraryCall(); }

bool Interrupted() noexcept { return guard::Interrupted(); }

void ModuleReleased() noexcept { guard::ModuleReleased(); }

void EndInterrupted() noexcept {
    FlushBeforeFatal();
    constexpr std::string_view kPrefix = "qmx27demo: interrupted (";
    constexpr std::string_view kSuffix = ")\r\n";
    const char* name = guard::InterruptName();
    streams::WriteError(kPrefix.data(), kPrefix.size());
    streams::WriteError(name, std::strlen(name));
    streams::WriteError(kSuffix.data(), kSuffix.size());
    guard::EndAsInterrupted();
}

void Write(std::string_view text) noexcept {
    WriteScope scope;
    Put(text);
}

void WriteLine(std::string_view text) noexcept {
    WriteScope scope;
    Put(text);
    Put(kLineEnd);
}

void WriteInt(std::int64_t value) noexcept {
    // 19 digits hold the largest magnitude, plus the sign.
    char digits[20];
    char* p = digits + sizeof digits;
    // Work on the magnitude as unsigned so the most negative value works too.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    WriteScope scope;
    Put({p, static_cast<std::size_t>(digits + sizeof digits - p)});
}

void WriteReal(double value) noexcept {
    char form[kRealFormWidth];
    FormatReal(value, form);
    WriteScope scope;
    Put({form, sizeof form});
}

void WriteLibraryText(const char* text) noexcept {
    WriteScope scope;
    if (text != nullptr) {
        // The library's text is never written into: each piece is copied into
        // storage of our own and converted there.
        std::size_t remaining = std::strlen(text);
        char piece[kConversionChunk];
        while (remaining > 0) {
            const std::size_t n = remaining < sizeof piece ? remaining : sizeof piece;
            std::memcpy(piece, text, n);
            streams::AnsiToOem(piece, n);
            Put({piece, n});
            text += n;
            remaining -= n;
        }
    }
    Put(kLineEnd);
}

void WaitForLine() noexcept {
    for (;;) {
        char byte = 0;
        streams::IoError error;
        switch (streams::ReadInputByte(byte, error)) {
            case streams::ReadResult::Byte:
                // A CR before the LF needs no handling of its own: only LF
                // (or Ctrl-Z) ends the line.
                if (byte == '\n' || byte == kCtrlZ) return;
                break;
            case streams::ReadResult::End:
            case streams::ReadResult::Interrupted:
                return;
            case streams::ReadResult::Failed:
                FlushBeforeFatal();
                FailIo("cannot read standard input", error);
        }
    }
}

int Finish() noexcept {
    g_finished = true;
    streams::IoError error;
    if (Flush(error)) return 0;
    // Reported like any other console failure: exiting 0 here would claim a
    // report the console never received.
    FailIo("cannot write to standard output", error);
}

}  // namespace console
