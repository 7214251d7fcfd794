/*
 * Draws a one-line text input in theme colours and paints its own thin outline over it, since the
 * toolkit's frame border is turned off.
 */
#include "ui/components/search_box.hpp"

#include "ui/fonts.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <cmath>

namespace plexa::ui::components::search_box {

theme::Color32 hint_colour(const theme::Theme& theme) { return theme.text_muted; }

Response show(const theme::Theme& theme, std::string& text, const char* hint, float width) {
  fonts::Scope f(fonts::Family::Proportional, 14);
  bool focused_before = false;
  ImGui::PushStyleColor(ImGuiCol_FrameBg, theme.input_bg.vec4());
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, theme.input_bg.vec4());
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, theme.input_bg.vec4());
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, hint_colour(theme).vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 9));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.f);
  // A NaN or infinite width becomes -FLT_MIN, which the toolkit reads as reaching to the right
  // edge of the row.
  ImGui::SetNextItemWidth(std::isfinite(width) ? width : -FLT_MIN);
  // Taken before the field is submitted, because submitting it moves the cursor; the outline
  // starts here.
  ImVec2 p = ImGui::GetCursorScreenPos();
  Response r;
  r.changed = ImGui::InputTextWithHint("##search_box", hint, &text);
  r.has_focus = ImGui::IsItemActive();
  (void)focused_before;
  // Focus wins over hover. Both queries refer to the last item, so no other item may come between
  // the field and the outline.
  theme::Color32 edge = r.has_focus ? theme.accent : ImGui::IsItemHovered() ? theme.border_strong : theme.border;
  ImGui::GetWindowDrawList()->AddRect(p, ImGui::GetItemRectMax(), edge.u32(), ImGui::GetStyle().FrameRounding, 0, 0.5f);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  return r;
}

}  // namespace plexa::ui::components::search_box
