/*
 * Draws line plots into the current ImGui window. A Plot object spans one drawing: its constructor
 * claims the room, sets up the mapping from data to screen, draws background, grid and labels and
 * pushes a clip rectangle, which the destructor pops. Calls in between map their values through
 * that transform and add to the same draw list. Line data is split into runs wherever there is a
 * gap, and each run goes to draw_styled_polyline, which makes it solid, dashed or dotted.
 */
#include "ui/plot/plot.hpp"

#include "ui/plot/polyline.hpp"
#include "ui/plot/simd.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plexa::ui::plot {

// Screen y grows downwards, so y is measured up from the bottom edge. With x starting at 0, a span
// of 10 and pixels 100 to 300, the value 2.5 lands on 150. An empty span maps to the left or
// bottom edge instead of dividing by zero.
ImVec2 Transform::to_screen(double px, double py) const {
  double sx = x.span() != 0 ? (px - x.min) / x.span() : 0.0;
  double sy = y.span() != 0 ? (py - y.min) / y.span() : 0.0;
  return ImVec2(static_cast<float>(min.x + sx * (max.x - min.x)), static_cast<float>(max.y - sy * (max.y - min.y)));
}

// The inverse of to_screen. Nothing is clamped, so a position outside the rectangle gives a value
// outside the range.
PlotPoint Transform::to_plot(ImVec2 p) const {
  double w = max.x - min.x, h = max.y - min.y;
  double fx = w != 0 ? (p.x - min.x) / w : 0.0;
  double fy = h != 0 ? (max.y - p.y) / h : 0.0;
  return {x.min + fx * x.span(), y.min + fy * y.span()};
}

