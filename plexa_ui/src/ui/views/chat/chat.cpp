#include "ui/views/chat/chat.hpp"

#include "ui/fonts.hpp"

#include <imgui.h>

namespace plexa::ui::views::chat {

const char* to_string(ChatPlacement v) { return v == ChatPlacement::Detached ? "Detached" : "DockedRight"; }

void show(const FrameContext& ctx, ChatState& state) {
  {
    fonts::Scope f(fonts::Family::Proportional, 18);
    ImGui::TextColored(ctx.theme.text.vec4(), "Ask Mirel");
  }
  bool detached = state.placement == ChatPlacement::Detached;
  if (ImGui::SmallButton(detached ? "Dock" : "Detach")) {
    state.placement = detached ? ChatPlacement::DockedRight : ChatPlacement::Detached;
  }
  ImGui::SameLine();
  if (ImGui::SmallButton("Close")) state.open = false;
}

}  // namespace plexa::ui::views::chat
