// Everything a scenario injects into the calls, in one place: the interrupt
// and the fault of a call as it begins (in a replay too: a recording ends a
// call so), and for the simulated module a code or receive count in place
// of its own and the config.* and freq.* values written after its work.
// A new injection is a function here, used by the operations or by
// SimulatedDevice.
#pragma once

#include <cstdint>
#include <optional>

#include "call_record.h"
#include "qmx27api.h"
#include "scenario.h"
#include "status.h"

namespace qmx27sim::injection {

// Sends the call's interrupt (the call then goes on as usual) and returns
// the fault that is to end it (Fault::None for none). In a replay `record`
// is the call's record, whose raise.* and fault.* come first.
Fault AtBegin(const Scenario& scenario, const CallRecord* record, Op op,
              std::int32_t call) noexcept;
// Raises the fault of call `call` of `op` (`record` as above); returns only
// for Fault::None. An unknown end in a replay says so on the standard error
// first.
void RaiseAt(const Scenario& scenario, const CallRecord* record, Op op, std::int32_t call,
             Fault fault) noexcept;

// The code injected into a call of an operation that returns one (non-zero
// replaces the module's work), and the count injected into QMX27_Recv.
std::optional<std::int32_t> Result(const Scenario& scenario, Op op, std::int32_t call) noexcept;
std::optional<std::int32_t> RecvCount(const Scenario& scenario, std::int32_t call) noexcept;

// After a successful Config: the config.* values the caller reads back.
void AfterConfig(const Scenario& scenario, ModuleDescriptor* desc) noexcept;
// After a successful ProcessData (call `call`): freq.<call>.<CH> for the
// `channels` channels of the configuration.
void AfterProcess(const Scenario& scenario, std::int32_t call, double* frequency,
                  std::int32_t channels) noexcept;

// A text set by text.<CODE> (null: none set).
const TextOrNull* Text(const Scenario& scenario, std::int32_t code) noexcept;

}  // namespace qmx27sim::injection
