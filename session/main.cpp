// qmx27session: check, summarise, compare, cut and plot a session recorded
// by the tap.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "console_window.h"
#include "export.h"
#include "follow.h"
#include "table.h"

#ifndef QMX27_VERSION
// Stands in only when the build does not define the version.
#define QMX27_VERSION "0"
#endif

namespace {

using namespace qmx27session;

constexpr const char* kUsage =
    "Usage: qmx27session COMMAND ARGUMENTS\n"
    "       qmx27session FILE...\n"
    "Reads a session recorded by the tap (a recording of qmx27api calls).\n"
    "\n"
    "Commands:\n"
    "  check FILE... [--json]   whether FILE is a recording, whether it is whole or\n"
    "                           where and why it ends, and its calls\n"
    "  summary FILE... [--json] device library, start, crate, identification and\n"
    "                           configuration; calls, failures and durations per\n"
    "                           operation; frequencies per channel; how it ended\n"
    "  diff A B [--tolerance R] [--factor F] [--json]\n"
    "                           what differs between two sessions: identification and\n"
    "                           configuration, calls, frequencies beyond the relative\n"
    "                           tolerance R (default 0: any difference), durations\n"
    "                           beyond a factor F (default 2) and at least 1 ms apart\n"
    "  cut FILE --until CALL [--from CALL] -o OUT\n"
    "                           the calls up to CALL (from CALL) as a recording of\n"
    "                           their own; cut with --until alone, it replays, the\n"
    "                           calls beyond answered as out of the recording\n"
    "  plot FILE -o OUT.svg     one SVG picture: frequency against time per channel,\n"
    "                           the calls' timeline, failures and how it ended\n"
    "  export FILE --csv -o OUT a row per converted portion: call, time in seconds\n"
    "                           since the first call, a column per channel\n"
    "  export FILE --jsonl -o OUT\n"
    "                           a JSON object per call, then one for the ending\n"
    "  follow FILE [--channels 0,3,7]\n"
    "                           a recording as the tap writes it: each portion,\n"
    "                           failure and the end as they come; ends with the\n"
    "                           session, or on Ctrl-C\n"
    "  table FILE... [--csv]    a row per recording: start, library, serial number,\n"
    "                           firmware, calls, failures, ending, duration, mean\n"
    "                           frequency per channel; aligned text or CSV\n"
    "\n"
    "  FILE...                  (no command, as when recordings are dropped on the\n"
    "                           program) the summary of each, and its plot written\n"
    "                           beside it as FILE with .svg in place of .txt\n"
    "\n"
    "CALL is a call's place in the session from 1 (as in 17) or an operation and\n"
    "its call number (Recv.3 or QMX27_Recv.3). FILE may be a wildcard, as in\n"
    "qmx27tap-*.txt.\n"
    "\n"
    "--json: check, summary and diff as one JSON document, with the same exit status.\n"
    "\n"
    "Options: -h, --help, /? (this text), --version.\n"
    "\n"
    "Exit status:\n"
    "  0  check: whole;     diff: the same;   others: done\n"
    "  1  check: not whole; diff: different\n"
    "  2  trouble: bad arguments, a file that cannot be read or written, or a\n"
    "     file that is not a recording (check names the line and the fault)\n";

// Returns the trouble status so that a caller can report and leave in one statement.
int Usage(const std::string& what) {
    std::fprintf(stderr, "qmx27session: %s\nTry 'qmx27session --help'.\n", what.c_str());
    return kExitTrouble;
}

// Accepts a finite number from 0 to below 1e300 that fills the whole text. The copy gives strtod
// the terminated string it needs, and the end check refuses "2x". NaN fails both comparisons and
// "inf" fails the upper one.
bool ReadNumber(std::string_view text, double& value) {
    if (text.empty() || text.size() > 64) return false;
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    return end == copy.c_str() + copy.size() && value >= 0.0 && value < 1e300;
}

// "0,3,7": a set bit per channel; none for anything else.
std::optional<std::uint32_t> ParseChannels(std::string_view text) {
    std::uint32_t set = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        if (item.empty() || item.size() > 2) return std::nullopt;
        int channel = 0;
        for (const char c : item) {
            if (c < '0' || c > '9') return std::nullopt;
            channel = channel * 10 + (c - '0');
        }
        if (channel >= kMaxLChannels) return std::nullopt;
        set |= 1u << channel;
        if (comma == std::string_view::npos) return set;
        text.remove_prefix(comma + 1);
    }
}

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "/?"; }

bool IsCommand(std::string_view arg) {
    return arg == "check" || arg == "summary" || arg == "diff" || arg == "cut" || arg == "plot" ||
           arg == "export" || arg == "follow" || arg == "table" || arg == "help" ||
           arg == "--version" || IsHelp(arg);
}

