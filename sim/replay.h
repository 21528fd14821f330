// Replay of a recorded session (replay = on): every call returns what the
// recording says and changes only what it says. No simulated module, no
// checks of the arguments, none of the stand-in's defaults. A part of its
// own beside the simulated module, chosen at QMX27_Init when the scenario
// says replay = on; its calls are those of the scenario's RecordedCalls.
#pragma once

#include <array>
#include <cstdint>

#include "call_record.h"
#include "device.h"
#include "qmx27api.h"
#include "recording_stream.h"
#include "scenario.h"
#include "status.h"
#include "wait_clock.h"

namespace qmx27sim {

class Replay final : public Device {
  public:
    using Clock = platform::SteadyClock;

    // Starts a session on `recording`: its calls are read as they come, one
    // reader per operation (the room for them is taken here, at Init).
    void Reset(const Scenario& recording);

    // The record of call `call` of `op` (its call is 0 when the recording
    // does not hold it): what the call's beginning injects, and whether a
    // later Init goes on through the recording.
    const CallRecord& Record(Op op, std::int32_t call) noexcept;
    const CallRecord* Recorded(Op op, std::int32_t call) noexcept override {
        return &Record(op, call);
    }
    // Waits as the session did (not pace = instant): an interrupt ends them.
    bool WaitsEndOnInterrupts() const noexcept override {
        return recording_ != nullptr && recording_->pace != Pace::Instant;
    }

    // Every call of an operation that returns a code gives its recorded
    // result, then the descriptor's fields as the recording left them (see
    // Describe). A call beyond the recording fails with kWrongState and a
    // text that says so.
    Status Init(std::int32_t call, ModuleDescriptor* desc) noexcept override;
    Status Open(std::int32_t call, ModuleDescriptor* desc, std::uint32_t conn_addr,
                std::uint16_t conn_port, const char* crate_id, std::int32_t slot,
                const char* firmware) noexcept override;
    // lchannel.<N>, else a refused word; desc.CreateLChannel.<N>.* into the
    // session's descriptor.
    std::uint32_t CreateChannel(std::int32_t call, std::int32_t phys, double* high, double* low,
                                std::int32_t option1, std::int32_t option2) noexcept override;
    // Notes the channel count the caller gives: ProcessData writes no more
    // frequencies than that.
    Status Configure(std::int32_t call, ModuleDescriptor* desc) noexcept override;
    Status Start(std::int32_t call, ModuleDescriptor* desc) noexcept override;
    // recv.<N> with words.<N> placed (at most `wanted`).
    std::int32_t Receive(std::int32_t call, ModuleDescriptor* desc, std::uint32_t* buffer,
                         std::uint32_t* second, std::uint32_t wanted,
                         std::int32_t timeout_ms) noexcept override;
    // Also stores freq.<N>.<CH> for the channels the caller configured.
    Status Process(std::int32_t call, ModuleDescriptor* desc, std::uint32_t* source,
                   std::uint32_t* dest, double* frequency,
                   std::uint32_t* word_count) noexcept override;
    Status Stop(std::int32_t call, ModuleDescriptor* desc) noexcept override;
    Status Close(std::int32_t call, ModuleDescriptor* desc) noexcept override;
    // text.<CODE>.<N>, text.<CODE>, else null (desc.GetErrorString.<N>.*
    // into the session's descriptor); beyond the recording the text
    // of the last call beyond it for kWrongState (`own`), or of the code's
    // last recorded text.
    const char* Text(std::int32_t call, std::int32_t code, const char* own) noexcept override;

    // Notes when a call came; waits out the rest of its recorded duration
    // when it is done, unless pace = instant.
    void Begin() noexcept override { started_ = Clock::now(); }
    void End(Op op, std::int32_t call) noexcept override;

  private:
    Status Coded(Op op, std::int32_t call, ModuleDescriptor* desc, double* frequency) noexcept;
    // Fields after call `call` of `op`: the plain crate.*, ident.*, config.*
    // after a successful first call, then every desc.<Op>.<N>.<Field>.
    void Describe(const CallRecord& record, bool succeeded, ModuleDescriptor* desc) const noexcept;
    Status Beyond(Op op, std::int32_t call) noexcept;

    const Scenario* recording_ = nullptr;
    std::array<RecordingStream, kOpCount> calls_;
    Clock::time_point started_{};
    bool beyond_ = false;          // a call came that the recording does not hold
    std::int32_t configured_ = 0;  // channels of the caller's last Config, 0..16
    // The descriptor of the session's successful Init, until its Close: the
    // calls without a descriptor argument write their desc.<Op>.<N> there.
    ModuleDescriptor* session_ = nullptr;
};

}  // namespace qmx27sim
