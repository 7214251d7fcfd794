/*
 * Draws the motion channels as stacked traces beside a column of labels and swatches.
 * prepare_motion copies the window's samples into a cache, scales them by their unit and shifts
 * each channel to its own row; it does so only when a hash of its inputs has changed. render_acc
 * calls it before drawing and then reads the cached traces. In Stable mode the traces are rotated
 * and padded to go with the x values handed in, otherwise x is the time counted back from the
 * window's end.
 */
#include "ui/views/viewer/panels/motion.hpp"

#include "ui/components/item_probe.hpp"
#include "ui/fonts.hpp"
#include "ui/plot/plot.hpp"
#include "ui/views/viewer/sections/layout.hpp"
#include "ui/views/viewer/sections/sections.hpp"
#include "ui/views/viewer/modals/trace_style_editor.hpp"
#include "viewer/signal/dsp.hpp"
#include "util/siphash.hpp"
#include "util/text.hpp"
#include "ui/views/viewer/sections/label_column.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace plexa::ui::views::viewer::panels::motion {

using sections::u32;

namespace {

// NaN samples are skipped. Empty or all-NaN input gives 0, which is why the callers put a floor
// under their divisor.
double largest_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v)
    if (!std::isnan(x)) m = std::max(m, std::abs(x));
  return m;
}
}  // namespace

UnitRule unit_rule(std::string_view unit) {
  // Compared before trimming and lower-casing, so only this exact spelling matches; "Level" ends
  // up as Fitted.
  if (unit == "level") return UnitRule::Level;
  std::string_view t = util::trim(unit);
  // The sign takes two bytes in UTF-8, so its size comes from the string. With it removed, "±G" is
  // lower-cased to "g" and counts as Gravity.
  constexpr std::string_view kPlusMinus = "\u00B1";
  while (t.starts_with(kPlusMinus)) t.remove_prefix(kPlusMinus.size());
  std::string u = util::ascii_lower(t);
  if (u == "g" || u == "g0" || u == "g\u2080") return UnitRule::Gravity;
  if (u == "m/s\u00B2" || u == "m/s^2" || u == "m/s2" || u == "mps2") return UnitRule::MetresPerSecond2;
  if (u == "deg/s" || u == "dps" || u == "\u00B0/s") return UnitRule::DegreesPerSecond;
  return UnitRule::Fitted;
}

// Rewrites the samples in place so that a row is one unit high, from -0.5 to 0.5. Known units get
// a fixed divisor, which keeps amplitudes comparable between channels and windows; Fitted follows
// the data's own range. `scratch` is working space for the quantiles.
void normalize_motion(plexa::viewer::ChannelTrace& t, std::vector<double>& scratch) {
  auto& y = t.samples;
  if (y.empty()) return;
  // Removing the mean first takes out a constant part, so the trace swings around the middle of
  // its row.
  auto centred = [&](double divisor) {
    double sum = 0.0;
    for (double v : y) sum += v;
    const double mean = sum / static_cast<double>(y.size());
    for (double& v : y) v = (v - mean) / divisor;
  };
  switch (unit_rule(t.unit)) {
    case UnitRule::Level: {
      // Levels are not centred: 0 sits on the row's lower edge and the largest value reaches the
      // upper one, so with a peak of 4, 4 becomes 0.5. The floor of 1 keeps small levels small.
      const double d = std::max(1.0, largest_abs(y));
      for (double& v : y) v = v / d - 0.5;
      break;
    }
    case UnitRule::Gravity: centred(0.5); break;
    case UnitRule::MetresPerSecond2: centred(5.0); break;
    case UnitRule::DegreesPerSecond: centred(100.0); break;
    case UnitRule::Fitted: {
      const double lo = plexa::viewer::signal::quantile_linear(y, scratch, 0.0);
      const double hi = plexa::viewer::signal::quantile_linear(y, scratch, 1.0);
      // The 5 % term stops a tiny ripple on a large offset from filling the row: for 100 to 101
      // the divisor is 5.05, not 1, and the trace spans about ±0.1. The last term covers input
      // that is all zero.
      const double d = std::max({hi - lo, 0.05 * largest_abs(y), 0.000001});
      const double mid = (lo + hi) / 2.0;
      for (double& v : y) v = (v - mid) / d;
      break;
    }
  }
}

