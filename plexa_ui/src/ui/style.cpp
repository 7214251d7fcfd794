/*
 * Writes the shared corner radii into an ImGui style and pads form controls to a common height.
 */
#include "ui/style.hpp"

#include <algorithm>

namespace plexa::ui::style {

void apply(ImGuiStyle& s) {
  s.FrameRounding = kControlRounding;
  s.GrabRounding = kControlRounding;
  s.TabRounding = kControlRounding;
  s.ScrollbarRounding = kControlRounding;
  s.PopupRounding = kControlRounding;
  s.WindowRounding = kWindowRounding;
  s.ChildRounding = kCardRounding;
}

TallControl::TallControl() {
  // ImGui adds this padding above and below the text: a 16-point font gets (28 - 16) / 2 = 6.
  float pad_y = std::max((kTallControl - ImGui::GetFontSize()) / 2, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x, 120.f));
}

TallControl::~TallControl() { ImGui::PopStyleVar(); }

}  // namespace plexa::ui::style
