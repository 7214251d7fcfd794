#pragma once
#include "ui/views/frame_context.hpp"
#include "ui/views/record/prefs.hpp"

namespace plexa::ui::views::record::screen::view {

// One frame of the Record page; its state is the recording form, edited in place.
void show(const FrameContext& ctx, prefs::RecordForm& form);

}  // namespace plexa::ui::views::record::screen::view
