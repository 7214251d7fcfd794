#include "ui/views/apps/card.hpp"

#include "logging/log.hpp"
#include "platform/opener.hpp"
#include "ui/fonts.hpp"
#include "ui/text.hpp"

#include <imgui.h>

namespace plexa::ui::views::apps::card {
namespace {

constexpr std::string_view kLog = "plexa_ui::ui::views::apps::card";
using fonts::Family;

void label(float size, Color32 colour, std::string_view text, bool wrap = false) {
  fonts::Scope f(Family::Proportional, size);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  // Wrapped text follows the wrap position the caller pushed; other text stays on its line.
  if (!wrap) ImGui::PushTextWrapPos(-1.f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (!wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// A small framed badge at the cursor.
void badge(std::string_view text, Color32 fill, std::optional<Color32> edge, Color32 colour) {
  fonts::Scope f(Family::Proportional, 9.5f);
  ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImVec2 size(ts.x + 12.f, ts.y + 2.f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), fill.u32(), 4.f);
  if (edge) dl->AddRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), edge->u32(), 4.f, 0, 0.5f);
  dl->AddText(ImVec2(pos.x + 6.f, pos.y + 1.f), colour.u32(), text.data(), text.data() + text.size());
  ImGui::Dummy(size);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void reveal(const data::AppModel& model) {
  auto target = data::reveal_target(model.path);
  if (!target) {
    logging::warn(kLog, "Show app folder: {:?} is not an absolute path to an existing folder; nothing opened",
                  model.path);
    return;
  }
  platform::reveal_in_file_manager(*target);
}

}  // namespace

void launch(const backend::Backend& backend, const data::AppModel& model, state::AppsViewState& view) {
  backend.send_ui_command("launch app", plexa::state::UiCommand::LaunchPlugin{model.title, std::nullopt});
  view.launching[model.title] = view.clock ? view.clock() : data::Clock::now();
}

void render_app_card(const FrameContext& ctx, const data::AppModel& model, state::AppsViewState& view) {
  const Theme& theme = ctx.theme;
  const ImVec2 size(320.f, 100.f);
  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The frame grows with its content; draw the content first on a channel above the fill.
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  const float pad = 14.f;
  ImGui::SetCursorScreenPos(ImVec2(origin.x + pad, origin.y + pad));
  ImGui::BeginGroup();
  // Icon.
  ImVec2 icon_pos = ImGui::GetCursorScreenPos();
  if (std::holds_alternative<data::MissingIcon>(model.icon)) {
    ImGui::SetCursorScreenPos(ImVec2(icon_pos.x + 12.f, icon_pos.y + 12.f));
    label(13, theme.text_muted, "[]");
  } else {
    // Pictures come from the shared image loader; until it draws them the icon area shows a tile.
    dl->AddRectFilled(icon_pos, ImVec2(icon_pos.x + 40.f, icon_pos.y + 40.f), theme.surface_alt.u32(), 8.f);
    fonts::Scope f(Family::RobotoMedium, 18);
    std::string initial = model.title.substr(0, 1);
    ImVec2 ts = ImGui::CalcTextSize(initial.c_str());
    dl->AddText(ImVec2(icon_pos.x + (40.f - ts.x) / 2.f, icon_pos.y + (40.f - ts.y) / 2.f), theme.text.u32(),
                initial.c_str());
  }
  ImGui::SetCursorScreenPos(icon_pos);
  ImGui::Dummy(ImVec2(40.f, 40.f));
  ImGui::SameLine(0.f, 13.f);
  ImGui::BeginGroup();
  float col_w = size.x - 2 * pad - 40.f - 13.f;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + col_w);  // local to the window
  label(15, theme.text, model.title);
  bool launching = view.launching.contains(model.title);
  if (launching || model.badge) {
    ImGui::SameLine(0.f, 7.f);
    {
      fonts::Scope f(Family::Proportional, 15);
      float ty = ImGui::GetCursorPosY();
      ImGui::SetCursorPosY(ty + 3.f);
    }
    if (launching)
      badge("LAUNCHING…", theme.accent_strong, std::nullopt, Color32::white());
    else
      badge(ascii_upper(*model.badge), theme.surface_alt, theme.border, theme.text_muted);
  }
  ImGui::Dummy(ImVec2(0.f, 3.f - ImGui::GetStyle().ItemSpacing.y));
  label(13, theme.text_muted, text::truncate_chars(model.description, 92), true);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImGui::EndGroup();
  ImVec2 content_max = ImGui::GetItemRectMax();
  ImVec2 max(std::max(origin.x + size.x, content_max.x + pad), std::max(origin.y + size.y, content_max.y + pad));
  layers.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(origin, max, theme.surface.u32(), 12.f);
  dl->AddRect(origin, max, theme.border.u32(), 12.f, 0, 0.5f);
  layers.Merge(dl);

  // The whole card is one button, keyed by title: cards of one title act together.
  ImGui::SetCursorScreenPos(origin);
  ImGui::PushID(model.title.c_str());
  bool clicked = ImGui::InvisibleButton("card", ImVec2(max.x - origin.x, max.y - origin.y),
                                        ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  bool right = clicked && ImGui::IsMouseReleased(ImGuiMouseButton_Right);
  if (ImGui::IsItemHovered()) {
    dl->AddRect(origin, max, theme.accent.u32(), 12.f, 0, 1.5f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  if (clicked && !right) launch(ctx.backend, model, view);
  if (right) ImGui::OpenPopup("card_menu");
  if (ImGui::BeginPopup("card_menu")) {
    if (ImGui::MenuItem("Launch")) launch(ctx.backend, model, view);
    bool pinned = view.pinned.contains(model.title);
    if (ImGui::MenuItem(pinned ? "Unpin from Essentials" : "Pin to Essentials")) {
      if (pinned)
        view.pinned.erase(model.title);
      else
        view.pinned.insert(model.title);
    }
    if (model.installed && ImGui::MenuItem("Show app folder")) reveal(model);
    if (ImGui::MenuItem("About")) view.about_title = model.title;
    ImGui::EndPopup();
  }
  ImGui::PopID();
}

void render_about_window(const data::AppModel& model, const Theme& theme) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440.f);
  label(16, theme.text, model.title);
  ImGui::Dummy(ImVec2(0.f, 4.f));
  label(13, theme.text_muted, "Category: " + model.category);
  ImGui::Dummy(ImVec2(0.f, 6.f));
  label(13, theme.text, model.description, true);
  if (model.installed) {
    ImGui::Dummy(ImVec2(0.f, 8.f));
    label(12, theme.text_muted, "Folder: " + model.path, true);
  }
  ImGui::PopTextWrapPos();
}

}  // namespace plexa::ui::views::apps::card
