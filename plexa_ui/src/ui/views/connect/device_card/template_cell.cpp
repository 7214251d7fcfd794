/*
 * Draws the template cell of a card in its three forms: a text for a connected source, a chip with
 * a menu of templates, and a plain button. None of them opens the window itself; they answer the
 * wanted open flag when clicked and nothing otherwise, and the caller applies it. The chip also
 * writes the source's chosen template to the shared state, where the editor window reads it.
 */
#include "device_meta/device_meta.hpp"
#include "ui/components/peer_text.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/templates.hpp"

#include <imgui.h>

#include <algorithm>

namespace plexa::ui::views::connect::device_card::template_cell {

std::optional<bool> render_connected(const FrameContext& ctx, bool open, const std::string& template_text,
                                     const state::records::DeviceRecord* device) {
  bool lsl = template_text == "template_lsl";
  std::string text = lsl ? std::string("Info ") : template_text + " ";
  text += open ? "\u23f6" : "\u23f7";
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 7.f);
  ImGui::PushStyleColor(ImGuiCol_Text, ctx.theme.text_muted.vec4());
  // Cut to its own cell (the LSL ID and the action follow it on the row); shown whole on hover.
  const std::string shown = components::ellipsize(text, std::max(ImGui::CalcItemWidth(), 1.f));
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopStyleColor();
  // Click and hover refer to the last item drawn, so both are asked before anything else is drawn.
  bool clicked = ImGui::IsItemClicked();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The tip starts with the full text if it was cut, followed by the source template on a line
    // of its own, such as "name · 8 ch". If the text fits and no source template is known, there
    // is no tip.
    std::string tip = shown != text ? text : std::string();
    if (!lsl && device && device->source_template_name) {
      std::string name = *device->source_template_name;
      if (auto n = device->source_template_channels) name += " \u00b7 " + std::to_string(*n) + " ch";
      tip = tip.empty() ? name : tip + "\n" + name;
    }
    if (!tip.empty()) components::peer_tooltip(tip);
  }
  if (clicked) return !open;
  return std::nullopt;
}

// Gathers names and captions under a read guard, puts a stale choice right, then draws the chip
// and its menu from the copies.
std::optional<bool> render_chip(const FrameContext& ctx, const std::string& source_id, const std::string& card_key,
                                const std::string& model, float width) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string resolved, caption;
  std::optional<std::string> repair;
  {
    auto g = ctx.read_state();
    std::optional<std::string> chosen;
    if (auto it = g->selected_templates.find(source_id); it != g->selected_templates.end()) chosen = it->second;
    resolved = device_meta::resolve_family_template(
        card_key, chosen ? std::optional<std::string_view>(*chosen) : std::nullopt, g->all_templates());
    // A stored choice that resolves to another template is to be replaced by it. Where nothing was
    // stored, nothing is written and the resolved one is merely shown.
    if (chosen && *chosen != resolved) repair = resolved;
    const auto& records = g->template_records();
    // records.at throws on an unknown key, so family_template_names may return only keys of
    // `records`.
    for (const auto& k : templates::family_template_names(records, model)) entries.emplace_back(k, records.at(k).label);
    if (auto it = records.find(resolved); it != records.end())
      caption = it->second.label;
    else
      caption = device_meta::template_display_name(resolved, model);
  }
  // Written after the read guard has ended, so that the two guards are not held together.
  if (repair) ctx.write_state()->selected_templates[source_id] = *repair;

  std::optional<bool> out;
  // The arrow's width is set aside first: at width 160 with a padding of 4 and an arrow of 14, the
  // caption gets 160 - 8 - 14 = 138.
  const float arrow = ImGui::CalcTextSize(" \u25be").x;
  std::string face =
      components::ellipsize(caption, std::max(width - 2.f * ImGui::GetStyle().FramePadding.x - arrow, 1.f)) + " \u25be";
  ImGui::PushStyleColor(ImGuiCol_Button, ctx.theme.surface.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, ctx.theme.text.vec4());
  if (ImGui::Button((face + "##chip").c_str(), ImVec2(width, 30))) ImGui::OpenPopup("template_menu");
  ImGui::PopStyleColor(2);
  common::probe_last_item("chip:" + source_id);
  if (ImGui::IsItemHovered()) components::peer_tooltip(caption);
  if (ImGui::BeginPopup("template_menu")) {
    for (const auto& [key, label] : entries) {
      // The key after ## keeps entries apart that share a label.
      bool picked = ImGui::Selectable((label + "##" + key).c_str(), key == resolved);
      common::probe_last_item("menu:template:" + key);
      if (picked) {
        // Takes effect in the next frame; `resolved` and the caption were settled above.
        ctx.write_state()->selected_templates[source_id] = key;
        ImGui::CloseCurrentPopup();
      }
    }
    ImGui::Separator();
    // Both entries answer true and so open the same window; a copy is made there with "Save As
    // New".
    if (ImGui::Selectable("Edit\u2026")) out = true;
    if (ImGui::Selectable("Duplicate\u2026")) out = true;
    common::probe_last_item("menu:duplicate");
    ImGui::EndPopup();
  }
  return out;
}

// The wording follows the open flag, and a click answers its opposite, so one button both opens
// and closes the window.
std::optional<bool> render_edit_button(const std::string& template_name, bool open) {
  bool lsl = template_name == "template_lsl";
  const char* text = lsl ? (open ? "Close Info" : "Info") : (open ? "Close Template" : "Edit Template");
  // No wider than its cell, which narrows with the card.
  if (ImGui::Button(text, ImVec2(std::min(140.f, ImGui::CalcItemWidth()), 30))) return !open;
  return std::nullopt;
}

}  // namespace plexa::ui::views::connect::device_card::template_cell
