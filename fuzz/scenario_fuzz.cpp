// libFuzzer target over the scenario reader. Any bytes must give either a
// scenario whose texts keep to their limit or a message naming the file, in
// bounded time and memory and without undefined behaviour (the target is
// built with AddressSanitizer and UndefinedBehaviorSanitizer; see fuzz/run.sh).
// A recording is then read again as a replay and a tool read it: its calls
// in file order, and each operation's calls as they would come.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recording_stream.h"
#include "scenario.h"

namespace {

std::size_t TextBytes(const qmx27sim::Scenario& s) {
    std::size_t total = s.crate_id.size() + (s.log_path ? s.log_path->size() : 0);
    for (const std::string& ident : s.ident) total += ident.size();
    for (const auto& [code, text] : s.texts) total += text.bytes.size();
    return total;
}

// Every record within its room, whatever the file said.
void CheckRecord(const qmx27sim::CallRecord& r) {
    if (r.number < 1 || r.words.size() > qmx27sim::RecordingStream::kMaxWords ||
        r.field_count > qmx27sim::kDescriptorFieldCount || r.text_count > r.texts.size())
        std::abort();
    for (std::size_t i = 0; i < r.text_count; ++i) {
        const auto& t = r.texts[i];
        if (t.offset + t.size >= r.bytes.size() + (t.size == 0 ? 1 : 0) && !r.bytes.empty())
            std::abort();
    }
}

void ReadCalls(const qmx27sim::RecordingSource& source) {
    // Kept between inputs: their room is taken once.
    static qmx27sim::RecordingStream all;
    static qmx27sim::RecordingStream one[qmx27sim::kOpCount];
    static qmx27sim::CallRecord record;
    record.Reserve(qmx27sim::RecordingStream::kMaxWords);
    all.Open(source);
    while (all.Next(record)) CheckRecord(record);
    for (std::size_t op = 0; op < qmx27sim::kOpCount; ++op) {
        one[op].Open(source, static_cast<qmx27sim::Op>(op));
        for (std::int32_t call = 1; call <= 64; ++call) {
            const qmx27sim::CallRecord& r = one[op].Call(call);
            if (r.number == 0) continue;
            if (r.number != call || r.op != static_cast<qmx27sim::Op>(op)) std::abort();
            CheckRecord(r);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    qmx27sim::Scenario scenario;
    std::string error;
    if (qmx27sim::ParseScenario(content, "fuzz.scn", scenario, error)) {
        // The defaults' own texts count too, so this bound is a little loose.
        if (!error.empty() || TextBytes(scenario) > qmx27sim::kMaxTextBytesTotal + 1024)
            std::abort();
        if (scenario.path != "fuzz.scn") std::abort();
        if (scenario.replay != (scenario.recording != nullptr)) std::abort();
        if (scenario.recording != nullptr) ReadCalls(*scenario.recording);
    } else if (error.rfind("Scenario fuzz.scn", 0) != 0) {
        std::abort();
    }
    return 0;
}
