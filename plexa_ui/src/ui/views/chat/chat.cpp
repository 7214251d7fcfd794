#include "ui/views/chat/chat.hpp"

#include "ui/fonts.hpp"

#include <imgui.h>

namespace plexa::ui::views::chat {

void show(const Theme& theme, const backend::Backend&, ChatUi&, bool& open, app::ChatPlacement& placement) {
  {
    fonts::Scope f(fonts::Family::Proportional, 18);
    ImGui::TextColored(theme.text.vec4(), "Ask Mirel");
  }
  bool detached = placement == app::ChatPlacement::Detached;
  if (ImGui::SmallButton(detached ? "Dock" : "Detach")) {
    placement = detached ? app::ChatPlacement::DockedRight : app::ChatPlacement::Detached;
  }
  ImGui::SameLine();
  if (ImGui::SmallButton("Close")) open = false;
}

}  // namespace plexa::ui::views::chat
