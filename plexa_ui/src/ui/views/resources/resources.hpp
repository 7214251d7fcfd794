#pragma once
#include "ui/views/frame_context.hpp"

namespace plexa::ui::views::resources {

// What the Resources page keeps between frames.
struct ResourcesState {};

void show(const FrameContext& ctx, ResourcesState& state);

}  // namespace plexa::ui::views::resources
