#include "simulated_device.h"

#include "injection.h"

namespace qmx27sim {

SimulatedDevice::~SimulatedDevice() { EndBackground(); }

void SimulatedDevice::Reset(const Scenario& scenario, const ModuleDescriptor* desc) noexcept {
    EndBackground();
    scenario_ = &scenario;
    module_.Reset(scenario, desc, &ledger_, &background_);
}

void SimulatedDevice::AcquireInTheBackground(void* device) noexcept {
    SimulatedDevice& self = *static_cast<SimulatedDevice*>(device);
    for (;;) {
        self.background_.work.Wait();
        if (self.ending_.load()) return;
        while (!self.ending_.load() && self.module_.AcquireAhead()) {
        }
    }
}

void SimulatedDevice::StartBackground() noexcept {
    if (thread_.running() || scenario_->pace != Pace::Real) return;
    ending_.store(false);
    thread_.Start(&AcquireInTheBackground, this);  // without one, the calls compute it all
}

void SimulatedDevice::EndBackground() noexcept {
    if (!thread_.running()) return;
    ending_.store(true);
    background_.work.Give();
    thread_.Join();
    ending_.store(false);
}

template <class Work>
Status SimulatedDevice::Coded(Op op, std::int32_t call, const Work& work) noexcept {
    const std::optional<std::int32_t> injected = injection::Result(*scenario_, op, call);
    // An injected 0 counts as no injection: work() still runs and its own status is returned, so 0
    // cannot turn a module failure into success.
    if (injected.has_value() && *injected != 0) {
        Status status;
        status.code = *injected;
        return status;
    }
    return work();
}

Status SimulatedDevice::Init(std::int32_t call, ModuleDescriptor* desc) noexcept {
    Status status = Coded(Op::Init, call, [&] { return module_.Init(desc); });
    if (status.ok()) StartBackground();
    return status;
}

Status SimulatedDevice::Open(std::int32_t call, ModuleDescriptor* desc, std::uint32_t conn_addr,
                             std::uint16_t conn_port, const char* crate_id, std::int32_t slot,
                             const char* firmware) noexcept {
    return Coded(Op::Open, call, [&] {
        return module_.Open(desc, conn_addr, conn_port, crate_id, slot, firmware);
    });
}

std::uint32_t SimulatedDevice::CreateChannel(std::int32_t, std::int32_t phys, double* high,
                                             double* low, std::int32_t option1,
                                             std::int32_t option2) noexcept {
    return module_.CreateChannel(phys, high, low, option1, option2);
}

Status SimulatedDevice::Configure(std::int32_t call, ModuleDescriptor* desc) noexcept {
    return Coded(Op::Config, call, [&] {
        Status status = module_.Configure(desc);
        if (status.ok()) injection::AfterConfig(*scenario_, desc);
        return status;
    });
}

Status SimulatedDevice::Start(std::int32_t call, ModuleDescriptor* desc) noexcept {
    return Coded(Op::Start, call, [&] { return module_.Start(desc); });
}

std::int32_t SimulatedDevice::Receive(std::int32_t call, ModuleDescriptor* desc,
                                      std::uint32_t* buffer, std::uint32_t* second,
                                      std::uint32_t wanted, std::int32_t timeout_ms) noexcept {
    // A negative injected count fails the call: nothing placed, no portion taken.
    const std::optional<std::int32_t> injected = injection::RecvCount(*scenario_, call);
    if (injected.has_value() && *injected < 0) return *injected;
    // A count of zero or more still takes the module's path: an injected -3 has returned above,
    // while 0 or 100 is handed on with the call number.
    return module_.Receive(desc, buffer, second, wanted, timeout_ms, injected, call);
}

Status SimulatedDevice::Process(std::int32_t call, ModuleDescriptor* desc, std::uint32_t* source,
                                std::uint32_t* dest, double* frequency,
                                std::uint32_t* word_count) noexcept {
    return Coded(Op::ProcessData, call, [&] {
        Status status = module_.Process(desc, source, dest, frequency, word_count);
        if (status.ok()) {
            injection::AfterProcess(*scenario_, call, frequency, module_.lchannel_count());
        }
        return status;
    });
}

Status SimulatedDevice::Stop(std::int32_t call, ModuleDescriptor* desc) noexcept {
    return Coded(Op::Stop, call, [&] { return module_.Stop(desc); });
}

Status SimulatedDevice::Close(std::int32_t call, ModuleDescriptor* desc) noexcept {
    Status status = Coded(Op::Close, call, [&] { return module_.Close(desc); });
    if (status.ok()) EndBackground();
    return status;
}

const char* SimulatedDevice::Text(std::int32_t, std::int32_t code, const char* own) noexcept {
    const TextOrNull* set = injection::Text(*scenario_, code);
    // No entry keeps the device's own text, while an entry marked null gives a null pointer, which
    // callers must expect. Otherwise the pointer refers to the entry's own bytes and lasts only as
    // long as they do.
    if (set == nullptr) return own;
    return set->is_null ? nullptr : set->bytes.c_str();
}

}  // namespace qmx27sim
