// The signal on each physical input of the simulated module, and how it
// changes over the session: what the scenario's signal.<K>.* settings set.
#pragma once

namespace qmx27sim {

// The signal on one physical input: offset + amplitude * sin(2 pi f t + phase) + noise.
struct InputSignal {
    double frequency;  // Hz
    double amplitude;  // volts peak
    double offset;     // volts
    double noise;      // volts RMS
};

// How one input changes over the session. Times are seconds from the first
// Start after Init; a time of infinity means never.
struct InputChanges {
    double step_at = kNever;  // the frequency becomes step_frequency
    double step_frequency = 0.0;
    double sweep = 0.0;                 // Hz per second, added to the frequency
    double drift_ppm_per_minute = 0.0;  // the frequency moves by this, relative
    double dropout_at = kNever;         // the sine is gone (offset and noise stay) ...
    double dropout_for = 0.0;           // ... for this many seconds
    double amplitude_at = kNever;       // the amplitude becomes amplitude_to
    double amplitude_to = 0.0;
    static constexpr double kNever = 1e300;

    bool any() const noexcept {
        return step_at != kNever || sweep != 0.0 || drift_ppm_per_minute != 0.0 ||
               dropout_at != kNever || amplitude_at != kNever;
    }
};

}  // namespace qmx27sim
