/*
 * Holds the arithmetic behind the viewer's plots: sharing out height and width, sizing row labels,
 * thinning traces to pixel columns, and placing and colouring markers. The functions keep no state
 * between calls. For thinning, pixel_buckets runs first and its result feeds envelope_points,
 * after which envelope_update can refresh part of those points and points_before turns a sample
 * index into a point index. These agree because a thinned bucket k owns points 2k and 2k + 1.
 */
#include "ui/views/viewer/sections/layout.hpp"

#include "util/siphash.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plexa::ui::views::viewer::sections::layout {

// Each part takes what it wants from the remainder, so a short page starves the later ones and no
// height goes negative. With 200 available, stored heights of 56, 40 and 60 and a motion height of
// 100, footer and axis take 50 and 22, header 56, toolbar 40, and the minimap gets the last 32,
// leaving 0 for motion and scope.
Budget height_budget(float available, const ChromeHeights& stored, float motion_height) {
  Budget b;
  float h = std::max(available, 0.0f);
  b.footer = std::min(h, 50.0f);
  b.axis = std::max(std::min(h - b.footer, 22.0f), 0.0f);
  float r = std::max(h - b.footer - b.axis, 0.0f);
  b.header = std::min(std::max(stored.header, 0.0f), r);
  r -= b.header;
  b.toolbar = std::min(std::max(stored.toolbar, 0.0f), r);
  r -= b.toolbar;
  b.minimap = std::min(std::max(stored.minimap, 0.0f), r);
  r -= b.minimap;
  b.motion = std::min(std::max(motion_height, 0.0f), r);
  b.scope = r - b.motion;
  return b;
}

// A difference of exactly 0.5 does not count, so sub-pixel noise in one measured height does not
// trigger another layout.
bool needs_relayout(const ChromeHeights& s, const ChromeHeights& m) {
  return std::abs(s.header - m.header) > 0.5f || std::abs(s.toolbar - m.toolbar) > 0.5f ||
         std::abs(s.minimap - m.minimap) > 0.5f;
}

// A 12 high row has a clip of 10, so a part size of 14 is cut to 10 and the dot radius is 4.5. A 9
// high row has a clip of 7, below the legible 8, so the name is dropped while a dot of radius 3
// still fits.
RowLabel fit_row_label(float row_height, float part_size) {
  RowLabel f;
  const float clip = std::max(row_height - 2.0f, 0.0f);
  f.glyph_limit = clip;
  const float size = std::min(part_size, std::floor(clip));
  f.name_size = size >= kMinNameSize ? size : 0.0f;
  const float radius = std::min(7.0f, clip * 0.5f - 0.5f);
  f.dot_radius = radius >= 1.5f ? radius : 0.0f;
  return f;
}

std::size_t name_stride(float row_height, float part_size) {
  if (fit_row_label(row_height, part_size).name_size >= kMinNameSize) return 1;
  // Written as a negation so NaN is caught along with zero and negative heights, before the
  // division below.
  if (!(row_height > 0.0f)) return std::numeric_limits<std::size_t>::max();
  // A 5 high row needs 12 / 5 = 2.4 rows for one name, so every third row shows one.
  return static_cast<std::size_t>(std::ceil((kStrideNameSize + 3.0f) / row_height));
}

// At a width of 1000 and a ratio of 0.3 the plots and spectrum share 878, so the spectrum takes
// 263.4 plus a gap of 4. If it spans both panels, the motion panel keeps 732.6; otherwise it has
// the full width.
PsdColumns psd_columns(float width, bool show_psd, float ratio, bool motion_available, bool show_motion,
                       float motion_height) {
  PsdColumns c;
  const float a = std::max(width - 122.0f, 0.0f);
  if (show_psd && a > 10.0f) {
    c.psd = std::max(a * ratio, 80.0f);
    c.gap = 4.0f;
  }
  c.spans = motion_available && show_motion && motion_height > 0.0f && c.psd > 10.0f;
  c.motion_width = c.spans ? std::max(width - (c.gap + c.psd), 142.0f) : width;
  return c;
}

// Dragging right shrinks the spectrum: from 0.5, a dx of 100 over a base of 800 gives 0.375. The
// base is held to at least 1 so the division stays defined.
float dragged_psd_ratio(float ratio, float dx, float base) {
  return std::clamp(ratio - dx / std::max(base, 1.0f), 0.15f, 0.92f);
}

