/*
 * Draws the toolbar's widgets with Dear ImGui, matching pushes of font, colour, style and ID with
 * their pops. A widget for a flow row is measured first, its size is handed to the row, and only
 * then is it drawn and reported to the probe, while it is still ImGui's last item. menu_button and
 * end_menu form a pair: a true return leaves a popup and one style variable open for the caller to
 * close.
 */
#include "ui/views/viewer/toolbar/controls.hpp"

#include "ui/fonts.hpp"

#include <algorithm>
#include <cmath>

namespace plexa::ui::views::viewer::toolbar {

ItemProbe& item_probe() { return components::item_probe::hook(); }

void probe_last_item(std::string_view name) { components::item_probe::probe_last_item(name); }

namespace {
// The width is the text plus at least 8 of padding on each side, rounded up. A label 41.3 wide
// with a frame padding of 4 gives 41.3 + 16 = 57.3, so 58.
ImVec2 button_size(const std::string& label) {
  // Measured as the button measures its label: in the pushed font at the window's scale.
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, kChipText));
  ImVec2 ts = ImGui::CalcTextSize(label.c_str());
  ImGui::PopFont();
  ImVec2 pad = ImGui::GetStyle().FramePadding;
  return ImVec2(std::ceil(ts.x + std::max(pad.x, 8.0f) * 2), std::max(std::ceil(ts.y + pad.y * 2), kChipHeight));
}

// Refers to ImGui's last item, so call it before another item is drawn. Without AllowWhenDisabled
// a disabled item never counts as hovered and disabled_hover could not show.
void hover_text(bool enabled, const char* hover, const char* disabled_hover) {
  const char* t = enabled ? hover : disabled_hover;
  if (t && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", t);
}
}  // namespace

ImVec2 chip_size(const std::string& label) { return button_size(label); }

bool chip(const ChipSpec& s, const ViewerColors& c) {
  // A disabled switch shows its unselected look, greyed out.
  const bool sel = s.selected && (s.enabled || s.keeps_look);
  theme::Color32 fill = sel ? c.selected_fill : c.chip;
  theme::Color32 text = sel ? theme::Color32::white() : c.text;
  theme::Color32 outline = sel ? c.selected_fill : theme::Color32::transparent();
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, kChipText));
  // One fill for the three button states: the chip changes colour with its selection, not under
  // the mouse.
  ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, text.vec4());
  ImGui::PushStyleColor(ImGuiCol_Border, outline.vec4());
  ImGui::PushStyleColor(ImGuiCol_BorderShadow, theme::Color32::transparent().vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.5f);
  if (!s.enabled) ImGui::BeginDisabled();
  ImGui::PushID(s.id);
  std::string label = s.label + "##chip";
  bool clicked = ImGui::Button(label.c_str(), chip_size(s.label));
  ImGui::PopID();
  if (!s.enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(6);
  ImGui::PopFont();
  hover_text(s.enabled, s.hover, s.disabled_hover);
  probe_last_item(s.id);
  return clicked && s.enabled;
}

bool chip(components::FlowRow& row, const ChipSpec& spec, const ViewerColors& c) {
  row.item(chip_size(spec.label));
  return chip(spec, c);
}

void caption(components::FlowRow& row, const char* text, const ViewerColors& c) {
  ImFont* f = fonts::get(fonts::Family::Proportional, kCaptionText);
  ImGui::PushFont(f);
  row.item(ImGui::CalcTextSize(text));
  ImGui::PushStyleColor(ImGuiCol_Text, c.muted_text.vec4());
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  probe_last_item(text);
}

bool menu_button(components::FlowRow& row, const char* id, const std::string& label, const char* popup,
                 const char* hover, bool enabled, float min_width) {
  ImVec2 size = button_size(label);
  row.item(size);
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, kChipText));
  if (!enabled) ImGui::BeginDisabled();
  ImGui::PushID(id);
  std::string l = label + "##menu";
  bool clicked = ImGui::Button(l.c_str(), size);
  ImGui::PopID();
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopFont();
  if (enabled) hover_text(true, hover, nullptr);
  probe_last_item(id);
  ImVec2 below(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
  // Opened after PopID because ImGui hashes a popup's name with the ID stack: OpenPopup here and
  // BeginPopup below must run at the same level to mean the same popup.
  if (clicked && enabled) ImGui::OpenPopup(popup);
  ImGui::SetNextWindowPos(below, ImGuiCond_Appearing);
  ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, 0), ImVec2(FLT_MAX, FLT_MAX));
  // The sections lay out without padding or vertical spacing; a menu has the usual ones.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 8));
  const bool open = ImGui::BeginPopup(popup);
  ImGui::PopStyleVar();
  if (!open) return false;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  // Escape closes the menu, as a click outside does (keyboard navigation is off in this program).
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) && !ImGui::IsAnyItemActive()) {
    ImGui::CloseCurrentPopup();
  }
  return true;
}

void small_text(const std::string& text, theme::Color32 colour) {
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, kCaptionText));
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace plexa::ui::views::viewer::toolbar

namespace plexa::ui::views::viewer::toolbar {
bool step_slider(const char* label, double& v, double min, double max, double step, const char* format, float width) {
  ImGui::SetNextItemWidth(width);
  double x = v;
  bool changed = ImGui::SliderScalar(label, ImGuiDataType_Double, &x, &min, &max, format, ImGuiSliderFlags_AlwaysClamp);
  if (!changed) return false;
  // Steps count from min, not from zero: with min 0.1 and step 0.05, 0.234 is 2.68 steps up,
  // rounds to 3 and becomes 0.25. Rounding up can pass max when the step does not divide the
  // range, hence the clamp afterwards.
  if (step > 0) x = min + std::round((x - min) / step) * step;
  x = std::clamp(x, min, max);
  v = x;
  return true;
}
}  // namespace plexa::ui::views::viewer::toolbar

namespace plexa::ui::views::viewer::toolbar {
// Call only after menu_button returned true: it pops the ItemSpacing pushed there, and ImGui
// allows EndPopup only for a popup that began.
void end_menu() {
  ImGui::PopStyleVar();
  ImGui::EndPopup();
}
}  // namespace plexa::ui::views::viewer::toolbar
