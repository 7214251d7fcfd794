#pragma once
#include "theme/theme.hpp"

namespace plexa::ui::colors {

// Per-channel linear mix of a and b (t clamped to 0..1), halves rounded away from zero.
theme::Color32 mix(theme::Color32 a, theme::Color32 b, float t);

// The contrast ratio of two opaque colours' relative luminances, 1 to 21.
double contrast(theme::Color32 a, theme::Color32 b);
// Text in `fg` on `bg`, moved towards `toward` (the theme's text colour) just far enough to reach
// 4.5:1: `fg` itself where it reads already.
theme::Color32 legible(theme::Color32 fg, theme::Color32 bg, theme::Color32 toward);

}  // namespace plexa::ui::colors
