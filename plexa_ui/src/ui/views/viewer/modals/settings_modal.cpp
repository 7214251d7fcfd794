/*
 * Draws the viewer's settings window and holds the folder and reset logic behind it. On each frame
 * `settings_window` first collects a finished folder dialog, then draws the content and finally
 * updates the open flag. Typed and browsed folders go through the same normalisation. The reset
 * takes two clicks: the first stores a deadline in the shell's temporary storage, and a second one
 * before that deadline raises the reset request and closes the window.
 */
#include "ui/views/viewer/modals/settings_modal.hpp"

#include "paths/paths.hpp"
#include "ui/fonts.hpp"
#include "ui/views/viewer/sections/sections.hpp"
#include "ui/views/viewer/modals/trace_style_editor.hpp"
#include "ui/views/viewer/panels/impedance.hpp"
#include "ui/views/viewer/viewer.hpp"
#include "viewer/snapshot.hpp"
#include "util/text.hpp"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cctype>
#include <variant>

namespace plexa::ui::views::viewer::modals {

using sections::text_line;
using sections::u32;
namespace fs = std::filesystem;

namespace {

void wrapped_line(const char* s, theme::Color32 c, float size) {
  // The wrap position is window-local, so the 420 is added to the cursor's x; it matches the
  // content width that `settings_window` sets.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
  text_line(s, c, size);
  ImGui::PopTextWrapPos();
}

bool is_png_name(const fs::path& name) {
  std::string ext = name.extension().string();  // "" for ".png": a name whose only dot leads it
  return util::ascii_iequals(ext, ".png");
}
}  // namespace

std::string default_snapshot_dir() {
  std::error_code ec;
  // The `error_code` overload reports an unreadable or deleted working directory without throwing.
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return ".";
  return paths::to_lossy_string(cwd);
}

std::string normalize_snapshot_dir(std::string_view text) {
  std::string_view t = util::trim(text);
  if (t.empty()) return default_snapshot_dir();
  fs::path p{std::string(t)};
  fs::path name = p.filename();
  // Someone may enter a file name where a folder is wanted: "/a/shots/view.PNG" becomes
  // "/a/shots", and a bare "view.png" has no parent and falls back to the default folder. A
  // trailing slash leaves the file name empty, so "/a/x.png/" is kept as a folder.
  if (!name.empty() && name != "." && name != ".." && is_png_name(name)) {
    p = p.parent_path();
    if (p.empty()) return default_snapshot_dir();
  }
  std::string s = p.string();
  if (s.starts_with("/")) return s;
  // With a working directory of /work, "shots" becomes "/work/shots".
  return (fs::path(default_snapshot_dir()) / p).string();
}

void start_snapshot_browse(const fs::path& start_dir, plexa::viewer::ViewerSnapshot& snap,
                           std::optional<platform::RepaintHandle> repaint) {
  plexa::viewer::snapshot::start_folder_pick(start_dir, snap.folder_pick, std::move(repaint));
}

void take_browse_result(plexa::viewer::ViewerSnapshot& snap) {
  // The result has three layers: the outer optional is empty while there is nothing to collect,
  // the next holds either an error or a value, and the value holds a string only when a folder was
  // chosen. A cancelled dialog therefore keeps the folder but still clears an earlier error
  // message.
  auto r = snap.folder_pick.take();
  if (!r) return;
  if (!r->has_value()) {
    snap.browse_error = "Browse failed: " + r->error();
    return;
  }
  snap.browse_error.reset();
  if (auto* chosen = std::get_if<std::string>(&**r)) snap.snapshot_dir = normalize_snapshot_dir(*chosen);
}

platform::TempKey<double> reset_deadline_id() { return platform::TempKey<double>("ViewerResetConfirmDeadline"); }

theme::Color32 armed_reset_colour(theme::Color32 fill) {
  const theme::Color32 light = theme::Color32::rgb(220, 60, 60), dark = theme::Color32::rgb(176, 32, 32);
  // Picks whichever red contrasts more with the button; a tie goes to the light one.
  return panels::contrast_ratio(light, fill) >= panels::contrast_ratio(dark, fill) ? light : dark;
}

void render_settings_modal(platform::Shell& shell, plexa::viewer::ViewerSettings& settings, const ViewerColors& c,
                           double now, bool& reset_confirmed) {
  auto& snap = settings.snapshot;
  text_line("Traces", c.muted_text, 12);
  trace_style_editor::settings_section(settings.prefs.trace_style, c);
  wrapped_line("Click the colour square next to a channel name to give that channel its own colour, width, or dash.",
               c.secondary_text, 12);
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6));

  text_line("Snapshot", c.muted_text, 12);
  ImGui::Dummy(ImVec2(0, 4));
  text_line("Save folder", c.text, 12);
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::SetNextItemWidth(312);
  ImGui::InputText("##settings_snapshot_folder", &snap.snapshot_dir);
  // Must directly follow the input, because it asks about the last item. Waiting until the field
  // is left keeps a half-typed path from being rewritten under the user.
  if (ImGui::IsItemDeactivated()) snap.snapshot_dir = normalize_snapshot_dir(snap.snapshot_dir);
  ImGui::SameLine();
  // Read once, because the click below may start a pick; testing `running()` again at the end
  // could then call `EndDisabled` without a matching `BeginDisabled`.
  const bool browsing = snap.folder_pick.running();
  if (browsing) ImGui::BeginDisabled();
  // "…" is U+2026.
  if (ImGui::Button(browsing ? "Browsing\xE2\x80\xA6###browse" : "Browse\xE2\x80\xA6###browse")) {
    // The dialog opens in a normalised copy of the folder, and the stored text is not changed by
    // starting it.
    start_snapshot_browse(normalize_snapshot_dir(snap.snapshot_dir), snap, shell.repaint_handle());
  }
  if (browsing) ImGui::EndDisabled();
  if (snap.browse_error) wrapped_line(snap.browse_error->c_str(), c.warning, 12);
  ImGui::Dummy(ImVec2(0, 4));
  text_line("A timestamped Corvana_Viewer_snapshot file is created in this folder.", c.secondary_text, 10);
  ImGui::Dummy(ImVec2(0, 14));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6));

  text_line("Application", c.muted_text, 12);
  ImGui::Dummy(ImVec2(0, 4));
  wrapped_line(
      "Restore GUI defaults: theme, sidebar, active tab, viewer settings (filters, marker presets, hidden channels, "
      "scope/ACC/PSD layout), and window size + position. Record-form data (subject / session / task / notes) is kept.",
      c.secondary_text, 12);
  ImGui::Dummy(ImVec2(0, 4));

  auto& temp = shell.temp();
  // A missing deadline counts as 0. A click at 10.0 stores 13.0, so a click at 12.9 confirms,
  // while one at 13.0 only arms the button again.
  const double deadline = temp.get(reset_deadline_id()) ? *temp.get(reset_deadline_id()) : 0.0;
  const bool armed = now < deadline;
  const ImVec4 fill = ImGui::GetStyleColorVec4(ImGuiCol_Button);
  // Converts the style's float channels to bytes, where adding 0.5 before the cast rounds to
  // nearest: 0.5 gives 128. Alpha is left out of the contrast choice.
  theme::Color32 red = armed_reset_colour(theme::Color32::rgb(static_cast<std::uint8_t>(fill.x * 255.f + 0.5f),
                                                              static_cast<std::uint8_t>(fill.y * 255.f + 0.5f),
                                                              static_cast<std::uint8_t>(fill.z * 255.f + 0.5f)));
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, 13));
  ImGui::PushStyleColor(ImGuiCol_Text, u32(armed ? red : c.text));
  // ImGui takes the ID from the part starting at "###", so the button stays the same item when its
  // label changes between the two clicks.
  bool clicked =
      ImGui::Button(armed ? "Click again to confirm reset###reset_gui" : "Reset GUI to defaults###reset_gui");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (clicked) {
    if (armed) {
      temp.insert(viewer::ui_reset_request_id(), true);
      // Disarms the button, so that reopening the window within the three seconds does not show it
      // still waiting for confirmation.
      temp.insert(reset_deadline_id(), 0.0);
      reset_confirmed = true;
    } else {
      temp.insert(reset_deadline_id(), now + 3.0);
    }
  }
}

void settings_window(platform::Shell& shell, const ViewerColors& c, ViewerState& vs, double now) {
  if (!vs.rt.settings_modal_open) return;
  // Comes before drawing so that the folder field and the Browse button show the outcome in this
  // same frame. While the window is closed, this function returns before collecting anything.
  take_browse_result(vs.settings.snapshot);
  bool open = true, reset_confirmed = false;
  ImGui::SetNextWindowContentSize(ImVec2(420, 0));
  if (ImGui::Begin("Viewer Settings", &open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
    render_settings_modal(shell, vs.settings, c, now, reset_confirmed);
  }
  ImGui::End();
  // Either the title-bar cross or a confirmed reset closes the window.
  vs.rt.settings_modal_open = open && !reset_confirmed;
}

}  // namespace plexa::ui::views::viewer::modals
