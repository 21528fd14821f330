#include "text_out.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "regular_file.h"
#include "text_writer.h"

namespace qmx27session {
namespace {

// The context is the std::string that Written hands to the writer, so it must outlive the writer's
// last flush.
void ToString(void* context, const char* data, std::size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

}  // namespace

void AppendF(std::string& out, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A negative result is a formatting error; out stays as it was.
    if (n < 0) return;
    // The length n leaves out the terminating null, so 511 characters still fit and 512 take the
    // second pass.
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    std::string longer(static_cast<std::size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it has to be started again before formatting
    // into the longer string.
    va_start(args, format);
    std::vsnprintf(longer.data(), longer.size(), format, args);
    va_end(args);
    longer.resize(static_cast<std::size_t>(n));
    out += longer;
}

std::string Real(double value) {
    char text[qmx27format::kRealTextSize];
    return std::string(text, qmx27format::ShortestReal(value, text));
}

std::string Approx(double value, int digits) {
    std::string out;
    AppendF(out, "%.*g", digits, value);
    return out;
}

// What `write` puts into a TextWriter, as a string.
template <class Write>
std::string Written(Write write) {
    std::string out;
    char buffer[256];
    qmx27format::TextWriter writer(buffer, sizeof buffer, ToString, &out);
    write(writer);
    writer.Flush();
    return out;
}

std::string Quoted(std::string_view bytes) {
    return Written([&](qmx27format::TextWriter& w) { w.Quoted(bytes); });
}

std::string Code(std::int64_t code) {
    std::string out = std::to_string(code);
    if (code < -9 || code > 9) {
        // Narrowing to 32 bits first prints -10 as 0xFFFFFFF6 rather than with sixteen digits.
        AppendF(out, " (0x%llX)",
                static_cast<unsigned long long>(static_cast<std::uint32_t>(code)));
    }
    return out;
}

std::string Seconds(std::uint64_t microseconds) {
    return Written([&](qmx27format::TextWriter& w) { w.Seconds(microseconds); });
}

bool WriteOut(std::string_view text, std::string& why) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        why = qmx27format::SystemErrorText(errno);
        return false;
    }
    return true;
}

}  // namespace qmx27session
