/*
 * Draws the ImGui controls that change how traces look and writes each change straight into the
 * style objects passed in by reference. settings_section edits the style the channels share, while
 * channel_swatch paints one channel's sample and runs channel_editor in its popup. The popup edits
 * a copy of the channel's entry; the copy is compared with the stored style afterwards, and an
 * edit that leaves no exception removes the entry. No state is kept here between frames: it lives
 * in the caller's style and in ImGui's popup stack, so the functions have to run in each frame the
 * controls are to be seen.
 */
#include "ui/views/viewer/modals/trace_style_editor.hpp"

#include "ui/fonts.hpp"
#include "ui/views/viewer/sections/sections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace plexa::ui::views::viewer::modals::trace_style_editor {

using sections::u32;

namespace {
// The order here is the order in the picker, and a scheme missing from this list cannot be picked
// there.
constexpr plexa::viewer::ColorScheme kSchemes[] = {
    plexa::viewer::ColorScheme::Distinct, plexa::viewer::ColorScheme::ByRegion,
    plexa::viewer::ColorScheme::ColorblindSafe, plexa::viewer::ColorScheme::Monochrome,
    plexa::viewer::ColorScheme::SingleColor};

// Rounds instead of truncating, so a byte divided by 255 comes back as the same byte; 0.5 gives
// 127.5 and so 128. Clamping before the cast makes values outside 0..1 end at 0 or 255 instead of
// wrapping.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.f), 0L, 255L)); }

// Slider values land on the step, as the slider's own grid would put them.
float snap(float v, float step, float lo, float hi) { return std::clamp(std::round(v / step) * step, lo, hi); }

// Decides whether a channel's entry is worth keeping. Solid counts as no choice, so a style with
// neither colour nor width and a solid line says the same as no entry.
bool has_exception(const plexa::viewer::ChannelStyle& s) {
  return s.color || s.width || s.dash != plexa::viewer::LineDash::Solid;
}

void small_text(const char* s, theme::Color32 c) {
  ImGui::PushFont(fonts::get(fonts::Family::Proportional, 12));
  ImGui::PushStyleColor(ImGuiCol_Text, u32(c));
  ImGui::TextUnformatted(s);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}
}  // namespace

const char* scheme_name(plexa::viewer::ColorScheme s) {
  switch (s) {
    case plexa::viewer::ColorScheme::Distinct: return "Distinct";
    case plexa::viewer::ColorScheme::ByRegion: return "By scalp region";
    case plexa::viewer::ColorScheme::ColorblindSafe: return "Colour-blind safe";
    case plexa::viewer::ColorScheme::Monochrome: return "Monochrome";
    case plexa::viewer::ColorScheme::SingleColor: return "Single colour";
  }
  // Reached only by a value that is none of the enumerators above.
  return "Distinct";
}

const char* scheme_help(plexa::viewer::ColorScheme s) {
  switch (s) {
    case plexa::viewer::ColorScheme::Distinct:
      return "A different muted hue per channel; neighbours get far-apart hues.";
    case plexa::viewer::ColorScheme::ByRegion:
      return "One hue per scalp region (frontal, temporal, central, parietal, occipital), lighter and darker shades "
             "within it. Falls back to Distinct when the channels are not from two or more regions.";
    case plexa::viewer::ColorScheme::ColorblindSafe:
      // The escapes are the UTF-8 bytes of an en dash. A hex escape runs on as long as hex digits
      // follow, and it ends here because "I" is not one.
      return "Okabe\xE2\x80\x93Ito colours, distinguishable with colour-vision deficiency. Repeats after 7 channels.";
    case plexa::viewer::ColorScheme::Monochrome: return "Every channel in the theme's muted text colour.";
    case plexa::viewer::ColorScheme::SingleColor: return "Every channel in one colour you pick.";
  }
  return "";
}

std::string exceptions_text(std::size_t n) {
  if (n == 0) return "No channel has its own style.";
  if (n == 1) return "1 channel has its own style.";
  return fmt::format("{} channels have their own style.", n);
}