// A pattern the shell or the C runtime left as it is: it matched no file.
std::optional<int> Unmatched(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        if (file.find_first_of("*?") == std::string::npos) continue;
        if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
            std::fclose(f);
            continue;
        }
        return Trouble("no file matches " + file);
    }
    return std::nullopt;
}

// The worst of two exit statuses: trouble, then differs, then ok.
int Worst(int a, int b) { return a > b ? a : b; }

// The recordings given without a command, as dropped on the program: the
// summary of each, and its plot beside it.
int Open(const std::vector<std::string_view>& args) {
    std::vector<std::string> files(args.begin(), args.end());
    if (const auto bad = Unmatched(files)) return *bad;
    int status = kExitOk;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) std::fputs("\n", stdout);
        const int summary = Summary(files[i]);
        status = Worst(status, summary);
        if (summary != kExitOk) continue;
        std::string picture = files[i];
        if (picture.size() > 4 && (picture.ends_with(".txt") || picture.ends_with(".TXT")))
            picture.resize(picture.size() - 4);
        picture += ".svg";
        const int plot = PlotSvg(files[i], picture);
        if (plot == kExitOk) std::printf("%-16s %s\n", "Plot", picture.c_str());
        status = Worst(status, plot);
    }
    return std::fflush(stdout) == 0 ? status : kExitTrouble;
}

