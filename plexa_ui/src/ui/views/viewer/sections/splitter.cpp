/*
 * Draws a 4 px wide vertical divider and turns horizontal mouse movement on it into a new spectrum
 * width ratio in the preferences.
 */
#include "ui/views/viewer/sections/sections.hpp"

namespace plexa::ui::views::viewer::sections {

void psd_splitter(const char* id, ViewerState& vs, const ViewerColors& c, float height, float base) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton(id, ImVec2(4, std::max(height, 1.0f)));
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
  // The item stays active while the button is held, so a drag goes on when the pointer leaves the
  // narrow strip.
  if (ImGui::IsItemActive()) {
    const float dx = ImGui::GetIO().MouseDelta.x;
    if (dx != 0.0f) {
      auto& r = vs.settings.prefs.psd_width_ratio;
      r = sections::layout::dragged_psd_ratio(r, dx, base);
    }
  }
  if (hot) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + 4, p.y + height), u32(hot ? c.accent : c.faint_border));
}

}  // namespace plexa::ui::views::viewer::sections
