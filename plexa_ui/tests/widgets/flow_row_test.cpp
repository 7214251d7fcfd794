#include "support/headless_imgui.hpp"
#include "ui/components/flow_row.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace plexa::ui::components {
namespace {

struct Box {
  ImVec2 size;
  float gap_before = 0;  // FlowRow::space before the item
};

// Lays the boxes out in a row `width` wide at (10, 20) and returns where each one went, and the
// cursor y after the row.
class FlowFrames : public ::testing::Test {
 protected:
  std::vector<ImVec2> frame(const std::vector<Box>& boxes, float width, float* bottom = nullptr) {
    std::vector<ImVec2> at;
    test::window_frame("host", ImGui::GetIO().DisplaySize, [&] {
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
      ImGui::SetCursorScreenPos(ImVec2(10, 20));
      {
        FlowRow row("##row", width, 6, 4);
        for (const auto& b : boxes) {
          if (b.gap_before > 0) row.space(b.gap_before);
          row.item(b.size);
          at.push_back(ImGui::GetCursorScreenPos());
          ImGui::Dummy(b.size);
        }
        row.end();
      }
      if (bottom) *bottom = ImGui::GetCursorScreenPos().y;
      ImGui::PopStyleVar();
    });
    return at;
  }
  test::HeadlessImGui imgui_{ImVec2(800, 600)};
};

TEST_F(FlowFrames, WrapsWhenTheNextItemDoesNotFit) {
  // 3 × 50 + 2 × 6 = 162 fits in 170; the fourth goes to the next line.
  std::vector<Box> boxes(4, Box{ImVec2(50, 20)});
  float bottom = 0;
  auto at = frame(boxes, 170, &bottom);
  EXPECT_FLOAT_EQ(at[0].x, 10);
  EXPECT_FLOAT_EQ(at[1].x, 66);
  EXPECT_FLOAT_EQ(at[2].x, 122);
  EXPECT_FLOAT_EQ(at[3].x, 10);
  EXPECT_FLOAT_EQ(at[3].y, 20 + 20 + 4);
  EXPECT_FLOAT_EQ(bottom, 20 + 20 + 4 + 20);
  // An item wider than the row still gets a line of its own (the second frame, once the line
  // heights of the first layout are forgotten).
  frame({Box{ImVec2(300, 10)}, Box{ImVec2(300, 10)}}, 170);
  at = frame({Box{ImVec2(300, 10)}, Box{ImVec2(300, 10)}}, 170);
  EXPECT_FLOAT_EQ(at[0].x, 10);
  EXPECT_FLOAT_EQ(at[1].y, 20 + 10 + 4);
}

TEST_F(FlowFrames, SpacesAddToTheGapAndVanishAtALineStart) {
  std::vector<ImVec2> at;
  at = frame({Box{ImVec2(50, 20)}, Box{ImVec2(50, 20), 8}}, 400);
  EXPECT_FLOAT_EQ(at[1].x, 10 + 50 + 6 + 8);
  at = frame({Box{ImVec2(50, 20)}, Box{ImVec2(100, 20), 8}}, 160);  // 50 + 14 + 100 > 160
  EXPECT_FLOAT_EQ(at[1].x, 10);
  at = frame({Box{ImVec2(50, 20), 8}}, 160);  // before the first item
  EXPECT_FLOAT_EQ(at[0].x, 10);
}

TEST_F(FlowFrames, ItemsAreCentredOnTheLineHeightOfTheLastFrame) {
  std::vector<Box> boxes{Box{ImVec2(40, 10)}, Box{ImVec2(40, 30)}, Box{ImVec2(40, 10)}};
  frame(boxes, 400);
  auto at = frame(boxes, 400);
  EXPECT_FLOAT_EQ(at[0].y, 20 + 10);
  EXPECT_FLOAT_EQ(at[1].y, 20);
  EXPECT_FLOAT_EQ(at[2].y, 20 + 10);
  // Once the tall item is gone the line shrinks back on the next frame.
  std::vector<Box> low{Box{ImVec2(40, 10)}};
  frame(low, 400);
  float bottom = 0;
  at = frame(low, 400, &bottom);
  EXPECT_FLOAT_EQ(at[0].y, 20);
  EXPECT_FLOAT_EQ(bottom, 30);
}

}  // namespace
}  // namespace plexa::ui::components
