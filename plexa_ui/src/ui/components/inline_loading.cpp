/*
 * Draws a busy indicator and its caption as items in the current window, sharing the theme's muted
 * text colour.
 */
#include "ui/components/inline_loading.hpp"

#include "ui/components/spinner.hpp"
#include "ui/fonts.hpp"

#include <imgui.h>

namespace plexa::ui::components::inline_loading {

void show(const theme::Theme& theme, std::string_view text) {
  ImGui::AlignTextToFramePadding();
  spinner(16, theme.text_muted);
  ImGui::SameLine(0, 8);
  fonts::Scope f(fonts::Family::Proportional, 14);
  ImGui::PushStyleColor(ImGuiCol_Text, theme.text_muted.vec4());
  // The explicit end is needed because a string_view may lack a terminator.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

}  // namespace plexa::ui::components::inline_loading
