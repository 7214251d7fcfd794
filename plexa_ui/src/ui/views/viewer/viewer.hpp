#pragma once
#include "ui/views/frame_context.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::viewer {

// Temporary-storage keys shared by the shell and the viewer.
platform::TempKey<bool> ui_reset_request_id();       // "UiResetRequest"
platform::TempKey<bool> viewer_settings_reset_id();  // "ViewerSettingsReset"

// What a viewer page keeps between frames: the View page has no key, a detached viewer has one.
struct PageState {
  std::optional<std::string> viewer_key;
};

// One frame of a viewer page.
void show(const FrameContext& ctx, PageState& state);

}  // namespace plexa::ui::views::viewer
