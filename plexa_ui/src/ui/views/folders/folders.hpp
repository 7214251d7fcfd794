#pragma once
#include "ui/views/frame_context.hpp"

#include <optional>
#include <string>

namespace plexa::ui::views::folders {

// What the Folders page keeps between frames.
struct FoldersState {
  std::optional<std::string> message;  // why the last click opened nothing (or could not create)
};

void show(const FrameContext& ctx, FoldersState& state);

}  // namespace plexa::ui::views::folders
