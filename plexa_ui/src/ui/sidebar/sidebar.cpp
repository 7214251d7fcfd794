#include "ui/sidebar/sidebar.hpp"

#include "ui/colors.hpp"
#include "ui/fonts.hpp"
#include "ui/icons.hpp"

#include <imgui_internal.h>

#include <cmath>
#include <numbers>

namespace plexa::ui::sidebar {

namespace {

constexpr float kRowHeight = 45.f;

// Row height and the share of the spaces between rows the side bar gives in the current frame.
struct Rows {
  float height = kRowHeight;
  float gaps = 1.f;
  bool compact = false;
};
Rows g_rows;

Rows rows_for(float height, float spacing) {
  // Ten rows (seven entries, three footer buttons), the spaces between them (100 points at full
  // size), the three separators and the widget spacing after each of the 26 items.
  constexpr float kRows = 10.f, kGaps = 100.f, kLines = 4.f, kItems = 26.f;
  Rows r;
  if (kRows * kRowHeight + kGaps + kLines + kItems * spacing <= height) return r;
  // Short window: the spacing goes first, then most of the spaces, then the rows shrink down to a
  // height that still takes an 18-point icon; below that the entries scroll.
  r.compact = true;
  r.height = (height - kLines - kGaps) / kRows;
  if (r.height < 40.f) {
    r.gaps = 0.4f;
    r.height = (height - kLines - kGaps * r.gaps) / kRows;
  }
  r.height = std::clamp(std::floor(r.height), 32.f, kRowHeight);
  return r;
}

void centered_text(ImDrawList* dl, ImFont* font, float size, ImVec2 centre, theme::Color32 colour,
                   std::string_view text) {
  ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, 0.f, text.data(), text.data() + text.size());
  dl->AddText(font, size, ImVec2(std::round(centre.x - sz.x / 2), std::round(centre.y - sz.y / 2)), colour.u32(),
              text.data(), text.data() + text.size());
}

// An icon centred by its drawn shape: the icon fonts place their glyphs low in the line, so centring
// the line box leaves them below the label's middle.
void centered_icon(ImDrawList* dl, ImFont* font, float size, ImVec2 centre, theme::Color32 colour,
                   std::string_view icon) {
  unsigned int c = 0;
  const ImFontGlyph* g = nullptr;
  if (!icon.empty() && ImTextCharFromUtf8(&c, icon.data(), icon.data() + icon.size()) > 0)
    g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
  if (g == nullptr || g->Y1 <= g->Y0) {
    centered_text(dl, font, size, centre, colour, icon);
    return;
  }
  float k = size / font->FontSize;
  ImVec2 at(std::round(centre.x - (g->X0 + g->X1) * k / 2), std::round(centre.y - (g->Y0 + g->Y1) * k / 2));
  dl->AddText(font, size, at, colour.u32(), icon.data(), icon.data() + icon.size());
}

void hand_cursor_when_hovered() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

void separator_line(const theme::Theme& theme) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  float w = ImGui::GetContentRegionAvail().x;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 0.5f), ImVec2(p.x + w, p.y + 0.5f), theme.border.u32(), 1.f);
  ImGui::Dummy(ImVec2(w, 1.f));
}

}  // namespace

bool sidebar_button(const theme::Theme& theme, bool expanded, std::string_view icon, std::string_view label,
                    bool selected, std::optional<theme::Color32> icon_color) {
  ImGui::PushID(label.data(), label.data() + label.size());
  float w = ImGui::GetContentRegionAvail().x;
  ImVec2 p = ImGui::GetCursorScreenPos();
  const float row = g_rows.height;
  bool clicked = ImGui::InvisibleButton("##sidebar_button", ImVec2(std::max(w, 1.f), row));
  bool hovered = ImGui::IsItemHovered();
  hand_cursor_when_hovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 q(p.x + w, p.y + row);
  if (selected) {
    dl->AddRectFilled(p, q, theme.sidebar_selected.u32(), 8.f);
  } else if (hovered) {
    dl->AddRectFilled(p, q, theme.sidebar_hover.u32(), 8.f);
  }
  theme::Color32 fg = selected ? theme::Color32::white() : theme.sidebar_text;
  const float mid = p.y + row / 2;
  ImVec2 icon_centre = expanded ? ImVec2(p.x + 22.5f, mid) : ImVec2(p.x + w / 2, mid);
  centered_icon(dl, fonts::get(fonts::Family::Proportional, 18), 18, icon_centre, icon_color.value_or(fg), icon);
  if (expanded) {
    ImFont* f = fonts::get(fonts::Family::Proportional, 15);
    ImVec2 sz = f->CalcTextSizeA(15, FLT_MAX, 0.f, label.data(), label.data() + label.size());
    dl->AddText(f, 15, ImVec2(p.x + 45, std::round(mid - sz.y / 2)), fg.u32(), label.data(),
                label.data() + label.size());
  }
  ImGui::PopID();
  return clicked;
}