void settings_section(plexa::viewer::TraceStyle& style, const ViewerColors& c) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 6));
  // EndTable may only be called when BeginTable answered true, so it stays inside this block.
  if (ImGui::BeginTable("##trace_style_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Colours");
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(180);
    // BeginCombo is true only while the list is open. The help of the current scheme therefore
    // hangs on the closed box in the else branch, and the open list shows the help of each entry
    // instead.
    if (ImGui::BeginCombo("##scheme", scheme_name(style.scheme))) {
      for (plexa::viewer::ColorScheme s : kSchemes) {
        if (ImGui::Selectable(scheme_name(s), s == style.scheme)) style.scheme = s;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", scheme_help(s));
      }
      ImGui::EndCombo();
    } else if (ImGui::IsItemHovered()) {
      ImGui::SetTooltip("%s", scheme_help(style.scheme));
    }
    // The colour stays in the style when another scheme is picked, so coming back to this one
    // shows the last choice again.
    if (style.scheme == plexa::viewer::ColorScheme::SingleColor) {
      ImGui::SameLine();
      float rgb[3] = {style.single_color.r / 255.f, style.single_color.g / 255.f, style.single_color.b / 255.f};
      if (ImGui::ColorEdit3("##single_colour", rgb, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel))
        style.single_color = plexa::viewer::Rgb{to_byte(rgb[0]), to_byte(rgb[1]), to_byte(rgb[2])};
    }

    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Line width");
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(180);
    // The slider works on a copy, so a stored width off the grid stays as it is until the slider
    // is moved. Then 1.26 becomes 12.6 steps, rounds to 13 and is stored as 1.3.
    float w = style.width;
    if (ImGui::SliderFloat("##line_width", &w, 0.5f, 3.0f, "%.1f px")) style.width = snap(w, 0.1f, 0.5f, 3.0f);

    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Opacity");
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(180);
    // Stored as a fraction but edited in percent with steps of 5: 83 is 16.6 steps, rounds to 17,
    // gives 85 and is stored as 0.85. The lower end of 20 keeps the traces from vanishing.
    float pct = style.opacity * 100.f;
    if (ImGui::SliderFloat("##opacity", &pct, 20.f, 100.f, "%.0f %%"))
      style.opacity = snap(pct, 5.f, 20.f, 100.f) / 100.f;
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();

  ImGui::AlignTextToFramePadding();
  small_text(exceptions_text(style.channels.size()).c_str(), c.secondary_text);
  ImGui::SameLine();
  // Taken before the button, because a click empties the map. Testing the map again for
  // EndDisabled would then call it without a matching BeginDisabled.
  const bool none = style.channels.empty();
  if (none) ImGui::BeginDisabled();
  if (ImGui::Button("Reset channels")) style.channels.clear();
  if (none) ImGui::EndDisabled();
}

void channel_editor(const std::string& label, plexa::viewer::ChannelStyle& edit, plexa::viewer::Rgba colour,
                    float width) {
  // An invisible item without height that keeps the popup at least this wide, whatever is shown
  // below.
  ImGui::Dummy(ImVec2(230, 0));
  ImGui::TextUnformatted(label.c_str());
  ImGui::Dummy(ImVec2(0, 4));
  // Whether the optional holds a value is the state of the checkbox. Ticking fills it with the
  // drawn colour, so the trace does not jump; unticking empties it and the scheme applies again.
  bool own_colour = edit.color.has_value();
  if (ImGui::Checkbox("Own colour", &own_colour)) {
    if (own_colour) {
      edit.color = plexa::viewer::Rgb{colour.r, colour.g, colour.b};  // the drawn colour is straight alpha already
    } else {
      edit.color.reset();
    }
  }
  // Tested after the checkbox, so the picker comes and goes in the same frame as the tick.
  if (edit.color) {
    float rgb[3] = {edit.color->r / 255.f, edit.color->g / 255.f, edit.color->b / 255.f};
    ImGui::SetNextItemWidth(200);
    if (ImGui::ColorPicker3("##own_colour", rgb,
                            ImGuiColorEditFlags_NoAlpha | ImGuiColorEditFlags_NoSidePreview |
                                ImGuiColorEditFlags_PickerHueBar | ImGuiColorEditFlags_DisplayHSV))
      edit.color = plexa::viewer::Rgb{to_byte(rgb[0]), to_byte(rgb[1]), to_byte(rgb[2])};
  }
  bool own_width = edit.width.has_value();
  if (ImGui::Checkbox("Own line width", &own_width)) {
    if (own_width) {
      // Taken over without the 0.1 step; only moving the slider below snaps it.
      edit.width = width;
    } else {
      edit.width.reset();
    }
  }
  if (edit.width) {
    float w = *edit.width;
    ImGui::SetNextItemWidth(200);
    if (ImGui::SliderFloat("##own_width", &w, 0.5f, 3.0f, "%.1f px")) edit.width = snap(w, 0.1f, 0.5f, 3.0f);
  }
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Line");
  const std::pair<plexa::viewer::LineDash, const char*> dashes[] = {{plexa::viewer::LineDash::Solid, "Solid"},
                                                                    {plexa::viewer::LineDash::Dashed, "Dashed"},
                                                                    {plexa::viewer::LineDash::Dotted, "Dotted"}};
  for (const auto& [d, name] : dashes) {
    ImGui::SameLine();
    // Without a size of its own a Selectable takes the rest of the row, leaving no room for the
    // next choice. The flag is needed because picking a Selectable closes the popup by default.
    ImVec2 ts = ImGui::CalcTextSize(name);
    if (ImGui::Selectable(name, edit.dash == d, ImGuiSelectableFlags_DontClosePopups, ts)) edit.dash = d;
  }
  ImGui::Separator();
  // Read once for the same reason as `none` above: the button resets `edit`, and both tests must
  // agree.
  const bool any = has_exception(edit);
  if (!any) ImGui::BeginDisabled();
  if (ImGui::Button("Use the scheme")) edit = plexa::viewer::ChannelStyle{};
  if (!any) ImGui::EndDisabled();
  // A disabled button does not count as hovered unless this flag asks for it.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("Drop this channel's own colour, width, and dash.");
}

