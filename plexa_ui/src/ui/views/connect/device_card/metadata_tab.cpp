/*
 * Draws the Metadata tab of a connected source. info::build_metadata turns the stream's metadata
 * and the device record into plain rows, and render lays them out as tables: the titled sections,
 * the hardware filters, the channels, then vendor and version rows. Nothing is edited or kept
 * here; the shared helpers only decide the wording and colour of a value and the shape of a table.
 */
#include "ui/views/connect/common.hpp"
#include "ui/views/connect/device_card/device_card.hpp"
#include "ui/views/connect/info.hpp"

#include <imgui.h>

namespace plexa::ui::views::connect::device_card::metadata_tab {

using stream_metadata::FieldStatus;

namespace {

// Light amber on the dark theme, dark amber on the light one, so the text stands out from either
// background.
theme::Color32 amber(const theme::Theme& t) {
  return t.dark ? theme::Color32::rgb(239, 159, 39) : theme::Color32::rgb(140, 82, 0);
}

// A value that is there is shown whatever its status says; the status only chooses the words for a
// value that is not.
void value_cell(const theme::Theme& t, const info::MetaRow& r) {
  if (r.value) return common::label(*r.value, 14.f, t.text);
  switch (r.status) {
    case FieldStatus::NotApplicable: return common::label("n/a", 14.f, t.text_muted);
    case FieldStatus::MissingRequired: return common::label("missing (required)", 14.f, amber(t));
    case FieldStatus::MissingRecommended: {
      theme::Color32 c = amber(t);
      // The same amber at a lower alpha, so a missing recommended field looks weaker than a
      // missing required one.
      c.a = 170;
      return common::label("missing", 14.f, c);
    }
    default: return common::label("\u2014", 14.f, t.text_muted);
  }
}

void title(const theme::Theme& t, const std::string& text) {
  common::label(text, 16.f, t.text);
  ImGui::Dummy(ImVec2(0, 4));
}

// fn runs only if the table began, and EndTable must be called only then. TableNextColumn moves to
// a new row after the last column, so fn has to emit its cells row by row, `columns` at a time.
template <class Fn>
void grid(const std::string& id, int columns, Fn&& fn, ImGuiTableFlags extra = 0) {
  if (ImGui::BeginTable(id.c_str(), columns, ImGuiTableFlags_SizingFixedFit | extra)) {
    for (int i = 0; i < columns; ++i) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, 120.f);
    fn();
    ImGui::EndTable();
  }
}

}  // namespace

void render(const FrameContext& ctx, const std::shared_ptr<const stream_metadata::StreamMetadata>& meta,
            const nlohmann::json* record, const std::string& id) {
  const theme::Theme& t = ctx.theme;
  if (!meta) {
    common::label(
        "Stream metadata is not available yet \u2014 it is read from the live database once the stream is "
        "registered.",
        14.f, t.text_muted);
    return;
  }
  auto m = info::build_metadata(*meta, record);
  for (const auto& s : m.sections) {
    title(t, s.title);
    // The section title is part of the table ID, which keeps the tables of one source apart.
    grid(id + s.title, 2, [&] {
      for (const auto& r : s.rows) {
        ImGui::TableNextColumn();
        common::label(r.label, 14.f, t.text_muted);
        ImGui::TableNextColumn();
        value_cell(t, r);
      }
    });
    ImGui::Dummy(ImVec2(0, 12));
  }
  title(t, "Hardware filters");
  if (!m.filters.empty()) {
    grid(id + "filters", 2, [&] {
      for (const auto& [k, v] : m.filters) {
        ImGui::TableNextColumn();
        common::label(k, 14.f, t.text_muted);
        ImGui::TableNextColumn();
        common::label(v, 14.f, t.text);
      }
    });
  } else if (m.filters_text) {
    // Turns the filter text into a row so that value_cell can draw it: "None applied" becomes a
    // normal value, "n/a" a muted one, "missing" the weaker amber, and any other text "missing
    // (required)". A muted text skips this and reads "Unknown".
    bool none = *m.filters_text == "None applied";
    info::MetaRow r{"", none ? m.filters_text : std::nullopt, FieldStatus::NotListed};
    if (!none && !m.filters_text_muted)
      r.status = *m.filters_text == "n/a"       ? FieldStatus::NotApplicable
                 : *m.filters_text == "missing" ? FieldStatus::MissingRecommended
                                                : FieldStatus::MissingRequired;
    if (m.filters_text_muted)
      common::label("Unknown", 14.f, t.text_muted);
    else
      value_cell(t, r);
  }
  ImGui::Dummy(ImVec2(0, 12));
  if (!m.channels.empty()) {
    title(t, "Channels (" + std::to_string(m.channels.size()) + ")");
    grid(
        id + "channels", 5,
        [&] {
          for (const char* h : {"Label", "Type", "Unit", "Position (x, y, z mm)", "Electrode"}) {
            ImGui::TableNextColumn();
            common::label(h, 14.f, t.text_muted);
          }
          // Five cells per channel, in the order of the five headings above; a new column has to
          // be added in both lists and in the count passed to grid.
          for (const auto& c : m.channels)
            for (const auto* v : {&c.label, &c.type, &c.unit, &c.position, &c.electrode}) {
              ImGui::TableNextColumn();
              common::label(*v, 14.f, t.text);
            }
        },
        ImGuiTableFlags_RowBg);
    ImGui::Dummy(ImVec2(0, 12));
  }
  // An empty group leaves no trace, not even its heading.
  auto kv = [&](const char* name, const std::vector<info::Row>& rows) {
    if (rows.empty()) return;
    title(t, name);
    grid(id + name, 2, [&] {
      for (const auto& [k, v] : rows) {
        ImGui::TableNextColumn();
        common::label(k, 14.f, t.text_muted);
        ImGui::TableNextColumn();
        common::label(v, 14.f, t.text);
      }
    });
    ImGui::Dummy(ImVec2(0, 12));
  };
  kv("Corvana", m.vendor);
  kv("Versions", m.versions);
}

}  // namespace plexa::ui::views::connect::device_card::metadata_tab
