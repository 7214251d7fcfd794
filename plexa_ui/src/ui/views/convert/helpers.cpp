#include "ui/views/convert/helpers.hpp"

#include "paths/paths.hpp"
#include "platform/folder_picker.hpp"
#include "platform/opener.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace plexa::ui::views::convert::helpers {

void section_title(Color32 colour, const std::string& text) {
  std::string up;
  for (char c : text) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  ImGui::TextUnformatted(up.c_str());
  ImGui::PopStyleColor();
}

void error_text(Color32 colour, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

void path_input_row(const char* id, Color32 colour, const char* label, std::string& text) {
  ImGui::PushID(id);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  ImGui::TextUnformatted(label);
  ImGui::PopStyleColor();
  float sp = ImGui::GetStyle().ItemSpacing.x;
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 312.f - 3 * sp, 120.f));
  ImGui::InputText("##path", &text);
  ImGui::SameLine();
  if (ImGui::Button("Select directory", ImVec2(104, 0))) {
    if (auto picked = platform::pick_folder({label, paths::existing_dir_or_default(text)}))
      text = paths::to_lossy_string(*picked);
  }
  ImGui::SameLine();
  if (ImGui::Button("Open", ImVec2(104, 0))) platform::reveal_in_file_manager(paths::existing_dir_or_default(text));
  ImGui::SameLine();
  if (ImGui::Button("Default", ImVec2(104, 0))) text = paths::to_lossy_string(paths::default_recordings_dir());
  ImGui::PopID();
}

}  // namespace plexa::ui::views::convert::helpers
