#include "replay.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "text_writer.h"
#include "word_format.h"

namespace qmx27sim {
// Keeps a pointer to `recording`, which must therefore outlive its use here.
void Replay::Reset(const Scenario& recording) {
    recording_ = &recording;
    beyond_ = false;
    configured_ = 0;
    session_ = nullptr;
    for (std::size_t i = 0; i < kOpCount; ++i) {
        if (recording.recording == nullptr) {
            calls_[i].Close();  // no recording: nothing left of an earlier one
        } else {
            calls_[i].Open(*recording.recording, static_cast<Op>(i));
        }
    }
}

// The reference points into the operation's stream, which reuses the record: asking for another
// call of the same operation overwrites it.
const CallRecord& Replay::Record(Op op, std::int32_t call) noexcept {
    return calls_[static_cast<std::size_t>(op)].Call(call);
}

// The recorded duration counts from started_, not from here, so time already spent in the call is
// part of it.
void Replay::End(Op op, std::int32_t call) noexcept {
    if (recording_->pace == Pace::Instant) return;
    const CallRecord& record = Record(op, call);
    if (!record.duration) return;
    // Far beyond any session, and within the clock's range.
    constexpr std::uint64_t kLongest = std::uint64_t{1} << 50;
    // 2^50 microseconds are about 35.7 years, or 1.13e18 ns, where a signed 64-bit count of
    // nanoseconds reaches 9.22e18. Without the cap a huge recorded duration could overflow the
    // deadline.
    const auto duration = std::chrono::microseconds(std::min(*record.duration, kLongest));
    const Clock::time_point deadline = started_ + duration;
    // Sleeps to within the timer's overshoot, then yields to the deadline:
    // to the microsecond on every platform. An interrupt ends the wait.
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
        // With 50 ms left and an overshoot of 20 ms, this sleeps for 30 ms and yields through what
        // remains. With an overshoot of zero the whole rest is slept.
        if (deadline - now > platform::kSleepOvershoot) {
            if (!platform::SleepUnlessInterrupted(deadline - now - platform::kSleepOvershoot))
                return;
        } else {
            platform::YieldSlice();
        }
    }
}

// beyond_ stays set until the next Reset, so that Text can still explain the failure when asked
// later.
Status Replay::Beyond(Op op, std::int32_t call) noexcept {
    beyond_ = true;
    Status status;
    status.code = code::kWrongState;
    TextWriter text(status.text);
    text.Text("QMX27 replay: call ")
        .Dec(call)
        .Text(" of QMX27_")
        .Text(OpName(op))
        .Text(" is not in the recording");
    if (recording_->ends_early) text.Text(", which ends early: ").Text(*recording_->ends_early);
    return status;
}

void Replay::Describe(const CallRecord& record, bool succeeded,
                      ModuleDescriptor* desc) const noexcept {
    if (desc == nullptr) return;
    const Scenario& r = *recording_;
    const Op op = record.op;
    const std::int32_t call = record.number;
    if (succeeded && call == 1 && op == Op::Init) {
        if (r.crate_given & Scenario::kGivenConnAddr) desc->ConnAddr = r.conn_addr;
        if (r.crate_given & Scenario::kGivenConnPort) desc->ConnPort = r.conn_port;
        if (r.crate_given & Scenario::kGivenCrateId)
            WriteField(desc->CrateId, sizeof desc->CrateId, r.crate_id);
    }
    if (succeeded && call == 1 && op == Op::Open) {
        char* const fields[kIdentFieldCount] = {desc->ModuleName, desc->SerialNumber,
                                                desc->FirmwareVersion, desc->FirmwareDate,
                                                desc->FPGA_Version};
        const std::size_t sizes[kIdentFieldCount] = {
            sizeof desc->ModuleName, sizeof desc->SerialNumber, sizeof desc->FirmwareVersion,
            sizeof desc->FirmwareDate, sizeof desc->FPGA_Version};
        for (std::size_t i = 0; i < kIdentFieldCount; ++i) {
            if (r.ident_given & (1u << i)) WriteField(fields[i], sizes[i], r.ident[i]);
        }
    }
    if (succeeded && call == 1 && op == Op::Config) {
        if (r.config_lchannel_count) desc->LChannelCount = *r.config_lchannel_count;
        if (r.config_fs) desc->Fs = *r.config_fs;
        if (r.config_base) desc->Base = *r.config_base;
        if (r.config_acq_time) desc->AcqTime = *r.config_acq_time;
        if (r.config_tbase_qnt) desc->TbaseQnt = *r.config_tbase_qnt;
    }
    for (std::size_t i = 0; i < record.field_count; ++i) {
        const CallRecord::Field& f = record.fields[i];
        StoreFieldValue(*desc, kDescriptorFields[f.field], {f.integer, f.real, f.Text()});
    }
}

