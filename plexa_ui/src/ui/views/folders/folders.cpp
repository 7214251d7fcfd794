#include "ui/views/folders/folders.hpp"

#include "paths/paths.hpp"
#include "platform/opener.hpp"
#include "ui/icons.hpp"
#include "ui/views/folders/cards.hpp"

#include <imgui.h>

namespace plexa::ui::views::folders {

namespace {

bool card(const FrameContext& ctx, const cards::FolderCard& c, std::optional<std::string>& message) {
  const Palette& p = ctx.palette;
  const ImVec2 size(340, 116);
  ImGui::PushID(c.title.c_str());
  ImVec2 pos = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton("card", size);
  bool hovered = ImGui::IsItemHovered();
  bool focused = ImGui::IsItemFocused();
  std::string shown = paths::to_lossy_string(c.path);
  auto* dl = ImGui::GetWindowDrawList();
  ImVec2 end(pos.x + size.x, pos.y + size.y);
  dl->AddRectFilled(pos, end, p.card_bg.u32(), 12);
  dl->AddRect(pos, end, (hovered ? p.accent : p.border).u32(), 12, 0, hovered ? 1.5f : 0.5f);
  if (focused) dl->AddRect(ImVec2(pos.x - 1, pos.y - 1), ImVec2(end.x + 1, end.y + 1), p.accent_strong.u32(), 13, 0, 2);
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", shown.c_str());
  }
  if (ImGui::BeginPopupContextItem("card_menu")) {
    if (ImGui::Button("Copy path")) {
      ctx.shell.set_clipboard(shown);
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  float x = pos.x + 16, y = pos.y + 12;
  dl->AddText(ImVec2(x, y + 2), p.text.u32(), icons::kFolder);  // U+1F4C1 in the icon font
  float tx = x + 21 + 12;
  float lh = ImGui::GetTextLineHeight();
  dl->AddText(ImVec2(tx, y + 2), p.text.u32(), c.title.c_str());
  dl->AddText(nullptr, 0.f, ImVec2(tx, y + 4 + lh), p.text_muted.u32(), c.description.c_str(), nullptr,
              size.x - (tx - pos.x) - 16);
  ImVec4 clip(tx, y, end.x - 16, end.y - 8);
  dl->AddText(nullptr, 0.f, ImVec2(tx, end.y - 12 - lh), p.text_muted.u32(), shown.c_str(), nullptr, 0.f, &clip);
  if (clicked) {
    auto plan = cards::open_folder(c.path, [](const std::filesystem::path& d) { platform::reveal_in_file_manager(d); });
    message = plan.message;
  }
  ImGui::PopID();
  return clicked;
}

}  // namespace

void show(const FrameContext& ctx, FoldersState& state) {
  state::UserPaths reported;
  {
    auto g = ctx.read_state();
    reported = g->user_paths;
  }
  auto list = cards::build_cards(reported);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ctx.theme.panel_bg.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(22, 18));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 12);
  ImGui::BeginChild("folders_view", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  if (state.message) {
    ImGui::PushStyleColor(ImGuiCol_Text, ctx.palette.error.vec4());
    ImGui::TextWrapped("%s", state.message->c_str());
    ImGui::PopStyleColor();
  }
  int cols = cards::columns_for(ImGui::GetContentRegionAvail().x);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(16, 16));
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i % static_cast<std::size_t>(cols) != 0) ImGui::SameLine();
    std::optional<std::string> msg;
    if (card(ctx, list[i], msg)) state.message = msg;
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

}  // namespace plexa::ui::views::folders
