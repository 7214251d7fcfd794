/*
 * Draws the Overview and Raw JSON views of the information window. render_overview has
 * info::build_overview sort the record into groups and draws those that have rows, then the
 * channel names and the synthetic configuration. render_raw_json shows a whole JSON value as
 * selectable text; show also uses it for templates that have no table editor. Both offer copy
 * buttons, which share the copy helpers and their "Copied" feedback.
 */
#include "ui/fonts.hpp"
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/info.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

namespace plexa::ui::views::connect::device_card::modal {

using nlohmann::json;

namespace {

// Draws one titled group of label and value rows, or nothing if there are none. The title doubles
// as the table's ID, so the groups of one window need different titles.
void kv_section(const FrameContext& ctx, const char* title, const std::vector<info::Row>& rows,
                const std::string& source_id) {
  if (rows.empty()) return;
  common::label(title, 16.f, ctx.theme.text);
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
  if (ImGui::BeginTable(title, 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, 120.f);
    ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
    for (const auto& [label, value] : rows) {
      ImGui::TableNextColumn();
      common::label(label, 14.f, ctx.theme.text_muted);
      ImGui::TableNextColumn();
      common::label(value, 14.f, ctx.theme.text);
      // Only these two rows get a copy button. The test is on the displayed label, so rewording it
      // in build_overview would drop the button. The key holds source and label, so that "Copied"
      // appears on the button that was pressed.
      if (label == "LSL ID" || label == "Name") {
        copy::Key key{source_id, label};
        ImGui::SameLine();
        // The buttons carry the same text; the label on the ID stack tells them apart.
        ImGui::PushID(label.c_str());
        if (ImGui::SmallButton(copy::recently_copied(ctx, key) ? "Copied" : "Copy")) copy::copy(ctx, key, value);
        ImGui::PopID();
      }
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 12));
}

}  // namespace

void render_overview(const FrameContext& ctx, const json& record, const json* snapshot, const std::string& source_id) {
  auto m = info::build_overview(record);
  kv_section(ctx, "Identity", m.identity, source_id);
  kv_section(ctx, "Stream", m.stream, source_id);
  kv_section(ctx, "Status", m.status, source_id);
  if (!m.channel_names.empty()) {
    std::string title = "Channel names (" + std::to_string(m.channel_names.size()) + ")";
    ImGui::PushStyleColor(ImGuiCol_Text, ctx.theme.text.vec4());
    bool open = ImGui::CollapsingHeader(title.c_str());
    ImGui::PopStyleColor();
    if (open) {
      // 20 per name plus 8, up to 180: five names take 108, and from nine names on (188) the list
      // scrolls.
      ImGui::BeginChild(("channel_names" + source_id).c_str(),
                        ImVec2(0, std::min(180.f, 20.f * static_cast<float>(m.channel_names.size()) + 8.f)));
      for (const auto& n : m.channel_names) common::label(n, 14.f, ctx.theme.text_muted);
      ImGui::EndChild();
    }
    ImGui::Dummy(ImVec2(0, 12));
  }
  if (snapshot) {
    common::label("Synthetic configuration", 16.f, ctx.theme.text);
    ImGui::Dummy(ImVec2(0, 4));
    // The summary is drawn only for an object with a channel array; otherwise the heading stands
    // alone.
    if (snapshot->is_object() && snapshot->contains("channels") && (*snapshot)["channels"].is_array())
      template_tables::render_synthetic_summary(ctx, *snapshot);
    ImGui::Dummy(ImVec2(0, 8));
  }
  // Shown only if none of the parts above had anything to draw.
  if (m.identity.empty() && m.stream.empty() && m.status.empty() && m.channel_names.empty() && !snapshot)
    common::label("No summarised fields available \u2014 see the Raw JSON tab.", 15.f, ctx.theme.text_muted);
}

void render_raw_json(const FrameContext& ctx, const json& value, theme::Color32 colour, const std::string& id) {
  auto text = info::raw_json(value);
  // Returns before PushID, so the ID stack stays balanced.
  if (!text) return;
  copy::Key key{"raw_json", id};
  ImGui::PushID(id.c_str());
  if (ImGui::SmallButton(copy::recently_copied(ctx, key) ? "Copied" : "Copy JSON")) copy::copy(ctx, key, *text);
  ImGui::Dummy(ImVec2(0, 4));
  // Has to come before the height is worked out, as GetTextLineHeight follows the current font.
  fonts::Scope mono(fonts::Family::Monospace, 14.f);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  // Starts at one because the last line has no newline: nine newlines make ten lines. Below four
  // lines the box keeps the height of four.
  float lines = 1.f;
  for (char c : *text) lines += c == '\n' ? 1.f : 0.f;
  float h = std::max(4.f, lines) * ImGui::GetTextLineHeight() + 8.f;
  // ImGui asks for a writable buffer, but the read-only flag keeps it from changing the text,
  // which can still be selected.
  ImGui::InputTextMultiline("##raw", text.operator->(), ImVec2(-1, h), ImGuiInputTextFlags_ReadOnly);
  ImGui::PopStyleColor();
  ImGui::PopID();
}

}  // namespace plexa::ui::views::connect::device_card::modal