Status Replay::Coded(Op op, std::int32_t call, ModuleDescriptor* desc, double* frequency) noexcept {
    const CallRecord& record = Record(op, call);
    if (!record.Recorded()) return Beyond(op, call);
    Status status;
    status.code = record.result_setting.value_or(
        recording_->result_every[static_cast<std::size_t>(op)].value_or(0));
    Describe(record, status.ok(), desc);
    if (op == Op::ProcessData && status.ok() && frequency != nullptr) {
        for (std::int32_t ch = 0; ch < configured_; ++ch) {
            if (const double* value = record.FreqFor(ch)) frequency[ch] = *value;
        }
    }
    return status;
}

Status Replay::Init(std::int32_t call, ModuleDescriptor* desc) noexcept {
    Status status = Coded(Op::Init, call, desc, nullptr);
    // Kept for CreateChannel and Text, which get no descriptor. A failed Init leaves the earlier
    // one in place.
    if (status.ok()) session_ = desc;
    return status;
}

Status Replay::Open(std::int32_t call, ModuleDescriptor* desc, std::uint32_t, std::uint16_t,
                    const char*, std::int32_t, const char*) noexcept {
    return Coded(Op::Open, call, desc, nullptr);
}

Status Replay::Configure(std::int32_t call, ModuleDescriptor* desc) noexcept {
    // Read before Coded, which may overwrite LChannelCount from the recording: the count wanted is
    // the caller's. The clamp bounds how far Process writes into `frequency`.
    if (desc != nullptr)
        configured_ = std::clamp<std::int32_t>(desc->LChannelCount, 0, kMaxLChannels);
    return Coded(Op::Config, call, desc, nullptr);
}

Status Replay::Start(std::int32_t call, ModuleDescriptor* desc) noexcept {
    return Coded(Op::Start, call, desc, nullptr);
}

Status Replay::Process(std::int32_t call, ModuleDescriptor* desc, std::uint32_t*, std::uint32_t*,
                       double* frequency, std::uint32_t*) noexcept {
    return Coded(Op::ProcessData, call, desc, frequency);
}

Status Replay::Stop(std::int32_t call, ModuleDescriptor* desc) noexcept {
    return Coded(Op::Stop, call, desc, nullptr);
}

Status Replay::Close(std::int32_t call, ModuleDescriptor* desc) noexcept {
    Status status = Coded(Op::Close, call, desc, nullptr);
    // Dropped whatever the result; Describe then does nothing for calls that rely on session_.
    session_ = nullptr;
    return status;
}

std::uint32_t Replay::CreateChannel(std::int32_t call, std::int32_t, double*, double*, std::int32_t,
                                    std::int32_t) noexcept {
    const CallRecord& record = Record(Op::CreateLChannel, call);
    if (!record.lchannel) {
        if (!record.Recorded()) beyond_ = true;
        return kRefusedWord;
    }
    Describe(record, false, session_);
    return *record.lchannel;
}

std::int32_t Replay::Receive(std::int32_t call, ModuleDescriptor* desc, std::uint32_t* buffer,
                             std::uint32_t*, std::uint32_t wanted, std::int32_t) noexcept {
    const CallRecord& record = Record(Op::Recv, call);
    if (!record.Recorded()) {
        beyond_ = true;
        return code::kRecvNotRunning;
    }
    if (record.words_given && buffer != nullptr) {
        const std::size_t placed = std::min<std::size_t>(record.words.size(), wanted);
        std::copy_n(record.words.begin(), placed, buffer);
    }
    Describe(record, false, desc);
    return record.result_setting.value_or(recording_->recv_every.value_or(0));
}

// For a recorded call, its own text for the code goes before the scenario's. For others, a
// wrong-state code after a missing call gives `own`, and the rest falls back to LastTextFor. A
// text recorded as null comes back as a null pointer.
const char* Replay::Text(std::int32_t call, std::int32_t code, const char* own) noexcept {
    const CallRecord& record = Record(Op::GetErrorString, call);
    const TextOrNull* text = nullptr;
    if (record.Recorded()) {
        Describe(record, false, session_);
        if (const CallRecord::Text* own_text = record.TextFor(code)) {
            return own_text->is_null ? nullptr : record.TextBytes(*own_text);
        }
        text = recording_->TextFor(code);
    } else if (code == code::kWrongState && beyond_) {
        return own;
    } else {
        text = recording_->LastTextFor(code);
    }
    if (text == nullptr || text->is_null) return nullptr;
    return text->bytes.c_str();
}

}  // namespace qmx27sim
