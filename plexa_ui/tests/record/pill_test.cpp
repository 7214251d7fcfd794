// The Record page's status pills in both themes: each in its own palette colour, on a tint of it
// that stands out from the page, the label legible on it (4.5:1).
#include "ui/views/record/parts/widgets.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace plexa {
namespace {

using ui::views::record::parts::logic::status::SourceStatus;
namespace w = ui::views::record::parts::widgets;

// Relative luminance as WCAG defines it: each channel is made linear before it is weighted. Alpha
// plays no part, so the result describes opaque colours only.
double luminance(theme::Color32 c) {
  auto ch = [](std::uint8_t v) {
    double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
}

// Puts the lighter colour on top, so the order of the arguments does not matter. The ratio runs
// from 1 for equal colours to 21 for black on white, and the 0.05 keeps the divisor above zero.
double contrast(theme::Color32 a, theme::Color32 b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(StatusPill, ColoursInBothThemes) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    theme::Palette p = theme::Palette::from_theme(dark ? theme::Theme::dark_theme() : theme::Theme::light());
    struct Case {
      SourceStatus status;
      theme::Color32 text;
    } cases[] = {{SourceStatus::Streaming, dark ? p.accent_text : p.accent},
                 {SourceStatus::Reconnecting, p.warning},
                 {SourceStatus::Lost, p.error}};
    std::vector<theme::Color32> fills;
    for (const auto& k : cases) {
      w::PillColours c = w::pill_colours(k.status, p, dark);
      // Gives the index of the strongest channel, red 0, green 1 or blue 2, with ties going to the
      // earlier one. Comparing indexes lets the label be a darker or lighter shade than the
      // palette colour, as long as the same channel leads.
      auto strongest = [](theme::Color32 x) { return x.r >= x.g && x.r >= x.b ? 0 : x.g >= x.b ? 1 : 2; };
      EXPECT_EQ(strongest(c.text), strongest(k.text)) << "the label keeps its state's hue";
      EXPECT_EQ(c.fill.a, 255) << "a see-through tint takes whatever lies below";
      EXPECT_NE(c.fill, p.panel_bg);
      EXPECT_GE(contrast(c.text, c.fill), 4.5);
      EXPECT_GE(contrast(c.fill, p.panel_bg), 1.1) << "the pill must stand out from the page";
      for (const auto& f : fills) EXPECT_NE(c.fill, f);
      fills.push_back(c.fill);
    }
  }
}

}  // namespace
}  // namespace plexa
