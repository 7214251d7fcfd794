#pragma once
#include "ui/views/convert/model.hpp"
#include "ui/views/frame_context.hpp"

#include <functional>

namespace plexa::ui::views::convert {

// What the Convert page keeps between frames.
struct ConvertState {
  model::ConvertUiState ui = model::ConvertUiState::make_default();
};

void show(const FrameContext& ctx, ConvertState& state);

// The page's clock; tests replace it.
std::function<model::Clock::time_point()>& clock_source();

}  // namespace plexa::ui::views::convert