// Rounds the raw distance to 1, 2, 5 or 10 times a power of ten, so `target` is only approached.
// For 0 to 97 and target 5, raw is 19.4, mag 10 and f 1.94, which gives step 20 and ticks 0, 20,
// 40, 60 and 80. An empty or non-finite range gives no ticks.
std::vector<double> nice_ticks(double min, double max, int target) {
  std::vector<double> out;
  if (!std::isfinite(min) || !std::isfinite(max) || max <= min || target < 1) return out;
  double raw = (max - min) / target;
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double f = raw / mag;
  double step = (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * mag;
  // The small slack keeps ticks at both ends that rounding would otherwise push just outside the
  // range.
  for (double v = std::ceil(min / step - 1e-9) * step; v <= max + step * 1e-9; v += step) {
    // Adding steps up can leave a tiny remainder where zero is meant, which could be labelled as
    // -0.
    out.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
  }
  return out;
}

std::string tick_label(double value, double step) {
  // Just enough decimals to tell steps apart: 0.05 needs 2, 0.1 needs 1, and steps of 1 or more
  // need none. The slack stops a rounding error in the logarithm from adding a digit.
  int dec = step > 0 && step < 1 ? static_cast<int>(std::ceil(-std::log10(step) - 1e-9)) : 0;
  return fmt::format("{:.{}f}", value, std::clamp(dec, 0, 6));
}

namespace {
std::vector<ImVec2>& scratch() {
  static thread_local std::vector<ImVec2> v;
  return v;
}
}  // namespace

Plot::Plot(std::string_view id, const PlotOptions& opts) : run_(scratch()) {
  // Keeps the fixed "##plot" id below distinct between plots in one window; the destructor pops
  // it.
  ImGui::PushID(id.data(), id.data() + id.size());
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  float h = opts.height > 0 ? opts.height : avail.y;
  // At least one pixel each way, because InvisibleButton does not accept a size of zero.
  ImVec2 size(std::max(avail.x, 1.0f), std::max(h, 1.0f));
  ImGui::InvisibleButton("##plot", size);
  hovered_ = ImGui::IsItemHovered();
  dl_ = ImGui::GetWindowDrawList();
  tf_.min = ImVec2(pos.x + opts.margins.left, pos.y + opts.margins.top);
  tf_.max = ImVec2(pos.x + size.x - opts.margins.right, pos.y + size.y - opts.margins.bottom);
  tf_.x = opts.x;
  tf_.y = opts.y;
  if (opts.background) dl_->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), opts.background);
  if (opts.grid || opts.axes) {
    float fs = ImGui::GetFontSize() * 0.85f;
    // Asks for about one tick per 90 pixels across and per 40 down, but at least two: an area 900
    // wide asks for 10.
    auto xt = nice_ticks(opts.x.min, opts.x.max, std::max(2, static_cast<int>((tf_.max.x - tf_.min.x) / 90)));
    auto yt = nice_ticks(opts.y.min, opts.y.max, std::max(2, static_cast<int>((tf_.max.y - tf_.min.y) / 40)));
    // The step is recovered from the first two ticks; a lone tick gets 1 and so a label without
    // decimals.
    double xs = xt.size() > 1 ? xt[1] - xt[0] : 1, ys = yt.size() > 1 ? yt[1] - yt[0] : 1;
    for (double v : xt) {
      ImVec2 p = tf_.to_screen(v, opts.y.min);
      if (opts.grid) dl_->AddLine(ImVec2(p.x, tf_.min.y), ImVec2(p.x, tf_.max.y), opts.grid_color);
      if (opts.axes) {
        std::string s = tick_label(v, xs);
        ImVec2 ts = ImGui::GetFont()->CalcTextSizeA(fs, FLT_MAX, 0, s.c_str());
        dl_->AddText(ImGui::GetFont(), fs, ImVec2(p.x - ts.x * 0.5f, tf_.max.y + 2), opts.axis_text, s.c_str());
      }
    }
    for (double v : yt) {
      ImVec2 p = tf_.to_screen(opts.x.min, v);
      if (opts.grid) dl_->AddLine(ImVec2(tf_.min.x, p.y), ImVec2(tf_.max.x, p.y), opts.grid_color);
      if (opts.axes) {
        std::string s = tick_label(v, ys);
        ImVec2 ts = ImGui::GetFont()->CalcTextSizeA(fs, FLT_MAX, 0, s.c_str());
        dl_->AddText(ImGui::GetFont(), fs, ImVec2(tf_.min.x - ts.x - 3, p.y - ts.y * 0.5f), opts.axis_text, s.c_str());
      }
    }
  }
  // Pushed only now because the axis labels lie outside the data area and would be cut away.
  dl_->PushClipRect(tf_.min, tf_.max, true);
}

Plot::~Plot() {
  dl_->PopClipRect();
  ImGui::PopID();
}

std::optional<PlotPoint> Plot::mouse() const {
  // Hovering covers the whole item, margins included, so the position is tested against the
  // transform as well.
  if (!hovered_) return std::nullopt;
  ImVec2 m = ImGui::GetIO().MousePos;
  if (!tf_.contains(m)) return std::nullopt;
  return tf_.to_plot(m);
}

