#pragma once
// What the device information window shows, built without drawing: the Overview rows, the raw JSON
// text and the Metadata tab's rows. No ImGui here.
#include "stream_metadata/stream_metadata.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plexa::ui::views::connect::info {

using Row = std::pair<std::string, std::string>;  // label, value

struct OverviewModel {
  std::vector<Row> identity;
  std::vector<Row> stream;
  std::vector<Row> status;
  std::vector<std::string> channel_names;
};
OverviewModel build_overview(const nlohmann::json& record);

// Two-space pretty JSON with byte-ordered keys and raw UTF-8; none when the value holds invalid UTF-8.
std::optional<std::string> raw_json(const nlohmann::json& value);

// Metadata tab.
struct MetaRow {
  std::string label;
  std::optional<std::string> value;
  stream_metadata::FieldStatus status = stream_metadata::FieldStatus::NotListed;
};
struct MetaSection {
  std::string title;
  std::vector<MetaRow> rows;
};
struct ChannelLine {
  std::string label, type, unit, position, electrode;
};
struct MetadataModel {
  std::vector<MetaSection> sections;  // Acquisition, Stream, Montage
  // Hardware filters: lines (key, text) when present with entries; else one status text.
  std::vector<Row> filters;
  std::optional<std::string> filters_text;  // "None applied", "Unknown", "n/a", "missing (required)", "missing"
  bool filters_text_muted = false;
  std::vector<ChannelLine> channels;
  std::vector<Row> vendor;
  std::vector<Row> versions;
};
MetadataModel build_metadata(const stream_metadata::StreamMetadata& m, const nlohmann::json* record);

std::optional<std::string> join_nonempty(std::initializer_list<std::optional<std::string>> parts);
std::optional<std::string> scalar_text(const nlohmann::json& v);
// The value cell's text for a row without a value ("n/a", "missing (required)", "missing", "—").
std::string status_text(stream_metadata::FieldStatus s);

}  // namespace plexa::ui::views::connect::info
