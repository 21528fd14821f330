// The scenario: everything a test or a user can set about the stand-in
// module, read from the file named by QMX27SIM_SCENARIO. Every member starts
// at the healthy module's default.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "input_signal.h"
#include "recording_stream.h"
#include "status.h"

namespace qmx27sim {

// Identification texts written by QMX27_Open, in the descriptor's order.
enum class IdentField : std::uint8_t {
    ModuleName,
    SerialNumber,
    FirmwareVersion,
    FirmwareDate,
    FpgaVersion
};
inline constexpr std::size_t kIdentFieldCount = 5;

// Complete portions the module holds for its caller by default: 32 portions
// of 16 channels are 8 KiB of words.
inline constexpr std::int32_t kDefaultBufferPortions = 32;

struct Scenario {
    std::string path;  // the file it came from; empty for the defaults

    // replay = on: the calls play back a recorded session (see replay.h).
    bool replay = false;

    std::optional<std::string> log_path;
    int log_line = 0;  // line of the log setting, for messages
    Pace pace = Pace::Real;

    // result.<Op>, result.<Op>.<N> (code-returning operations).
    std::array<std::optional<std::int32_t>, kOpCount> result_every{};
    std::map<std::pair<Op, std::int32_t>, std::int32_t> result_nth;
    // recv, recv.<N>.
    std::optional<std::int32_t> recv_every;
    std::map<std::int32_t, std::int32_t> recv_nth;
    // fault.<Op>, fault.<Op>.<N>.
    std::array<Fault, kOpCount> fault_every{};
    std::map<std::pair<Op, std::int32_t>, Fault> fault_nth;
    // The status of each "exit <N>" above (kFaultExitStatus for "exit").
    std::array<std::int32_t, kOpCount> exit_status_every{};
    std::map<std::pair<Op, std::int32_t>, std::int32_t> exit_status_nth;
    // raise.<Op>, raise.<Op>.<N>.
    std::array<Interrupt, kOpCount> raise_every{};
    std::map<std::pair<Op, std::int32_t>, Interrupt> raise_nth;
    // text.<CODE>.
    std::map<std::int32_t, TextOrNull> texts;

    // A recording's calls (replay = on), read as they come; null otherwise.
    std::shared_ptr<const RecordingSource> recording;
    // ends_early: why the recording ends before the session did.
    std::optional<std::string> ends_early;
    // Which crate.* (bit per ConnAddr, ConnPort, CrateId) and ident.* (bit per
    // IdentField) settings the file gives: a replay writes only those.
    static constexpr std::uint8_t kGivenConnAddr = 1, kGivenConnPort = 2, kGivenCrateId = 4;
    std::uint8_t crate_given = 0;
    std::uint8_t ident_given = 0;

    // The defaults say that the module is simulated, so that no report from
    // the stand-in can pass for a real module's.
    std::array<std::string, kIdentFieldCount> ident = {"QMX27-SIM", "SIM-2403-00417", "2.14",
                                                       "2026-03-18", "1.07"};

    std::uint32_t conn_addr = 0xC0A80105u;  // 192.168.1.5
    std::uint16_t conn_port = 5025;
    std::string crate_id = "CRATE-01";
    std::int32_t slot = 5;

    // config.* overrides, written after a successful QMX27_Config.
    std::optional<double> config_fs;
    std::optional<std::uint16_t> config_base;
    std::optional<std::int32_t> config_acq_time;
    std::optional<std::int32_t> config_tbase_qnt;
    std::optional<std::int32_t> config_lchannel_count;

    // freq.<P>.<CH>: (portion, channel) -> value.
    std::map<std::pair<std::int32_t, std::int32_t>, double> freq;

    // signal.<K>.*: inputs 1..8 at index 0..7.
    std::array<InputSignal, kPhysInputs> signals = {{
        {47.3, 1.0, 0.0, 0.005},
        {132.9, 0.8, 0.0, 0.005},
        {440.4, 1.2, 0.0, 0.005},
        {1001.7, 1.0, 0.0, 0.005},
        {2718.3, 0.9, 0.0, 0.005},
        {4993.6, 1.1, 0.0, 0.005},
        {9876.5, 1.0, 0.0, 0.005},
        {18250.7, 0.95, 0.0, 0.005},
    }};
    std::uint64_t seed = 0x51A7E27ull;
    // timebase.ppm: the error of the module's time base, in parts per
    // million: positive, its samples come that much faster than Fs says.
    double timebase_ppm = 0.0;

    // ---- How the module passes portions on, and inputs that change.
    // transfer.buffer, transfer.burst, transfer.overflow, transfer.stall.<P>
    // (portion -> ms), transfer.short.<N> (Recv call -> words).
    std::int32_t transfer_buffer = kDefaultBufferPortions;
    std::int32_t transfer_burst = 1;
    Overflow transfer_overflow = Overflow::Stop;
    std::map<std::int32_t, std::int32_t> transfer_stall;
    std::map<std::int32_t, std::uint32_t> transfer_short;
    // signal.<K>.step.*, .sweep, .drift, .dropout.*, .amplitude.*.
    std::array<InputChanges, kPhysInputs> changes{};
    const std::uint32_t* ShortFor(std::int32_t call) const noexcept;

    // Look-ups for the operations; none of them allocates.
    // The code injected into call `call` (1-based) of `op`, if any.
    std::optional<std::int32_t> ResultFor(Op op, std::int32_t call) const noexcept;
    std::optional<std::int32_t> RecvFor(std::int32_t call) const noexcept;
    Fault FaultFor(Op op, std::int32_t call) const noexcept;
    // The status an exit fault of that call ends the process with.
    std::int32_t ExitStatusFor(Op op, std::int32_t call) const noexcept;
    Interrupt InterruptFor(Op op, std::int32_t call) const noexcept;
    const TextOrNull* TextFor(std::int32_t code) const noexcept;
    const double* FreqFor(std::int32_t portion, std::int32_t channel) const noexcept;
    // The text of the last call numbered for `code` (text.<CODE>.<N> with
    // the largest N), else text.<CODE>; null if neither.
    const TextOrNull* LastTextFor(std::int32_t code) const noexcept;
};

// Parses scenario text of at most kMaxScenarioBytes (of any length when it
// is a recording: replay = on in its first kMaxScenarioBytes). On failure returns false
// with `error` set to "Scenario <name> line <n>: <what is wrong>" (or
// "Scenario <name>: ..." for the whole text) and `out` holds nothing usable.
bool ParseScenario(std::string_view content, std::string_view name, Scenario& out,
                   std::string& error);

// Reads and parses the file at `path`, which must be a regular file: whole,
// or, for a recording longer than kMaxScenarioBytes, line by line through a
// bounded buffer, every line checked before the first call is answered. A
// path in double quotes names the file inside them.
bool LoadScenarioFile(const char* path, Scenario& out, std::string& error);

}  // namespace qmx27sim