void draw_styled_polyline(ImDrawList& dl, std::span<const ImVec2> pts, const LineStyle& st) {
  if (pts.size() < 2) return;
  if (st.dash == Dash::Solid) {
    add_polyline(dl, pts.data(), static_cast<int>(pts.size()), st.color, ImDrawFlags_None, st.width);
    return;
  }
  // Walks the path keeping the phase across segments so the pattern does not restart at each point.
  float period = st.dash == Dash::Dashed ? std::max(st.dash_length, 1.0f) * 2 : std::max(st.dot_spacing, 1.0f);
  // A dash and its gap each take half a period: a dash_length of 6 gives a period of 12, drawn
  // from phase 0 to 6 and skipped from 6 to 12. Dots have no drawn stretch; one is set where the
  // phase is exactly 0.
  float on = st.dash == Dash::Dashed ? period * 0.5f : 0.0f;
  float phase = 0.0f;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    ImVec2 a = pts[i - 1], b = pts[i];
    float dx = b.x - a.x, dy = b.y - a.y;
    float len = std::sqrt(dx * dx + dy * dy);
    // Repeated points would divide by zero below; skipping them leaves the phase as it was.
    if (len <= 0) continue;
    float t = 0;
    // Each step ends at the next change of the pattern or at the segment's end. With period 12,
    // phase 4 and a segment of 10, it draws 2, skips 6, draws 2 and hands phase 2 to the next
    // segment.
    while (t < len) {
      if (st.dash == Dash::Dashed) {
        float left = phase < on ? on - phase : period - phase;
        float step = std::min(left, len - t);
        if (phase < on) {
          dl.AddLine(ImVec2(a.x + dx * t / len, a.y + dy * t / len),
                     ImVec2(a.x + dx * (t + step) / len, a.y + dy * (t + step) / len), st.color, st.width);
        }
        t += step;
        phase = std::fmod(phase + step, period);
      } else {
        float step = std::min(period - phase, len - t);
        if (phase == 0.0f) {
          dl.AddCircleFilled(ImVec2(a.x + dx * t / len, a.y + dy * t / len), std::max(st.width * 0.6f, 0.6f), st.color,
                             4);
        }
        t += step;
        phase = std::fmod(phase + step, period);
        // Rounding can leave the phase a hair short of a full period; without the snap to 0 the
        // exact test above would miss that dot.
        if (period - phase < 1e-4f) phase = 0.0f;
      }
    }
  }
}

void Plot::flush(const LineStyle& style) {
  draw_styled_polyline(*dl_, run_, style);
  run_.clear();
}

namespace {
// The screen points of one line call; grown only, never cleared value by value.
struct PointBuffer {
  std::unique_ptr<ImVec2[]> data;
  std::size_t capacity = 0;
  // Growing drops the old contents, and new memory is uninitialised, so callers may read only what
  // they wrote. The buffer is shared by the whole thread, and a larger request makes earlier
  // pointers invalid.
  ImVec2* reserve(std::size_t n) {
    if (n > capacity) {
      data = std::make_unique_for_overwrite<ImVec2[]>(n);
      capacity = n;
    }
    return data.get();
  }
};
PointBuffer& point_buffer() {
  static thread_local PointBuffer b;
  return b;
}
}  // namespace

void Plot::line(std::span<const std::array<float, 2>> points, const LineStyle& style) {
  const double lo = tf_.x.min, hi = tf_.x.max;
  const std::size_t n = points.size();
  // Room for n is enough, as each input point adds at most one screen point and a flush starts
  // again at the front.
  ImVec2* const buf = point_buffer().reserve(n);
  std::size_t m = 0;
  auto flush_run = [&] {
    draw_styled_polyline(*dl_, std::span<const ImVec2>(buf, m), style);
    m = 0;
  };
  // Transform::to_screen with its terms hoisted (the same operations in the same order).
  const double xspan = tf_.x.span(), yspan = tf_.y.span(), ymin = tf_.y.min;
  const float left = tf_.min.x, width = tf_.max.x - tf_.min.x, bottom = tf_.max.y, height = tf_.max.y - tf_.min.y;
  auto to_screen = [&](double px, double py) {
    const double sx = xspan != 0 ? (px - lo) / xspan : 0.0;
    const double sy = yspan != 0 ? (py - ymin) / yspan : 0.0;
    return ImVec2(static_cast<float>(left + sx * width), static_cast<float>(bottom - sy * height));
  };
#if defined(__SSE2__)
  // x and y in the two lanes of one register: one division for both, each lane the scalar's steps.
  const bool lanes = simd_paths_enabled() && xspan != 0 && yspan != 0;
  // _mm_set_pd takes the high lane first, so x sits in the low lane and y in the high one. Empty
  // spans never get here: `lanes` leaves them to the scalar code.
  const __m128d origin = _mm_set_pd(ymin, lo), span = _mm_set_pd(yspan, xspan);
  const __m128d size = _mm_set_pd(height, width), base = _mm_set_pd(bottom, left);
  auto to_screen_lanes = [&](double px, double py, ImVec2* out) {
    const __m128d s = _mm_div_pd(_mm_sub_pd(_mm_set_pd(py, px), origin), span);
    const __m128d t = _mm_mul_pd(s, size);
    // Takes the low lane from the sum and the high lane from the difference: x is left plus its
    // offset, y is bottom minus its offset.
    const __m128d r = _mm_move_sd(_mm_sub_pd(base, t), _mm_add_pd(base, t));
    _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_cvtpd_ps(r));
  };
