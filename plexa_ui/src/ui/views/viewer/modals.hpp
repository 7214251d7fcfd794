#pragma once
// The "Open Recording" and "Configure Markers" windows of the viewer page.
#include "ui/views/frame_context.hpp"
#include "ui/views/viewer/colors.hpp"
#include "ui/views/viewer/state.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace plexa::ui::views::viewer::modals {

// Label of a recording in the list: relative to the folder, or the full path outside it.
std::string recording_label(const std::filesystem::path& file, const std::filesystem::path& folder);

// Shown while `recordings_modal_open`; a chosen file goes to file_mode::request_open_file_mode.
void recordings_window(const FrameContext& ctx, const ViewerColors& c, ViewerState& vs);

struct MarkerRequests {
  bool add = false;
  bool close = false;
  std::optional<std::size_t> remove;
};
// The content of "Configure Markers"; edits the presets in place and fills the requests.
void render_marker_modal(const ViewerColors& c, std::vector<plexa::viewer::MarkerPreset>& presets, MarkerRequests& req);
// Remove first, then add.
void apply_marker_requests(std::vector<plexa::viewer::MarkerPreset>& presets, const MarkerRequests& req);
// Shown while `marker_modal_open`.
void marker_window(const ViewerColors& c, ViewerState& vs);

}  // namespace plexa::ui::views::viewer::modals
