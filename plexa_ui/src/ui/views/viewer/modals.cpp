/*
 * Runs the recordings picker and the marker editor, each drawn only while its flag in the viewer
 * state is set. The picker keeps its folder listing in the shell's temporary storage between
 * frames and passes a chosen file on to file mode. The marker editor changes text, keys and
 * colours in place, but records add, remove and close as requests, which `marker_window` acts on
 * after the window has ended, so the preset list keeps its size while its rows are being drawn.
 */
#include "ui/views/viewer/modals.hpp"

#include "paths/paths.hpp"
#include "ui/fonts.hpp"
#include "ui/icons.hpp"
#include "viewer/file_mode.hpp"
#include "viewer/recordings.hpp"
#include "ui/views/viewer/markers.hpp"
#include "ui/views/viewer/sections/sections.hpp"

#include <imgui_stdlib.h>

#include <fmt/format.h>

namespace plexa::ui::views::viewer::modals {

using sections::text_line;
using sections::u32;
namespace fs = std::filesystem;

using RecordingList = std::shared_ptr<const std::vector<fs::path>>;

namespace {
platform::TempKey<RecordingList> list_key() { return platform::TempKey<RecordingList>("ViewerRecordingsList"); }

}  // namespace

std::string recording_label(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path rel = file.lexically_relative(folder);
  // The relative path is computed from the text alone, without touching the disk. For folder
  // /a/rec, /a/rec/x/1.db is shown as x/1.db, while /a/b.db would become ../b.db and is shown in
  // full. An empty result means no relative form exists.
  if (rel.empty() || *rel.begin() == "..") return paths::to_lossy_string(file);
  (void)ec;
  return paths::to_lossy_string(rel);
}

void recordings_window(const FrameContext& ctx, const ViewerColors& c, ViewerState& vs) {
  if (!vs.rt.recordings_modal_open) return;
  auto& temp = ctx.shell.temp();
  fs::path folder = paths::default_recordings_dir();
  // The folder is listed only when no cached list exists, not on every frame, so a new recording
  // appears after Refresh or after the window is reopened.
  if (!temp.get(list_key())) {
    temp.insert(list_key(),
                std::make_shared<const std::vector<fs::path>>(plexa::viewer::recordings::list_recordings(folder)));
  }
  // This shared pointer keeps the list alive for the rest of the frame even if Refresh or closing
  // drops the cached entry below.
  RecordingList list = *temp.get(list_key());
  bool open = true, close = false;
  std::optional<fs::path> chosen;
  ImGui::SetNextWindowSize(ImVec2(760, 420), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Open Recording", &open)) {
    text_line(("Directory: " + paths::to_lossy_string(folder)).c_str(), c.muted_text, 12);
    ImGui::Dummy(ImVec2(0, 8));
    if (list->empty()) {
      text_line("No .db recordings found.", c.secondary_text, 13);
    } else {
      // The height is 30 per recording plus 8, capped at 300: four files ask for 128, and from ten
      // files on the list scrolls.
      ImGui::BeginChild("##recordings", ImVec2(0, std::min(300.0f, 30.0f * list->size() + 8)), false);
      for (const auto& p : *list) {
        if (ImGui::Button(recording_label(p, folder).c_str())) {
          chosen = p;
          close = true;
        }
      }
      ImGui::EndChild();
    }
    ImGui::Dummy(ImVec2(0, 10));
    // Only drops the cached list; the next frame finds none and reads the folder again.
    if (ImGui::Button("Refresh")) temp.remove(list_key());
    ImGui::SameLine();
    if (ImGui::Button("Close")) close = true;
  }
  // ImGui needs `End` even when `Begin` returned false, for example for a collapsed window, so it
  // stays outside the `if`.
  ImGui::End();
  if (close) open = false;
  // Covers the title-bar cross, the Close button and a choice alike, so the next opening starts
  // from a fresh listing.
  if (!open) temp.remove(list_key());
  vs.rt.recordings_modal_open = open;
  // Clicking a recording also set `close`, so the window goes away whether or not the request is
  // accepted.
  if (chosen && plexa::viewer::file_mode::request_open_file_mode(ctx.backend.state, paths::to_lossy_string(*chosen))) {
    vs.rt.recordings_modal_open = false;
  }
}

namespace {
constexpr theme::Color32 kAutoColors[6] = {theme::Color32::rgb(237, 127, 42),  theme::Color32::rgb(86, 193, 222),
                                           theme::Color32::rgb(200, 100, 200), theme::Color32::rgb(230, 190, 50),
                                           theme::Color32::rgb(93, 202, 165),  theme::Color32::rgb(220, 80, 120)};

void cell(float w, float h) { ImGui::Dummy(ImVec2(w, h)); }
}  // namespace

void render_marker_modal(const ViewerColors& c, std::vector<plexa::viewer::MarkerPreset>& presets,
                         MarkerRequests& req) {
  text_line("Marker types, keybindings, and colors", c.secondary_text, 12);
  ImGui::Dummy(ImVec2(0, 6));
  const float widths[] = {74, 220, 60, 110, 30};
  const char* heads[] = {"Type", "Text", "Key", "Color", ""};
  // Column positions are measured from this x: each column adds its width plus a gap of 4, so the
  // Key column (index 2) starts at 74 + 4 + 220 + 4 = 302 from here. The headings and the rows
  // repeat the same sum and must stay in step.
  float x0 = ImGui::GetCursorPosX();
  for (int k = 0; k < 5; ++k) {
    float x = x0;
    for (int j = 0; j < k; ++j) x += widths[j] + 4;
    if (k > 0) ImGui::SameLine(x);
    ImGui::PushFont(fonts::get(fonts::Family::Proportional, 12));
    ImGui::PushStyleColor(ImGuiCol_Text, u32(c.muted_text));
    ImGui::TextUnformatted(heads[k]);
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  for (std::size_t i = 0; i < presets.size(); ++i) {
    auto& p = presets[i];
    // The row index scopes the IDs, which lets every row reuse "##text", "##key" and "##color".
    ImGui::PushID(static_cast<int>(i));
    auto col = [&](int k) {
      float x = x0;
      for (int j = 0; j < k; ++j) x += widths[j] + 4;
      ImGui::SameLine(x);
    };
    text_line(fmt::format("Marker {}", i + 1).c_str(), c.text, 12);
    col(1);
    ImGui::SetNextItemWidth(220);
    ImGui::InputText("##text", &p.text);
    col(2);
    if (i == 0) {
      // Set again on every frame the row is drawn, whatever was stored, and no key field is
      // offered for it.
      p.key = 'M';
      text_line("M (fixed)", c.secondary_text, 12);
    } else {
      // The field edits a copy, so the preset only ever receives the sanitised form: typing "ab"
      // stores "A", and clearing the field stores an empty key.
      std::string k = p.key;
      ImGui::SetNextItemWidth(60);
      if (ImGui::InputText("##key", &k)) p.key = markers::sanitize_binding(k);
    }
    col(3);
    if (p.color) {
      // Red, green and blue only: the preferences file stores [r, g, b].
      float rgb[3] = {p.color->r / 255.f, p.color->g / 255.f, p.color->b / 255.f};
      if (ImGui::ColorEdit3("##color", rgb, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel)) {
        // Rounds to the nearest byte, so 0.5 becomes 127.5 and then 128. The clamp comes before
        // the narrowing cast, which would otherwise wrap a value outside 0 to 255.
        auto b = [](float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.f), 0L, 255L)); };
        p.color = plexa::viewer::Rgba{b(rgb[0]), b(rgb[1]), b(rgb[2]), 255};
      }
      ImGui::SameLine();
      if (ImGui::SmallButton("auto")) p.color.reset();
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Use the automatic color");
    } else {
      if (ImGui::Button("Auto")) {
        // Customising starts from a palette entry picked by row, repeating every six: row index 7
        // starts from entry 1.
        theme::Color32 a = kAutoColors[i % 6];
        p.color = plexa::viewer::Rgba{a.r, a.g, a.b, 255};
      }
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Automatic color \xE2\x80\x94 click to customise");
    }
    // The first preset gets no remove button, so the one bound to M cannot be deleted from this
    // window.
    if (i >= 1) {
      col(4);
      // Only the index is noted. Erasing here would leave `p` referring to a shifted or destroyed
      // element while the row is still being drawn.
      if (ImGui::SmallButton(icons::kTrash)) req.remove = i;
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Remove this marker");
    }
    ImGui::PopID();
  }
  ImGui::Dummy(ImVec2(0, 6));
  if (ImGui::Button((std::string(icons::kPlus) + " Add marker").c_str())) req.add = true;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Add a marker with the next free key");
  ImGui::Dummy(ImVec2(0, 6));
  text_line("Marker 1 is sent with M. Each other marker is sent with its key; blank or duplicate keys are ignored.",
            c.secondary_text, 12);
  ImGui::Dummy(ImVec2(0, 8));
  if (ImGui::Button("Close")) req.close = true;
  (void)cell;
}

void apply_marker_requests(std::vector<plexa::viewer::MarkerPreset>& presets, const MarkerRequests& req) {
  // The index refers to the list as it was drawn and is checked against the current size. Erasing
  // before adding lets the new preset take the key just freed and be numbered from the shorter
  // list.
  if (req.remove && *req.remove < presets.size())
    presets.erase(presets.begin() + static_cast<std::ptrdiff_t>(*req.remove));
  if (req.add) markers::add_preset(presets);
}

void marker_window(const ViewerColors& c, ViewerState& vs) {
  if (!vs.rt.marker_modal_open) return;
  bool open = true;
  MarkerRequests req;
  ImGui::SetNextWindowSize(ImVec2(560, 0), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Configure Markers", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
    render_marker_modal(c, vs.settings.prefs.marker_presets, req);
  }
  ImGui::End();
  apply_marker_requests(vs.settings.prefs.marker_presets, req);
  vs.rt.marker_modal_open = open && !req.close;
}

}  // namespace plexa::ui::views::viewer::modals
