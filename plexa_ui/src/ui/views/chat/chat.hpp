#pragma once
#include "ui/views/frame_context.hpp"

#include <cstdint>
#include <string>

namespace plexa::ui::views::chat {

// Where the chat panel is shown: docked at the main window's right or in a window of its own.
enum class ChatPlacement : std::uint8_t { DockedRight, Detached };
const char* to_string(ChatPlacement v);

// The chat panel's state, shared by the docked panel and the chat window. `open` and `placement`
// are also stored preferences.
struct ChatState {
  bool open = false;
  ChatPlacement placement = ChatPlacement::DockedRight;
  std::string input;
  std::uint64_t seen_revision = 0;
};

// One frame of the chat panel; may close it (open = false) or move it between placements.
void show(const FrameContext& ctx, ChatState& state);

}  // namespace plexa::ui::views::chat
