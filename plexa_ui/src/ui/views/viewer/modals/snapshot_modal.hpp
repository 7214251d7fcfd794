#pragma once
// The "Save Snapshot" window: asks for a screenshot to be saved or copied; the page does the rest.
#include "ui/views/frame_context.hpp"
#include "ui/views/viewer/colors.hpp"
#include "ui/views/viewer/state.hpp"

#include <optional>
#include <string>

namespace plexa::ui::views::viewer::modals {

// The window content; true when a button asked for a screenshot.
bool render_snapshot_modal(const ViewerColors& c, std::string& snapshot_path, std::optional<std::string>& status,
                           std::optional<std::string>& pending_save_dir, bool& copy_to_clipboard);

// Shown while `snapshot_modal_open`; sends the screenshot command to the window being drawn.
void snapshot_window(platform::Shell& shell, const ViewerColors& c, ViewerState& vs);

}  // namespace plexa::ui::views::viewer::modals
