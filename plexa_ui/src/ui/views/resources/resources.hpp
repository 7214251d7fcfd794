#pragma once
#include "ui/views/frame_context.hpp"

#include <string>

namespace plexa::ui::views::resources {

// What the Resources page keeps between frames (memory only).
struct ResourcesState {
  std::string query;  // as typed
  bool search_focused = false;
  std::string manual_chip;  // empty: all
};

void show(const FrameContext& ctx, ResourcesState& state);

}  // namespace plexa::ui::views::resources
