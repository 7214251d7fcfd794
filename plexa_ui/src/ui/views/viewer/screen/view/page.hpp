#pragma once
#include "backend/backend.hpp"
#include "platform/window_shell.hpp"
#include "theme/theme.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::viewer {

// Temporary-storage ids shared by the shell and the viewer.
ImGuiID toggle_queue_id();          // ToggleQueue: std::vector<std::string> of viewer keys
ImGuiID ui_reset_request_id();      // UiResetRequest: bool
ImGuiID viewer_settings_reset_id(); // ViewerSettingsReset: bool

using ToggleQueue = std::vector<std::string>;

}  // namespace plexa::ui::views::viewer

namespace plexa::ui::views::viewer::screen::view::page {

// One frame of a viewer page: the View page without a key, a detached viewer with one.
void show(platform::Shell& shell, const Theme& theme, const backend::Backend& backend,
          const std::optional<std::string>& viewer_key);

}  // namespace plexa::ui::views::viewer::screen::view::page
