// What the ten operations call into: the simulated module or the replay of
// a recording, chosen once at QMX27_Init. `call` is the operation's call
// number since that Init (from 1). The operations log, count and keep the
// texts of failures; a device does the work of each call.
#pragma once

#include <cstdint>

#include "call_record.h"
#include "qmx27api.h"
#include "status.h"

namespace qmx27sim {

class Device {
  public:
    virtual Status Init(std::int32_t call, ModuleDescriptor* desc) noexcept = 0;
    virtual Status Open(std::int32_t call, ModuleDescriptor* desc, std::uint32_t conn_addr,
                        std::uint16_t conn_port, const char* crate_id, std::int32_t slot,
                        const char* firmware) noexcept = 0;
    virtual std::uint32_t CreateChannel(std::int32_t call, std::int32_t phys, double* high,
                                        double* low, std::int32_t option1,
                                        std::int32_t option2) noexcept = 0;
    virtual Status Configure(std::int32_t call, ModuleDescriptor* desc) noexcept = 0;
    virtual Status Start(std::int32_t call, ModuleDescriptor* desc) noexcept = 0;
    virtual std::int32_t Receive(std::int32_t call, ModuleDescriptor* desc, std::uint32_t* buffer,
                                 std::uint32_t* second, std::uint32_t wanted,
                                 std::int32_t timeout_ms) noexcept = 0;
    virtual Status Process(std::int32_t call, ModuleDescriptor* desc, std::uint32_t* source,
                           std::uint32_t* dest, double* frequency,
                           std::uint32_t* word_count) noexcept = 0;
    virtual Status Stop(std::int32_t call, ModuleDescriptor* desc) noexcept = 0;
    virtual Status Close(std::int32_t call, ModuleDescriptor* desc) noexcept = 0;
    // The text for `code`; `own` is the library's own text for it.
    virtual const char* Text(std::int32_t call, std::int32_t code, const char* own) noexcept = 0;

    // Called as a call comes and once its work is done (before it is logged).
    virtual void Begin() noexcept {}
    virtual void End(Op /*op*/, std::int32_t /*call*/) noexcept {}

    // The recording's record of call `call` of `op`, for a device that plays
    // one back; null for the others.
    virtual const CallRecord* Recorded(Op /*op*/, std::int32_t /*call*/) noexcept {
        return nullptr;
    }
    // True when an interrupt must end the device's waits (a replay that
    // waits as the session did).
    virtual bool WaitsEndOnInterrupts() const noexcept { return false; }
    // What the last Receive that returned kRecvPortionsLost lost, where the
    // device tells it; null otherwise.
    virtual const Status* LostPortions() const noexcept { return nullptr; }

  protected:
    ~Device() = default;
};

}  // namespace qmx27sim
