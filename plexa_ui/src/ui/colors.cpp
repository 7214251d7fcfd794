#include "ui/colors.hpp"

#include <algorithm>
#include <cmath>

namespace plexa::ui::colors {

theme::Color32 mix(theme::Color32 a, theme::Color32 b, float t) {
  if (std::isnan(t)) t = 0.f;
  t = std::clamp(t, 0.f, 1.f);
  auto ch = [t](std::uint8_t x, std::uint8_t y) {
    double v = std::round(static_cast<double>(x) * (1.0 - t) + static_cast<double>(y) * t);
    return static_cast<std::uint8_t>(std::min(v, 255.0));
  };
  return theme::Color32::rgba_unmultiplied(ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a));
}

}  // namespace plexa::ui::colors
