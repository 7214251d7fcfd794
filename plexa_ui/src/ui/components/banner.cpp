#include "ui/components/banner.hpp"

#include "ui/components/item_probe.hpp"
#include "ui/components/spinner.hpp"
#include "ui/fonts.hpp"

#include <imgui.h>

namespace plexa::ui::components::banner {

std::pair<theme::Color32, theme::Color32> colours(const theme::Theme& theme, banners::BannerKind kind) {
  switch (kind) {
    case banners::BannerKind::Info: return {theme.strip_bg, theme.text};
    case banners::BannerKind::Warning:
      return theme.dark ? std::pair{theme::Color32::rgb(239, 159, 39), theme::Color32::rgb(24, 31, 30)}
                        : std::pair{theme::Color32::rgb(166, 99, 0), theme::Color32::white()};
    case banners::BannerKind::Error:
      return theme.dark ? std::pair{theme::Color32::rgb(201, 54, 54), theme::Color32::white()}
                        : std::pair{theme::Color32::rgb(176, 32, 32), theme::Color32::white()};
  }
  return {theme.strip_bg, theme.text};
}

float height() { return 30.f; }

bool show(const theme::Theme& theme, const banners::render::Spec& spec) {
  auto [fill, fg] = colours(theme, spec.kind);
  (void)fill;
  ImGui::PushID(spec.id.c_str());
  fonts::Scope f(fonts::Family::Proportional, 14);
  if (spec.spinner) {
    spinner(15, fg);
    ImGui::SameLine(0, 6);
  }
  ImGui::PushStyleColor(ImGuiCol_Text, fg.vec4());
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(spec.text.c_str());
  ImGui::PopStyleColor();
  bool clicked = false;
  if (spec.label) {
    float bw = ImGui::CalcTextSize(spec.label->c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - bw, ImGui::GetCursorPosX()));
    clicked = ImGui::SmallButton(spec.label->c_str());
    item_probe::probe_last_item("banner:" + spec.id);
  }
  ImGui::PopID();
  return clicked;
}

}  // namespace plexa::ui::components::banner