int Run(const std::vector<std::string_view>& args) {
    if (args.empty()) return Usage("no command given");
    const std::string_view command = args[0];
    // Recordings without a command (a typo of a command stays one).
    if (!IsCommand(command) && command.substr(0, 1) != "-") {
        const std::string first(command);
        std::FILE* f = std::fopen(first.c_str(), "rb");
        if (f != nullptr) std::fclose(f);
        if (f != nullptr || first.find_first_of("*?") != std::string::npos) return Open(args);
    }
    if (IsHelp(command) || command == "help") {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitTrouble;
    }
    if (command == "--version") {
        std::printf("qmx27session %s\n", QMX27_VERSION);
        return std::fflush(stdout) == 0 ? kExitOk : kExitTrouble;
    }

    // The rest: positional arguments and options with a value.
    std::vector<std::string> files;
    std::optional<std::string> out;
    std::optional<CallPlace> from, until;
    std::optional<double> tolerance, factor;
    bool csv = false, jsonl = false, json = false;
    std::optional<std::uint32_t> channels;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (IsHelp(arg)) {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? kExitOk : kExitTrouble;
        }
        if (arg == "--csv" || arg == "--jsonl" || arg == "--json") {
            (arg == "--csv" ? csv : arg == "--jsonl" ? jsonl : json) = true;
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            std::string_view name = arg, value;
            bool inline_value = false;
            const std::size_t equals = arg.find('=');
            if (arg.substr(0, 2) == "--" && equals != std::string_view::npos) {
                name = arg.substr(0, equals);
                value = arg.substr(equals + 1);
                inline_value = true;
            }
            const bool known = name == "-o" || name == "--output" || name == "--until" ||
                               name == "--from" || name == "--tolerance" || name == "--factor" ||
                               name == "--channels";
            if (!known)
                return Usage("unknown option " + std::string(arg) + " for " + std::string(command));
            if (!inline_value) {
                if (i + 1 >= args.size()) return Usage(std::string(name) + " needs a value");
                value = args[++i];
            }
            if (name == "-o" || name == "--output") {
                if (value.empty()) return Usage(std::string(name) + " needs a file name");
                out = std::string(value);
            } else if (name == "--channels") {
                channels = ParseChannels(value);
                if (!channels) {
                    return Usage("--channels: \"" + std::string(value) +
                                 "\" is not a list of channels 0 to 15 such as 0,3,7");
                }
            } else if (name == "--until" || name == "--from") {
                CallPlace place;
                if (!ParseCallPlace(value, place)) {
                    return Usage(std::string(name) + ": \"" + std::string(value) +
                                 "\" is not a call (a number from 1, or Op.N such as Recv.3)");
                }
                (name == "--until" ? until : from) = place;
            } else {
                double number = 0.0;
                if (!ReadNumber(value, number)) {
                    return Usage(std::string(name) + ": \"" + std::string(value) +
                                 "\" is not a number of 0 or more");
                }
                if (name == "--factor" && number < 1.0) return Usage("--factor must be 1 or more");
                (name == "--tolerance" ? tolerance : factor) = number;
            }
            continue;
        }
        files.emplace_back(arg);
    }

    const auto expect = [&](std::size_t count, const char* what) -> std::optional<int> {
        if (files.size() != count) {
            return Usage(std::string(command) + " takes " + what +
                         (files.size() < count ? ", missing" : ", too many given"));
        }
        return std::nullopt;
    };
    const auto refuse = [&](bool given, const char* option) -> std::optional<int> {
        if (given)
            return Usage(std::string(option) + " is not an option of " + std::string(command));
        return std::nullopt;
    };
    std::optional<int> bad;
    // --json is an option of check, summary and diff alone.
    if (command != "check" && command != "summary" && command != "diff" &&
        (bad = refuse(json, "--json"))) {
        return *bad;
    }
    if ((command != "export" && command != "table" && (bad = refuse(csv, "--csv"))) ||
        (command != "export" && (bad = refuse(jsonl, "--jsonl"))) ||
        (command != "follow" && (bad = refuse(channels.has_value(), "--channels")))) {
        return *bad;
    }
    if ((bad = Unmatched(files))) return *bad;
    if (command == "check" || command == "summary") {
        if (files.empty()) return Usage(std::string(command) + " takes FILE..., missing");
        if ((bad = refuse(out.has_value(), "-o")) ||
            (bad = refuse(from || until, "--from/--until")) ||
            (bad = refuse(tolerance || factor, "--tolerance/--factor"))) {
            return *bad;
        }
        if (json && files.size() > 1) return Usage("--json takes one FILE");
        int status = kExitOk;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (command == "summary" && i > 0) std::fputs("\n", stdout);
            status =
                Worst(status, command == "check" ? Check(files[i], json) : Summary(files[i], json));
        }
        return status;
    }
    if (command == "diff") {
        if ((bad = expect(2, "two files A B")) || (bad = refuse(out.has_value(), "-o")) ||
            (bad = refuse(from || until, "--from/--until"))) {
            return *bad;
        }
        DiffOptions options;
        if (tolerance) options.tolerance = *tolerance;
        if (factor) options.factor = *factor;
        return Diff(files[0], files[1], options, json);
    }
    if (command == "cut") {
        if ((bad = expect(1, "one FILE")) ||
            (bad = refuse(tolerance || factor, "--tolerance/--factor")))
            return *bad;
        if (!until && !from) return Usage("cut needs --until CALL (or --from CALL)");
        if (from && until && from->index != 0 && until->index != 0 && until->index < from->index) {
            return Usage("--until comes before --from");
        }
        if (!out) return Usage("cut needs -o FILE");
        return Cut(files[0], from, until, *out);
    }
    if (command == "export") {
        if ((bad = expect(1, "one FILE")) || (bad = refuse(from || until, "--from/--until")) ||
            (bad = refuse(tolerance || factor, "--tolerance/--factor"))) {
            return *bad;
        }
        if (csv == jsonl) return Usage("export needs one of --csv and --jsonl");
        if (!out) return Usage("export needs -o FILE (- for standard output)");
        return Export(files[0], csv ? ExportForm::Csv : ExportForm::Jsonl, *out);
    }
    if (command == "follow") {
        if ((bad = expect(1, "one FILE")) || (bad = refuse(out.has_value(), "-o")) ||
            (bad = refuse(from || until, "--from/--until")) ||
            (bad = refuse(tolerance || factor, "--tolerance/--factor"))) {
            return *bad;
        }
        return Follow(files[0], channels.value_or(0xFFFFu));
    }
    if (command == "table") {
        if (files.empty()) return Usage("table takes FILE..., missing");
        if ((bad = refuse(out.has_value(), "-o")) ||
            (bad = refuse(from || until, "--from/--until")) ||
            (bad = refuse(tolerance || factor, "--tolerance/--factor"))) {
            return *bad;
        }
        return Table(files, csv);
    }
    if (command == "plot") {
        if ((bad = expect(1, "one FILE")) || (bad = refuse(from || until, "--from/--until")) ||
            (bad = refuse(tolerance || factor, "--tolerance/--factor"))) {
            return *bad;
        }
        if (!out) return Usage("plot needs -o FILE.svg");
        return PlotSvg(files[0], *out);
    }
    return Usage("unknown command \"" + std::string(command) + "\"");
}

}  // namespace

#if defined(_WIN32)
// The C runtime expands wildcards in the arguments, which cmd leaves to the
// program: summary qmx27tap-*.txt.
extern "C" {
int _dowildcard = -1;
}
#endif

int main(int argc, char** argv) {
    // Alone in a window of its own (a double click, recordings dropped on
    // it), the tool keeps the window until Enter, or its report would vanish.
    const bool hold = AloneInConsoleWindow();
    int status = kExitTrouble;
    try {
        std::vector<std::string_view> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        if (args.empty() && hold) {
            std::fputs(kUsage, stdout);
            status = kExitOk;
        } else {
            status = Run(args);
        }
    } catch (const std::bad_alloc&) {
        status = Trouble("out of memory");
    } catch (const std::exception& e) {
        status = Trouble(e.what());
    }
    if (hold) HoldWindowUntilEnter();
    return status;
}