bool channel_swatch(ImDrawList* dl, ImVec2 rect_min, ImVec2 rect_max, const char* panel_tag, std::size_t index,
                    const std::string& label, plexa::viewer::Rgba colour, float width,
                    std::map<std::string, plexa::viewer::ChannelStyle>& channels) {
  // OpenPopup and BeginPopup must see the same id stack, so both ids stay pushed until the end.
  ImGui::PushID(panel_tag);
  ImGui::PushID(static_cast<int>(index));
  dl->AddRectFilled(rect_min, rect_max, IM_COL32(colour.r, colour.g, colour.b, colour.a), 2);
  // The enlarged button moves the layout cursor; it is put back at the end so the caller's layout
  // does not notice the swatch.
  ImVec2 keep = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(rect_min.x - 4, rect_min.y - 4));
  // A swatch 10 wide gets a button 18 wide. The floor of 1 is there because InvisibleButton
  // asserts on a zero size.
  ImVec2 size(std::max(rect_max.x - rect_min.x + 8, 1.f), std::max(rect_max.y - rect_min.y + 8, 1.f));
  bool clicked = ImGui::InvisibleButton("##swatch", size);
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    dl->AddRect(rect_min, rect_max, ImGui::GetColorU32(ImGuiCol_Border, 1.f), 2, 0, 1.f);
    ImGui::SetTooltip("Customise %s", label.c_str());
  }
  // While the popup is open a click on the swatch only closes it (ImGui gives that click to the
  // popup), so a click toggles.
  if (clicked) ImGui::OpenPopup("##channel_style");
  ImGui::SetNextWindowPos(ImVec2(rect_min.x, rect_max.y + 4), ImGuiCond_Appearing);
  // The swatch sits in a column laid out without padding or spacing; the popup has the usual ones,
  // as the toolbar menus do.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 8));
  // The padding is read when the popup begins, so it can be popped right away, open or not.
  // EndPopup belongs only to the open case.
  const bool open = ImGui::BeginPopup("##channel_style");
  ImGui::PopStyleVar();
  if (open) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
    // Styles are found by label, not by index, so channels with equal labels in the same map share
    // one style.
    auto it = channels.find(label);
    plexa::viewer::ChannelStyle held = it != channels.end() ? it->second : plexa::viewer::ChannelStyle{};
    plexa::viewer::ChannelStyle edit = held;
    channel_editor(label, edit, colour, width);
    // Writing only on a difference keeps the mere opening of the popup from adding an entry.
    if (!(edit == held)) {
      if (has_exception(edit)) {
        channels[label] = edit;
      } else {
        channels.erase(label);
      }
    }
    ImGui::PopStyleVar();
    ImGui::EndPopup();
  }
  ImGui::SetCursorScreenPos(keep);
  ImGui::PopID();
  ImGui::PopID();
  return clicked;
}

}  // namespace plexa::ui::views::viewer::modals::trace_style_editor
