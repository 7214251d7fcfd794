#pragma once
// The colour theme every view draws with, and the wider palette derived from it. Colours are
// stored as Dear ImGui stores them: 8-bit RGBA, not premultiplied.
#include <imgui.h>

#include <cstdint>

namespace plexa::theme {

// The light theme's side bar: Crisp4 (the default) or Crisp2.
enum class LightVariant : std::uint8_t { Crisp4 = 0, Crisp2 = 1 };
const char* to_string(LightVariant v);

struct Color32 {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  static constexpr Color32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
  static constexpr Color32 rgba_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return a == 0 ? Color32{0, 0, 0, 0} : Color32{r, g, b, a};
  }
  static constexpr Color32 white() { return rgb(255, 255, 255); }
  static constexpr Color32 transparent() { return {0, 0, 0, 0}; }
  ImU32 u32() const { return IM_COL32(r, g, b, a); }
  ImVec4 vec4() const { return ImVec4(r / 255.f, g / 255.f, b / 255.f, a / 255.f); }
  bool operator==(const Color32&) const = default;
};

struct Theme {
  Color32 sidebar_bg, bg, accent, text, text_muted, surface, surface_alt, panel_bg, card_bg, strip_bg, input_bg,
      accent_strong, accent_soft, border_strong, border, accent_bright, sidebar_text, sidebar_hover, sidebar_selected;
  bool dark = false;

  static Theme light();  // the Crisp4 colours
  static Theme dark_theme();
  // Dark when `dark`, else light with the Crisp2 side bar when asked.
  static Theme build(bool dark, LightVariant variant);
  bool operator==(const Theme&) const = default;
};

struct Palette {
  Color32 panel_bg, card_bg, input_bg, border, border_strong, divider, text, text_muted, text_faint, on_accent, accent,
      accent_text, accent_strong, warning, accent_hover, accent_bg, error, error_bg, warning_fg, warning_bg,
      // Device states: healthy (a full battery, a streaming card), running low, and warning text on a card.
      success, caution, warning_text,
      // The chat's errors: its error and notice lines, a plot it cannot show, an exhausted quota bar.
      chat_error;
  static Palette from_theme(const Theme& theme);
};

}  // namespace plexa::theme
