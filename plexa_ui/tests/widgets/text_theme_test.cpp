/*
 * Pins exact results for shortening text, mixing colours, building themes and palettes, and
 * looking up sidebar routes. The cases share no state and can run in any order. Palettes are
 * derived from themes, and two of their entries are checked by calling mix again, so those checks
 * prove the ratio and the inputs but not the mixing itself. The literal numbers in the ColorMix
 * case cover that part.
 */
#include "theme/theme.hpp"
#include "ui/colors.hpp"
#include "ui/sidebar/routes.hpp"
#include "ui/text.hpp"

#include <gtest/gtest.h>

namespace plexa {
namespace {

TEST(TruncateChars, Table) {
  using ui::text::truncate_chars;
  EXPECT_EQ(truncate_chars("0123456789", 10), "0123456789");
  // The ellipsis counts towards the limit, so 5 leaves room for four characters, "abc ". The
  // trailing space is dropped before the ellipsis, which makes the result four characters long
  // instead of five.
  EXPECT_EQ(truncate_chars("abc defgh", 5), "abc\u2026");  // fourth character is a space
  EXPECT_EQ(truncate_chars("abcdefgh", 5), "abcd\u2026");
  // The limit counts characters, not bytes: six two-byte letters take 12 bytes in UTF-8 and still
  // fit a limit of 6.
  EXPECT_EQ(truncate_chars("\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", 6), "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9");
  EXPECT_EQ(truncate_chars("\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", 6), "\u00E9\u00E9\u00E9\u00E9\u00E9\u2026");
  EXPECT_EQ(truncate_chars("ab", 1), "\u2026");
}

TEST(ColorMix, ClampsAndRounds) {
  using ui::colors::mix;
  theme::Color32 a = theme::Color32::rgb(10, 20, 30), b = theme::Color32::rgb(200, 100, 0);
  // Halfway from 0 to 255 is 127.5, which must round up to 128 and not be cut to 127.
  EXPECT_EQ(mix(theme::Color32::rgb(0, 0, 0), theme::Color32::rgb(255, 255, 255), 0.5f),
            theme::Color32::rgb(128, 128, 128));
  EXPECT_EQ(mix(a, b, -1.f), a);
  EXPECT_EQ(mix(a, b, 2.f), b);
  EXPECT_EQ(mix(theme::Color32::transparent(), theme::Color32::transparent(), 0.3f), theme::Color32::transparent());
  // At full weight the target has no alpha, so its 1, 2, 3 must vanish and the result must equal
  // plain transparent.
  EXPECT_EQ(mix(a, theme::Color32::rgba_unmultiplied(1, 2, 3, 0), 1.f), theme::Color32::transparent());
  EXPECT_EQ(mix(a, theme::Color32::rgba_unmultiplied(10, 20, 30, 0), 0.5f).a, 128);
}

TEST(ThemeTest, Crisp2ChangesOnlyTheSideBar) {
  theme::Theme c4 = theme::Theme::build(false, theme::LightVariant::Crisp4);
  theme::Theme c2 = theme::Theme::build(false, theme::LightVariant::Crisp2);
  EXPECT_EQ(c4, theme::Theme::light());
  EXPECT_EQ(c2.sidebar_bg, theme::Color32::rgb(215, 219, 218));
  EXPECT_EQ(c2.sidebar_text, c4.text);
  EXPECT_EQ(c2.sidebar_hover, c4.accent_soft);
  EXPECT_EQ(c2.sidebar_selected, c4.accent_strong);
  // Putting the four sidebar fields back must give Crisp4 again, so a difference in any other
  // field that equality compares fails here.
  theme::Theme back = c2;
  back.sidebar_bg = c4.sidebar_bg;
  back.sidebar_text = c4.sidebar_text;
  back.sidebar_hover = c4.sidebar_hover;
  back.sidebar_selected = c4.sidebar_selected;
  EXPECT_EQ(back, c4);
  EXPECT_TRUE(theme::Theme::build(true, theme::LightVariant::Crisp2).dark);
  // The light variant must have no effect once dark is asked for.
  EXPECT_EQ(theme::Theme::build(true, theme::LightVariant::Crisp2), theme::Theme::dark_theme());
}

TEST(PaletteTest, DerivedEntries) {
  theme::Palette d = theme::Palette::from_theme(theme::Theme::dark_theme());
  theme::Palette l = theme::Palette::from_theme(theme::Theme::light());
  EXPECT_EQ(d.warning, theme::Color32::rgb(239, 159, 39));
  EXPECT_EQ(l.warning_fg, theme::Color32::rgb(166, 99, 0));
  EXPECT_EQ(l.divider, theme::Theme::light().border_strong);
  EXPECT_EQ(d.error_bg, ui::colors::mix(theme::Color32::rgb(255, 122, 117), theme::Theme::dark_theme().bg, 0.8f));
  EXPECT_EQ(l.accent_bg, ui::colors::mix(theme::Color32::rgb(42, 130, 116), theme::Color32::white(), 0.82f));
}

TEST(RouteTable, OrderLookupAndShortcuts) {
  using namespace ui::sidebar;
  const auto& t = route_table();
  std::string labels;
  for (const auto& d : t) labels += std::string(d.label) + ",";
  EXPECT_EQ(labels, "Connect,Record,View,Folders,Convert,Apps,Resources,");
  EXPECT_EQ(descriptor(Route::Apps).label, "Apps");
  EXPECT_EQ(descriptor(Route::Apps).shortcut_key, '6');
  EXPECT_EQ(descriptor(Route::Folders).shortcut_key, '4');
  EXPECT_FALSE(descriptor(Route::View).title);
  EXPECT_TRUE(descriptor(Route::View).self_scrolling);
  EXPECT_EQ(descriptor(Route::Resources).idle_repaint_ms, 200);
  EXPECT_EQ(descriptor(Route::Convert).idle_repaint_ms, 100);
  // The enumerators must run from 0 to 6 in step with the descriptors.
  for (std::uint8_t r = 0; r < 7; ++r) EXPECT_EQ(descriptor(static_cast<Route>(r)).route, r);
}

}  // namespace
}  // namespace plexa
