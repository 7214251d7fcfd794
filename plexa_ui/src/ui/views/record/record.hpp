#pragma once
#include "ui/views/frame_context.hpp"
#include "ui/views/record/prefs.hpp"
#include "ui/views/record/state.hpp"

namespace plexa::ui::views::record {

// One frame of the Record page: the recording form is edited in place, `state` is what the page
// keeps between frames.
void show(const FrameContext& ctx, prefs::RecordForm& form, RecordUiState& state);

}  // namespace plexa::ui::views::record
