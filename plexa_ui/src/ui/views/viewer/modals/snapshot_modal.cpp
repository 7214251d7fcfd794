/*
 * Draws the snapshot window and turns its two buttons into a screenshot request.
 * `render_snapshot_modal` only updates the snapshot state and reports whether a capture was asked
 * for; `snapshot_window` then asks the shell for the screenshot after the window has ended. Where
 * the image should go is not part of that request: it stays in the state as a pending folder or a
 * clipboard flag.
 */
#include "ui/views/viewer/modals/snapshot_modal.hpp"

#include "ui/components/peer_text.hpp"
#include "ui/fonts.hpp"
#include "ui/views/viewer/sections/sections.hpp"
#include "ui/views/viewer/modals/settings_modal.hpp"

#include <imgui_stdlib.h>

namespace plexa::ui::views::viewer::modals {

using sections::text_line;
using sections::u32;

bool render_snapshot_modal(const ViewerColors& c, std::string& snapshot_path, std::optional<std::string>& status,
                           std::optional<std::string>& pending_save_dir, bool& copy_to_clipboard) {
  bool capture = false;
  ImGui::PushStyleColor(ImGuiCol_Text, u32(c.secondary_text));
  ImGui::TextUnformatted("Capture current visible viewer as PNG");
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 6));
  text_line("Save folder", c.muted_text, 12);
  ImGui::SetNextItemWidth(-1);
  ImGui::InputText("##snapshot_folder", &snapshot_path);
  // Uses the settings window's folder rule, and only once the field is left, so typing is not
  // disturbed.
  if (ImGui::IsItemDeactivated()) snapshot_path = normalize_snapshot_dir(snapshot_path);
  ImGui::Dummy(ImVec2(0, 8));
  if (ImGui::Button("Capture and Save")) {
    // Normalised again so that the pending folder and the field agree whatever the field holds at
    // the click; an empty field, for example, becomes the working directory.
    snapshot_path = normalize_snapshot_dir(snapshot_path);
    pending_save_dir = snapshot_path;
    status = "Capturing screenshot...";
    capture = true;
  }
  ImGui::SameLine();
  if (ImGui::Button("Copy to Clipboard")) {
    // Leaves `pending_save_dir` untouched, so this button does not ask for a file by itself.
    copy_to_clipboard = true;
    status = "Capturing screenshot...";
    capture = true;
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Capture the visible viewer and copy the image to the clipboard");
  // Tested after the buttons, so a click shows its "Capturing" text in the same frame.
  if (status) {
    ImGui::Dummy(ImVec2(0, 6));
    // A wrap position of 0 means the right edge of the window's content area.
    ImGui::PushTextWrapPos(0);
    ImGui::PushFont(fonts::get(fonts::Family::Proportional, 12));
    ImGui::PushStyleColor(ImGuiCol_Text, u32(c.secondary_text));
    components::peer_text(*status);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::PopTextWrapPos();
  }
  return capture;
}

void snapshot_window(platform::Shell& shell, const ViewerColors& c, ViewerState& vs) {
  if (!vs.rt.snapshot_modal_open) return;
  auto& snap = vs.settings.snapshot;
  bool open = true, capture = false;
  // Height 0 fits the content every frame, so the status line never hides behind a scroll bar.
  ImGui::SetNextWindowSize(ImVec2(420, 0), ImGuiCond_Always);
  if (ImGui::Begin("Save Snapshot", &open, ImGuiWindowFlags_NoCollapse)) {
    capture = render_snapshot_modal(c, snap.snapshot_dir, snap.status, snap.pending_save_dir, snap.pending_clipboard);
  }
  ImGui::End();
  if (capture) shell.request_screenshot();
  // A capture does not close the window, which leaves the status line visible; only the title-bar
  // cross does.
  vs.rt.snapshot_modal_open = open;
}

}  // namespace plexa::ui::views::viewer::modals
