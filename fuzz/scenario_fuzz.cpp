// libFuzzer target over the scenario reader. Any bytes must give either a
// scenario whose texts keep to their limit or a message naming the file, in
// bounded time and memory and without undefined behaviour (the target is
// built with AddressSanitizer and UndefinedBehaviorSanitizer; see fuzz/run.sh).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scenario.h"

namespace {

std::size_t TextBytes(const qmx27sim::Scenario& s) {
    std::size_t total = s.crate_id.size() + (s.log_path ? s.log_path->size() : 0);
    for (const std::string& ident : s.ident) total += ident.size();
    for (const auto& [code, text] : s.texts) total += text.bytes.size();
    return total;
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
    } else if (error.rfind("Scenario fuzz.scn", 0) != 0) {
        std::abort();
    }
    return 0;
}
