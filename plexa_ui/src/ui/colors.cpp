/*
 * Blends theme colours and finds readable ones: legible steps from one colour towards another with
 * mix and tests each step with contrast, which compares luminance and ignores alpha.
 */
#include "ui/colors.hpp"

#include <algorithm>
#include <cmath>

namespace plexa::ui::colors {

theme::Color32 mix(theme::Color32 a, theme::Color32 b, float t) {
  // clamp would let a NaN through to the integer cast, which is undefined for it; as 0 it yields
  // `a`.
  if (std::isnan(t)) t = 0.f;
  t = std::clamp(t, 0.f, 1.f);
  auto ch = [t](std::uint8_t x, std::uint8_t y) {
    double v = std::round(static_cast<double>(x) * (1.0 - t) + static_cast<double>(y) * t);
    return static_cast<std::uint8_t>(std::min(v, 255.0));
  };
  return theme::Color32::rgba_unmultiplied(ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a));
}

double contrast(theme::Color32 a, theme::Color32 b) {
  auto lum = [](theme::Color32 c) {
    auto lin = [](std::uint8_t v) {
      double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  };
  double la = lum(a), lb = lum(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

theme::Color32 legible(theme::Color32 fg, theme::Color32 bg, theme::Color32 toward) {
  for (int step = 0; step <= 32; ++step) {
    theme::Color32 c = mix(fg, toward, static_cast<float>(step) / 32.f);
    if (contrast(c, bg) >= 4.5) return c;
  }
  // Even the last step, `toward` itself, missed 4.5, so callers can get less.
  return toward;
}

}  // namespace plexa::ui::colors