// Samples are not hashed; the stream, the window's end and the sizes stand for them. Anything else
// that comes to influence prepare_motion's result must be added here, or old traces stay on
// screen.
std::uint64_t motion_cache_key(std::string_view stream, double window_end, double scale, std::size_t channels,
                               std::size_t times, plexa::viewer::DynamicsMode dynamics, std::size_t sweep_offset,
                               std::size_t pad_samples) {
  util::SipHasher13 h;
  h.write_str("acc");
  h.write_str(stream);
  h.write_f64(window_end);
  h.write_f64(scale);
  h.write_u64(channels);
  h.write_u64(times);
  h.write_str(to_string(dynamics));
  h.write_u64(sweep_offset);
  h.write_u64(pad_samples);
  return h.finish();
}

// Answers true when the traces were rebuilt and false when the cached ones still fit.
bool prepare_motion(plexa::viewer::MotionCache& cache, const plexa::viewer::WindowData& w, std::string_view stream,
                    double scale, plexa::viewer::DynamicsMode dynamics, std::size_t sweep_offset,
                    std::size_t pad_samples, std::vector<double>& scratch) {
  const std::uint64_t key =
      motion_cache_key(stream, w.end, scale, w.motion.size(), w.times.size(), dynamics, sweep_offset, pad_samples);
  if (key == cache.key) return false;
  auto& out = cache.traces;
  out.resize(w.motion.size());
  for (std::size_t i = 0; i < w.motion.size(); ++i) {
    out[i].label = w.motion[i].label;
    out[i].unit = w.motion[i].unit;
    out[i].samples.assign(w.motion[i].samples.begin(), w.motion[i].samples.end());
    // Entries are reused from one rebuild to the next, so the parts not filled here are cleared.
    out[i].contact.reset();
    out[i].clean.reset();
  }
  const double g = scale >= 0.05 ? scale : 0.05;  // NaN counts as 0.05
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n; ++i) {
    normalize_motion(out[i], scratch);
    // The first channel gets the top row: with three channels the offsets are 2, 1 and 0. The gain
    // is applied before the offset, so it stretches a trace around its own row.
    const double offset = static_cast<double>(n - 1 - i);
    for (double& v : out[i].samples) v = offset + g * v;
  }
  // Padding has to follow the rotation, otherwise the NaN samples would be rotated along with the
  // data.
  if (dynamics == plexa::viewer::DynamicsMode::Stable) {
    plexa::viewer::signal::rotate_traces_right(out, sweep_offset);
    if (pad_samples > 0)
      for (auto& t : out) plexa::viewer::signal::left_pad_nan(t.samples, pad_samples);
  }
  // Stored last, so a rebuild cut short by an exception is tried again on the next call.
  cache.key = key;
  return true;
}

namespace {
void label_column(const ViewerColors& c, const plexa::viewer::WindowData& w,
                  const std::vector<plexa::viewer::trace_style::ResolvedTraceStyle>& styles, float height,
                  plexa::viewer::TraceStyle& trace_style) {
  const sections::label_column::Frame column("##acc_labels", c, height);
  ImDrawList* dl = column.draw_list();
  const ImVec2 o = column.origin();
  const std::size_t n = w.motion.size();
  // Leaves before the row height is worked out, which divides by n.
  if (n == 0) return;
  // Rows share the panel's nominal height, whatever height it was given.
  const float r = 110.0f / static_cast<float>(n);
  // Four channels give rows of 27.5 and the larger font; five give 22 and the smaller one.
  const float fs = r < 24 ? 11.0f : 13.0f;
  ImFont* mono = fonts::get(fonts::Family::Monospace, fs);
  sections::label_column::rows(dl, o.x, o.y, o.y + height, n, r, [&](std::size_t i, const auto& row) {
    const std::string& name = w.motion[i].label;
    // The tag keeps these popups apart from those of other panels, and the popup edits the passed
    // style map directly.
    sections::label_column::swatch(dl, row, "motion", i, name, styles, trace_style.channels);
    const ImVec2 ts = mono->CalcTextSizeA(fs, FLT_MAX, 0, name.c_str());
    dl->AddText(mono, fs, ImVec2(row.a.x + 22, row.cy - ts.y * 0.5f), u32(c.text), name.c_str());
  });
}
}  // namespace

