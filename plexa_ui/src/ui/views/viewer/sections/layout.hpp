#pragma once
// The per-frame record the page hands to the sections, the height budget, and the helpers shared
// by the plots: envelope thinning and marker colours.
#include "backend/backend.hpp"
#include "theme/theme.hpp"
#include "ui/views/viewer/colors.hpp"
#include "ui/views/viewer/state.hpp"
#include "viewer/trace_style/schemes.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plexa::ui::views::viewer::sections::layout {

struct SectionContext {
  std::optional<std::string> montage_label;
  std::vector<std::string> streams;
  const std::vector<plexa::viewer::ChannelTrace>* traces = nullptr;  // the active tab as the window holds it
  const plexa::viewer::signal::PreparedTraces* prepared = nullptr;
  std::vector<plexa::viewer::trace_style::ResolvedTraceStyle> styles;
  double timeline_start = 0.0;
  double timeline_end = 0.0;
  double sample_rate = 0.0;
  std::optional<double> claimed_rate;   // what the stream claims when its stamps run at sample_rate
  std::optional<double> stalled_since;  // the newest sample's time stamp of a live stream that stopped
  double timeline_span = 0.0;
  double min_view_end = 0.0;
  std::size_t sweep_offset = 0;
  std::size_t pad_samples = 0;
  ViewerColors colors;
  std::shared_ptr<const std::map<std::string, std::string>> stream_labels;
  plexa::viewer::SharedWindow window;
  bool is_recording = false;
  bool development = false;
  bool at_live_edge = false;
  bool marker_stream_ready = false;
  bool gate_by_contact = false;
  bool file_mode = false;
  const backend::Backend* backend = nullptr;
};

struct ChromeHeights {
  float header = 56, toolbar = 40, minimap = 60;
};

struct Budget {
  float header = 0, toolbar = 0, minimap = 0, scope = 0, motion = 0, axis = 0, footer = 0;
};
// Footer and axis first, then header, toolbar and minimap at their stored heights, then the scope.
Budget height_budget(float available, const ChromeHeights& stored, float motion_height);
// True when a measured height differs from the stored one by more than 0.5.
bool needs_relayout(const ChromeHeights& stored, const ChromeHeights& measured);

// The spectrum column beside the plots: its width and gap, whether it spans scope and motion panel,
// and the motion panel's width then.
// What a label-column row of height h shows whole inside its clip (the row less 1 on every side):
// the name at the given size or the largest the clip holds, 0 when that is below a legible size;
// the contact dot's radius (0: none); the largest glyph the row holds.
inline constexpr float kMinNameSize = 8.0f;
inline constexpr float kMinRowGlyph = 7.0f;
struct RowLabel {
  float name_size = 0, dot_radius = 0, glyph_limit = 0;
};
RowLabel fit_row_label(float row_height, float part_size);
// Rows too small for their names show every k-th one at this size, as an axis labels its ticks; the
// rows between show theirs on hover.
inline constexpr float kStrideNameSize = 9.0f;
// That k for rows of height r: 1 when a row holds its name (fit_row_label), else the fewest rows
// that hold one name with a little space around it.
std::size_t name_stride(float row_height, float part_size);

struct PsdColumns {
  float psd = 0, gap = 0, motion_width = 0;
  bool spans = false;
};
PsdColumns psd_columns(float width, bool show_psd, float ratio, bool motion_available, bool show_motion,
                       float motion_height);
// The plots/spectrum ratio after a drag by dx over plots of width `base` (right of the labels).
float dragged_psd_ratio(float ratio, float dx, float base);

// Min/max thinning to the plot's pixel columns. A bucket is a run of consecutive samples whose x
// falls in one column; it gives its two extremes in time order, so a trace draws at most two points
// a column (x in order) whatever the window holds. When no run is longer than two samples the
// samples are drawn as they are.
using Buckets = plexa::viewer::PixelBuckets;
// The buckets of xs on a plot whose x range [x0, x1] spans `columns` pixel columns.
void pixel_buckets(std::span<const double> xs, double x0, double x1, float columns, Buckets& out);
// The points of ys over xs in those buckets (xs and ys as long as the buckets' n, else the shorter).
void envelope_points(std::span<const double> xs, std::span<const double> ys, const Buckets& b,
                     std::vector<std::array<float, 2>>& out);
// Refills the points of the buckets holding samples [from, from + count) of an envelope built by
// envelope_points from the same xs and buckets; false (nothing done) when `out` cannot be such an envelope.
bool envelope_update(std::span<const double> xs, std::span<const double> ys, const Buckets& b,
                     std::vector<std::array<float, 2>>& out, std::size_t from, std::size_t count);
// The number of points drawn before sample q.
std::size_t points_before(const Buckets& b, std::size_t q);

// A preset's own colour when its trimmed text matches, else one of six fixed colours by hash.
theme::Color32 resolve_marker_color(std::string_view text, const std::vector<plexa::viewer::MarkerPreset>& presets);
// The label lane (0..2) of a marker at time t among the window's sorted markers.
int marker_lane(double t, const std::vector<plexa::viewer::WindowMarker>* all);
// The label: trimmed, cut to 28 characters with "..." when longer, "Marker" when blank.
std::string marker_label(std::string_view text);
// Marker labels sit in a band of their three lanes above the channel rows, off the traces, once the
// window has markers at all (so the rows do not jump as markers scroll in and out). Its height in a
// scope `height` high: the lanes, at most a quarter of the scope; 0 without markers.
inline constexpr float kMarkerLanePitch = 15.0f;
inline constexpr float kMarkerLabelSize = 14.0f;
float marker_band(const plexa::viewer::WindowData* w, float height);
// One label's horizontal extent (pixels) and lane, in drawing order.
struct LabelBox {
  float x0 = 0, x1 = 0;
  int lane = 0;
};
// Which labels are drawn: one that would overlap a label already drawn in its lane is left out (its
// line stays, and hovering the line shows it).
std::vector<bool> shown_labels(const std::vector<LabelBox>& boxes);

}  // namespace plexa::ui::views::viewer::sections::layout
