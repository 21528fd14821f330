// The session format: what the stand-in's call log, its scenario reader,
// the tap's recordings and the session tool have in common. The operations
// and their names, the call line of each operation, the descriptor's fields,
// the names of faults and interrupts, the module's inputs and channels and
// the limits of a recording. Lines end in "\n"; a reader also takes "\r\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qmx27api.h"
#include "text_writer.h"

namespace qmx27format {

// ---- Operations -----------------------------------------------------------

// The ten operations, in the order of the library's header.
enum class Op : std::uint8_t {
    Init,
    Open,
    CreateLChannel,
    Config,
    Start,
    Recv,
    ProcessData,
    Stop,
    Close,
    GetErrorString,
};
inline constexpr std::size_t kOpCount = 10;

// Operation name without the "QMX27_" prefix ("Init", "Open", ...).
std::string_view OpName(Op op) noexcept;

// True for the operations that return a QMX27_Result.
bool ReturnsCode(Op op) noexcept;

// ---- The module's inputs and channels, as keys and call lines number them

inline constexpr int kPhysInputs = 8;                      // physical inputs, 1..8
inline constexpr int kMaxLChannels = QMX27_MAX_LCHANNELS;  // logical channels, 0..15

// ---- Limits of a scenario and a recording ------------------------------------

// Limits on the whole scenario, so that no file makes a reader use more
// than a bounded amount of memory (about the two together plus the tables).
// Both are checked before anything is allocated for what they limit.
inline constexpr std::size_t kMaxScenarioBytes = std::size_t{1} << 20;    // the file, 1 MiB
inline constexpr std::size_t kMaxTextBytesTotal = std::size_t{16} << 20;  // all texts, 16 MiB
// A recording (a file with replay = on in its first kMaxScenarioBytes) may
// be of any length: it is read call by call. A longer one must give the
// settings of each operation's calls in the order of the calls (as the tap
// writes them). Each of its lines holds at most kMaxRecordingLineBytes, the texts it keeps for the
// whole session (text.<CODE>, and the last text.<CODE>.<N> of each code) at most kMaxTextBytesTotal
// with kKeptTextCost bytes more for each.
inline constexpr std::size_t kMaxRecordingLineBytes = std::size_t{1} << 20;
inline constexpr std::size_t kKeptTextCost = 64;

// ---- Faults and interrupts ------------------------------------------------

// What ends a call: a processor fault, abort(), exit(), a stack overflow,
// or (Unknown) an end the recording could not see.
enum class Fault : std::uint8_t { None, Segv, Fpe, Ill, Bus, Abort, Exit, StackOverflow, Unknown };

// An interrupt an operation sends to its own process.
enum class Interrupt : std::uint8_t { None, Int, Term, Hup, Quit, Usr1, Alrm, Xcpu };

// "SIGSEGV", "SIGFPE", "SIGILL", "SIGBUS", "SIGABRT", "exit",
// "stack-overflow" or "unknown": the name the scenario and the call log use.
const char* FaultName(Fault fault) noexcept;
// "exit <status>" for an exit status of 0 to 255 (the text lives for the
// program's run); "exit" for any other.
std::string_view ExitName(std::int32_t status) noexcept;
// The fault of that name; false for a name that is none. "exit <N>" is
// Fault::Exit with status N (0..255); plain "exit" leaves `exit_status`.
bool FaultFromName(std::string_view name, Fault& fault, std::int32_t& exit_status) noexcept;
inline constexpr const char* kFaultNames =
    "SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGABRT, exit, exit <0..255>, stack-overflow, unknown";
// The status of a plain "exit".
inline constexpr std::int32_t kFaultExitStatus = 3;

// The interrupt of that name ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT",
// "SIGUSR1", "SIGALRM", "SIGXCPU"); false for another name.
bool InterruptFromName(std::string_view name, Interrupt& interrupt) noexcept;
// The name of an interrupt ("none" for Interrupt::None).
const char* InterruptName(Interrupt interrupt) noexcept;
inline constexpr const char* kInterruptNames =
    "SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU";

// ---- Keys of a recording ----------------------------------------------------

// The keys a recording is made of, as patterns: segments separated by '.',
// placeholders in braces (scenario_keys.h). The settings table reads keys by
// them and the record writer (record_writer.h) writes keys by them. The
// descriptor's own settings are "<setting>.<Field>" of kDescriptorFields.
namespace key {
inline constexpr std::string_view kReplay = "replay";
inline constexpr std::string_view kResult = "result.{rop}.{n}";
inline constexpr std::string_view kRecv = "recv.{n}";
inline constexpr std::string_view kDuration = "duration.{op}.{n}";  // microseconds
// What ended a call that did not return.
inline constexpr std::string_view kFault = "fault.{op}.{n}";
// An interrupt that came during the call.
inline constexpr std::string_view kRaise = "raise.{op}.{n}";
inline constexpr std::string_view kDesc = "desc.{op}.{n}.{field}";
inline constexpr std::string_view kLChannel = "lchannel.{n}";
inline constexpr std::string_view kWords = "words.{n}";
inline constexpr std::string_view kFreq = "freq.{n}.{ch}";
// The text of a code for the whole session, and the text one call gave.
inline constexpr std::string_view kText = "text.{code}";
inline constexpr std::string_view kCallText = "text.{code}.{n}";
// ends_early = "<why>": the recording could not be written whole; it ends
// after its last complete call.
inline constexpr std::string_view kEndsEarly = "ends_early";
}  // namespace key

// ---- The descriptor's fields ------------------------------------------------

// How a field's value is written and read.
enum class FieldKind : std::uint8_t { Hex32, Unsigned16, Signed32, Real, Text };

// A field of the descriptor that a program reads. `setting` names the
// stand-in's own setting for it ("crate", "ident", "config"; empty for
// none), which gives its value after the first successful call of
// `filled_by`, the operation that fills it.
struct DescriptorField {
    std::string_view name;
    std::size_t offset;
    std::size_t size;
    FieldKind kind;
    Op filled_by;
    std::string_view setting;
};

inline constexpr DescriptorField kDescriptorFields[] = {
    {"ConnAddr", offsetof(ModuleDescriptor, ConnAddr), 4, FieldKind::Hex32, Op::Init, "crate"},
    {"ConnPort", offsetof(ModuleDescriptor, ConnPort), 2, FieldKind::Unsigned16, Op::Init, "crate"},
    {"CrateId", offsetof(ModuleDescriptor, CrateId), QMX27_CRATE_ID_FIELD_SIZE, FieldKind::Text,
     Op::Init, "crate"},
    {"ConfigFlag", offsetof(ModuleDescriptor, ConfigFlag), 4, FieldKind::Signed32, Op::Config, ""},
    {"LChannelCount", offsetof(ModuleDescriptor, LChannelCount), 4, FieldKind::Signed32, Op::Config,
     "config"},
    {"Fs", offsetof(ModuleDescriptor, Fs), 8, FieldKind::Real, Op::Config, "config"},
    {"Base", offsetof(ModuleDescriptor, Base), 2, FieldKind::Unsigned16, Op::Config, "config"},
    {"AcqTime", offsetof(ModuleDescriptor, AcqTime), 4, FieldKind::Signed32, Op::Config, "config"},
    {"TbaseQnt", offsetof(ModuleDescriptor, TbaseQnt), 4, FieldKind::Signed32, Op::Config,
     "config"},
    {"ModuleName", offsetof(ModuleDescriptor, ModuleName), QMX27_MODULE_NAME_SIZE, FieldKind::Text,
     Op::Open, "ident"},
    {"SerialNumber", offsetof(ModuleDescriptor, SerialNumber), QMX27_SERIAL_NUMBER_SIZE,
     FieldKind::Text, Op::Open, "ident"},
    {"FirmwareVersion", offsetof(ModuleDescriptor, FirmwareVersion), QMX27_FIRMWARE_VERSION_SIZE,
     FieldKind::Text, Op::Open, "ident"},
    {"FirmwareDate", offsetof(ModuleDescriptor, FirmwareDate), QMX27_FIRMWARE_DATE_SIZE,
     FieldKind::Text, Op::Open, "ident"},
    {"FPGA_Version", offsetof(ModuleDescriptor, FPGA_Version), QMX27_FPGA_VERSION_SIZE,
     FieldKind::Text, Op::Open, "ident"},
};
inline constexpr std::size_t kDescriptorFieldCount = std::size(kDescriptorFields);
inline constexpr std::size_t kMaxCrateIdLength =
    QMX27_CRATE_ID_FIELD_SIZE - 1;  // less its terminator

// A field's value as a recording gives it: `integer` for the integer kinds,
// `real` for Real, `text` (at most the field's size) for Text.
struct FieldValue {
    std::int64_t integer = 0;
    double real = 0.0;
    std::string_view text;
};

// Writes the field's value in the recording's form (a text quoted, read no
// further than the field's end).
void WriteFieldValue(TextWriter& out, const DescriptorField& field,
                     const ModuleDescriptor& desc) noexcept;
// Stores `value` into the field (a text terminated and zero-padded, or cut
// to fill the field).
void StoreFieldValue(ModuleDescriptor& desc, const DescriptorField& field,
                     const FieldValue& value) noexcept;
// The text of a Text field as a reader sees it: up to its terminator or end.
std::string_view FieldText(const ModuleDescriptor& desc, const DescriptorField& field) noexcept;

// ---- Call lines ---------------------------------------------------------------

// A call line: "QMX27_<Op>", the arguments (each " Name=value"), " -> " and
// the result. The arguments are those the caller gave, before the call.

// How a line names a descriptor: "null", "same" (the one of the session's
// Init) or "other"; and any other pointer: "null" or "set".
const char* DescWord(const ModuleDescriptor* desc, const ModuleDescriptor* session) noexcept;
const char* PointerWord(const void* pointer) noexcept;

TextWriter& CallName(TextWriter& out, Op op) noexcept;  // "QMX27_<Op>"
TextWriter& ResultArrow(TextWriter& out) noexcept;      // " -> "

namespace args {
// "null", "zeroed" or "dirty": the descriptor as Init finds it (taken
// before the call, which fills it).
const char* InitState(const ModuleDescriptor* desc) noexcept;
// " desc=<state>".
void Init(TextWriter& out, const char* state) noexcept;
// `desc_word` as DescWord gives it; a CrateId inside the descriptor is read
// no further than the field's end.
void Open(TextWriter& out, const char* desc_word, const ModuleDescriptor* desc,
          std::uint32_t conn_addr, std::uint16_t conn_port, const char* crate_id, std::int32_t slot,
          const char* firmware) noexcept;
// The levels as the caller gave them (null: not given).
void CreateLChannel(TextWriter& out, std::int32_t phys_channel, const double* level_high,
                    const double* level_low, std::int32_t option1, std::int32_t option2) noexcept;
// `given`: the descriptor as the caller gave it (null: none).
void Config(TextWriter& out, const char* desc_word, const ModuleDescriptor* given) noexcept;
// Start, Stop, Close: " desc=<word>".
void DescOnly(TextWriter& out, const char* desc_word) noexcept;
void Recv(TextWriter& out, const char* desc_word, const void* buffer, const void* second,
          std::uint32_t wanted, std::int32_t timeout_ms) noexcept;
// `word_count`: the count as the caller gave it (null: not given).
void ProcessData(TextWriter& out, const char* desc_word, const void* source, const void* dest,
                 const void* frequency, const std::uint32_t* word_count) noexcept;
// " Code=<code>".
inline constexpr std::string_view kCode = " Code=";
void GetErrorString(TextWriter& out, std::int32_t code) noexcept;
}  // namespace args

// Results: a code or a count in decimal, a channel word as 0x%08X, a text as
// "text" or "null".
void ChannelResult(TextWriter& out, std::uint32_t word) noexcept;
void TextResult(TextWriter& out, const char* text) noexcept;

// ---- A recording's comments ---------------------------------------------------

// Each call's record starts with a comment: the time since the session
// started, the call's duration (while the call has not returned: none, and
// the result kDidNotReturn) and its call line, times in seconds with six
// decimals: "# 0.000012 +0.000037 QMX27_Init desc=zeroed -> 0".
inline constexpr std::string_view kDidNotReturn = "did not return";
// "# <at> +<duration> QMX27_<Op>" (no duration when null).
TextWriter& CallComment(TextWriter& out, std::uint64_t at_us, const std::uint64_t* duration_us,
                        Op op) noexcept;

// A call comment as read back: `args` and `result` point into the line.
struct CallCommentView {
    std::uint64_t at_us = 0;
    bool has_duration = false;
    std::uint64_t duration_us = 0;
    Op op = Op::Init;
    std::string_view args;    // " desc=zeroed", each argument after a blank
    std::string_view result;  // "0", "0x00010000", "text", "did not return"
};
// True when `comment` (a line's text after its "#") starts like a call
// comment (its time); then `why` is empty and `call` read, or `why` says
// what is wrong with it.
bool ReadCallComment(std::string_view comment, CallCommentView& call,
                     std::string_view& why) noexcept;

// The recording's header names the device library and the start in these
// words: "... Device library: \"<path>\"" and "# Started <date and time>.".
inline constexpr std::string_view kHeaderLibrary = "Device library: ";
inline constexpr std::string_view kHeaderStarted = " Started ";

// A recording its writer finished ends with one more comment, its end mark:
// "# The file is complete: <calls> calls, <bytes> bytes before this line."
// with the line end. No prefix of the file holds it but the whole file:
// a copy cut inside it gives other numbers, or no line end. The header
// says that the mark is to come (kHeaderEndMark), so that a recording
// without it is known to be cut short; one whose header does not say so
// was written before there was a mark.
inline constexpr std::string_view kEndMark = "# The file is complete: ";
inline constexpr std::string_view kHeaderEndMark =
    "# The line \"# The file is complete: ...\" ends a recording the tap finished.";
// The mark's line, without its line end.
TextWriter& EndMark(TextWriter& out, std::uint64_t calls, std::uint64_t bytes) noexcept;
// True when `line` (without its line end) is an end mark; its numbers then.
bool ReadEndMark(std::string_view line, std::uint64_t& calls, std::uint64_t& bytes) noexcept;

}  // namespace qmx27format
