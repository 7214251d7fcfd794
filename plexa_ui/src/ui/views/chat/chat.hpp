#pragma once
#include "app/ui_prefs.hpp"
#include "backend/backend.hpp"
#include "theme/theme.hpp"

#include <string>

namespace plexa::ui::views::chat {

// The chat panel's GUI state, shared by the docked panel and the chat window.
struct ChatUi {
  std::string input;
  std::uint64_t seen_revision = 0;
};

// One frame of the chat panel; may close it (open = false) or move it between placements.
void show(const Theme& theme, const backend::Backend& backend, ChatUi& chat_ui, bool& open,
          app::ChatPlacement& placement);

}  // namespace plexa::ui::views::chat
