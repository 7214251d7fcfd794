#include "support/headless_imgui.hpp"
#include "ui/layout.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <vector>

namespace plexa::ui::layout {
namespace {

class PanelFrames : public ::testing::Test {
 protected:
  // Frames of a panel of `size` at the origin with 10-point margins whose page asks for `min` and
  // draws a box of `drawn`; returns the page's available area in the last frame.
  ImVec2 frames(ImVec2 size, ImVec2 min, ImVec2 drawn = ImVec2(0, 0), int count = 3) {
    ImVec2 avail;
    for (int i = 0; i < count; ++i) {
      ImGui::GetIO().DeltaTime = 1.f / 60.f;
      ImGui::NewFrame();
      PanelStyle ps{theme::Color32::rgb(0, 0, 0), {10, 10, 10, 10}, std::nullopt, true, true, min};
      begin_panel("##page", Rect{ImVec2(0, 0), size}, ps);
      avail = ImGui::GetContentRegionAvail();
      if (drawn.x > 0 || drawn.y > 0) ImGui::Dummy(drawn);
      window_ = ImGui::GetCurrentWindow();
      end_panel();
      ImGui::Render();
    }
    return avail;
  }
  test::HeadlessImGui imgui_{ImVec2(2000, 1600)};
  ImGuiWindow* window_ = nullptr;
};

TEST_F(PanelFrames, ContentAreaIsTheLargerOfTheMinimumAndTheVisibleArea) {
  struct Case {
    ImVec2 size, min, avail;
  } cases[] = {
      // A window larger than the minimum gives its whole area (less the margins).
      {{1060, 708}, {880, 470}, {1040, 688}},
      {{1600, 1000}, {960, 560}, {1580, 980}},
      // Smaller than the minimum: the minimum, and the panel scrolls to it.
      {{600, 400}, {880, 470}, {880, 470}},
      // Only one axis below its minimum.
      {{1200, 400}, {880, 470}, {1200 - 20 - ImGui::GetStyle().ScrollbarSize, 470}},
  };
  for (const auto& c : cases) {
    ImVec2 got = frames(c.size, c.min);
    EXPECT_FLOAT_EQ(got.x, c.avail.x) << c.size.x << "x" << c.size.y;
    EXPECT_FLOAT_EQ(got.y, c.avail.y) << c.size.x << "x" << c.size.y;
    if (c.min.y > c.size.y - 20) { EXPECT_GT(window_->ScrollMax.y, 0.f) << "the minimum is reachable"; }
  }
}

TEST_F(PanelFrames, WhatThePageDrawsBeyondItsAreaStaysReachable) {
  // The page draws 1400 points in a 700-point panel that asks for 470: it scrolls to all of it.
  frames(ImVec2(1000, 700), ImVec2(880, 470), ImVec2(400, 1400));
  EXPECT_FLOAT_EQ(window_->ScrollMax.y, 1400 + 20 - 700 + (window_->ScrollbarX ? ImGui::GetStyle().ScrollbarSize : 0));
  // The vertical scroll bar takes its width off the content instead of adding a horizontal one.
  EXPECT_FALSE(window_->ScrollbarX);
  EXPECT_TRUE(window_->ScrollbarY);
}

TEST(ClippedRows, DrawsOnlyTheRowsInViewAndClaimsTheWholeList) {
  test::HeadlessImGui imgui(ImVec2(800, 600));
  const std::size_t n = 100000;
  auto height = [](std::size_t i) { return i % 3 == 0 ? 40.f : 20.f; };  // rows of two heights
  float total = 0;
  for (std::size_t i = 0; i < n; ++i) total += height(i);
  for (float scroll : {0.f, 500000.f, 1e9f}) {
    std::vector<std::size_t> drawn;
    float end_y = 0, max_scroll = 0;
    std::vector<float> tops;
    for (int f = 0; f < 3; ++f) {
      drawn.clear();
      tops.clear();
      test::window_frame("list", ImVec2(300, 400), [&] {
        if (f > 0) ImGui::SetScrollY(scroll);
        float y0 = ImGui::GetCursorPosY();
        clipped_rows(n, height, [&](std::size_t i) {
          drawn.push_back(i);
          tops.push_back(ImGui::GetCursorPosY() - y0);
          ImGui::Dummy(ImVec2(10, 5));  // a row may draw less than its room
        });
        end_y = ImGui::GetCursorPosY() - y0;
        max_scroll = ImGui::GetScrollMaxY();
      });
    }
    EXPECT_FLOAT_EQ(end_y, total);
    EXPECT_GT(max_scroll, total - 400.f);
    ASSERT_FALSE(drawn.empty()) << scroll;
    // At most what fits in the window (400 points of rows at least 20 high, cut at both ends).
    EXPECT_LE(drawn.size(), 22u) << scroll;
    // Each drawn row starts where the rows before it end.
    float expect = 0;
    std::size_t next = 0;
    for (std::size_t k = 0; k < drawn.size(); ++k) {
      for (; next < drawn[k]; ++next) expect += height(next);
      EXPECT_FLOAT_EQ(tops[k], expect) << "row " << drawn[k];
    }
    if (scroll > total) { EXPECT_EQ(drawn.back(), n - 1) << "the last row is drawn at the end"; }
  }
}

}  // namespace
}  // namespace plexa::ui::layout
