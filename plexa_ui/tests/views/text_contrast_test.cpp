// Every text colour the pages draw with, against the fills it is drawn on, in every theme variant:
// at least 4.5:1 (the contrast ratio of relative luminances), except the few colours whose value is
// fixed by design and listed as known.
#include "theme/theme.hpp"
#include "ui/components/search_box.hpp"
#include "ui/views/apps/apps.hpp"
#include "ui/views/chat/chat.hpp"
#include "ui/views/viewer/colors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace plexa {
namespace {

using theme::Color32;
using theme::Theme;

// Relative luminance from 0 for black to 1 for white: each channel is made linear, then weighted.
// The three weights add up to 1, and green counts most, so a change in green moves a ratio far
// more than the same change in blue.
double luminance(Color32 c) {
  // Undoes the sRGB encoding of one 8-bit channel. Values up to 10 (10 / 255 = 0.039) take the
  // straight segment, 11 (0.043) and above the power curve. Weighting the encoded values directly
  // would give wrong ratios.
  auto lin = [](std::uint8_t v) {
    double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

// Symmetric in its arguments, since the lighter colour always goes on top. The result runs from 1
// for equal luminances to 21 for white on black (1.05 / 0.05); the 0.05 also keeps the divisor
// above zero when one colour is black.
double ratio(Color32 a, Color32 b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

using Pick = Color32 (*)(const Theme&);

// One text and fill pair. The colours are held as functions of the theme, so a single row can be
// evaluated in every variant; the two strings serve only the failure messages.
struct Case {
  const char* text_role;
  Pick text;
  const char* surface;
  Pick fill;
  // Defaults to false, so a row that leaves it out is held to the 4.5 limit.
  bool known = false;  // the colour is defined as it is, below 4.5:1
};

Color32 text(const Theme& t) { return t.text; }
Color32 muted(const Theme& t) { return t.text_muted; }
// Ignores the theme but keeps the parameter, so that it fits Pick like the others.
Color32 white(const Theme&) { return Color32::white(); }
Color32 faint(const Theme& t) { return theme::Palette::from_theme(t).text_faint; }
Color32 sidebar_text(const Theme& t) { return t.sidebar_text; }
Color32 viewer_caption(const Theme& t) { return ui::views::viewer::ViewerColors::from_theme(t).muted_text; }
Color32 viewer_secondary(const Theme& t) { return ui::views::viewer::ViewerColors::from_theme(t).secondary_text; }

Color32 good_level(const Theme& t) { return theme::Palette::from_theme(t).success; }
Color32 low_level(const Theme& t) { return theme::Palette::from_theme(t).caution; }
// The flag picks the development colours when true. Text and fill of a banner must be read with
// the same flag, or the pair measured is one that does not belong together.
Color32 production_banner(const Theme& t) { return ui::views::chat::service_banner_colours(t, false).text; }
Color32 production_banner_fill(const Theme& t) { return ui::views::chat::service_banner_colours(t, false).fill; }
Color32 development_banner(const Theme& t) { return ui::views::chat::service_banner_colours(t, true).text; }
Color32 development_banner_fill(const Theme& t) { return ui::views::chat::service_banner_colours(t, true).fill; }

Color32 panel(const Theme& t) { return t.panel_bg; }
Color32 card(const Theme& t) { return t.card_bg; }
Color32 inset(const Theme& t) { return t.surface_alt; }
Color32 input(const Theme& t) { return t.input_bg; }
Color32 strip(const Theme& t) { return t.strip_bg; }
Color32 sidebar(const Theme& t) { return t.sidebar_bg; }
Color32 strong_fill(const Theme& t) { return t.accent_strong; }
Color32 sidebar_selected(const Theme& t) { return t.sidebar_selected; }
Color32 viewer_card(const Theme& t) { return ui::views::viewer::ViewerColors::from_theme(t).card; }
Color32 viewer_chip(const Theme& t) { return ui::views::viewer::ViewerColors::from_theme(t).chip; }

TEST(TextContrast, EveryTextRoleOnItsSurfaces) {
  // A role drawn on several fills needs a row for each, because passing on one fill says nothing
  // about another.
  const Case cases[] = {
      {"text", text, "panel", panel},
      {"text", text, "card", card},
      {"text", text, "inset", inset},
      {"text", text, "input", input},
      {"text", text, "strip", strip},
      {"muted text", muted, "panel", panel},
      {"muted text", muted, "card", card},
      {"muted text", muted, "inset", inset},
      {"muted text", muted, "input", input},
      {"muted text", muted, "strip", strip},
      {"side bar text", sidebar_text, "side bar", sidebar},
      {"selected side bar entry", white, "selected entry", sidebar_selected},
      {"selected card title", white, "strong fill", strong_fill},
      {"search hint", ui::components::search_box::hint_colour, "input", input},
      {"app group count", ui::views::apps::count_colour, "panel", panel},
      {"app group count", ui::views::apps::count_colour, "card", card},
      {"viewer secondary text", viewer_secondary, "viewer card", viewer_card},
      {"viewer secondary text", viewer_secondary, "viewer chip", viewer_chip},
      {"device card good level, [ OK ]", good_level, "inset", inset},
      {"device card low level", low_level, "inset", inset},
      {"chat service banner", production_banner, "its fill", production_banner_fill},
      {"chat development banner", development_banner, "its fill", development_banner_fill},
      // Known: the palette's faint text and the viewer's caption colour are fixed mixes of the muted
      // text towards the page fill.
      {"faint text", faint, "panel", panel, true},
      {"faint text", faint, "input", input, true},
      {"viewer caption", viewer_caption, "viewer card", viewer_card, true},
      {"viewer caption", viewer_caption, "viewer chip", viewer_chip, true},
  };
  // The themes are built once here and shared by all rows; the name tells a failure message which
  // variant fell short.
  struct Variant {
    const char* name;
    Theme theme;
  } variants[] = {{"light Crisp4", Theme::build(false, theme::LightVariant::Crisp4)},
                  {"light Crisp2", Theme::build(false, theme::LightVariant::Crisp2)},
                  {"dark", Theme::build(true, theme::LightVariant::Crisp4)}};
  for (const auto& c : cases) {
    // Starts far above 21, the largest possible ratio, so the first variant always replaces it.
    double lowest = 1e9;
    for (const auto& v : variants) {
      double r = ratio(c.text(v.theme), c.fill(v.theme));
      lowest = std::min(lowest, r);
      // Ordinary rows are checked per variant, while known rows are judged after the loop by their
      // lowest ratio. A known row with 4.0, 5.2 and 6.1 passes, as one variant below 4.5 is
      // enough; with 4.6 as its lowest it fails.
      if (!c.known) { EXPECT_GE(r, 4.5) << c.text_role << " on " << c.surface << " in " << v.name; }
    }
    // A known colour that reads well everywhere no longer belongs on the list.
    if (c.known) { EXPECT_LT(lowest, 4.5) << c.text_role << " on " << c.surface << " is listed as known"; }
  }
}

}  // namespace
}  // namespace plexa
