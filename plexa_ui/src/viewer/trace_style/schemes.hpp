#pragma once
// Trace colours: the five schemes and the per-frame resolution of colour, width and dash per trace.
#include "viewer/types.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace plexa::viewer::trace_style {

// h in [0, 1), all in 32-bit floats; channels truncated to bytes.
Rgba hsv_to_rgb(float h, float s, float v);

class SchemeColors {
 public:
  // `muted` is the theme's secondary text colour (monochrome scheme).
  SchemeColors(const TraceStyle& style, Rgba muted, const std::vector<ChannelTrace>& traces);
  Rgba next(std::string_view label);

  std::uint32_t mode = 0;  // 0 distinct, 1 by region, 2 colour-blind safe, 3 fixed colour
  Rgba fixed_colour{};
  std::array<std::uint64_t, 7> region_total{};
  std::array<std::uint64_t, 7> region_seen{};
  std::uint64_t total = 0;
  std::uint64_t next_index = 0;
};

struct ResolvedTraceStyle {
  Rgba colour;  // straight (not premultiplied) alpha, as the drawing toolkit takes it
  float width = 1.0f;
  LineDash dash = LineDash::Solid;
};

std::vector<ResolvedTraceStyle> resolve_trace_styles(const TraceStyle& style, Rgba muted,
                                                     const std::vector<ChannelTrace>& traces);

}  // namespace plexa::viewer::trace_style
