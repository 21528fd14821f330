// How the run acts on an interrupt, in one place. The console's handler only
// records the interrupt (console::Interrupted); the run acts on it between
// library calls, through Call:
//
// - A call of the run itself (CallKind::Run: bring-up, channels,
//   configuration, start, receives, conversions) is not made once an
//   interrupt has come. The run then reports nothing more and takes its way
//   out: through the stop step if acquisition runs (MeasurementRun), then
//   the closing tail (Close).
// - A call of the way out (CallKind::WindDown: the stop step, the library's
//   texts, Close) is made also after an interrupt.
// - A call during which an interrupt came is not reported: neither its result
//   nor the text of its failure.
// - A failure that would skip the stop step (a failed conversion) does not
//   skip it once an interrupt has come, before or while its text is
//   fetched or written: acquisition still runs, and the interrupt stops it.
//
// The closing tail always runs, and an interrupted run ends there, after
// Close, as interrupted (console::EndInterrupted).
#pragma once

#include "console.h"
#include "qmx27api.h"

namespace sequence {

enum class CallKind { Run, WindDown };

enum class Called {
    NotMade,     // an interrupt had come before the call of the run
    Unreported,  // made; an interrupt came during it
    Reported,    // made; its result is reported
};

template <typename Operation>
Called Call(CallKind kind, Operation&& operation) {
    const bool interrupted_before = console::Interrupted();
    if (interrupted_before && kind == CallKind::Run) return Called::NotMade;
    operation();
    console::ReclaimAfterLibraryCall();
    return console::Interrupted() == interrupted_before ? Called::Reported : Called::Unreported;
}

// Writes the library's text for a failure `code`, fetched under the rule:
// not written when an interrupt came while it was fetched.
inline void ReportLibraryText(QMX27_Result code) {
    const char* text = nullptr;
    if (Call(CallKind::WindDown, [&] { text = QMX27_GetErrorString(code); }) == Called::Reported) {
        console::WriteLibraryText(text);
    }
}

}  // namespace sequence
