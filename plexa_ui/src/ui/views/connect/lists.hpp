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
  nlohmann::json record;
  bool disconnecting = false;
};
std::vector<ConnectedRow> build_connected_rows(const nlohmann::json& devices_info,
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
std::vector<SyntheticCard> build_cards(const std::map<std::string, nlohmann::json>& templates);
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

namespace helpers {

struct LslStreamRow {
  std::string name;
  std::string uid;
  std::string type;
  std::uint64_t channels_count = 0;
  double srate = 0.0;
  const nlohmann::json* element = nullptr;
};
// Rows of the well-formed elements in order; malformed ones are logged once per distinct key.
std::vector<LslStreamRow> parse_lsl_streams(const std::vector<nlohmann::json>& streams);
bool lsl_row_matches(const LslStreamRow& row, std::string_view search);
// "name (type - NCh, R Hz)" cut to 40 characters.
std::string lsl_label(const LslStreamRow& row);

// The malformed-payload memory holds at most this many keys; past it nothing more is logged.
inline constexpr std::size_t kMalformedMemoryCap = 1000;
std::size_t malformed_memory_size();
void reset_malformed_memory_for_tests();

}  // namespace helpers

namespace corvana {

// A family device (keyword in source_port, model or name) connected (is_connected not false).
bool family_device_connected(const nlohmann::json& devices_info);
// template_korda / pelvo / taska / zuna8, else template_orven; from the lower-cased name.
std::string model_template_key(std::string_view name);
const char* action_label(state::ConnectMode mode);
const char* mode_text(state::ConnectMode mode);
std::string status_line(bool pending, bool family_connected, bool scan_active);

}  // namespace corvana

// The status lines the page publishes for the assistant.
std::vector<std::string> view_state_lines(const state::AppState& s, std::string_view tab_name);

}  // namespace plexa::ui::views::connect
