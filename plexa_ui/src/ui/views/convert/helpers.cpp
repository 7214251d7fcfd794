/*
 * Draws the Convert page's short texts and its directory rows. The text helpers share one pattern:
 * a font scope sets the size, a colour is pushed, the text is drawn and the colour popped. The
 * directory row edits the caller's string in place, so typing, a picked folder and the Default
 * button all end in the same text.
 */
#include "ui/views/convert/helpers.hpp"

#include "ui/components/peer_text.hpp"
#include "paths/paths.hpp"
#include "platform/folder_picker.hpp"
#include "platform/opener.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/fonts.hpp"
#include "util/text.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace plexa::ui::views::convert::helpers {

namespace item_probe = ui::components::item_probe;

void section_title(theme::Color32 colour, const std::string& text) {
  const std::string up = util::ascii_upper(text);
  fonts::Scope f(fonts::Family::Proportional, 12.f);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  ImGui::TextUnformatted(up.c_str());
  ImGui::PopStyleColor();
}

void error_text(theme::Color32 colour, const std::string& text) {
  fonts::Scope f(fonts::Family::Proportional, 12.f);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  components::peer_text_wrapped(text);
  ImGui::PopStyleColor();
}

void label(theme::Color32 colour, const char* text) {
  fonts::Scope f(fonts::Family::Proportional, 13.f);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

void path_input_row(const char* id, theme::Color32 colour, const char* text_label, std::string& text) {
  // The page has two such rows with equal widget labels; the id keeps their fields and buttons
  // apart.
  ImGui::PushID(id);
  label(colour, text_label);
  constexpr float kH = 28.f, kButton = 104.f;
  float sp = ImGui::GetStyle().ItemSpacing.x;
  float avail = ImGui::GetContentRegionAvail().x;
  // With a spacing of 8 the buttons take 3 * 104 + 3 * 8 = 336: a card of 600 leaves 264 and keeps
  // one row, one of 560 leaves 224 and gives the field its own line.
  float field = avail - 3 * kButton - 3 * sp;
  // Beside its buttons only while the field still shows a path; else it takes the whole line.
  bool one_row = field >= 240.f;
  // The field's frame is 28 points high whatever the font.
  float pad_y = std::max((kH - ImGui::GetFontSize()) / 2, 0.f);
  // A 14-point font gets 7 above and below, which makes 28.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
  ImGui::SetNextItemWidth(one_row ? field : std::max(avail, 120.f));
  ImGui::InputText("##path", &text);
  ImGui::PopStyleVar();
  item_probe::probe_last_item(std::string("convert:") + id + ":field");
  if (one_row) ImGui::SameLine();
  if (ImGui::Button("Select directory", ImVec2(kButton, kH))) {
    // An empty result, as when nothing was picked, leaves the text as it was.
    if (auto picked = platform::pick_folder({text_label, paths::existing_dir_or_default(text)}))
      text = paths::to_lossy_string(*picked);
  }
  item_probe::probe_last_item(std::string("convert:") + id + ":select");
  ImGui::SameLine();
  if (ImGui::Button("Open", ImVec2(kButton, kH)))
    platform::reveal_in_file_manager(paths::existing_dir_or_default(text));
  item_probe::probe_last_item(std::string("convert:") + id + ":open");
  ImGui::SameLine();
  if (ImGui::Button("Default", ImVec2(kButton, kH))) text = paths::to_lossy_string(paths::default_recordings_dir());
  item_probe::probe_last_item(std::string("convert:") + id + ":default");
  ImGui::PopID();
}

}  // namespace plexa::ui::views::convert::helpers