#endif
  for (std::size_t i = 0; i < n; ++i) {
    double x = points[i][0], y = points[i][1];
    // The common case first: a finite point inside the x range.
    if (x >= lo && x <= hi && y - y == 0.0 && x - x == 0.0) {
#if defined(__SSE2__)
      if (lanes) {
        to_screen_lanes(x, y, buf + m++);
        continue;
      }
#endif
      buf[m++] = to_screen(x, y);
      continue;
    }
    // A NaN or infinite value ends the run, so the points on either side of it are not joined.
    if (!std::isfinite(y) || !std::isfinite(x)) {
      flush_run();
      continue;
    }
    // Skip points whose neighbours on both sides lie beyond the same edge.
    if (x < lo || x > hi) {
      // A missing neighbour counts as outside. With lo at 0 and x values -3, -2, -1 and 4, the
      // first two are dropped but -1 stays, because the segment from it to 4 enters the plot; the
      // clip rectangle cuts off the rest.
      bool prev_out_lo = i == 0 || points[i - 1][0] < lo, next_out_lo = i + 1 >= n || points[i + 1][0] < lo;
      bool prev_out_hi = i == 0 || points[i - 1][0] > hi, next_out_hi = i + 1 >= n || points[i + 1][0] > hi;
      if ((x < lo && prev_out_lo && next_out_lo) || (x > hi && prev_out_hi && next_out_hi)) {
        flush_run();
        continue;
      }
    }
    buf[m++] = to_screen(x, y);
  }
  flush_run();
}

// Unlike the overload above, this one keeps points up to a whole span beyond either edge, -10 to
// 20 for a range of 0 to 10, and breaks the line at those further out. Surplus values in the
// longer span are ignored.
void Plot::line(std::span<const double> xs, std::span<const double> ys, const LineStyle& style) {
  run_.clear();
  std::size_t n = std::min(xs.size(), ys.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(xs[i]) || !std::isfinite(ys[i]) || xs[i] < tf_.x.min - tf_.x.span() ||
        xs[i] > tf_.x.max + tf_.x.span()) {
      flush(style);
      continue;
    }
    run_.push_back(tf_.to_screen(xs[i], ys[i]));
  }
  flush(style);
}

void Plot::hline(double y, ImU32 color, float width) {
  // Only the y of the mapped point is used; the x passed in just completes the pair.
  float sy = tf_.to_screen(tf_.x.min, y).y;
  dl_->AddLine(ImVec2(tf_.min.x, sy), ImVec2(tf_.max.x, sy), color, width);
}

void Plot::vline(double x, ImU32 color, float width) {
  float sx = tf_.to_screen(x, tf_.y.min).x;
  dl_->AddLine(ImVec2(sx, tf_.min.y), ImVec2(sx, tf_.max.y), color, width);
}

void Plot::text(double x, double y, std::string_view s, ImU32 color, ImVec2 anchor, float size) {
  ImFont* f = ImGui::GetFont();
  float fs = size > 0 ? size : ImGui::GetFontSize();
  ImVec2 ts = f->CalcTextSizeA(fs, FLT_MAX, 0, s.data(), s.data() + s.size());
  ImVec2 p = tf_.to_screen(x, y);
  // The anchor is a fraction of the text's size: 0, 0 puts its top left corner on the point, 0.5,
  // 0.5 centres it and 1, 1 puts its bottom right corner there. The end pointer is passed because
  // a string_view need not end in a null.
  dl_->AddText(f, fs, ImVec2(p.x - ts.x * anchor.x, p.y - ts.y * anchor.y), color, s.data(), s.data() + s.size());
}

}  // namespace plexa::ui::plot
