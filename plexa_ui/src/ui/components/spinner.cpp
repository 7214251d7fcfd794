/*
 * Paints three quarters of a circle whose start angle follows the clock.
 */
#include "ui/components/spinner.hpp"

#include <imgui.h>

#include <cmath>
#include <numbers>

namespace plexa::ui::components {

void spinner(float size, theme::Color32 colour) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  // The inset leaves room for half the 2-point stroke: size 16 gives radius 6.5, so the stroke
  // ends 7.5 from the centre.
  float r = size / 2 - 1.5f;
  ImVec2 c(p.x + size / 2, p.y + size / 2);
  float start = static_cast<float>(ImGui::GetTime() * 6.0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(c, r, start, start + std::numbers::pi_v<float> * 1.5f, 24);
  dl->PathStroke(colour.u32(), 0, 2.f);
}

}  // namespace plexa::ui::components
