// Replay of a recorded session (replay = on): every call returns what the
// recording says and changes only what it says. No simulated module, no
// checks of the arguments, none of the stand-in's defaults. Call numbers are
// the exports'; the scenario holds the recording.
#pragma once

#include <cstdint>

#include "platform.h"
#include "qmx27api.h"
#include "scenario.h"
#include "types.h"

namespace qmx27sim {

class Replay {
  public:
    using Clock = platform::SteadyClock;

    // Starts a session on `recording` (null: none).
    void Reset(const Scenario* recording) noexcept;
    bool active() const noexcept { return recording_ != nullptr && recording_->replay; }

    // Notes when a call came, for Pace() to wait from (in a replay only:
    // reading the clock is not free).
    void Begin() noexcept {
        if (active()) started_ = Clock::now();
    }
    // Waits out the rest of the call's recorded duration, unless pace = instant.
    void Pace(Op op, std::int32_t call) const noexcept;

    // A call of an operation that returns a code: its recorded result, then
    // the descriptor's fields as the recording left them (see Describe).
    // ProcessData also stores the recorded frequencies. A call beyond the
    // recording fails with kWrongState and a text that says so.
    Status Coded(Op op, std::int32_t call, ModuleDescriptor* desc, double* frequency) noexcept;
    // QMX27_CreateLChannel's word: lchannel.<N>, else a refused word.
    std::uint32_t Channel(std::int32_t call) noexcept;
    // QMX27_Recv: recv.<N> with words.<N> placed (at most `wanted`).
    std::int32_t Receive(std::int32_t call, ModuleDescriptor* desc, std::uint32_t* buffer,
                         std::uint32_t wanted) noexcept;
    // QMX27_GetErrorString: text.<CODE>.<N>, text.<CODE>, else null; beyond
    // the recording the text of the last call beyond it for kWrongState, or
    // of the code's last recorded text. `own` is the library's text for
    // kWrongState.
    const char* Text(std::int32_t code, std::int32_t call, const char* own) const noexcept;

  private:
    // Fields after call `call` of `op`: the plain crate.*, ident.*, config.*
    // after a successful first call, then every desc.<Op>.<N>.<Field>.
    void Describe(Op op, std::int32_t call, bool succeeded, ModuleDescriptor* desc) const noexcept;
    Status Beyond(Op op, std::int32_t call) noexcept;

    const Scenario* recording_ = nullptr;
    Clock::time_point started_{};
    bool beyond_ = false;  // a call came that the recording does not hold
};

}  // namespace qmx27sim
