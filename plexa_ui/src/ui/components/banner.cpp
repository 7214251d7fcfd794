#include "ui/components/banner.hpp"

#include "ui/components/peer_text.hpp"
#include "ui/text.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/components/spinner.hpp"
#include "ui/fonts.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string_view>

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

namespace {

constexpr float kMarginX = 12.f, kMarginY = 5.f, kMinHeight = 30.f, kSpinner = 15.f, kGap = 6.f, kButtonGap = 12.f;

ImFont* text_font() { return fonts::get(fonts::Family::Proportional, 14); }

ImVec2 text_size(std::string_view text, float wrap) {
  ImFont* font = text_font();
  return font->CalcTextSizeA(font->FontSize * font->Scale, FLT_MAX, wrap, text.data(), text.data() + text.size());
}

float button_width(const banners::render::Spec& spec) {
  if (!spec.label) return 0.f;
  return std::ceil(text_size(*spec.label, -1.f).x) + ImGui::GetStyle().FramePadding.x * 2;
}

// Where the text wraps in a strip `width` wide: it keeps clear of the spinner before it and of the
// button after it, so a long text grows the strip downwards instead of running under the button.
float wrap_width(const banners::render::Spec& spec, float width) {
  float w = width - 2 * kMarginX;
  if (spec.spinner) w -= kSpinner + kGap;
  if (spec.label) w -= button_width(spec) + kButtonGap;
  return std::max(w, 40.f);
}

}  // namespace

float height(const banners::render::Spec& spec, float width) {
  // As tall as the text `show` draws: a peer's long text is cut there.
  const float text_h = text_size(text::shorten_bytes(spec.text, kPeerTextBytes), wrap_width(spec, width)).y;
  return std::max(kMinHeight, std::ceil(text_h + 2 * ImGui::GetStyle().FramePadding.y + 2 * kMarginY));
}

bool show(const theme::Theme& theme, const banners::render::Spec& spec) {
  auto [fill, fg] = colours(theme, spec.kind);
  (void)fill;
  ImGui::PushID(spec.id.c_str());
  fonts::Scope f(fonts::Family::Proportional, 14);
  // The strip's own width: the panel's content plus its side margins.
  const float width = ImGui::GetContentRegionMax().x - ImGui::GetWindowContentRegionMin().x + 2 * kMarginX;
  const float bw = button_width(spec);
  if (spec.spinner) {
    spinner(kSpinner, fg);
    ImGui::SameLine(0, kGap);
  }
  ImGui::PushStyleColor(ImGuiCol_Text, fg.vec4());
  ImGui::AlignTextToFramePadding();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width(spec, width));
  components::peer_text(spec.text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  bool clicked = false;
  if (spec.label) {
    // Beside the text's first line, at the strip's right end.
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - bw, ImGui::GetCursorPosX() + kButtonGap));
    clicked = ImGui::SmallButton(spec.label->c_str());
    item_probe::probe_last_item("banner:" + spec.id);
  }
  ImGui::PopID();
  return clicked;
}

}  // namespace plexa::ui::components::banner
