#include "ui/views/folders/folders.hpp"
#include "ui/components/peer_text.hpp"
#include "ui/style.hpp"

#include "paths/paths.hpp"
#include "platform/opener.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/fonts.hpp"
#include "ui/icons.hpp"
#include "ui/views/folders/cards.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace plexa::ui::views::folders {

namespace {

bool card(const FrameContext& ctx, const cards::FolderCard& c, std::optional<std::string>& message, float width) {
  const theme::Palette& p = ctx.palette;
  const ImVec2 size(width, 116);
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
  // Glyph, then the title, the wrapped description and the path on one line that ends in "…"
  // (the card's hover text shows it whole); nothing leaves the card's inset.
  float x = pos.x + 16, y = pos.y + 12;
  {
    fonts::Scope f(fonts::Family::Proportional, 21.f);
    dl->AddText(ImVec2(x, y), p.text.u32(), icons::kFolder);  // U+1F4C1 in the icon font
  }
  float tx = x + 21 + 12, right = end.x - 16, bottom = end.y - 12;
  float ty = y + 2;
  {
    // The medium face is registered at the header's size only: scaled down to 17 points here.
    fonts::Scope f(fonts::Family::RobotoMedium, 17.f);
    ImGui::SetWindowFontScale(17.f / ImGui::GetFont()->FontSize);
    components::draw_fit_text(dl, ImVec2(tx, ty), p.text.u32(), c.title, right - tx);
    ty += ImGui::GetTextLineHeight() + 2;
    ImGui::SetWindowFontScale(1.f);
  }
  float path_h;
  {
    fonts::Scope f(fonts::Family::Proportional, 11.f);
    path_h = ImGui::GetTextLineHeight();
    // The card's own tooltip already shows the whole path.
    std::string line = components::ellipsize(shown, right - tx);
    dl->AddText(ImVec2(tx, bottom - path_h), p.text_muted.u32(), line.c_str());
  }
  {
    fonts::Scope f(fonts::Family::Proportional, 13.f);
    // Whole lines only: a line that would not fit is left out rather than cut through.
    float lh = ImGui::GetTextLineHeight();
    float lines = std::floor(std::max(bottom - path_h - 2 - ty, 0.f) / lh);
    ImVec4 clip(tx, ty, right, ty + lines * lh);
    dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(tx, ty), p.text_muted.u32(), c.description.c_str(),
                nullptr, right - tx, &clip);
  }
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
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, ui::style::kCardRounding);
  // As tall as its cards (at least the page), so that the page scrolls once when they do not fit.
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID used_id = ImGui::GetID("folders_view_h");
  ImGui::BeginChild(
      "folders_view", ImVec2(0, std::max(store->GetFloat(used_id, 0.f), ImGui::GetContentRegionAvail().y)), false,
      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (state.message) {
    ImGui::PushStyleColor(ImGuiCol_Text, ctx.palette.error.vec4());
    components::peer_text_wrapped(*state.message);
    ImGui::PopStyleColor();
  }
  const float avail = ImGui::GetContentRegionAvail().x;
  int cols = cards::columns_for(avail);
  // A column narrower than a card narrows the card rather than running past the page.
  const float card_w = std::clamp(avail, 120.f, 340.f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(16, 16));
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i % static_cast<std::size_t>(cols) != 0) ImGui::SameLine();
    std::optional<std::string> msg;
    if (card(ctx, list[i], msg, card_w)) state.message = msg;
  }
  float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 18.f;
  ImGui::PopStyleVar();
  ImGui::EndChild();
  store->SetFloat(used_id, used);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

}  // namespace plexa::ui::views::folders
