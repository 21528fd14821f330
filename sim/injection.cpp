/*
 * Decides what a scenario or a replayed record does to a call. AtBegin sends the interrupt and
 * picks the fault; RaiseAt is handed a fault and carries it out. Where a record gives an interrupt
 * or a fault, it wins over the scenario's own setting, while the functions after these two ask the
 * scenario alone.
 */
#include "injection.h"

#include <cstdio>

#include "fault.h"
#include "text_writer.h"

namespace qmx27sim::injection {

Fault AtBegin(const Scenario& scenario, const CallRecord* record, Op op,
              std::int32_t call) noexcept {
    const bool raised = record != nullptr && record->interrupt_given;
    // The flag is tested and not the value, so a record that gives Interrupt::None sends nothing
    // even if the scenario names an interrupt for this call.
    SendInterrupt(raised ? record->interrupt : scenario.InterruptFor(op, call));
    if (record != nullptr && record->fault_given) return record->fault;
    return scenario.FaultFor(op, call);
}

void RaiseAt(const Scenario& scenario, const CallRecord* record, Op op, std::int32_t call,
             Fault fault) noexcept {
    // Simulated, such an end says nothing; replayed, it says what the
    // recording does not know.
    if (fault == Fault::Unknown && scenario.replay) {
        char buffer[256];
        TextWriter text(buffer);
        text.Text("QMX27 replay: the session ended during call ").Dec(call);
        CallName(text.Text(" of "), op)
            .Text(
                ", in a way the recording does not know (no fault, exit or interrupt was seen)"
                "; the replay ends here too\n");
        const std::string_view shown = text.View();
        std::fwrite(shown.data(), 1, shown.size(), stderr);
        // RaiseFault answers Fault::Unknown with std::_Exit, so the message is flushed before that
        // end.
        std::fflush(stderr);
    }
    // The exit status comes from the same source as the fault did in AtBegin, so a recorded exit
    // keeps its recorded status.
    const bool recorded = record != nullptr && record->fault_given;
    RaiseFault(fault, recorded ? record->exit_status : scenario.ExitStatusFor(op, call));
}

std::optional<std::int32_t> Result(const Scenario& scenario, Op op, std::int32_t call) noexcept {
    return scenario.ResultFor(op, call);
}

std::optional<std::int32_t> RecvCount(const Scenario& scenario, std::int32_t call) noexcept {
    return scenario.RecvFor(call);
}

void AfterConfig(const Scenario& s, ModuleDescriptor* desc) noexcept {
    // An unset value leaves its field as it was.
    if (s.config_fs) desc->Fs = *s.config_fs;
    if (s.config_base) desc->Base = *s.config_base;
    if (s.config_acq_time) desc->AcqTime = *s.config_acq_time;
    if (s.config_tbase_qnt) desc->TbaseQnt = *s.config_tbase_qnt;
    if (s.config_lchannel_count) desc->LChannelCount = *s.config_lchannel_count;
}

void AfterProcess(const Scenario& scenario, std::int32_t call, double* frequency,
                  std::int32_t channels) noexcept {
    for (std::int32_t ch = 0; ch < channels; ++ch) {
        if (const double* value = scenario.FreqFor(call, ch)) frequency[ch] = *value;
    }
}

const TextOrNull* Text(const Scenario& scenario, std::int32_t code) noexcept {
    return scenario.TextFor(code);
}

}  // namespace qmx27sim::injection
