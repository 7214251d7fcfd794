#pragma once
// The "Viewer Settings" window: trace style, snapshot folder (typed or chosen with the folder
// dialog on "cv.folder-pick") and the two-click "Reset GUI to defaults".
#include "platform/window_shell.hpp"
#include "ui/views/viewer/colors.hpp"
#include "ui/views/viewer/state.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::ui::views::viewer::modals {

// The process's working directory as text, "." when it cannot be read.
std::string default_snapshot_dir();
// Trimmed; empty → default_snapshot_dir(); a last component named *.png (any case) → its parent;
// absolute kept as text, anything else joined to default_snapshot_dir() (no "~" expansion).
std::string normalize_snapshot_dir(std::string_view text);

// Starts "cv.folder-pick" opened in `start_dir`.
void start_snapshot_browse(const std::filesystem::path& start_dir, plexa::viewer::ViewerSnapshot& snap,
                           std::optional<platform::RepaintHandle> repaint);
// Before the window is drawn: a finished dialog's folder becomes the snapshot folder (normalised);
// a cancelled one changes nothing. Both re-enable "Browse…".
void take_browse_result(plexa::viewer::ViewerSnapshot& snap);

// Reset confirmation deadline (input time, seconds) in the shell's temporary storage.
platform::TempKey<double> reset_deadline_id();  // "ViewerResetConfirmDeadline"
// The red of the armed reset label on a button of `fill`: the light red on a dark fill, the dark one on a
// light fill.
theme::Color32 armed_reset_colour(theme::Color32 fill);

// The window content. `now` is the input time in seconds; a confirmed reset raises the GUI reset
// request and sets `reset_confirmed`.
void render_settings_modal(platform::Shell& shell, plexa::viewer::ViewerSettings& settings, const ViewerColors& c,
                           double now, bool& reset_confirmed);

// Shown while `settings_modal_open`: takes the browse result, draws "Viewer Settings" (420 points).
void settings_window(platform::Shell& shell, const ViewerColors& c, ViewerState& vs, double now);

}  // namespace plexa::ui::views::viewer::modals
