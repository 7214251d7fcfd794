/*
 * Builds the viewer's palette from the active theme and supplies the fixed contact-level colours.
 * `from_theme` copies some theme colours as they are and blends others towards a background, with
 * separate weights or sources for dark and light themes.
 */
#include "ui/views/viewer/colors.hpp"

#include "ui/colors.hpp"

namespace plexa::ui::views::viewer {

using ui::colors::mix;

ViewerColors ViewerColors::from_theme(const theme::Theme& t) {
  ViewerColors c;
  const bool dark = t.dark;
  c.card = t.card_bg;
  c.chip = dark ? t.surface_alt : t.input_bg;
  c.surface = t.surface;
  c.dimmed_surface = dark ? mix(t.bg, theme::Color32::rgb(0, 0, 0), 0.30f) : mix(t.panel_bg, t.bg, 0.34f);
  c.surface2 = t.surface;
  c.border = t.border;
  c.faint_border = mix(t.border, t.bg, dark ? 0.25f : 0.18f);
  c.strong_border = mix(t.border, t.bg, dark ? 0.55f : 0.45f);
  c.accent = t.accent_bright;
  c.secondary_fill = dark ? mix(t.text_muted, t.text, 0.25f) : t.accent_strong;
  c.text = t.text;
  c.secondary_text = t.text_muted;
  c.muted_text = mix(t.text_muted, t.bg, dark ? 0.40f : 0.48f);
  c.warning = dark ? theme::Color32::rgb(255, 122, 117) : theme::Color32::rgb(226, 75, 74);
  // Reads `c.warning`, so it must stay below the line that sets it. The wash and the tint share
  // that red and differ only in alpha: 52 against 60 on dark, 38 against 44 on light.
  c.red_wash = theme::Color32::rgba_unmultiplied(c.warning.r, c.warning.g, c.warning.b, dark ? 52 : 38);
  c.warning2 = c.warning;
  c.red_tint = theme::Color32::rgba_unmultiplied(c.warning.r, c.warning.g, c.warning.b, dark ? 60 : 44);
  c.selected_fill = dark ? t.accent : t.text;
  return c;
}

theme::Color32 contact_level_color(int level) {
  switch (level) {
    case 0: return theme::Color32::rgb(226, 75, 74);
    case 2: return theme::Color32::rgb(93, 202, 165);
    // Level 1 lands here, and so does an out-of-range value such as -1 or 7.
    default: return theme::Color32::rgb(239, 159, 39);
  }
}

}  // namespace plexa::ui::views::viewer