void render_acc(const ViewerColors& c, const plexa::viewer::WindowData& w,
                const std::vector<plexa::viewer::trace_style::ResolvedTraceStyle>& styles,
                plexa::viewer::ViewerSettings& s, const std::shared_ptr<const std::vector<double>>& x_values,
                std::size_t sweep_offset, std::size_t pad_samples) {
  const float height = 110.0f;
  const bool stable = s.prefs.dynamics == plexa::viewer::DynamicsMode::Stable;
  const double W = s.prefs.window_sec;
  const ImVec2 o = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(o, ImVec2(o.x + ImGui::GetContentRegionAvail().x, o.y), u32(c.border), 0.5f);

  prepare_motion(s.caches.motion, w, s.runtime.selected_stream, s.prefs.scale, s.prefs.dynamics, sweep_offset,
                 pad_samples, s.scratch.quantile);
  const auto& traces = s.caches.motion.traces;

  // Without spacing the label column and the plot touch, so rows and traces line up. Both style
  // pushes are popped together at the end.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  label_column(c, w, styles, height, s.prefs.trace_style);
  ImGui::SameLine(0, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("##acc_plot", ImVec2(ImGui::GetContentRegionAvail().x, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  static thread_local std::vector<double> flow_x;
  const std::vector<double>* xs = nullptr;
  // Static because `xs` may point to it after the branch that picks it has ended.
  static const std::vector<double> kNone;
  if (stable) {
    xs = x_values ? x_values.get() : &kNone;
  } else {
    flow_x.resize(w.times.size());
    // An end of 10 and a time of 8 give -2, matching the axis from -W to 0.
    for (std::size_t k = 0; k < w.times.size(); ++k) flow_x[k] = w.times[k] - w.end;
    xs = &flow_x;
  }
  const std::size_t n = traces.size();
  // Zero or one channel still gets a full row, -0.5 to 0.5. Three channels give -0.5 to 2.5, which
  // centres each offset in its row.
  const double nn = n < 2 ? 1.0 : static_cast<double>(n);
  plot::PlotOptions opts;
  opts.height = height;
  opts.x = stable ? plot::Range{-W - 0.05, 0.05} : plot::Range{-W, 0.0};
  opts.y = {-0.5, (nn - 1) + 0.5};
  opts.background = u32(c.dimmed_surface);
  {
    plot::Plot pl(fmt::format("viewer_acc:{}", s.runtime.selected_stream), opts);
    static thread_local std::vector<std::array<float, 2>> pts;
    static thread_local sections::layout::Buckets buckets;
    const auto& tf = pl.transform();
    // Worked out once per frame, with at least one pixel of width, and shared by the traces since
    // they have the same x values.
    sections::layout::pixel_buckets(*xs, opts.x.min, opts.x.max, std::max(std::floor(tf.max.x - tf.min.x), 1.0f),
                                    buckets);
    for (std::size_t i = 0; i < n; ++i) {
      sections::layout::envelope_points(*xs, traces[i].samples, buckets, pts);
      pl.line(pts, sections::trace_line(styles, i));
    }
  }
  ImGui::EndChild();
  // Must directly follow EndChild, while the child is still the last item.
  components::item_probe::probe_last_item("motion:plot");
  ImGui::PopStyleVar(2);
}

}  // namespace plexa::ui::views::viewer::panels::motion
