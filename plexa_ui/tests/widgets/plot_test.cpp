/*
 * Tests the plot from its arithmetic up to the vertices it emits. The transform and the tick
 * functions are called directly with known numbers. The Plot tests draw inside a headless window
 * frame and measure a line by how far the vertex buffer grows around the call. The choice between
 * the SIMD and portable paths is a switch shared by the whole process, so the test that flips it
 * must turn it back on.
 */
#include "support/headless_imgui.hpp"
#include "support/test_env.hpp"
#include "ui/plot/plot.hpp"
#include "ui/plot/simd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace plexa::ui::plot {
namespace {

TEST(PlotTransform, RoundTripsAndFlipsY) {
  // Screen y grows downwards, so the lowest plot y lands on the bottom edge, 250. For the last
  // case, x = -5.0 is 5.05 of 10.1 units along, half of 400 pixels, giving 300; y = 3.5 is 4 of 8
  // units up, giving 150.
  Transform t{ImVec2(100, 50), ImVec2(500, 250), Range{-10.05, 0.05}, Range{-0.5, 7.5}};
  struct Case {
    double x, y;
    float sx, sy;
  } cases[] = {{-10.05, -0.5, 100, 250}, {0.05, 7.5, 500, 50}, {-5.0, 3.5, 300, 150}};
  for (const auto& c : cases) {
    ImVec2 s = t.to_screen(c.x, c.y);
    EXPECT_NEAR(s.x, c.sx, 1e-3) << c.x;
    EXPECT_NEAR(s.y, c.sy, 1e-3) << c.y;
    auto back = t.to_plot(s);
    EXPECT_NEAR(back.x, c.x, 1e-4);
    EXPECT_NEAR(back.y, c.y, 1e-4);
  }
  EXPECT_TRUE(t.contains(ImVec2(100, 50)));
  EXPECT_FALSE(t.contains(ImVec2(99, 100)));
  // A zero-size range does not divide by zero.
  Transform z{ImVec2(0, 0), ImVec2(10, 10), Range{1, 1}, Range{2, 2}};
  EXPECT_TRUE(std::isfinite(z.to_screen(5, 5).x));
}

// The last argument is a target and not a limit: asking for 4 ticks over -10 to 0 gives six, at a
// step of 2.
TEST(PlotTicks, NiceSteps) {
  EXPECT_EQ(nice_ticks(0, 10, 5), (std::vector<double>{0, 2, 4, 6, 8, 10}));
  EXPECT_EQ(nice_ticks(-10, 0, 4), (std::vector<double>{-10, -8, -6, -4, -2, 0}));
  auto t = nice_ticks(0.013, 0.087, 4);
  ASSERT_FALSE(t.empty());
  // Neither end of this range is a round number, so the ticks have to start and stop inside it.
  EXPECT_GE(t.front(), 0.013);
  EXPECT_LE(t.back(), 0.087);
  EXPECT_TRUE(nice_ticks(1, 1, 4).empty());
  EXPECT_TRUE(nice_ticks(NAN, 1, 4).empty());
  // The second argument is the tick step, and the decimals shown are those the step needs: one for
  // 0.5, none for 10, two for 0.01.
  EXPECT_EQ(tick_label(2.5, 0.5), "2.5");
  EXPECT_EQ(tick_label(20, 10), "20");
  EXPECT_EQ(tick_label(0.05, 0.01), "0.05");
}

class PlotFrame : public ::testing::Test {
 protected:
  template <class F>
  void frame(F&& body) {
    test::window_frame("w", ImVec2(400, 300), std::forward<F>(body));
  }
  test::HeadlessImGui imgui_{ImVec2(800, 600)};
};

TEST_F(PlotFrame, HoverGivesPlotCoordinatesAndLinesSkipTheInvisible) {
  PlotOptions o;
  o.height = 200;
  o.x = {0, 10};
  o.y = {0, 1};
  std::optional<PlotPoint> hover;
  std::vector<std::array<float, 2>> inside{{1, 0.2f}, {2, 0.4f}, {3, NAN}, {4, 0.5f}, {5, 0.6f}};
  std::vector<std::array<float, 2>> outside;
  for (int i = 0; i < 1000; ++i) outside.push_back({20.0f + i, 0.5f});
  int vtx_inside = 0, vtx_outside = 0;
  // ImGui picks the hovered window at the start of a frame from the windows it already knows, so
  // the first frame cannot settle the hover. The values of the last frame are the ones checked.
  for (int f = 0; f < 3; ++f) {
    ImGui::GetIO().MousePos = ImVec2(200, 108);
    frame([&] {
      Plot p("p", o);
      hover = p.mouse();
      // The list already holds other drawing by now, so only the growth belongs to the line.
      int before = p.draw_list().VtxBuffer.Size;
      p.line(inside, LineStyle{});
      vtx_inside = p.draw_list().VtxBuffer.Size - before;
      before = p.draw_list().VtxBuffer.Size;
      p.line(outside, LineStyle{});
      vtx_outside = p.draw_list().VtxBuffer.Size - before;
      LineStyle dashed;
      dashed.dash = Dash::Dashed;
      p.line(inside, dashed);
      dashed.dash = Dash::Dotted;
      p.line(inside, dashed);
      p.hline(0.5, IM_COL32_WHITE, 1);
      p.vline(5, IM_COL32_WHITE, 1);
      p.text(5, 0.5, "label", IM_COL32_WHITE);
    });
  }
  ASSERT_TRUE(hover.has_value());
  // Window padding puts the plot at (8, 8), 384 wide and 200 high.
  EXPECT_NEAR(hover->x, (200.0 - 8) / 384 * 10, 1e-3);
  // The mouse is 108 - 8 = 100 pixels down a plot 200 high, which is the middle, 0.5, whichever
  // way y runs.
  EXPECT_NEAR(hover->y, 0.5, 1e-3);
  EXPECT_GT(vtx_inside, 0);
  EXPECT_EQ(vtx_outside, 0);
}

// The SSE point transform and its portable form draw every line to the same bytes: points inside,
// beyond either edge, not finite, and on flat axes (where the lanes are not used).
TEST_F(PlotFrame, LinesWriteTheSameBytesOnTheSimdAndPortablePaths) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> x(-2, 12), y(-0.5f, 1.5f);
  std::vector<std::array<float, 2>> pts;
  for (int i = 0; i < 3000; ++i) pts.push_back({x(rng), i % 97 == 0 ? NAN : y(rng)});
  // Only x is compared. It is never NaN, so the ordering stays valid although some y values are.
  std::sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  struct Case {
    const char* what;
    Range x, y;
  } cases[] = {{"plain", {0, 10}, {0, 1}}, {"tiny span", {3, 3.0001}, {0.2, 0.2001}}, {"flat y", {0, 10}, {1, 1}}};
  for (const auto& c : cases) {
    std::vector<ImDrawVert> got[2];
    for (int path = 0; path < 2; ++path) {
      set_simd_paths_enabled(path == 0);
      PlotOptions o;
      o.height = 200;
      o.x = c.x;
      o.y = c.y;
      frame([&] {
        Plot p("p", o);
        const int before = p.draw_list().VtxBuffer.Size;
        p.line(pts, LineStyle{});
        // Copied out while the frame is open, because the draw list is rebuilt for the next path.
        got[path].assign(p.draw_list().VtxBuffer.Data + before,
                         p.draw_list().VtxBuffer.Data + p.draw_list().VtxBuffer.Size);
      });
    }
    // Restored before the assertions, since a failing ASSERT leaves the test at once.
    set_simd_paths_enabled(true);
    ASSERT_GT(got[0].size(), 0u) << c.what;
    ASSERT_EQ(got[0].size(), got[1].size()) << c.what;
    EXPECT_EQ(0, std::memcmp(got[0].data(), got[1].data(), sizeof(ImDrawVert) * got[0].size())) << c.what;
  }
}

}  // namespace
}  // namespace plexa::ui::plot
