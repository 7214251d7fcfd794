#pragma once
// Pure texts and positions of the footer and the time axis.
#include "viewer/signal/types.hpp"
#include "viewer/window_types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::viewer::sections::readout {

struct CursorSample {
  std::optional<std::size_t> index;  // window sample under the cursor, none over blank padding
  double time = 0.0;
};
// The sample under a hover fraction, undoing the Stable sweep rotation and the blank padding. With
// `axis`, the drawn x of each of the pad + n points, the nearest drawn point is taken; a gap's length
// (at `srate`; none without a rate) from any, no sample is, and the time is the cursor's.
CursorSample cursor_sample(double fraction, std::size_t n, std::size_t pad, std::size_t sweep, double end,
                           double window_sec, const std::vector<double>& times,
                           const std::vector<double>* axis = nullptr, double srate = 0.0);
// The x a marker at time `t` is drawn at: its own time on an axis at the stamps; on the live sweep's
// even axis `xs`, the x of its sample through the rotation.
double marker_x(const plexa::viewer::WindowData& w, const plexa::viewer::signal::PreparedTraces& p,
                const std::vector<double>& xs, double t, double wsec);
// "MM:SS.ss" of t seconds after the timeline start.
std::string clock_text(double t, double timeline_start);
// "Cursor <time>[ | <channel text>]".
std::string cursor_label(const CursorSample& cs, double timeline_start, const plexa::viewer::ChannelTrace* hovered,
                         bool gate);
// Axis labels: relative seconds while following, MM:SS from the timeline start when paused (empty for
// a tick before it).
std::vector<std::string> axis_labels(float tick_span, bool follow, double window_sec, double end,
                                     double timeline_start);

enum class Transport { StepBackFine, StepBack, Toggle, StepForward, StepForwardFine };
struct Position {
  bool follow_live = true;
  double paused_view_end = 0.0;
};
// One transport action on the position (the arrow keys and buttons share it).
Position apply_transport(Position p, Transport t, double window_sec, double min_view_end, double timeline_end,
                         bool at_live_edge);

}  // namespace plexa::ui::views::viewer::sections::readout

namespace plexa::ui::views::viewer::sections::readout {

// "{:02}:{:02}" of whole seconds, halves away from zero, negatives as 0.
std::string duration_text(double seconds);
// The header's status line.
// A stream that stopped reads "stalled since MM:SS" (its newest sample, `stalled_since`, after the
// timeline start) where a flowing one reads "streaming". With `claimed_srate` the rate part says
// both: "stamps run at 125 Hz, stream claims 250 Hz".
std::string status_line(bool impedance, bool test_signal, std::size_t channels, double srate,
                        const std::optional<std::string>& montage, double timeline_start, double timeline_end,
                        std::optional<double> battery, std::optional<double> stalled_since = std::nullopt,
                        std::optional<double> claimed_srate = std::nullopt);
// The header's state pill text.
const char* state_pill(bool impedance, bool test_signal, bool recording);
// The minimap's middle label.
std::string minimap_status(bool follow, double span, double window_sec, double end, double timeline_start);

struct MinimapBox {
  double start = 0.0, width = 0.0;  // fractions of the strip
};
MinimapBox minimap_box(bool follow, double window_sec, double span, double paused_view_end, double timeline_start);
// The view end a click at fraction p of the strip asks for.
double minimap_click_end(double p, double timeline_start, double span, double min_view_end, double timeline_end);

}  // namespace plexa::ui::views::viewer::sections::readout
