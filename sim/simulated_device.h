// The simulated module as the operations' device, with what the scenario
// injects into its calls (injection.h).
#pragma once

#include <atomic>

#include "device.h"
#include "module.h"
#include "scenario.h"

namespace qmx27sim {

class SimulatedDevice final : public Device {
  public:
    SimulatedDevice() noexcept = default;
    // Ends the background thread before the library goes.
    ~SimulatedDevice();
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;

    // Starts a session on `scenario`; `desc` is the descriptor of its Init.
    void Reset(const Scenario& scenario, const ModuleDescriptor* desc) noexcept;
    const ModuleDescriptor* descriptor() const noexcept { return module_.descriptor(); }
    const Status* LostPortions() const noexcept override { return &module_.recv_status(); }

    Status Init(std::int32_t call, ModuleDescriptor* desc) noexcept override;
    Status Open(std::int32_t call, ModuleDescriptor* desc, std::uint32_t conn_addr,
                std::uint16_t conn_port, const char* crate_id, std::int32_t slot,
                const char* firmware) noexcept override;
    std::uint32_t CreateChannel(std::int32_t call, std::int32_t phys, double* high, double* low,
                                std::int32_t option1, std::int32_t option2) noexcept override;
    Status Configure(std::int32_t call, ModuleDescriptor* desc) noexcept override;
    Status Start(std::int32_t call, ModuleDescriptor* desc) noexcept override;
    std::int32_t Receive(std::int32_t call, ModuleDescriptor* desc, std::uint32_t* buffer,
                         std::uint32_t* second, std::uint32_t wanted,
                         std::int32_t timeout_ms) noexcept override;
    Status Process(std::int32_t call, ModuleDescriptor* desc, std::uint32_t* source,
                   std::uint32_t* dest, double* frequency,
                   std::uint32_t* word_count) noexcept override;
    Status Stop(std::int32_t call, ModuleDescriptor* desc) noexcept override;
    Status Close(std::int32_t call, ModuleDescriptor* desc) noexcept override;
    const char* Text(std::int32_t call, std::int32_t code, const char* own) noexcept override;

  private:
    // A non-zero injected code in place of `work()`'s status.
    template <class Work>
    Status Coded(Op op, std::int32_t call, const Work& work) noexcept;

    // The thread that acquires in the background, from a successful Init
    // at pace = real until Close, the next Init or the library's end.
    void StartBackground() noexcept;
    void EndBackground() noexcept;
    static void AcquireInTheBackground(void* device) noexcept;

    const Scenario* scenario_ = nullptr;
    Module module_;
    PortionLedger ledger_;  // kept from one Init to the next
    Background background_;
    platform::Thread thread_;
    std::atomic<bool> ending_{false};
};

}  // namespace qmx27sim
