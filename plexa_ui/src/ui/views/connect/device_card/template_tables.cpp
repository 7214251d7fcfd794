/*
 * Draws the channel tables of a device card: two editors and a summary that can't be edited. Each
 * editor runs one cycle per frame: it parses the template JSON into a typed table, lets the
 * widgets change that copy, and writes it back only if the table's changed flag is set, raising
 * the caller's flag as well. Because the table is parsed anew on each frame, unfinished input
 * would be lost; the popup's filter text and the number being dragged are therefore kept outside
 * it, in a static and in live_drag.
 */
#include "ui/views/connect/common.hpp"
#include "ui/components/peer_text.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/device_card/channel_list.hpp"
#include "ui/views/connect/templates.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <fmt/format.h>

namespace plexa::ui::views::connect::device_card::template_tables {

using nlohmann::json;
namespace tpl = templates;

namespace {

// The text goes through "%s" so that a percent sign in it is not read as a format.
void header_cell(theme::Color32 c, const char* text) { ImGui::TextColored(c.vec4(), "%s", text); }

// A combo over the electrode labels with a filter field in its popup.
bool filterable_channel_combo(const char* id, std::string& text) {
  // Returns true on the frame a label is clicked, even if it is the one already set; text is
  // written only then.
  bool changed = false;
  ImGui::SetNextItemWidth(120);
  if (ImGui::BeginCombo(id, text.c_str())) {
    static std::string filter;  // one popup is open at a time
    // The filter is shared by all these combos, so text typed in the last popup must go when
    // another opens. The focus call applies to the next widget, so it has to stay ahead of the
    // filter field.
    if (ImGui::IsWindowAppearing()) {
      filter.clear();
      ImGui::SetKeyboardFocusHere();
    }
    ImGui::SetNextItemWidth(140);
    ImGui::InputTextWithHint("##filter", "Type to filter\u2026", &filter);
    ImGui::Separator();
    // The labels scroll in a child of fixed height, which keeps the filter field in view above
    // them.
    ImGui::BeginChild("##labels", ImVec2(0, 220));
    for (const auto* label : channels::matching(filter)) {
      if (ImGui::Selectable(label->c_str(), *label == text)) {
        text = *label;
        changed = true;
      }
    }
    ImGui::EndChild();
    ImGui::EndCombo();
  }
  return changed;
}

// The value of the drag being dragged or typed into (one item is active at a time).
std::optional<std::pair<ImGuiID, int>> live_drag;

}  // namespace

// Edits go through the table's setters, and c.changed decides at the end whether the JSON is
// touched. The id keeps widget ids apart when several tables share a window.
void render_corvana_table(const FrameContext& ctx, json& t, const std::string& id, bool read_only, bool& changed) {
  auto c = tpl::CorvanaTable::from(t);
  ImGui::PushID(id.c_str());
  ImGui::BeginDisabled(read_only);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Reference:");
  ImGui::SameLine();
  // The combo writes into its argument, so it gets a copy and the new label reaches the table
  // through set_reference. Ground and the channel names below work the same way.
  std::string ref = c.reference;
  if (filterable_channel_combo("##reference", ref)) c.set_reference(ref);
  ImGui::SameLine();
  ImGui::TextUnformatted("Ground:");
  ImGui::SameLine();
  std::string gnd = c.ground;
  if (filterable_channel_combo("##ground", gnd)) c.set_ground(gnd);
  ImGui::SameLine(0, 20);
  ImGui::TextUnformatted("Sample Rate (Hz):");
  ImGui::SameLine();
  // A single possible rate leaves nothing to pick, so it is plain text.
  if (c.choices.size() == 1) {
    ImGui::TextColored(ctx.theme.text_muted.vec4(), "%lld", static_cast<long long>(c.srate));
  } else {
    ImGui::SetNextItemWidth(90);
    if (ImGui::BeginCombo("##srate", std::to_string(c.srate).c_str())) {
      for (auto r : c.choices)
        if (ImGui::Selectable(std::to_string(r).c_str(), r == c.srate)) c.set_srate(r);
      ImGui::EndCombo();
    }
  }
  ImGui::Dummy(ImVec2(0, 15));
  if (ImGui::BeginTable("##corvana", 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchSame)) {
    // The headers are ordinary cells: five of them fill the first row and the next cell wraps.
    // Their number must match the column count given to BeginTable, or the rows below shift.
    for (const char* h : {"Pin", "Channel", "Active", "Bias", "Gain"}) {
      ImGui::TableNextColumn();
      header_cell(ctx.theme.text_muted, h);
    }
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // Each row reuses ids such as "##name", so the row index has to be on the id stack.
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextColumn();
      ImGui::TextColored(ctx.theme.text_muted.vec4(), "%lld", static_cast<long long>(c.pins[i]));
      ImGui::TableNextColumn();
      std::string name = c.names[i];
      if (filterable_channel_combo("##name", name)) c.set_name(i, name);
      ImGui::TableNextColumn();
      // Checkbox flips this local only; toggle then makes the same flip in the table.
      bool on = c.is_on(c.active, i);
      if (ImGui::Checkbox("##active", &on)) c.toggle(c.active, i);
      if (common::item_probe()) common::probe_last_item(fmt::format("active:{}", i));
      ImGui::TableNextColumn();
      on = c.is_on(c.bias, i);
      if (ImGui::Checkbox("##bias", &on)) c.toggle(c.bias, i);
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(80);
      auto shown = c.shown_gain(i);
      if (ImGui::BeginCombo("##gain", fmt::format("{}\u00d7", shown).c_str())) {
        for (auto g : tpl::kGains)
          if (ImGui::Selectable(fmt::format("{}\u00d7", g).c_str(), g == shown)) c.set_gain(i, g);
        ImGui::EndCombo();
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  // These two calls run even when BeginTable returned false, since their Begin and Push did too;
  // EndTable belongs inside the branch.
  ImGui::EndDisabled();
  ImGui::PopID();
  // The caller's flag is raised here but never cleared, so one flag can collect the edits of
  // several tables.
  if (c.changed) {
    c.write_back(t);
    changed = true;
  }
}

// Fields are edited in place here, so each edit must set s.changed itself or it is lost with s.
// The columns are parallel arrays indexed by i and must be as long as names.
void render_synthetic_table(const FrameContext& ctx, json& t, const std::string& id, bool read_only, bool& changed) {
  auto s = tpl::SyntheticTable::from(t);
  ImGui::PushID(id.c_str());
  ImGui::BeginDisabled(read_only);
  if (ImGui::BeginTable("##synthetic", 6, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchSame)) {
    for (const char* h : {"Channel", "Active", "Function", "Freq (Hz)", "Amplitude", "Phase"}) {
      ImGui::TableNextColumn();
      header_cell(ctx.theme.text_muted, h);
    }
    for (std::size_t i = 0; i < s.names.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextColumn();
      if (filterable_channel_combo("##name", s.names[i])) s.changed = true;
      ImGui::TableNextColumn();
      bool on = s.active[i];
      if (ImGui::Checkbox("##active", &on)) {
        s.active[i] = on;
        s.changed = true;
      }
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(90);
      if (ImGui::BeginCombo("##fn", s.functions[i].c_str())) {
        // Picking the function already in use is no edit and causes no write-back.
        for (const char* f : {"random", "sin", "cos"})
          if (ImGui::Selectable(f, s.functions[i] == f) && s.functions[i] != f) {
            s.functions[i] = f;
            s.changed = true;
          }
        ImGui::EndCombo();
      }
      // A drag or a typed number is one edit, made when it is committed (release, Enter, focus
      // loss); until then the value lives here, not in the template.
      auto drag = [&](const char* wid, std::int64_t& v, int lo, int hi) {
        ImGui::TableNextColumn();
        // Taken under the same id stack as the DragInt below, so this is that widget's own id and
        // stays the same from frame to frame.
        const ImGuiID item = ImGui::GetID(wid);
        // Clamping comes before the cast, so a large 64-bit value can't wrap. A stored 5000 with
        // limits 1 to 1000 shows as 1000, yet the template keeps 5000 until the field is edited.
        int x = live_drag && live_drag->first == item ? live_drag->second
                                                      : static_cast<int>(std::clamp<std::int64_t>(v, lo, hi));
        ImGui::SetNextItemWidth(80);
        ImGui::DragInt(wid, &x, 1.f, lo, hi);
        if (ImGui::IsItemActive()) {
          live_drag = std::make_pair(item, x);
          return;
        }
        // x was read before this reset, so it still holds the last live value. With 10 stored and
        // a drag to 25, the release frame starts from 25, frees the slot, finds 25 != 10 and
        // commits. A drag that ends back on 10 changes nothing.
        if (live_drag && live_drag->first == item) live_drag.reset();
        if (ImGui::IsItemDeactivatedAfterEdit() && x != v) {
          v = x;
          s.changed = true;
        }
      };
      drag("##freq", s.frequency[i], 1, 1000);
      if (common::item_probe()) common::probe_last_item(fmt::format("freq:{}", i));
      drag("##amp", s.amplitude[i], 0, 1000);
      drag("##phase", s.phase[i], 0, 360);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::EndDisabled();
  ImGui::PopID();
  if (s.changed) {
    s.write_back(t);
    changed = true;
  }
}

// A config without a channels array draws nothing at all, while an array that yields no rows still
// gets the header row.
void render_synthetic_summary(const FrameContext& ctx, const json& config) {
  auto rows = tpl::synthetic_summary(config);
  if (!config.is_object() || !config.contains("channels") || !config["channels"].is_array()) return;
  if (ImGui::BeginTable("##synth_summary", 6, ImGuiTableFlags_SizingStretchSame | ImGuiTableFlags_RowBg)) {
    for (const char* h : {"Channel", "Active", "Function", "Freq (Hz)", "Amplitude", "Phase"}) {
      ImGui::TableNextColumn();
      header_cell(ctx.theme.text_muted, h);
    }
    for (const auto& r : rows) {
      // One color serves the whole row, so an inactive channel is muted in all six columns.
      ImVec4 c = (r.active ? ctx.theme.text : ctx.theme.text_muted).vec4();
      ImGui::TableNextColumn();
      components::peer_text(c, r.name);
      ImGui::TableNextColumn();
      ImGui::TextColored(c, "%s", r.active ? "yes" : "no");
      ImGui::TableNextColumn();
      components::peer_text(c, r.function);
      for (auto v : {r.frequency, r.amplitude, r.phase}) {
        ImGui::TableNextColumn();
        ImGui::TextColored(c, "%lld", static_cast<long long>(v));
      }
    }
    ImGui::EndTable();
  }
}

}  // namespace plexa::ui::views::connect::device_card::template_tables
