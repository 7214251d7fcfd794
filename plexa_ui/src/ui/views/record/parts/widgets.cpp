/*
 * Draws the view's small parts with Dear ImGui: text field, status pill, source icon, section
 * title and button. Colours come mostly from the palette handed in, and the labels for states and
 * kinds from the status logic. Functions that push styles pop the same number again, so nothing
 * leaks into later widgets.
 */
#include "ui/views/record/parts/widgets.hpp"

#include "ui/colors.hpp"
#include "util/text.hpp"

#include <imgui_stdlib.h>

namespace plexa::ui::views::record::parts::widgets {

using logic::status::SourceKind;
using logic::status::SourceStatus;

InputResponse styled_text_input(const char* id, std::string& text, const char* hint, bool error,
                                const theme::Palette& p, float width) {
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.f);
  ImGui::PushStyleColor(ImGuiCol_Border, (error ? p.error : p.border).vec4());
  ImGui::PushStyleColor(ImGuiCol_FrameBg, p.input_bg.vec4());
  ImGui::SetNextItemWidth(width);
  InputResponse r;
  // The two item queries below refer to the last item submitted, so no other widget may come
  // between them and this field. A null hint becomes an empty one.
  r.changed = ImGui::InputTextWithHint(id, hint ? hint : "", &text);
  r.lost_focus = ImGui::IsItemDeactivated();
  r.hovered = ImGui::IsItemHovered();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  return r;
}

PillColours pill_colours(SourceStatus s, const theme::Palette& p, bool dark) {
  // The dark palette's ready colour for text is its bright accent: the plain one is too dim to read there.
  theme::Color32 ready = dark ? p.accent_text : p.accent;
  theme::Color32 c = s == SourceStatus::Streaming ? ready : s == SourceStatus::Reconnecting ? p.warning : p.error;
  // An opaque tint of the text colour over the page the list stands on, so it reads in either theme;
  // the label darkens (lightens) towards the text colour as far as it needs to read on it.
  const theme::Color32 fill = colors::mix(c, p.panel_bg, dark ? 0.72f : 0.84f);
  return {colors::legible(c, fill, p.text), fill};
}

void render_status_pill(SourceStatus s, const theme::Palette& p, bool dark) {
  PillColours pc = pill_colours(s, p, dark);
  const char* label = logic::status::status_label(s);
  ImVec2 ts = ImGui::CalcTextSize(label);
  ImVec2 pos = ImGui::GetCursorScreenPos();
  // Leaves 8 pixels left and right and 3 above and below, matching the text offset used below;
  // half the height as radius rounds the ends fully.
  ImVec2 size(ts.x + 16, ts.y + 6);
  ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), pc.fill.u32(), size.y / 2);
  ImGui::GetWindowDrawList()->AddText(ImVec2(pos.x + 8, pos.y + 3), pc.text.u32(), label);
  // Drawing into the window's draw list does not move the cursor, so this reserves the space for
  // layout.
  ImGui::Dummy(size);
}

void render_source_icon(SourceKind k, const theme::Palette& p, bool dark) {
  theme::Color32 c =
      k == SourceKind::Bt    ? (dark ? theme::Color32::rgb(90, 150, 230) : theme::Color32::rgb(40, 100, 190))
      : k == SourceKind::Lsl ? (dark ? theme::Color32::rgb(190, 130, 230) : theme::Color32::rgb(120, 60, 170))
                             : (dark ? theme::Color32::rgb(90, 200, 170) : theme::Color32::rgb(30, 130, 110));
  ImVec2 pos = ImGui::GetCursorScreenPos();
  const float s = 34;
  theme::Color32 fill = c;
  fill.a = 50;
  auto* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + s, pos.y + s), fill.u32(), 6);
  const char* label = logic::status::kind_label(k);
  ImVec2 ts = ImGui::CalcTextSize(label);
  // The kind's colour as far as it reads on its own tint over the list's page.
  const theme::Color32 under = colors::mix(c, p.panel_bg, 1.f - fill.a / 255.f);
  dl->AddText(ImVec2(pos.x + (s - ts.x) / 2, pos.y + (s - ts.y) / 2), colors::legible(c, under, p.text).u32(), label);
  ImGui::Dummy(ImVec2(s, s));
}

void render_section_title(const char* title, const theme::Palette& p) {
  const std::string up = util::ascii_upper(title);
  ImGui::PushStyleColor(ImGuiCol_Text, p.text.vec4());
  // Unformatted, so a percent sign in the title is not read as a format.
  ImGui::TextUnformatted(up.c_str());
  ImGui::PopStyleColor();
}

ImU32 disk_colour(logic::status::DiskLevel level, const theme::Palette& p) {
  switch (level) {
    case logic::status::DiskLevel::Error: return p.error.u32();
    case logic::status::DiskLevel::Warning: return p.warning.u32();
    default: return p.text_muted.u32();
  }
}

bool filled_button(const char* label, ImVec2 size, theme::Color32 fill, bool enabled) {
  // Has to be matched by EndDisabled even when the button is enabled.
  ImGui::BeginDisabled(!enabled);
  ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
  theme::Color32 hover = fill;
  // With an opaque fill, alpha 220 lets a little of the background through, which sets hovering
  // apart from the plain and the pressed button.
  hover.a = 220;
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hover.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  bool clicked = ImGui::Button(label, size);
  ImGui::PopStyleColor(4);
  ImGui::EndDisabled();
  return clicked && enabled;
}

}  // namespace plexa::ui::views::record::parts::widgets
