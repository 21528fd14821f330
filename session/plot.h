// `qmx27session plot`: one self-contained SVG of a session. Frequency
// against time in a small panel per channel, and below them a timeline of
// the calls with their durations, the failures and how the recording ends.
// The data are decimated to the minimum and maximum per pixel column, so
// that the picture's size does not depend on the session's length.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "session_record.h"
#include "summary.h"

namespace qmx27session {

class Plot {
  public:
    // `scan`: the summary of a first pass over the same session, which gives
    // the time span and each channel's range.
    explicit Plot(const SessionSummary& scan);

    void Add(const Call& call);
    std::string Svg(const std::string& file, const SessionEnd& end) const;

    // Layout, in pixels.
    static constexpr int kWidth = 1000;
    static constexpr int kPanelHeight = 150;
    static constexpr int kPanelLeft = 66, kPanelRight = 12, kPanelTop = 22, kPanelBottom = 30;
    static constexpr int kLaneHeight = 20;
    static constexpr int kTimelineLeft = 250, kTimelineRight = 20;
    // A panel spans at least this much of its channel's mean frequency.
    static constexpr double kMinSpanPpm = 20.0;

  private:
    struct Column {
        std::uint32_t count = 0;
        double min = 0.0, max = 0.0;
        bool min_first = true;  // the minimum came before the maximum
        double first_t = 0.0;   // time of the first value, seconds
    };
    struct Lane {
        std::vector<double> busy;         // microseconds of calls within each column
        std::vector<std::uint8_t> marks;  // 1: a call started there, 2: failed, 4: did not return
    };
    // A failed call, named in the picture: its place, its column in its
    // lane, what failed and what the program said (a code's text once
    // asked for).
    struct Named {
        std::uint64_t index = 0;
        std::size_t column = 0;
        FailureKind kind;
    };
    static constexpr std::size_t kMaxNamed = 200;  // named on hover; the legend lists fewer
    static constexpr std::size_t kLegendLines = 8;
    struct Panel {
        int channel = 0;
        double f0 = 0.0, f1 = 1.0;                // its frequency range
        int x = 0, y = 0, width = 0, height = 0;  // plot area
        std::vector<Column> columns;
    };

    const SessionSummary& scan_;
    double span_s_ = 0.0;  // time axis 0..span_s_
    std::vector<Panel> panels_;
    std::array<int, kMaxLChannels> panel_of_{};  // -1: no panel
    std::array<Lane, kOpCount> lanes_{};
    std::vector<Named> named_;
    std::uint64_t failed_ = 0;
    int timeline_width_ = 0;
    int rows_ = 0;
    SessionClock clock_;
};

// Ticks for an axis from lo to hi: about `count` round values within it.
std::vector<double> Ticks(double lo, double hi, int count);

}  // namespace qmx27session