void render_footer(platform::Shell& shell, const theme::Theme& theme, bool expanded, bool& is_dark_mode,
                   bool& chat_open) {
  // Drawn top to bottom here; the caller places the block at the bottom of the side bar.
  separator_line(theme);
  if (sidebar_button(theme, expanded, icons::kSpeech, "Ask Mirel", chat_open, std::nullopt)) chat_open = !chat_open;
  separator_line(theme);
  ImGui::Dummy(ImVec2(1, 10 * g_rows.gaps));
  bool toggled = is_dark_mode ? sidebar_button(theme, expanded, icons::kSun, "Light Mode", false, std::nullopt)
                              : sidebar_button(theme, expanded, icons::kMoon, "Dark Mode", false, std::nullopt);
  if (toggled) is_dark_mode = !is_dark_mode;
  separator_line(theme);
  ImGui::Dummy(ImVec2(1, 10 * g_rows.gaps));
  if (sidebar_button(theme, expanded, icons::kEnvelope, "Contact Us", false, std::nullopt)) {
    shell.open_url(kContactUrl);
  }
  ImGui::Dummy(ImVec2(1, 20 * g_rows.gaps));
}

void show(platform::Shell& shell, const theme::Theme& theme, Route& route, bool& sidebar_expanded, bool& is_dark_mode,
          bool& chat_open, bool recording, bool sources_present) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Toggle row.
  {
    float w = ImGui::GetContentRegionAvail().x;
    ImVec2 p = ImGui::GetCursorScreenPos();
    if (ImGui::InvisibleButton("##sidebar_toggle", ImVec2(std::max(w, 1.f), kRowHeight))) {
      sidebar_expanded = !sidebar_expanded;
    }
    hand_cursor_when_hovered();
    ImVec2 c = sidebar_expanded ? ImVec2(p.x + 22.5f, p.y + 22.5f) : ImVec2(p.x + w / 2, p.y + kRowHeight / 2);
    centered_text(dl, fonts::get(fonts::Family::Proportional, 22), 22, c, theme.sidebar_text, icons::kMenu);
    if (sidebar_expanded) {
      // Wordmark: 4.71875 : 1, as high as fits right of the glyph.
      float h = std::min(std::max(w - 45 - 4, 0.f) / 4.71875f, kRowHeight);
      float size = std::round(h * 0.8f);
      if (size >= 8) {
        ImFont* f = fonts::get(fonts::Family::RobotoMedium, 29);
        const char* mark = "CORVANA";
        ImVec2 sz = f->CalcTextSizeA(size, FLT_MAX, 0.f, mark);
        dl->AddText(f, size, ImVec2(std::round(p.x + 45), std::round(p.y + (kRowHeight - sz.y) / 2)),
                    theme.sidebar_text.u32(), mark);
      }
    }
  }
  // Band down to the header's bottom edge, with the divider at 91.5 points from the top.
  {
    float band = std::max(0.f, 92.f - (ImGui::GetCursorPosY()));
    ImVec2 wp = ImGui::GetWindowPos();
    float ww = ImGui::GetWindowWidth();
    ImGui::Dummy(ImVec2(1, band));
    dl->AddLine(ImVec2(wp.x, wp.y + 91.5f), ImVec2(wp.x + ww, wp.y + 91.5f), theme.border.u32(), 1.f);
    ImGui::Dummy(ImVec2(1, 15));
  }
  // Entries, then the footer pinned to the bottom.
  const platform::TempKey<float> footer_id(ImGui::GetID("sidebar_footer_height"));
  float* remembered_slot = shell.temp().get<float>(footer_id);
  float remembered = remembered_slot ? *remembered_slot : 0.f;
  float avail_h = ImGui::GetContentRegionAvail().y;
  g_rows = rows_for(avail_h, ImGui::GetStyle().ItemSpacing.y);
  ImGui::BeginChild("##sidebar_scroll", ImVec2(0, std::max(avail_h, 1.f)), false, ImGuiWindowFlags_NoBackground);
  if (g_rows.compact) ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.f));
  auto entry = [&](const RouteDescriptor& d) {
    std::optional<theme::Color32> icon_colour;
    if (d.route == static_cast<std::uint8_t>(Route::Record)) {
      if (recording) {
        icon_colour = theme::Color32::rgb(255, 50, 50);
      } else if (sources_present) {
        float t = static_cast<float>(shell.input_time());
        icon_colour = colors::mix(theme.sidebar_text, theme::Color32::rgb(255, 200, 50),
                                  0.5f + 0.5f * std::sin(std::numbers::pi_v<float> * t));
      }
    }
    bool selected = d.route == static_cast<std::uint8_t>(route);
    if (sidebar_button(theme, sidebar_expanded, d.icon, d.label, selected, icon_colour)) {
      route = static_cast<Route>(d.route);
    }
    ImGui::Dummy(ImVec2(1, 5 * g_rows.gaps));
  };
  for (const auto& d : route_table()) {
    if (!d.secondary) entry(d);
  }
  ImGui::Dummy(ImVec2(1, 10 * g_rows.gaps));
  separator_line(theme);
  ImGui::Dummy(ImVec2(1, 15 * g_rows.gaps));
  for (const auto& d : route_table()) {
    if (d.secondary) entry(d);
  }
  float rest = ImGui::GetContentRegionAvail().y;
  // The footer sits at the bottom; in a short window it follows the entries instead.
  if (remembered > 0 && rest > remembered) ImGui::Dummy(ImVec2(1, rest - remembered - ImGui::GetStyle().ItemSpacing.y));
  float start = ImGui::GetCursorPosY();
  render_footer(shell, theme, sidebar_expanded, is_dark_mode, chat_open);
  float measured = ImGui::GetCursorPosY() - start;
  if (std::abs(measured - remembered) > 0.5f) {
    shell.temp().insert(footer_id, measured);
    shell.request_discard("sidebar footer height changed");
  }
  if (g_rows.compact) ImGui::PopStyleVar();
  ImGui::EndChild();
  g_rows = Rows{};
}

}  // namespace plexa::ui::sidebar
