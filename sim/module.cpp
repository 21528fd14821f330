/*
 * Plays one measuring module through its life: Init, Open, Configure, Start, Receive, Stop and
 * Close move or check stage_, and a call that comes at the wrong stage is turned down with a code
 * and a text. CreateChannel hands out channel words; Configure turns the listed words into waves
 * and comparators, and Start sets the pacer and the counters going. Portions are then measured by
 * Measure, in slices ahead of the caller through AcquireAhead or on demand in Fetch, and Receive
 * copies them out. Process turns a delivered portion into frequencies, asking the ledger which Fs
 * and Base it was acquired with. The calls that touch the acquisition and the background work
 * share the module's state under Held, which Fetch lets go while it waits.
 */
#include "module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "text_writer.h"
#include "word_format.h"

namespace qmx27sim {
namespace {

// The sampling clock divides this master clock by a whole number.
constexpr double kMasterClockHz = 80e6;

// What Config accepts. ConfigFlag 1 selects frequency measurement, the one
// mode the module has.
constexpr std::int32_t kFrequencyMeasurement = 1;
constexpr double kMinFsHz = 1e3;
constexpr double kMaxFsHz = 1e6;
constexpr std::uint16_t kMinBase = 256;          // samples in a time base
constexpr std::int32_t kMaxAcqTimeMs = 3600000;  // one hour

// The sine cells the comparators use, built once when the library loads.
const SineTable kSineTable;

// A failed status: `code` with the text "QMX27: " + what `fill(TextWriter&)`
// writes, or + `text`.
template <class Fill>
Status Failure(std::int32_t code, Fill fill) noexcept {
    Status status;
    status.code = code;
    TextWriter text(status.text);
    text.Text("QMX27: ");
    fill(text);
    return status;
}

// A string literal fits the template above equally well, with Fill as a const char*. The tie goes
// to this non-template overload, so the text is written and not called like a function.
Status Failure(std::int32_t code, const char* text) noexcept {
    return Failure(code, [&](TextWriter& t) { t.Text(text); });
}

}  // namespace

// Neither the scenario, the descriptor, the ledger nor the background is copied: the module keeps
// their addresses, so they must outlive it or be replaced by another Reset. Later calls must bring
// this same desc, compared by address.
void Module::Reset(const Scenario& setup, const ModuleDescriptor* desc, PortionLedger* ledger,
                   Background* background) noexcept {
    // The assignment below replaces the whole object, pacer included, so the pacer's timing is
    // taken out first and handed to the new one.
    const PortionPacer::Timing timing = pacer_.timing();
    *this = Module{timing};
    setup_ = &setup;
    desc_ = desc;
    ledger_ = ledger;
    background_ = background;
}

// Compares addresses, not contents: a copy of the right descriptor is refused. Null is refused
// even when Reset itself was given null, because it is tested first.
Status Module::CheckDescriptor(const ModuleDescriptor* desc, const char* op) const noexcept {
    if (desc != nullptr && desc == desc_) return {};
    return Failure(code::kBadDescriptor, [&](TextWriter& t) {
        t.Text(op).Text(" got ").Text(desc == nullptr
                                          ? "a null descriptor"
                                          : "a descriptor other than the one given to QMX27_Init");
    });
}

// One code covers both ends of the module's life; just the text tells a call that came too early
// from one that came after Close.
Status Module::CheckInitialised(const char* op) const noexcept {
    if (stage_ == Stage::None) {
        return Failure(code::kNotInitialised,
                       [&](TextWriter& t) { t.Text(op).Text(" before a successful QMX27_Init"); });
    }
    if (stage_ == Stage::Closed) {
        return Failure(code::kNotInitialised,
                       [&](TextWriter& t) { t.Text(op).Text(" after QMX27_Close"); });
    }
    return {};
}

// The order settles which failure is told when several apply. A null descriptor passed before Init
// yields kBadDescriptor, not kNotInitialised.
Status Module::CheckOpen(const ModuleDescriptor* desc, const char* op) const noexcept {
    if (Status failed = CheckDescriptor(desc, op); !failed.ok()) return failed;
    if (Status failed = CheckInitialised(op); !failed.ok()) return failed;
    if (!IsOpen()) {
        return Failure(code::kWrongState,
                       [&](TextWriter& t) { t.Text(op).Text(" before a successful QMX27_Open"); });
    }
    return {};
}

Status Module::Init(ModuleDescriptor* desc) noexcept {
    const Held held(background_, true);
    if (desc == nullptr) return Failure(code::kBadDescriptor, "QMX27_Init got a null descriptor");
    // Four letters without a terminating zero; the field is not a C string after this.
    std::memcpy(desc->LibraryOwned0, "QX27", 4);
    // The caller finds here the address and id that Open will expect. Open compares its arguments
    // with the scenario's own values, not with these fields, so altering the fields does not alter
    // the check.
    desc->ConnAddr = setup_->conn_addr;
    desc->ConnPort = setup_->conn_port;
    WriteField(desc->CrateId, sizeof desc->CrateId, setup_->crate_id);
    stage_ = Stage::Initialised;
    return {};
}

Status Module::Open(ModuleDescriptor* desc, std::uint32_t conn_addr, std::uint16_t conn_port,
                    const char* crate_id, std::int32_t slot, const char* firmware) noexcept {
    const Held held(background_, true);
    // Tested before the common checks, which an open module passes. Requiring the right descriptor
    // here leaves a foreign or null one to CheckDescriptor, so it still gets kBadDescriptor.
    if (IsOpen() && desc != nullptr && desc == desc_) {
        return Failure(code::kWrongState, "QMX27_Open while the module is already open");
    }
    if (Status failed = CheckDescriptor(desc, "QMX27_Open"); !failed.ok()) return failed;
    if (Status failed = CheckInitialised("QMX27_Open"); !failed.ok()) return failed;
    const Scenario& s = *setup_;
    // Address, crate id, slot and firmware name are checked in that order and the first mismatch
    // is reported. The descriptor and stage_ stay untouched until all have passed, so a failed
    // Open can simply be tried again.
    if (conn_addr != s.conn_addr || conn_port != s.conn_port) {
        return Failure(code::kCrateNotFound, [&](TextWriter& t) {
            t.Text("no crate answers at ")
                .Ipv4(conn_addr)
                .Char(':')
                .Dec(conn_port)
                .Text(" (the crate is at ")
                .Ipv4(s.conn_addr)
                .Char(':')
                .Dec(s.conn_port)
                .Char(')');
        });
    }
    if (crate_id == nullptr) return Failure(code::kBadArgument, "QMX27_Open got a null CrateId");
    if (std::strcmp(crate_id, s.crate_id.c_str()) != 0) {
        // The caller's id is shown up to one character beyond the longest valid length, so an id
        // that differs just by being too long does not look equal to the crate's in the text.
        return Failure(code::kCrateIdMismatch, [&](TextWriter& t) {
            t.Text("the crate at ")
                .Ipv4(s.conn_addr)
                .Char(':')
                .Dec(s.conn_port)
                .Text(" is ")
                .Quoted(BoundedText(s.crate_id.c_str(), kMaxCrateIdLength))
                .Text(", not ")
                .Quoted(BoundedText(crate_id, kMaxCrateIdLength + 1));
        });
    }
    if (slot != s.slot) {
        return Failure(code::kNoModuleInSlot, [&](TextWriter& t) {
            t.Text("crate slot ")
                .Dec(slot)
                .Text(" holds no QMX27 module (it is in slot ")
                .Dec(s.slot)
                .Char(')');
        });
    }
    // A name is all that is asked for: it must not be null or empty, and no file is opened here.
    if (firmware == nullptr || firmware[0] == '\0') {
        return Failure(code::kFirmwareNameMissing, "QMX27_Open got no firmware file name");
    }
    WriteField(desc->ModuleName, sizeof desc->ModuleName, s.ident[0]);
    WriteField(desc->SerialNumber, sizeof desc->SerialNumber, s.ident[1]);
    WriteField(desc->FirmwareVersion, sizeof desc->FirmwareVersion, s.ident[2]);
    WriteField(desc->FirmwareDate, sizeof desc->FirmwareDate, s.ident[3]);
    WriteField(desc->FPGA_Version, sizeof desc->FPGA_Version, s.ident[4]);
    stage_ = Stage::Open;
    return {};
}

// Returns a word in every case, since the operation has no status: either a channel word or a
// refusal that carries its reason. The reason comes to light when Configure finds such a word in
// the table. The levels are written back on success alone, and a refusal uses up no serial.
std::uint32_t Module::CreateChannel(std::int32_t phys, double* high, double* low,
                                    std::int32_t option1, std::int32_t option2) noexcept {
    if (phys < 1 || phys > kPhysInputs) return RefusedWord(Refusal::PhysChannel);
    if (high == nullptr || low == nullptr) return RefusedWord(Refusal::NullLevel);
    // Tested ahead of the range so that NaN and infinity get a reason of their own; the range test
    // would refuse them too, as out of range.
    if (!std::isfinite(*high) || !std::isfinite(*low)) return RefusedWord(Refusal::LevelNotFinite);
    const auto in_range = [](double v) {
        return v >= kLowestLevelVolts && v <= kHighestLevelVolts;
    };
    if (!in_range(*high) || !in_range(*low)) return RefusedWord(Refusal::LevelRange);
    if (option1 != 0 || option2 != 0) return RefusedWord(Refusal::Options);
    if (issued_count_ == kMaxIssued) return RefusedWord(Refusal::TooMany);
    // Within the range, the nearest step is within it too.
    const auto to_step = [](double volts) {
        return std::nearbyint(volts * kLevelStepsPerVolt) / kLevelStepsPerVolt;
    };
    const double set_high = to_step(*high);
    const double set_low = to_step(*low);
    // The order is judged after rounding. Two levels that fall on the same step are accepted as
    // equal, even if the low one was given a fraction of a step above the high one.
    if (set_low > set_high) return RefusedWord(Refusal::LevelOrder);
    // Also judged after rounding, so a low level less than half a step above the bottom of the
    // range is refused as well.
    if (set_low == kLowestLevelVolts) return RefusedWord(Refusal::LowestLow);
    *high = set_high;
    *low = set_low;
    // Serials count from 0 and index issued_. The input is stored from 0 while the word carries
    // the caller's number from 1, which is why Configure compares input + 1 with WordPhys.
    const int serial = issued_count_++;
    issued_[static_cast<std::size_t>(serial)] = {phys - 1, set_high, set_low};
    return ChannelWord(phys, serial);
}

// Works in two halves: first every setting is read and checked, then the new configuration is
// stored. A failure in the first half leaves the previous configuration, its stage and the
// descriptor as they were, so keep any new check above the first assignment to a member.
Status Module::Configure(ModuleDescriptor* desc) noexcept {
    const Held held(background_, true);
    if (Status failed = CheckOpen(desc, "QMX27_Config"); !failed.ok()) return failed;
    if (stage_ == Stage::Running) {
        return Failure(code::kWrongState, "QMX27_Config while acquisition runs (QMX27_Stop first)");
    }
    const std::int32_t config_flag = desc->ConfigFlag;
    const std::int32_t count = desc->LChannelCount;
    const double requested_fs = desc->Fs;
    const std::uint16_t base = desc->Base;
    const std::int32_t acq_time_ms = desc->AcqTime;
    if (config_flag != kFrequencyMeasurement) {
        return Failure(code::kBadConfigFlag, [&](TextWriter& t) {
            t.Text("ConfigFlag ")
                .Dec(config_flag)
                .Text(" is not supported (1 = frequency measurement)");
        });
    }
    if (count < 1 || count > kMaxLChannels) {
        return Failure(code::kBadChannelCount, [&](TextWriter& t) {
            t.Text("LChannelCount ").Dec(count).Text(" is not 1..").Dec(kMaxLChannels);
        });
    }
    // A word may stand in the table more than once; each place becomes a logical channel of its
    // own, and the copies share a comparator further down.
    for (int i = 0; i < count; ++i) {
        const std::uint32_t word = desc->LChannelTable[i];
        if (IsRefused(word)) {
            return Failure(code::kBadChannelWord, [&](TextWriter& t) {
                t.Text("LChannelTable[")
                    .Dec(i)
                    .Text("] = ")
                    .Hex8(word)
                    .Text(" is a channel QMX27_CreateLChannel refused: ")
                    .Text(RefusalText(WordSerial(word)));
            });
        }
        const std::uint32_t serial = WordSerial(word);
        // The bound must be tested first, because the second half indexes issued_ with a serial
        // taken from the caller's word. Comparing the input as well catches a word whose serial
        // exists but belongs to another input.
        if (serial >= static_cast<std::uint32_t>(issued_count_) ||
            issued_[serial].input + 1 != WordPhys(word)) {
            return Failure(code::kBadChannelWord, [&](TextWriter& t) {
                t.Text("LChannelTable[")
                    .Dec(i)
                    .Text("] = ")
                    .Hex8(word)
                    .Text(" is not a word QMX27_CreateLChannel returned since QMX27_Init");
            });
        }
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(requested_fs >= kMinFsHz && requested_fs <= kMaxFsHz)) {
        return Failure(code::kBadSamplingRate, [&](TextWriter& t) {
            t.Text("Fs ")
                .Real(requested_fs)
                .Text(" Hz is not ")
                .Real(kMinFsHz)
                .Text("..")
                .Real(kMaxFsHz)
                .Text(" Hz");
        });
    }
    // No upper test is needed: Base is a 16-bit field, so it cannot pass the 65535 the text names.
    if (base < kMinBase) {
        return Failure(code::kBadTimeBase, [&](TextWriter& t) {
            t.Text("Base ")
                .Dec(base)
                .Text(" is not ")
                .Dec(kMinBase)
                .Text("..")
                .Dec(std::numeric_limits<std::uint16_t>::max())
                .Text(" samples");
        });
    }
    if (acq_time_ms < 1 || acq_time_ms > kMaxAcqTimeMs) {
        return Failure(code::kBadAcqTime, [&](TextWriter& t) {
            t.Text("AcqTime ")
                .Dec(acq_time_ms)
                .Text(" ms is not 1..")
                .Dec(kMaxAcqTimeMs)
                .Text(" ms");
        });
    }
    // Rounds the clock divisor, not the rate. A request of 300000 Hz gives 266.67, so 267, and Fs
    // becomes about 299625.47 Hz. Both limits divide the clock evenly (by 80000 and by 80), so
    // rounding cannot carry Fs outside them.
    const double fs = kMasterClockHz / std::nearbyint(kMasterClockHz / requested_fs);
    // Counts whole time bases; a remainder of the time is dropped. AcqTime 10 ms at 1 MHz with
    // Base 3000 gives 3.33, so 3 portions.
    const double portions =
        std::floor(static_cast<double>(acq_time_ms) * fs / (1000.0 * static_cast<double>(base)));
    if (portions < 1.0) {
        return Failure(code::kBadAcqTime, [&](TextWriter& t) {
            t.Text("AcqTime ")
                .Dec(acq_time_ms)
                .Text(" ms is shorter than one time base (Base/Fs = ")
                .Real(1000.0 * static_cast<double>(base) / fs)
                .Text(" ms)");
        });
    }

    // Nothing from here on can fail. The largest portion count, one hour at 1 MHz with Base 256,
    // is 14062500 and fits the 32-bit field.
    fs_ = fs;
    base_ = base;
    tbase_qnt_ = static_cast<std::int32_t>(portions);
    lchannel_count_ = count;
    // Channels with the same input and levels share one comparator.
    comparator_count_ = 0;
    // Looks each channel up among the comparators found so far and adds it if it is new. A table
    // whose first and third channels agree in input and levels gives two comparators and
    // comparator_of_ = 0, 1, 0. Comparing the levels exactly works because CreateChannel has
    // rounded them all to the same steps.
    for (int i = 0; i < lchannel_count_; ++i) {
        const Issued& channel = issued_[WordSerial(desc->LChannelTable[i])];
        int found = 0;
        while (found < comparator_count_ &&
               !(comparator_channel_[static_cast<std::size_t>(found)].input == channel.input &&
                 comparator_channel_[static_cast<std::size_t>(found)].high == channel.high &&
                 comparator_channel_[static_cast<std::size_t>(found)].low == channel.low)) {
            ++found;
        }
        if (found == comparator_count_) {
            comparator_channel_[static_cast<std::size_t>(comparator_count_++)] = channel;
        }
        comparator_of_[static_cast<std::size_t>(i)] = found;
    }
    // The inputs are sampled at the module's true rate, which its time
    // base's error moves away from the Fs it was set to. At another rate
    // their samples begin a new epoch where the session's time has come to,
    // with each signal's phase there: the inputs' time is seconds.
    const double true_rate = fs_ * (1.0 + setup_->timebase_ppm * 1e-6);
    // sample_rate_ is still 0 at the first configuration after Reset, when there is no earlier
    // rate to carry on from. At an unchanged rate the old epochs stay valid.
    if (sample_rate_ != 0.0 && true_rate != sample_rate_) {
        // All inputs change rate together, so the first epoch's time and origin serve for all. If
        // an epoch began at 0 s and sample 0, and 2000000 samples at 1 MHz have gone by, the new
        // one begins at 2 s, still at sample 2000000.
        const double seconds = epochs_[0].seconds +
                               static_cast<double>(next_origin_ - epochs_[0].origin) / sample_rate_;
        for (int k = 0; k < kPhysInputs; ++k) {
            InputEpoch& epoch = epochs_[static_cast<std::size_t>(k)];
            // Must be asked before Prepare below, while the wave still runs at the old rate;
            // afterwards the phase reached there could no longer be found.
            epoch.phase = waves_[static_cast<std::size_t>(k)].PhaseAtOrigin(next_origin_);
            epoch.phase_given = true;
            epoch.seconds = seconds;
            epoch.origin = next_origin_;
        }
    }
    sample_rate_ = true_rate;
    for (int k = 0; k < kPhysInputs; ++k) {
        const auto i = static_cast<std::size_t>(k);
        waves_[i].Prepare(setup_->signals[i], setup_->changes[i], k, true_rate, setup_->seed,
                          kSineTable, epochs_[i]);
    }
    // The comparators are prepared from the waves, so the waves must be ready first.
    for (int g = 0; g < comparator_count_; ++g) {
        const Issued& channel = comparator_channel_[static_cast<std::size_t>(g)];
        comparators_[static_cast<std::size_t>(g)].Prepare(
            waves_[static_cast<std::size_t>(channel.input)], channel.high, channel.low);
    }
    stage_ = Stage::Configured;
    // The caller reads back the rate really set and the number of portions to expect. Passing this
    // Fs to Config again is harmless: it yields the same divisor, such as 267, and so the same
    // rate.
    desc->Fs = fs_;
    desc->TbaseQnt = tbase_qnt_;
    return {};
}

Status Module::Start(const ModuleDescriptor* desc) noexcept {
    const Held held(background_, true);
    if (Status failed = CheckOpen(desc, "QMX27_Start"); !failed.ok()) return failed;
    if (!IsConfigured()) {
        return Failure(code::kWrongState, "QMX27_Start before a successful QMX27_Config");
    }
    if (stage_ == Stage::Running) {
        return Failure(code::kWrongState, "QMX27_Start while acquisition already runs");
    }
    // The inputs run on: this acquisition begins where the last one's
    // acquisition time ended, with the signals' phase and noise from there.
    for (InputWave& wave : waves_) wave.BeginAt(next_origin_);
    // Moves on by the whole configured acquisition right at Start, so an early Stop does not bring
    // the next beginning forward. BeginAt above needs the old value. One hour at 1 MHz is 3.6e9
    // samples, more than 32 bits hold with a sign, hence the cast before the multiplication.
    next_origin_ += static_cast<std::uint64_t>(tbase_qnt_) * base_;
    for (Comparator& c : comparators_) c.Disarm();
    // Portions are numbered from 1. taken_ is the last one handed out or given up as lost, and
    // measured_ the last whose words are complete in its slot. Clearing split_left_ below drops
    // the rest of a portion cut short in the previous acquisition.
    taken_ = 0;
    measured_ = 0;
    overflowed_ = false;
    work_ = Work{};
    split_left_ = 0;
    TransferPlan plan;
    plan.buffer = setup_->transfer_buffer;
    plan.burst = setup_->transfer_burst;
    plan.overflow = setup_->transfer_overflow;
    plan.stalls = &setup_->transfer_stall;
    // The pacer gets the length of a portion in seconds, 1 ms for Base 1000 at 1 MHz. It follows
    // the Fs that was set, not the true rate the inputs are sampled at.
    pacer_.Start(setup_->pace, static_cast<double>(base_) / fs_, tbase_qnt_, plan);
    stage_ = Stage::Running;
    WakeBackground();
    return {};
}

std::uint32_t Module::PortionWords() const noexcept {
    return static_cast<std::uint32_t>(lchannel_count_ * kWordsPerChannel);
}

// Finishes portion `portion` and returns true, or returns false once the clock reaches `until`.
// What is done so far stays in work_, so the next call for the same portion, from the background
// or from Fetch, takes up where this one left off. Callers hold the lock and ask for the portion
// after measured_.
bool Module::Measure(std::int32_t portion, PortionPacer::Clock::time_point until) noexcept {
    if (portion <= measured_) return true;  // measured ahead
    if (work_.portion != portion) {
        work_ = Work{};
        work_.portion = portion;
    }
    // Samples times comparators between looks at the clock: well under a
    // millisecond of the costliest signals.
    constexpr std::uint32_t kWorkBetweenLooks = 1024;
    // With pace = instant the clock is not looked at, so one call measures the whole portion and
    // `until` has no effect.
    const bool timed = !pacer_.instant();
    // Multiplied in 64 bits: late in a long acquisition the sample number passes what 32 bits
    // hold.
    const std::int64_t first_sample = static_cast<std::int64_t>(portion - 1) * base_;
    // Moving to the next input also returns to its first sample. A resumed call skips both steps
    // and begins at the input and sample kept in work_.
    for (; work_.input < kPhysInputs; ++work_.input, work_.at = 0) {
        int on_input = 0;
        for (int g = 0; g < comparator_count_; ++g) {
            on_input += comparator_channel_[static_cast<std::size_t>(g)].input == work_.input;
        }
        if (on_input == 0) continue;
        InputWave& wave = waves_[static_cast<std::size_t>(work_.input)];
        // The more comparators an input feeds, the fewer samples between looks at the clock: 3
        // comparators give 341 samples, and from 16 on it stays at 64, so that the looks
        // themselves do not take over.
        const std::uint32_t chunk = std::max<std::uint32_t>(64, kWorkBetweenLooks / on_input);
        while (work_.at < base_) {
            // Enter tells how many samples from here can be run in one go. The comparison is made
            // on what is left of the time base, because the 64-bit length may be too large to add
            // to work_.at.
            const std::uint64_t piece = wave.Enter(first_sample, work_.at);
            std::uint32_t to =
                base_ - work_.at < piece ? base_ : work_.at + static_cast<std::uint32_t>(piece);
            if (timed && to - work_.at > chunk) to = work_.at + chunk;
            for (int g = 0; g < comparator_count_; ++g) {
                const auto i = static_cast<std::size_t>(g);
                if (comparator_channel_[i].input != work_.input) continue;
                if (wave.changing()) comparators_[i].Follow(wave);
                const GateCounts c = comparators_[i].Run(wave, first_sample, work_.at, to);
                GateCounts& sum = work_.counts[i];
                // Joins the pieces of a time base into one count. Pieces with no edge, then 3
                // edges (first 400, last 600), then 2 (first 700, last 900) give 5 edges, first
                // 400, last 900. This relies on the pieces coming in sample order.
                if (c.edges > 0) {
                    if (sum.edges == 0) sum.first = c.first;
                    sum.last = c.last;
                    sum.edges += c.edges;
                }
            }
            work_.at = to;
            // The clock is looked at after a piece, not before, so each call gets some work done
            // even if its time is already up, and repeated short calls do finish a portion.
            if (timed && work_.at < base_ && pacer_.Now() >= until) return false;
        }
    }
    std::uint32_t* slot = Slot(portion);
    // Channels sharing a comparator get equal counts, but each block is written with its own
    // channel number, which Process checks. The slot is filled once all inputs are through, so it
    // holds no half-measured portion.
    for (int ch = 0; ch < lchannel_count_; ++ch) {
        const GateCounts& c =
            work_.counts[static_cast<std::size_t>(comparator_of_[static_cast<std::size_t>(ch)])];
        WriteRawBlock(slot + ch * kWordsPerChannel, ch, portion, c.edges, c.first, c.last);
    }
    measured_ = portion;
    work_ = Work{};
    return true;
}

// One step of the background's work. True asks to be called again; false means there is nothing to
// do until a wake-up, which comes from Start, from a portion taken in Fetch, or from an overflow
// in ring mode.
bool Module::AcquireAhead() noexcept {
    if (background_ != nullptr && background_->calls.load() > 0) {
        platform::YieldSlice();  // a call wants the lock: it comes first
        return true;
    }
    const Held held(background_, false);
    if (stage_ != Stage::Running || pacer_.instant() || overflowed_) return false;
    const std::int32_t next = measured_ + 1;
    // Stops at the end of the acquisition and at kAhead portions beyond the last one taken; taking
    // a portion makes room for one more.
    if (next > tbase_qnt_ || next > taken_ + kAhead) return false;
    // A slice of work at a time, so that a call waits for the lock no longer.
    constexpr std::chrono::milliseconds kSlice{1};
    // The result is not needed: an unfinished portion stays in work_ and measured_ does not move,
    // so the next step picks the same one.
    Measure(next, pacer_.Now() + kSlice);
    return true;
}

// Expects a running acquisition and wanted above 0, as Receive ensures. Returns the number of
// words to hand over, 0 for none in time or none left, or a negative code. words and available are
// set when there are words. The lock is released during the wait, so the background can change the
// state meanwhile.
std::int32_t Module::Fetch(std::uint32_t wanted, std::int32_t timeout_ms, std::int32_t call,
                           const std::uint32_t*& words, std::uint32_t& available,
                           Held& held) noexcept {
    if (split_left_ > 0) {  // the rest of a portion delivered short comes at once
        words = portion_ + split_at_;
        // Whatever this read does not ask for is dropped: with 7 words left and 4 wanted, 4 are
        // returned and the other 3 do not come again.
        available = split_left_;
        split_left_ = 0;
        return static_cast<std::int32_t>(available < wanted ? available : wanted);
    }
    // After an overflow with transfer.overflow = stop every read fails
    // until Stop and Start.
    if (overflowed_) return code::kRecvPortionsLost;
    // Taken once at the start, so that losses and time limits are counted from the moment of the
    // call and not from the end of the measuring.
    const PortionPacer::Clock::time_point entry = pacer_.Now();
    // The buffer overflowed when it was full and one more portion was
    // complete, whenever this call came; it says so.
    // (With pace = instant nothing waits in the buffer: each portion is made when asked for.)
    if (!pacer_.instant() && LostBy(entry) > 0) return Overflowed(entry);
    if (taken_ >= tbase_qnt_) return 0;
    const std::int32_t portion = taken_ + 1;
    const PortionPacer::Limits limits = pacer_.LimitsFor(entry, timeout_ms);
    // Running out of time to compute looks like a timeout to the caller; the part already measured
    // is kept for the next read.
    if (!Measure(portion, limits.compute)) return 0;
    // With overflow = ring a portion lost while this call waits for it is
    // followed by the next; the losses are told as the wait ends.
    for (std::int32_t waited = portion;;) {
        // The background goes on while this call waits.
        held.Release();
        const PortionPacer::Arrival arrival = pacer_.WaitFor(waited, limits.wait);
        held.Acquire();
        switch (arrival) {
            case PortionPacer::Arrival::Ready:
                // The portion waited for is there, but earlier ones were lost on the way. The loss
                // is told first, and the portion itself comes with a later read.
                if (waited > portion) return Overflowed(pacer_.Now());
                break;
            case PortionPacer::Arrival::Lost:
                // After the last portion, or with overflow = stop, there is no further one to wait
                // for, so the loss is told now.
                if (pacer_.plan().overflow == Overflow::Stop || waited == tbase_qnt_)
                    return Overflowed(pacer_.Now());
                ++waited;
                continue;
            case PortionPacer::Arrival::TimedOut:
                return waited > portion ? Overflowed(pacer_.Now()) : 0;
        }
        // Reached when the portion arrived without losses. The break inside the switch leaves just
        // the switch; this one ends the loop.
        break;
    }
    taken_ = portion;
    portion_size_ = PortionWords();
    // The copy frees the slot for measuring ahead, and keeps the words in place for a read that
    // fetches the rest of a split portion.
    std::memcpy(portion_, Slot(portion), portion_size_ * sizeof portion_[0]);
    // The ledger gets the full portion, before any cut and whatever the caller wanted, with the Fs
    // and Base that Process will need even after another Config.
    if (ledger_ != nullptr) ledger_->Delivered(portion_, portion_size_, {fs_, base_});
    WakeBackground();  // room for one more ahead
    words = portion_;
    available = portion_size_;
    const std::uint32_t natural = available < wanted ? available : wanted;
    // Of a 12-word portion with 100 wanted, a cut of 5 delivers words 0 to 4 now and leaves 7 for
    // the next read, from word 5. A cut of 0 returns 0, like a timeout, and the next read gets the
    // whole portion. A cut that would not shorten the read does nothing.
    if (const std::uint32_t* cut = setup_->ShortFor(call); cut != nullptr && *cut < natural) {
        split_at_ = *cut;
        split_left_ = available - *cut;
        available = *cut;
    }
    return static_cast<std::int32_t>(available < wanted ? available : wanted);
}

std::int32_t Module::LostBy(PortionPacer::Clock::time_point t) const noexcept {
    // Complete but not yet taken, less what the buffer holds. With 10 complete, 3 taken and a
    // buffer of 4, 7 are waiting and 3 are lost.
    const std::int32_t held = pacer_.CompleteBy(t) - taken_;
    return held > pacer_.buffer() ? held - pacer_.buffer() : 0;
}

namespace {

// Why the buffer overflowed, from the causes of its first and last loss.
void TellCause(TextWriter& t, PortionPacer::Cause first, PortionPacer::Cause last,
               const TransferPlan& plan) {
    const auto one = [&](PortionPacer::Cause cause) {
        switch (cause) {
            case PortionPacer::Cause::CallerBehind:
                t.Text("the caller fell behind");
                break;
            case PortionPacer::Cause::Burst:
                t.Text("a burst of ").Dec(plan.burst).Text(" portions is larger than the buffer");
                break;
            case PortionPacer::Cause::Stall:
                t.Text("a stalled transfer held the portions back");
                break;
        }
    };
    one(first);
    // Just the two ends of the loss are named, and once if they agree; causes in between are not
    // told.
    if (last != first) {
        t.Text(" and ");
        one(last);
    }
}

}  // namespace

// Call it when LostBy(t) is above 0. It stores the text in recv_status_ and returns
// kRecvPortionsLost; what becomes of the acquisition depends on the overflow setting.
std::int32_t Module::Overflowed(PortionPacer::Clock::time_point t) noexcept {
    const std::int32_t lost = LostBy(t);
    const std::int32_t first = taken_ + 1, last = taken_ + lost;
    const TransferPlan& plan = pacer_.plan();
    const PortionPacer::Cause cause = pacer_.CauseOfLoss(first);
    const auto portions = [](TextWriter& text, std::int32_t n) -> TextWriter& {
        return text.Dec(n).Text(n == 1 ? " portion" : " portions");
    };
    // The buffer keeps its oldest portions and the next one stops it. With 3 taken and a buffer of
    // 4, portion 8 was complete with 4 to 7 held. taken_ does not move; overflowed_ makes further
    // reads fail.
    if (plan.overflow == Overflow::Stop) {
        recv_status_ = Failure(code::kRecvPortionsLost, [&](TextWriter& text) {
            text.Text("the buffer overflowed and stopped the acquisition: portion ")
                .Dec(first + plan.buffer)
                .Text(" was complete with ");
            portions(text, plan.buffer).Text(" held (portion ").Dec(first);
            if (plan.buffer > 1) text.Text(" to ").Dec(first + plan.buffer - 1);
            text.Text("): ");
            TellCause(text, cause, cause, plan);
            text.Text("; QMX27_Recv fails until QMX27_Stop and QMX27_Start");
        });
        overflowed_ = true;
        return code::kRecvPortionsLost;
    }
    // In ring mode the oldest portions go. With 3 taken, 10 complete and a buffer of 4, portions 4
    // to 6 are lost and 7 to 10 remain, so taken_ becomes 6 and the next read asks for 7.
    recv_status_ = Failure(code::kRecvPortionsLost, [&](TextWriter& text) {
        text.Text("the buffer overflowed: ");
        portions(text, lost).Text(" lost (portion ").Dec(first);
        if (lost > 1) text.Text(" to ").Dec(last);
        text.Text(" of the acquisition): ");
        TellCause(text, cause, pacer_.CauseOfLoss(last), plan);
        portions(text.Text("; the buffer holds "), plan.buffer);
    });
    // The portions measured ahead go; after lost portions the comparators
    // start unarmed, as at Start.
    taken_ = last;
    // This may also be a step forward, when the measuring had not yet reached the lost portions;
    // they are then skipped and not measured.
    measured_ = taken_;
    work_ = Work{};
    for (Comparator& c : comparators_) c.Disarm();
    WakeBackground();
    return code::kRecvPortionsLost;
}

// Finds the module's own answer first and then, if `claimed` holds a count injected by the
// scenario, returns that instead. The module's work is done in both cases, so a portion fetched
// under a claim counts as taken.
std::int32_t Module::Receive(const ModuleDescriptor* desc, std::uint32_t* buffer,
                             const std::uint32_t* second, std::uint32_t wanted,
                             std::int32_t timeout_ms, std::optional<std::int32_t> claimed,
                             std::int32_t call) noexcept {
    Held held(background_, true);
    std::int32_t natural = 0;
    const std::uint32_t* words = portion_;
    std::uint32_t available = 0;  // words of a new portion at `words`
    if (!CheckOpen(desc, "QMX27_Recv").ok()) {
        natural = code::kRecvBadDescriptor;
    } else if ((buffer == nullptr && wanted > 0) || second != nullptr || timeout_ms < 0) {
        natural = code::kRecvBadArgument;
    } else if (stage_ != Stage::Running) {
        natural = code::kRecvNotRunning;
    } else if (wanted > 0) {
        natural = Fetch(wanted, timeout_ms, call, words, available, held);
    }
    if (!claimed.has_value()) {
        if (natural > 0)
            std::memcpy(buffer, words, static_cast<std::size_t>(natural) * sizeof *buffer);
        return natural;
    }
    // Writes no more than `wanted` words, whatever is claimed, and fills with zeros past the real
    // ones. Claim 20 with 16 wanted and 12 available gives 12 words, 4 zeros and the result 20. A
    // negative claim becomes a huge unsigned number, so all of `wanted` is filled.
    if (buffer != nullptr) {
        const auto claim = static_cast<std::uint32_t>(*claimed);
        const std::uint32_t place = claim < wanted ? claim : wanted;
        for (std::uint32_t i = 0; i < place; ++i) buffer[i] = i < available ? words[i] : 0u;
    }
    return *claimed;
}

// Needs a configuration but no running acquisition, so portions can be processed after Stop. All
// checks come before the first write to dest, frequency or word_count, so a refused portion leaves
// the caller's buffers alone.
Status Module::Process(const ModuleDescriptor* desc, const std::uint32_t* source,
                       std::uint32_t* dest, double* frequency, std::uint32_t* word_count) noexcept {
    if (Status failed = CheckOpen(desc, "QMX27_ProcessData"); !failed.ok()) return failed;
    if (!IsConfigured()) {
        return Failure(code::kWrongState, "QMX27_ProcessData before a successful QMX27_Config");
    }
    if (source == nullptr || dest == nullptr || frequency == nullptr || word_count == nullptr) {
        return Failure(code::kBadArgument, [&](TextWriter& t) {
            t.Text("QMX27_ProcessData got a null ")
                .Text(source == nullptr      ? "Source"
                      : dest == nullptr      ? "Dest"
                      : frequency == nullptr ? "Frequency"
                                             : "WordCount");
        });
    }
    // The configuration the portion was acquired with, where the module
    // delivered it; else the present one.
    const std::uint32_t count = *word_count;
    PortionLedger::Acquired acquired{fs_, base_};
    PortionLedger::Known known = PortionLedger::Known::Unknown;
    // The ledger is asked just for counts that could be a portion: whole blocks, up to the largest
    // channel count. This keeps a wild WordCount from deciding how much of source is read.
    if (ledger_ != nullptr && count > 0 && count <= kMaxLChannels * kWordsPerChannel &&
        count % kWordsPerChannel == 0) {
        known = ledger_->Find(source, count, acquired);
    }
    // A portion the ledger knows keeps its own size, even if Config has since changed the number
    // of channels. For an unknown one the present configuration sets the size, and the count must
    // match it.
    const std::uint32_t words = known == PortionLedger::Known::Unknown ? PortionWords() : count;
    const int channels = static_cast<int>(words / kWordsPerChannel);
    if (known == PortionLedger::Known::Ambiguous) {
        // The same words from acquisitions at different Fs: only a portion
        // without a frequency reads the same at any Fs.
        bool any_frequency = false;
        for (int ch = 0; ch < channels; ++ch)
            any_frequency |= source[ch * kWordsPerChannel + 1] > 1;
        if (any_frequency) {
            return Failure(code::kPortionOfOtherFs, [&](TextWriter& t) {
                t.Text(
                     "QMX27_ProcessData got a portion that QMX27_Recv delivered from "
                     "acquisitions at different Fs (the latest at ")
                    .Real(acquired.fs)
                    .Text(" Hz): the Fs it was acquired at cannot be known");
            });
        }
    }
    if (count != words) {
        return Failure(code::kBadWordCount, [&](TextWriter& t) {
            t.Text("WordCount ")
                .Dec(count)
                .Text(" is not one portion of ")
                .Dec(words)
                .Text(" words (4 per logical channel)");
        });
    }
    PortionLedger::Acquired latest;
    // Serves the error text alone: it tells the caller that the configuration differs from that of
    // the last delivered portion, a likely reason for blocks that do not fit.
    const bool changed = known == PortionLedger::Known::Unknown && ledger_ != nullptr &&
                         ledger_->Latest(latest) && !(latest == acquired);
    for (int ch = 0; ch < channels; ++ch) {
        const std::uint32_t* w = source + ch * kWordsPerChannel;
        // The counts are judged against the Base the portion was acquired with, which need not be
        // the present one.
        const BlockCheck check = CheckRawBlock(w, ch, acquired.base);
        if (check == BlockCheck::Ok) continue;
        return Failure(code::kCorruptPortion, [&](TextWriter& t) {
            t.Text("Source words ")
                .Dec(ch * kWordsPerChannel)
                .Text("..")
                .Dec(ch * kWordsPerChannel + 3)
                .Text(" (")
                .Hex8(w[0])
                .Char(',')
                .Hex8(w[1])
                .Char(',')
                .Hex8(w[2])
                .Char(',')
                .Hex8(w[3])
                .Text(check == BlockCheck::ImpossibleCounts
                          ? ") hold impossible counts for logical channel "
                          : ") are not the block of logical channel ")
                .Dec(ch);
            if (check == BlockCheck::ImpossibleCounts) t.Text(" at Base ").Dec(acquired.base);
            if (changed) {
                // What changed since the portions the module delivered.
                t.Text("; QMX27_Config has since changed");
                if (latest.fs != acquired.fs) {
                    t.Text(" Fs from ").Real(latest.fs).Text(" to ").Real(acquired.fs).Text(" Hz");
                    if (latest.base != acquired.base) t.Text(" and");
                }
                if (latest.base != acquired.base)
                    t.Text(" Base from ").Dec(latest.base).Text(" to ").Dec(acquired.base);
            }
        });
    }
    // A well-formed portion the module does not know: when it has forgotten
    // portions of another configuration, it may be one of those.
    if (known == PortionLedger::Known::Unknown && ledger_ != nullptr &&
        ledger_->ForgotOtherThan(acquired)) {
        return Failure(code::kPortionOfOtherFs, [&](TextWriter& t) {
            t.Text("QMX27_ProcessData got a portion that is not among the last ")
                .Dec(PortionLedger::kEntries)
                .Text(
                    " QMX27_Recv delivered, and older ones were acquired at another Fs or Base "
                    "than the present ")
                .Real(acquired.fs)
                .Text(" Hz, Base ")
                .Dec(acquired.base)
                .Text(": the Fs it was acquired at cannot be known");
        });
    }
    for (int ch = 0; ch < channels; ++ch) {
        // Uses the Fs that was set, not the true sampling rate, so the scenario's time base error
        // shows in the result. At 100 ppm and 1 MHz the inputs are sampled at 1000100 Hz; a 1000
        // Hz signal then takes 1000.1 samples per period and reads about 999.9 Hz.
        frequency[ch] = ProcessBlock(source + ch * kWordsPerChannel, ch, acquired.fs,
                                     dest + ch * kWordsPerChannel);
    }
    *word_count = words;
    return {};
}

Status Module::Stop(const ModuleDescriptor* desc) noexcept {
    const Held held(background_, true);
    if (Status failed = CheckOpen(desc, "QMX27_Stop"); !failed.ok()) return failed;
    if (stage_ != Stage::Running) {
        return Failure(code::kWrongState, "QMX27_Stop while no acquisition runs");
    }
    // Going back to Configured is enough: Receive and AcquireAhead both test for Running, and the
    // counters are cleared by the next Start. Portions not yet read can no longer be fetched.
    stage_ = Stage::Configured;
    return {};
}

Status Module::Close(const ModuleDescriptor* desc) noexcept {
    const Held held(background_, true);
    // The stage is looked at before the descriptor, so Close succeeds with any descriptor when no
    // Init has succeeded, and a second Close is told as such whatever it is given.
    switch (stage_) {
        case Stage::None:
            return {};  // nothing acquired: no Init, or it failed
        case Stage::Closed:
            return Failure(code::kWrongState, "QMX27_Close called again after QMX27_Close");
        default:
            break;
    }
    if (Status failed = CheckDescriptor(desc, "QMX27_Close"); !failed.ok()) return failed;
    stage_ = Stage::Closed;  // stops a running acquisition too
    return {};
}

}  // namespace qmx27sim
