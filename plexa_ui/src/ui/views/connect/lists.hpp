#pragma once
// The rows of the Connect page's lists, built from the shared state without drawing: connected
// sources, synthetic generator cards, LSL streams and the Bluetooth device rules. No ImGui here.
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::connect {

// Connected sources list.
struct ConnectedRow {
  std::string port;
  std::string title;
  std::string template_text;
  state::records::DeviceRecord record;
  bool disconnecting = false;
};
std::vector<ConnectedRow> build_connected_rows(const state::records::DeviceRecords& devices,
                                               const std::set<std::string>& disconnecting);
bool connected_row_matches(const ConnectedRow& row, std::string_view search);

// Rebuilt only when the devices revision or the disconnecting set changes.
struct RowsCache {
  bool built = false;
  std::uint64_t rev = 0;
  std::set<std::string> disconnecting;
  std::vector<ConnectedRow> rows;
  // True when it rebuilt.
  bool refresh(const state::AppState& s);
};

namespace synthetic {

struct SyntheticCard {
  std::string label;
  std::string port;
  std::string template_name;
};
std::vector<SyntheticCard> build_cards(const state::records::TemplateRecords& templates);
bool card_matches(const SyntheticCard& card, std::string_view search);

struct CardCache {
  bool built = false;
  std::uint64_t templates_rev = 0;
  std::uint64_t devices_rev = 0;
  std::vector<SyntheticCard> cards;
  std::set<std::string> connected_ports;
  bool refresh(const state::AppState& s);
};

// Stores a copy of the template under the port when the map has the key.
void snapshot_connect_config(state::AppState& s, const std::string& port, const std::string& template_key);

}  // namespace synthetic

namespace rules {

using LslStreamRow = state::records::LslStream;
using state::records::kMalformedMemoryCap;
using state::records::malformed_memory_size;
using state::records::parse_lsl_streams;
using state::records::reset_malformed_memory_for_tests;
bool lsl_row_matches(const LslStreamRow& row, std::string_view search);
// "kind - NCh, R Hz", or "kind - skipped: …" for a stream whose channel count or rate the poller
// refuses.
std::string stream_summary(const std::string& kind, std::uint64_t channels, double srate);
// "name (type - NCh, R Hz)" cut to 40 characters.
std::string lsl_label(const LslStreamRow& row);

}  // namespace rules

namespace corvana {

// A family device (keyword in source_port, model or name) connected (is_connected not false).
bool family_device_connected(const state::records::DeviceRecords& devices);
// template_korda / pelvo / taska / zuna8, else template_orven; from the lower-cased name.
std::string model_template_key(std::string_view name);
const char* action_label(state::ConnectMode mode);
const char* mode_text(state::ConnectMode mode);
std::string status_line(bool pending, bool family_connected, bool scan_active);

}  // namespace corvana

// The status lines the page publishes for the assistant.
std::vector<std::string> view_state_lines(const state::AppState& s, std::string_view tab_name);

}  // namespace plexa::ui::views::connect
