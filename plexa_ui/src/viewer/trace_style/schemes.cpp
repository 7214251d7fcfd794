/*
 * Gives each trace its final colour, width and dash. resolve_trace_styles builds one SchemeColors,
 * which counts the traces up front, then calls next once per trace in order. The colours depend on
 * running counters, so the order and number of calls matter. Per-channel overrides go on top of
 * the scheme, and the common opacity comes last.
 */
#include "viewer/trace_style/schemes.hpp"

#include "viewer/routing.hpp"

#include <algorithm>
#include <cmath>

namespace plexa::viewer::trace_style {

namespace {
std::uint8_t to_byte(float c) {
  float v = c * 255.0f;
  // The negated test also catches NaN, whose cast to an integer would be undefined. Fractions are
  // cut: 0.5 gives 127.5 and so 127.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

constexpr float kRegionHue[6] = {0.0f, 0.08f, 0.15f, 0.36f, 0.6f, 0.78f};
constexpr Rgba kOkabeIto[7] = {{0x00, 0x72, 0xB2, 255}, {0xE6, 0x9F, 0x00, 255}, {0x00, 0x9E, 0x73, 255},
                               {0xD5, 0x5E, 0x00, 255}, {0x56, 0xB4, 0xE9, 255}, {0xCC, 0x79, 0xA7, 255},
                               {0xF0, 0xE4, 0x42, 255}};

float width_of(float w) { return std::isfinite(w) ? std::clamp(w, 0.5f, 3.0f) : 1.0f; }
}  // namespace

// Example: h = 0.5, s = v = 0.6 gives x = 3, sector 3 and f = 0, so p = 0.24 and q = 0.6, which
// makes the bytes 61, 153, 153.
Rgba hsv_to_rgb(float h, float s, float v) {
  // Only the hue's fraction counts: no huge or non-finite value reaches the integer cast.
  const float x = std::isfinite(h) ? 6.0f * (h - std::floor(h)) : 0.0f;
  const float fl = std::floor(x);
  // The remainder is needed: for a tiny negative hue the fraction can round up to 1, so x is 6 and
  // must wrap to sector 0.
  int sector = static_cast<int>(fl) % 6;
  if (sector < 0) sector += 6;
  const float f = x - fl;
  const float p = v * (1.0f - s);
  const float q = v * (1.0f - s * f);
  const float t = v * (1.0f - s * (1.0f - f));
  float r, g, b;
  switch (sector) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
  }
  return {to_byte(r), to_byte(g), to_byte(b), 255};
}

SchemeColors::SchemeColors(const TraceStyle& style, Rgba muted, const std::vector<ChannelTrace>& traces) {
  total = traces.size();
  switch (style.scheme) {
    case ColorScheme::Distinct: mode = 0; break;
    case ColorScheme::ByRegion: {
      for (const auto& t : traces) ++region_total[static_cast<std::size_t>(windowing::eeg_sort_rank(t.label))];
      auto used = std::count_if(region_total.begin(), region_total.end(), [](auto c) { return c > 0; });
      // With fewer than two regions present, region hues would tell nothing apart, so the distinct
      // scheme takes over.
      mode = traces.empty() || used < 2 ? 0 : 1;
      if (mode == 0) region_total.fill(0);
      break;
    }
    case ColorScheme::ColorblindSafe: mode = 2; break;
    case ColorScheme::Monochrome:
      mode = 3;
      fixed_colour = muted;
      break;
    case ColorScheme::SingleColor:
      mode = 3;
      fixed_colour = {style.single_color.r, style.single_color.g, style.single_color.b, 255};
      break;
  }
}

Rgba SchemeColors::next(std::string_view label) {
  const std::uint64_t k = next_index++;
  switch (mode) {
    case 0: {
      // At least 1, so the remainder and the division below never see zero.
      const std::uint64_t m = total < 2 ? 1 : total;
      std::uint64_t j = k % m;
      // Walks the colour wheel in several rounds so that neighbouring traces get hues well apart.
      // With m = 8 there are 2 rounds: k = 0 to 3 take hues 0, 2, 4, 6 eighths, then k = 4 to 7
      // take 1, 3, 5, 7 eighths.
      const std::uint64_t circles = (m + 3) / 4;
      std::uint64_t i = 0;
      for (;; ++i) {
        // Rounded-up share of round i; the shares add up to m, so the loop ends before i reaches
        // circles.
        const std::uint64_t len = (m - i + circles - 1) / circles;
        if (j < len) break;
        j -= len;
      }
      const float hue = static_cast<float>(j * circles + i) / static_cast<float>(m);
      return hsv_to_rgb(hue, 0.6f, 0.6f);
    }
    case 1: {
      const auto r = static_cast<std::size_t>(windowing::eeg_sort_rank(label));
      const std::uint64_t g = region_seen[r]++;
      const std::uint64_t h = region_total[r];
      float l = 0.70000005f;
      // Spreads a region's traces evenly from 0.85 down to 0.55: three get 0.85, 0.70 and 0.55. A
      // lone trace keeps 0.70, which also avoids dividing by zero.
      if (h >= 2) l = static_cast<float>(g) / static_cast<float>(h - 1) * -0.3f + 0.85f;
      // Rank 6 has no entry in the six-hue table, so it is drawn in greys.
      if (r == 6) {
        std::uint8_t grey = to_byte(l);
        return {grey, grey, grey, 255};
      }
      return hsv_to_rgb(kRegionHue[r], 0.65f, l);
    }
    case 2: return kOkabeIto[k % 7];
    default: return fixed_colour;
  }
}

std::vector<ResolvedTraceStyle> resolve_trace_styles(const TraceStyle& style, Rgba muted,
                                                     const std::vector<ChannelTrace>& traces) {
  std::vector<ResolvedTraceStyle> out;
  if (traces.empty()) return out;
  SchemeColors colors(style, muted, traces);
  const float w = width_of(style.width);
  std::uint8_t alpha = 255;
  if (std::isfinite(style.opacity)) {
    // Opacity 0.5 gives 127.5, rounded to 128; the lower limit 0.2 gives 51, so a trace never
    // vanishes.
    const double a = std::round(static_cast<double>(std::clamp(style.opacity, 0.2f, 1.0f)) * 255.0);
    alpha = static_cast<std::uint8_t>(std::min(a, 255.0));
  }
  out.reserve(traces.size());
  for (const auto& t : traces) {
    // Called even when an override replaces the colour, so that the traces after it keep theirs.
    Rgba scheme = colors.next(t.label);
    ResolvedTraceStyle r{scheme, w, LineDash::Solid};
    if (auto it = style.channels.find(t.label); it != style.channels.end()) {
      if (it->second.color) r.colour = {it->second.color->r, it->second.color->g, it->second.color->b, 255};
      if (it->second.width) r.width = width_of(*it->second.width);
      r.dash = it->second.dash;
    }
    // Set last because both the scheme and the override colours carry alpha 255.
    r.colour.a = alpha;
    out.push_back(r);
  }
  return out;
}

}  // namespace plexa::viewer::trace_style
