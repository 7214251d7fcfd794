#pragma once
#include "ui/views/frame_context.hpp"

namespace plexa::ui::views::folders {

// What the Folders page keeps between frames.
struct FoldersState {};

void show(const FrameContext& ctx, FoldersState& state);

}  // namespace plexa::ui::views::folders
