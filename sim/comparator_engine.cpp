#include "comparator_engine.h"

#include <cmath>

namespace qmx27sim {
namespace {

// Margin in turns around the arcs of phases: far above the rounding of the
// phase (the double or the fixed-point form) and of the arcs' ends.
constexpr double kPhaseMargin = 0x1p-24;

// lo <= asin(c) / (2 pi) <= hi, in turns, for -1 <= c <= 1, by bisection on
// SinCosTurns (within 1e-15 of the sine; kSure more decides a side for sure).
// kFine: the bracket it stops at, far below kPhaseMargin.
void ArcsineTurns(double c, double& lo, double& hi) noexcept {
    constexpr double kSure = 0x1p-46;
    constexpr double kFine = 0x1p-28;
    const auto sine = [](double turns) {
        double s = 0.0, co = 0.0;
        SinCosTurns(turns, s, co);
        return s;
    };
    lo = -0.25;
    hi = 0.25;
    while (hi - lo > kFine) {
        const double mid = 0.5 * (lo + hi);
        const double s = sine(mid);
        if (s < c - kSure) {
            lo = mid;
        } else if (s > c + kSure) {
            hi = mid;
        } else {
            // The root is close to mid, on either side: close in from each.
            for (double r = mid; r - lo > kFine;) {
                const double m = 0.5 * (lo + r);
                (sine(m) < c - kSure ? lo : r) = m;
            }
            for (double l = mid; hi - l > kFine;) {
                const double m = 0.5 * (l + hi);
                (sine(m) > c + kSure ? hi : l) = m;
            }
            return;
        }
    }
}

}  // namespace

void Comparator::Prepare(const InputWave& wave, double high, double low) noexcept {
    high_ = high;
    low_ = low;
    armed_ = false;
    arm_ = MakeWatch(wave, low, true);
    fire_ = MakeWatch(wave, high, false);
    lap_ = MakeLap(arm_, fire_, wave.fixed_step());
    generation_ = wave.generation();
    step_ = wave.fixed_step();
}

void Comparator::Follow(const InputWave& wave) noexcept {
    if (wave.generation() != generation_) {
        const bool armed = armed_;
        Prepare(wave, high_, low_);
        armed_ = armed;
        return;
    }
    const std::uint64_t step = wave.fixed_step();
    if (step == step_) return;
    step_ = step;
    for (Watch* watch : {&arm_, &fire_}) {
        watch->maybe.reach = ReachOf(watch->maybe, step);
        watch->sure.reach = ReachOf(watch->sure, step);
    }
    lap_ = MakeLap(arm_, fire_, step);
}

// How the comparator moves to an arc that is neither empty nor everything.
Comparator::Reach Comparator::ReachOf(const Arc& arc, std::uint64_t step) noexcept {
    if (arc.reach == Reach::None || arc.reach == Reach::All) return arc.reach;
    return step == 0                ? Reach::Still
           : step <= arc.length     ? Reach::Forward
           : 0 - step <= arc.length ? Reach::Backward
                                    : Reach::Walk;
}

// Arcs of phases where offset + amplitude * sin could be (outer) or surely is
// (not outer) below (or above) `level`, with the slack and kPhaseMargin to
// spare. The input is clipped to the front end's range before the
// comparator, which matters only for a level at the range's end: the clipped
// input is never beyond it.
Comparator::Watch Comparator::MakeWatch(const InputWave& wave, double level, bool below) noexcept {
    const InputSignal& signal = wave.signal();
    if (below ? level <= kInputMinVolts : level >= kInputMaxVolts) {
        Watch never;
        never.level = level;
        never.below = below;
        return never;  // both arcs empty: no sample decides
    }
    const double window = wave.noise_window();
    const auto arc_for = [&](double t, bool outer) {
        Arc arc;
        bool all = false, none = false;
        double from = 0.0, to = 0.0;  // turns
        if (signal.amplitude == 0.0) {
            // Every sample is the offset itself.
            all = below ? signal.offset < t : signal.offset > t;
            none = !all;
        } else {
            const double c =
                ((below == outer ? t + wave.slack() : t - wave.slack()) - signal.offset) /
                signal.amplitude;
            if (c != c) {
                all = outer;
                none = !outer;
            } else if (below ? c > 1.0 : c < -1.0) {
                all = true;
            } else if (below ? c <= -1.0 : c >= 1.0) {
                none = true;
            } else {
                // sin(2 pi p) = c at p = a and p = 0.5 - a; below c on (0.5 - a, 1 + a).
                double lo = 0.0, hi = 0.0;
                ArcsineTurns(c, lo, hi);
                const double m = outer ? kPhaseMargin : -kPhaseMargin;
                if (below) {
                    from = 0.5 - (outer ? hi : lo) - m;
                    to = 1.0 + (outer ? hi : lo) + m;
                } else {
                    from = (outer ? lo : hi) - m;
                    to = 0.5 - (outer ? lo : hi) + m;
                }
                all = to - from >= 1.0;
                none = !(to > from);
            }
        }
        if (all) {
            arc.length = ~std::uint64_t{0};  // one phase short, which only `sure` uses
            arc.reach = Reach::All;
        } else if (!none) {
            double f = FractionalPart(from);
            if (f >= 1.0) f = 0.0;
            arc.start = ToFixedTurns(f);
            arc.length = ToFixedTurns(to - from);
            arc.reach = Reach::Still;  // any but None and All, for ReachOf
            arc.reach = ReachOf(arc, wave.fixed_step());
        }
        return arc;
    };
    Watch watch;
    watch.level = level;
    watch.widened = below ? level + window : level - window;
    watch.past = below ? level - window : level + window;
    watch.below = below;
    watch.maybe = arc_for(watch.widened, true);
    watch.sure = arc_for(watch.past, false);
    return watch;
}

// The whole-turn shortcut for these arcs at this step, where it applies (see Lap).
Comparator::Lap Comparator::MakeLap(const Watch& arm, const Watch& fire,
                                    std::uint64_t step) noexcept {
    Lap lap;
    if (arm.maybe.reach != Reach::Forward || fire.maybe.reach != Reach::Forward) return lap;
    const std::uint64_t gap =
        arm.maybe.start - fire.maybe.start;  // firing arc start to arming arc start
    if (gap < fire.maybe.length || 0 - gap < arm.maybe.length) return lap;  // the arcs overlap
    lap.usable = true;
    lap.turn = ~std::uint64_t{0} / step;
    lap.rest = ~std::uint64_t{0} % step + 1;
    if (lap.rest == step) {
        ++lap.turn;
        lap.rest = 0;
    }
    lap.arm_shift = (step - gap % step) % step;
    // Offsets from `from` up to the step are in the sure arc; else none count as sure.
    const auto sure_from = [step](const Watch& w) {
        const std::uint64_t from = w.sure.start - w.maybe.start;
        return w.sure.length > 0 && from < step && w.sure.length >= step - from ? from : step;
    };
    lap.arm_sure_from = sure_from(arm);
    lap.fire_sure_from = sure_from(fire);
    return lap;
}

// Whether the sample at `index`, which `watch.maybe` holds, arms (or fires)
// the comparator. A sample arms when it plus its noise is below the level; the
// approximate sine decides unless it lands within the slack of the level, and
// then the clean sample decides.
inline bool Comparator::Decides(const InputWave& wave, const Watch& watch, std::uint64_t phase,
                                std::int64_t first_sample, std::uint32_t index) noexcept {
    const double noise = wave.Noise(first_sample + index);
    const double approximate = wave.Approximate(phase);
    const double beyond =
        watch.below ? watch.level - (approximate + noise) : approximate + noise - watch.level;
    if (beyond > wave.slack()) return true;
    if (beyond < -wave.slack()) return false;
    return DecidesExactly(wave, watch, noise, first_sample, index);
}

bool Comparator::DecidesExactly(const InputWave& wave, const Watch& watch, double noise,
                                std::int64_t first_sample, std::uint32_t index) noexcept {
    const double v = wave.CleanSample(first_sample, index);
    if (watch.below) return v < watch.widened && (v < watch.past || v + noise < watch.level);
    return v > watch.widened && (v > watch.past || v + noise > watch.level);
}

// The comparator goes from one phase arc where its state may change to the
// next, skipping the samples between; noise is drawn only where it could
// decide.
GateCounts Comparator::Run(const InputWave& wave, std::int64_t first_sample, std::uint32_t from,
                           std::uint32_t to) noexcept {
    const std::uint64_t step = wave.fixed_step();
    const Lap lap = lap_;
    const std::uint64_t fire_start = fire_.maybe.start;
    std::uint64_t phase =
        wave.fixed_phase() + (static_cast<std::uint64_t>(first_sample) + from) * step;
    bool armed = armed_;
    std::uint32_t edges = 0, first = 0, last = 0;
    std::uint32_t i = from;
    while (i < to) {
        const Watch& watch = armed ? fire_ : arm_;
        const Arc& arc = watch.maybe;
        const std::uint64_t into = phase - arc.start;
        if (into >= arc.length && arc.reach != Reach::All) {
            const std::uint32_t left = to - i;
            std::uint64_t skip = left;
            if (arc.reach == Reach::Forward) {
                skip = ~into / step + 1;
            } else if (arc.reach == Reach::Backward) {
                skip = (into - arc.length) / (0 - step) + 1;
            } else if (arc.reach == Reach::Walk) {
                skip = 1;
                for (std::uint64_t p = phase + step; skip < left && p - arc.start >= arc.length;
                     p += step)
                    ++skip;
            }  // None, Still: never again
            if (skip >= left) break;
            i += static_cast<std::uint32_t>(skip);
            phase += skip * step;
        }
        if (phase - watch.sure.start < watch.sure.length ||
            Decides(wave, watch, phase, first_sample, i)) {
            if (armed) {
                if (edges == 0) first = i;
                ++edges;
                std::uint64_t offset = phase - fire_start;
                if (lap.usable && offset < step) {
                    // Whole turns while both of each turn's decisions are sure.
                    std::uint64_t at = i;
                    for (;;) {
                        std::uint64_t arming = offset + lap.arm_shift;
                        arming -= arming >= step ? step : 0;
                        const bool extra = offset < lap.rest;
                        const std::uint64_t next = at + lap.turn + (extra ? 1 : 0);
                        const std::uint64_t next_offset = offset - lap.rest + (extra ? step : 0);
                        if (arming < lap.arm_sure_from || next_offset < lap.fire_sure_from ||
                            next >= to)
                            break;
                        at = next;
                        offset = next_offset;
                        ++edges;
                    }
                    i = static_cast<std::uint32_t>(at);
                    phase = fire_start + offset;
                }
                last = i;
            }
            armed = !armed;
        }
        ++i;
        phase += step;
    }
    armed_ = armed;
    return {edges, first, last};
}

}  // namespace qmx27sim
