/*
 * Supplies the program's colours in two stages. Theme::build() picks the fixed dark or light set
 * and, for one light variant, recolours the sidebar; Palette::from_theme() then derives the finer
 * roles from that Theme, copying some colours, blending others and choosing the rest by the dark
 * flag. A Palette is a snapshot, so it has to be derived again after the Theme changes.
 */
#include "theme/theme.hpp"

#include "ui/colors.hpp"

namespace plexa::theme {

namespace {
constexpr Color32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color32::rgb(r, g, b); }
constexpr Color32 rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return Color32::rgba_unmultiplied(r, g, b, a);
}
}  // namespace

Theme Theme::light() {
  Theme t;
  t.sidebar_bg = rgb(15, 62, 58);
  t.bg = rgb(250, 251, 251);
  t.accent = rgb(42, 130, 116);
  t.text = rgb(21, 46, 43);
  t.text_muted = rgb(71, 96, 92);
  t.surface = rgb(255, 255, 255);
  t.surface_alt = rgb(228, 237, 235);
  t.panel_bg = rgb(250, 251, 251);
  t.card_bg = rgb(255, 255, 255);
  t.strip_bg = rgb(240, 244, 243);
  t.input_bg = rgb(232, 238, 237);
  t.accent_strong = rgb(15, 62, 58);
  // Translucent, with alpha 32 of 255, so the result depends on what lies beneath; the dark theme
  // uses an opaque colour for the same role.
  t.accent_soft = rgba(42, 130, 116, 32);
  t.border_strong = rgb(42, 130, 116);
  t.border = rgb(126, 153, 149);
  t.accent_bright = rgb(42, 130, 116);
  t.sidebar_text = rgb(255, 255, 255);
  t.sidebar_hover = rgba(255, 255, 255, 28);
  t.sidebar_selected = rgb(42, 130, 116);
  t.dark = false;
  return t;
}

Theme Theme::dark_theme() {
  Theme t;
  t.sidebar_bg = rgb(24, 31, 30);
  t.bg = rgb(36, 45, 43);
  t.accent = rgb(42, 130, 116);
  t.text = rgb(255, 255, 255);
  t.text_muted = rgb(196, 204, 201);
  t.surface = rgb(60, 74, 70);
  t.surface_alt = rgb(31, 40, 38);
  t.panel_bg = rgb(40, 51, 48);
  t.card_bg = rgb(60, 74, 70);
  t.strip_bg = rgb(58, 72, 68);
  t.input_bg = rgb(31, 40, 38);
  t.accent_strong = rgb(42, 130, 116);
  t.accent_soft = rgb(58, 72, 68);
  t.border_strong = rgb(138, 154, 148);
  t.border = rgb(116, 130, 124);
  t.accent_bright = rgb(120, 220, 180);
  t.sidebar_text = rgb(255, 255, 255);
  t.sidebar_hover = rgb(58, 72, 68);
  t.sidebar_selected = rgb(42, 130, 116);
  t.dark = true;
  return t;
}

// Any value other than Crisp2 is reported as Crisp4.
const char* to_string(LightVariant v) { return v == LightVariant::Crisp2 ? "Crisp2" : "Crisp4"; }

Theme Theme::build(bool dark, LightVariant variant) {
  // The variant has no effect in dark mode.
  if (dark) return dark_theme();
  Theme t = light();
  // Crisp4 is light() unchanged. Crisp2 swaps in a pale sidebar, so its text must change from
  // white to the dark body colour to stay readable.
  if (variant == LightVariant::Crisp2) {
    t.sidebar_bg = rgb(215, 219, 218);
    t.sidebar_text = t.text;
    t.sidebar_hover = t.accent_soft;
    t.sidebar_selected = t.accent_strong;
  }
  return t;
}

Palette Palette::from_theme(const Theme& t) {
  using ui::colors::mix;
  Palette p;
  p.panel_bg = t.panel_bg;
  p.card_bg = t.card_bg;
  p.input_bg = t.input_bg;
  p.border = t.border;
  p.border_strong = t.border_strong;
  p.divider = t.dark ? mix(t.border, t.text_muted, 0.28f) : t.border_strong;
  p.text = t.text;
  p.text_muted = t.text_muted;
  p.text_faint = mix(t.text_muted, t.bg, t.dark ? 0.42f : 0.34f);
  p.on_accent = rgb(255, 255, 255);
  p.accent = t.accent;
  // These literals equal the dark theme's accent_bright and the light theme's accent_strong but
  // are not linked to them; changing those colours does not change this one.
  p.accent_text = t.dark ? rgb(120, 220, 180) : rgb(15, 62, 58);
  p.accent_strong = t.accent_strong;
  p.warning = t.dark ? rgb(239, 159, 39) : rgb(166, 99, 0);
  // In the light theme hovering keeps the plain accent, so the fill gives no hover cue there.
  p.accent_hover = t.dark ? mix(t.accent, rgb(120, 220, 180), 0.22f) : t.accent;
  p.accent_bg = t.dark ? mix(t.accent, t.bg, 0.74f) : mix(t.accent, rgb(255, 255, 255), 0.82f);
  p.error = t.dark ? rgb(255, 122, 117) : rgb(226, 75, 74);
  // Reads p.error, which must already be set; warning_fg and warning_bg depend on p.warning in the
  // same way.
  p.error_bg = mix(p.error, t.bg, 0.8f);
  p.warning_fg = p.warning;
  p.warning_bg = mix(p.warning, t.bg, 0.82f);
  // Drawn as text on the inset fill: the light forms are dark enough to read 4.5:1 there.
  p.success = t.dark ? rgb(50, 200, 50) : rgb(26, 115, 48);
  p.caution = t.dark ? rgb(220, 180, 0) : rgb(138, 98, 6);
  // Light mode uses a darker shade than p.warning, (140, 82, 0) against (166, 99, 0); dark mode
  // shares one colour.
  p.warning_text = t.dark ? p.warning : rgb(140, 82, 0);
  p.chat_error = t.dark ? rgb(219, 61, 61) : rgb(176, 33, 33);
  return p;
}

}  // namespace plexa::theme
