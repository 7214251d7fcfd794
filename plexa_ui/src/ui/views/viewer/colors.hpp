#pragma once
// The viewer's colour set, derived from the theme at the start of every viewer frame.
#include "theme/theme.hpp"

namespace plexa::ui::views::viewer {

struct ViewerColors {
  theme::Color32 card, chip, surface, dimmed_surface, surface2, border, faint_border, strong_border, accent,
      secondary_fill, text, secondary_text, muted_text, warning, red_wash, warning2, red_tint, selected_fill;
  static ViewerColors from_theme(const theme::Theme& theme);
};

// Fixed contact-level colours: 0 bad, 1 uncertain, 2 good.
theme::Color32 contact_level_color(int level);

}  // namespace plexa::ui::views::viewer
