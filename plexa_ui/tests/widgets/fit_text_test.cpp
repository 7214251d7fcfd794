/*
 * Checks ellipsize against widths that ImGui measures for the same strings, so the cut limits
 * follow the font in use. Measuring needs a current font, so the checks run inside a window frame.
 */
#include "support/headless_imgui.hpp"
#include "ui/components/fit_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plexa::ui::components {
namespace {

float width(const std::string& s) { return ImGui::CalcTextSize(s.c_str()).x; }

TEST(Ellipsize, KeepsWhatFitsAndCutsWholeCharactersInsideTheWidth) {
  test::HeadlessImGui imgui;
  test::window_frame("fit", ImVec2(400, 200), [] {
    const std::string long_text = "Gr\u00FC\u00DFe aus K\u00F6ln \u2014 a device title far too long for its card";
    EXPECT_EQ(ellipsize("C4", 200), "C4");
    EXPECT_EQ(ellipsize(long_text, width(long_text)), long_text) << "exactly the width fits";
    for (float frac : {0.1f, 0.23f, 0.5f, 0.77f, 0.99f}) {
      float w = frac * width(long_text);
      std::string cut = ellipsize(long_text, w);
      // The ellipsis is three bytes in UTF-8. A shorter result would make the unsigned size() - 3
      // wrap, so the test stops here first.
      ASSERT_GE(cut.size(), 3u) << w;
      EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026") << w;
      EXPECT_LE(width(cut), w) << cut;
      std::string head = cut.substr(0, cut.size() - 3);
      EXPECT_EQ(long_text.compare(0, head.size(), head), 0) << "a head of the text: " << cut;
      EXPECT_NE(head.back(), ' ') << "no trailing space before the ellipsis: " << cut;
    }
    EXPECT_EQ(ellipsize(long_text, 1.f), "") << "narrower than the ellipsis itself";
    // Never splits a multi-byte character: every cut of a text of two-byte letters is valid UTF-8.
    const std::string umlauts = "\u00E4\u00F6\u00FC\u00E4\u00F6\u00FC\u00E4\u00F6\u00FC\u00E4\u00F6\u00FC";
    // Four letters kept give 4 * 2 + 3 = 11 bytes, and 11 - 3 is even. An empty result would wrap
    // to an odd number and fail too.
    for (float w = 10; w < width(umlauts); w += 3) EXPECT_EQ((ellipsize(umlauts, w).size() - 3) % 2, 0u) << w;
  });
}

}  // namespace
}  // namespace plexa::ui::components