// With x range 0 to 4 over 2 columns, samples at 0, 1, 1.5, 2 and 3 fall in columns 0, 0, 0, 1, 1,
// giving starts {0, 3}. The starts begin at 0 and strictly increase, which the binary searches in
// the functions below depend on.
void pixel_buckets(std::span<const double> xs, double x0, double x1, float columns, Buckets& out) {
  out.starts.clear();
  out.n = xs.size();
  out.raw = true;
  const double span = x1 - x0;
  // The early return leaves raw set and starts empty, so input that cannot be bucketed is drawn
  // sample by sample. The negated comparisons also reject NaN.
  if (xs.empty() || !(span > 0.0) || !(columns >= 1.0f) || !std::isfinite(span)) return;
  const double per = static_cast<double>(columns) / span;
  // Off the plot x share the edge columns' runs (the clip hides them); an x that is not a number
  // stays in the run it interrupts.
  const double last = static_cast<double>(columns) - 1.0;
  // The column of x as drawn: the plot takes points in single precision.
  auto column = [&](double x, double current) {
    const double c = std::floor((static_cast<double>(static_cast<float>(x)) - x0) * per);
    if (std::isnan(c)) return current;
    return c >= 0.0 ? (c <= last ? c : last) : 0.0;
  };
  double current = column(xs[0], 0.0);
  std::size_t longest = 1, start = 0;
  out.starts.push_back(0);
  for (std::size_t i = 1; i < xs.size(); ++i) {
    const double c = column(xs[i], current);
    // Only the current column is compared, so an x that jumps back to an earlier column opens a
    // new run rather than joining the old one.
    if (c != current) {
      longest = std::max(longest, i - start);
      out.starts.push_back(i);
      start = i;
      current = c;
    }
  }
  longest = std::max(longest, xs.size() - start);
  // Two points per run would save nothing here, so the samples are passed through instead.
  if (longest <= 2) {
    out.starts.clear();
    return;
  }
  out.raw = false;
}

namespace {
// The two extremes of samples [start, stop), in time order.
inline void envelope_bucket(std::span<const double> xs, std::span<const double> ys, std::size_t start, std::size_t stop,
                            std::array<float, 2>* out) {
  // Ignores non-finite values once a finite one is found: for 3, NaN, 5, 1 the maximum is sample 2
  // and the minimum sample 3, written in that order. With no finite value, both points repeat the
  // first sample, so the break in the trace survives. Two points are written in each case, which
  // keeps the 2k offsets valid.
  std::size_t lo = start, hi = start;
  std::size_t i = start;
  while (i < stop && !std::isfinite(ys[i])) ++i;
  if (i < stop) {
    lo = hi = i;
    double lo_v = ys[i], hi_v = ys[i];
    // Selects instead of branches (which value wins varies sample to sample); v - v is 0 only
    // for finite v.
    for (++i; i < stop; ++i) {
      const double v = ys[i];
      const bool finite = v - v == 0.0;
      const bool below = finite & (v < lo_v), above = finite & (v > hi_v);
      lo = below ? i : lo;
      lo_v = below ? v : lo_v;
      hi = above ? i : hi;
      hi_v = above ? v : hi_v;
    }
  }
  std::size_t a = std::min(lo, hi), c = std::max(lo, hi);
  out[0] = {static_cast<float>(xs[a]), static_cast<float>(ys[a])};
  out[1] = {static_cast<float>(xs[c]), static_cast<float>(ys[c])};
}
// The buckets wholly inside the first n samples.
std::size_t usable_buckets(const Buckets& b, std::size_t n) {
  // With starts {0, 3, 7} and n = 5, the two buckets starting before sample 5 count; bucket_stop
  // then ends the second at 5 instead of 7.
  if (n >= b.n) return b.starts.size();
  // A bucket cut short by a shorter trace still draws what it holds.
  return static_cast<std::size_t>(std::lower_bound(b.starts.begin(), b.starts.end(), n) - b.starts.begin());
}
std::size_t bucket_stop(const Buckets& b, std::size_t k, std::size_t n) {
  return std::min(k + 1 < b.starts.size() ? b.starts[k + 1] : b.n, n);
}
}  // namespace

// The buckets must come from these same xs, since the starts are used as indices without looking
// at x again.
void envelope_points(std::span<const double> xs, std::span<const double> ys, const Buckets& b,
                     std::vector<std::array<float, 2>>& out) {
  out.clear();
  const std::size_t n = std::min({xs.size(), ys.size(), b.n});
  if (b.raw) {
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) out.push_back({static_cast<float>(xs[k]), static_cast<float>(ys[k])});
    return;
  }
  const std::size_t buckets = usable_buckets(b, n);
  out.resize(buckets * 2);
  for (std::size_t k = 0; k < buckets; ++k) envelope_bucket(xs, ys, b.starts[k], bucket_stop(b, k, n), &out[2 * k]);
}

