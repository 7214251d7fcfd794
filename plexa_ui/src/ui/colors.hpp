#pragma once
#include "theme/theme.hpp"

namespace plexa::ui::colors {

// Per-channel linear mix of a and b (t clamped to 0..1), halves rounded away from zero.
theme::Color32 mix(theme::Color32 a, theme::Color32 b, float t);

}  // namespace plexa::ui::colors