bool envelope_update(std::span<const double> xs, std::span<const double> ys, const Buckets& b,
                     std::vector<std::array<float, 2>>& out, std::size_t from, std::size_t count) {
  const std::size_t n = std::min({xs.size(), ys.size(), b.n});
  const std::size_t buckets = b.raw ? n : usable_buckets(b, n);
  // The size is the one check that `out` matches these buckets, and it comes before the
  // empty-range exit so that a mismatch is reported even when nothing changed.
  if (out.size() != (b.raw ? n : buckets * 2)) return false;
  if (count == 0) return true;
  // Comparing count with n - from, once from is known to be below n, avoids an overflow in from +
  // count.
  if (from >= n || count > n - from) return false;
  if (b.raw) {
    for (std::size_t k = from; k < from + count; ++k) out[k] = {static_cast<float>(xs[k]), static_cast<float>(ys[k])};
    return true;
  }
  auto bucket_of = [&](std::size_t i) {
    // The last start at or below i marks its bucket. Since starts[0] is 0, upper_bound lands at
    // least one past the beginning and the subtraction cannot wrap.
    return static_cast<std::size_t>(std::upper_bound(b.starts.begin(), b.starts.end(), i) - b.starts.begin()) - 1;
  };
  const std::size_t last = std::min(bucket_of(from + count - 1), buckets - 1);
  // Whole buckets are rescanned because a changed sample may have been the old extreme. With
  // starts {0, 3, 7}, changing samples 2 and 3 refills buckets 0 and 1.
  for (std::size_t k = bucket_of(from); k <= last && k < buckets; ++k)
    envelope_bucket(xs, ys, b.starts[k], bucket_stop(b, k, n), &out[2 * k]);
  return true;
}

// With starts {0, 3, 7}, sample 8 lies in bucket 2, so 4 points precede it; raw traces have one
// point per sample.
std::size_t points_before(const Buckets& b, std::size_t q) {
  if (b.raw) return q;
  // The points of the buckets before the one holding q.
  return 2 * (static_cast<std::size_t>(std::upper_bound(b.starts.begin(), b.starts.end(), q) - b.starts.begin()) - 1);
}

namespace {
using util::trim_ascii;
// The hash picks by position, so reordering the entries recolours markers, and the length must
// agree with the modulus in resolve_marker_color.
constexpr theme::Color32 kAuto[6] = {theme::Color32::rgb(237, 127, 42),  theme::Color32::rgb(86, 193, 222),
                                     theme::Color32::rgb(200, 100, 200), theme::Color32::rgb(230, 190, 50),
                                     theme::Color32::rgb(93, 202, 165),  theme::Color32::rgb(220, 80, 120)};
}  // namespace

theme::Color32 resolve_marker_color(std::string_view text, const std::vector<plexa::viewer::MarkerPreset>& presets) {
  auto t = trim_ascii(text);
  for (const auto& p : presets) {
    // The first matching preset that has a colour wins; a match without one is passed over and the
    // search goes on.
    if (p.color && trim_ascii(p.text) == t) return theme::Color32{p.color->r, p.color->g, p.color->b, p.color->a};
  }
  util::SipHasher13 h;
  h.write_str(text);
  return kAuto[h.finish() % 6];
}

// A marker found by its exact time takes its index modulo 3, so index 4 gets lane 1 and neighbours
// in the list get different lanes; markers sharing a time share the first one's lane. Without a
// match the lane comes from a hash of the time, which stays the same from frame to frame.
int marker_lane(double t, const std::vector<plexa::viewer::WindowMarker>* all) {
  if (all) {
    auto it = std::lower_bound(all->begin(), all->end(), t,
                               [](const plexa::viewer::WindowMarker& m, double v) { return m.time < v; });
    if (it != all->end() && it->time == t) return static_cast<int>((it - all->begin()) % 3);
  }
  util::SipHasher13 h;
  h.write_f64(t);
  return static_cast<int>(h.finish() % 3);
}

// The lanes need 3 * 15 + 4 = 49, which a 300 high scope grants; at 100 high the quarter limit
// gives 25.
float marker_band(const plexa::viewer::WindowData* w, float height) {
  if (!w || (w->markers.empty() && (!w->all_markers || w->all_markers->empty()))) return 0.0f;
  return std::min(3.0f * kMarkerLanePitch + 4.0f, std::floor(height * 0.25f));
}

std::vector<bool> shown_labels(const std::vector<LabelBox>& boxes) {
  constexpr float kGap = 4.0f;
  std::vector<bool> shown(boxes.size(), false);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    bool clear = true;
    for (std::size_t j = 0; j < i && clear; ++j) {
      // Hidden labels do not block later ones: for spans 0-50, 40-90 and 80-120 in one lane, the
      // second is dropped and the third is drawn. The gap counts too, so a label starting at 52
      // would still clash with the first.
      clear = !(shown[j] && boxes[j].lane == boxes[i].lane && boxes[i].x0 < boxes[j].x1 + kGap &&
                boxes[j].x0 < boxes[i].x1 + kGap);
    }
    shown[i] = clear;
  }
  return shown;
}

std::string marker_label(std::string_view text) {
  auto t = trim_ascii(text);
  std::string out;
  // 28 characters, not bytes: stop before the 29th UTF-8 lead byte.
  std::size_t chars = 0, i = 0;
  for (; i < t.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so the cut falls on a lead byte and does
    // not split a character in valid UTF-8.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
      if (chars == 28) break;
      ++chars;
    }
  }
  out.assign(t.substr(0, i));
  std::size_t total = 0;
  for (unsigned char c : text) total += (c & 0xC0) != 0x80;
  if (total > 28) out += "...";
  if (out.empty()) out = "Marker";
  return out;
}

}  // namespace plexa::ui::views::viewer::sections::layout
