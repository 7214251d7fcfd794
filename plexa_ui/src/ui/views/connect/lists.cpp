#include "ui/views/connect/lists.hpp"

#include "device_meta/device_meta.hpp"
#include "ui/text.hpp"
#include "ui/views/connect/helpers.hpp"
#include "util/text.hpp"

#include "logging/log.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace plexa::ui::views::connect {

using nlohmann::json;

namespace {

std::optional<std::string> text_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_lsl_record(const json& rec) {
  if (!rec.is_object()) return false;
  if (rec.contains("device_type")) return text_member(rec, "device_type") == std::optional<std::string>("LSL");
  return text_member(rec, "device") == std::optional<std::string>("LSL");
}

}  // namespace

std::vector<ConnectedRow> build_connected_rows(const json& devices_info, const std::set<std::string>& disconnecting) {
  std::vector<ConnectedRow> rows;
  if (!devices_info.is_object()) return rows;
  for (auto it = devices_info.begin(); it != devices_info.end(); ++it) {
    const json& rec = it.value();
    if (rec.is_object()) {
      auto c = rec.find("is_connected");
      if (c != rec.end() && c->is_boolean() && !c->get<bool>()) continue;
    }
    ConnectedRow row;
    row.port = it.key();
    row.title = device_meta::display_name(it.key(), rec);
    if (is_lsl_record(rec)) {
      std::string kind;
      std::uint64_t count = 0;
      if (auto mc = device_meta::modality_counts(rec)) {
        kind = mc->first;
        count = mc->second;
      } else {
        kind = text_member(rec, "type").value_or("Unknown");
        count = rec.contains("channels_count") ? helpers::json_uint(rec["channels_count"]).value_or(0) : 0;
      }
      double srate = rec.contains("srate") ? helpers::json_number(rec["srate"]).value_or(0.0) : 0.0;
      row.title += " (" + kind + " - " + std::to_string(count) + "Ch, " + helpers::shortest_number(srate) + " Hz)";
    }
    if (auto label = device_meta::source_montage_label(rec)) {
      row.template_text = *label;
    } else if (rec.is_object() && rec.contains("template_name")) {
      row.template_text = text_member(rec, "template_name").value_or("active");
    } else {
      row.template_text = text_member(rec, "template").value_or("active");
    }
    row.disconnecting = disconnecting.contains(row.port);
    row.record = rec;
    rows.push_back(std::move(row));
  }
  return rows;
}

bool connected_row_matches(const ConnectedRow& row, std::string_view search) {
  if (search.empty()) return true;
  return helpers::contains(helpers::ascii_lower(row.title), search) ||
         helpers::contains(helpers::ascii_lower(row.template_text), search) ||
         helpers::contains(helpers::ascii_lower(row.port), search);
}

bool RowsCache::refresh(const state::AppState& s) {
  if (built && rev == s.devices_info_rev && disconnecting == s.connection.disconnecting) return false;
  rows = build_connected_rows(s.devices_info, s.connection.disconnecting);
  rev = s.devices_info_rev;
  disconnecting = s.connection.disconnecting;
  built = true;
  return true;
}

namespace synthetic {

std::vector<SyntheticCard> build_cards(const std::map<std::string, json>& templates) {
  std::vector<SyntheticCard> cards;
  std::set<std::string> ports;
  for (const auto& [key, t] : templates) {
    if (!t.is_object()) continue;
    auto device = text_member(t, "device");
    if (!device || helpers::ascii_lower(util::trim(*device)) != "random") continue;
    auto tn = text_member(t, "template_name");
    std::string name = tn && !tn->empty() ? *tn : key;
    std::string port;
    if (auto p = text_member(t, "port")) port = std::string(util::trim(*p));
    if (port.empty() || helpers::ascii_lower(port) == "random") port = "gen_" + name;
    std::replace(port.begin(), port.end(), ' ', '_');
    if (!ports.insert(port).second) continue;
    std::size_t count = 0;
    if (t.contains("active") && t["active"].is_array()) {
      for (const auto& a : t["active"])
        if (a.is_boolean() && a.get<bool>()) ++count;
    } else if (t.contains("channels") && t["channels"].is_array()) {
      count = t["channels"].size();
    }
    std::string label = count > 0 ? name + " (" + std::to_string(count) + " ch)" : name;
    cards.push_back({std::move(label), std::move(port), std::move(name)});
  }
  std::stable_sort(cards.begin(), cards.end(),
                   [](const SyntheticCard& a, const SyntheticCard& b) { return a.label < b.label; });
  return cards;
}

bool card_matches(const SyntheticCard& card, std::string_view search) {
  if (search.empty()) return true;
  return helpers::contains(helpers::ascii_lower(card.label), search) ||
         helpers::contains(helpers::ascii_lower(card.port), search);
}

bool CardCache::refresh(const state::AppState& s) {
  if (built && templates_rev == s.templates_rev && devices_rev == s.devices_info_rev) return false;
  cards = build_cards(s.all_templates);
  connected_ports = device_meta::connected_port_set(s.devices_info);
  templates_rev = s.templates_rev;
  devices_rev = s.devices_info_rev;
  built = true;
  return true;
}

void snapshot_connect_config(state::AppState& s, const std::string& port, const std::string& template_key) {
  auto it = s.all_templates.find(template_key);
  if (it == s.all_templates.end()) return;
  s.connect_configs[port] = it->second;
}

}  // namespace synthetic

namespace helpers {

namespace {

struct MalformedMemory {
  std::mutex mu;
  std::set<std::string> keys;
};
MalformedMemory& memory() {
  static MalformedMemory m;
  return m;
}

// True when this key is new and there was room to remember it.
bool remember(const std::string& key) {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  if (m.keys.contains(key) || m.keys.size() >= kMalformedMemoryCap) return false;
  m.keys.insert(key);
  return true;
}

void report_malformed(const json& el) {
  auto name = el.is_object() && el.contains("name") && el["name"].is_string() ? el["name"].get<std::string>() : "?";
  auto uid = el.is_object() && el.contains("uid") && el["uid"].is_string() ? el["uid"].get<std::string>() : "?";
  if (!remember("LSL stream:" + name + ":" + uid)) return;
  std::string keys;
  if (el.is_object())
    for (auto it = el.begin(); it != el.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
  const char* target = "plexa_ui::ui::views::connect::helpers";
  logging::warn(target, "Malformed LSL stream payload from backend (name={}, uid={}, keys=[{}])", name, uid, keys);
  logging::debug(target, "Malformed LSL stream payload: {}", el.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

std::vector<LslStreamRow> parse_lsl_streams(const std::vector<json>& streams) {
  std::vector<LslStreamRow> rows;
  rows.reserve(streams.size());
  for (const json& el : streams) {
    auto name = text_member(el, "name");
    auto uid = text_member(el, "uid");
    if (!name || !uid || util::trim(*name).empty() || util::trim(*uid).empty()) {
      report_malformed(el);
      continue;
    }
    LslStreamRow row;
    row.name = *name;
    row.uid = *uid;
    row.type = text_member(el, "type").value_or("Unknown");
    row.channels_count = el.contains("channels_count") ? json_uint(el["channels_count"]).value_or(0) : 0;
    row.srate = el.contains("srate") ? json_number(el["srate"]).value_or(0.0) : 0.0;
    row.element = &el;
    rows.push_back(std::move(row));
  }
  return rows;
}

bool lsl_row_matches(const LslStreamRow& row, std::string_view search) {
  if (search.empty()) return true;
  return contains(ascii_lower(row.name), search) || contains(ascii_lower(row.type), search) ||
         contains(ascii_lower(row.uid), search);
}

std::string lsl_label(const LslStreamRow& row) {
  return text::truncate_chars(row.name + " (" + row.type + " - " + std::to_string(row.channels_count) + "Ch, " +
                                  shortest_number(row.srate) + " Hz)",
                              40);
}

std::size_t malformed_memory_size() {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  return m.keys.size();
}

void reset_malformed_memory_for_tests() {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  m.keys.clear();
}

}  // namespace helpers

namespace corvana {

namespace {
constexpr std::array<std::string_view, 7> kFamilyWords = {"corvana",  "cv taska", "cv zuna8", "cv pelvo",
                                                          "cv korda", "cv orven", "cv quilo"};
}

bool family_device_connected(const json& devices_info) {
  if (!devices_info.is_object()) return false;
  for (const auto& rec : devices_info) {
    if (!rec.is_object()) continue;
    auto c = rec.find("is_connected");
    if (c != rec.end() && c->is_boolean() && !c->get<bool>()) continue;
    for (const char* field : {"source_port", "model", "name"}) {
      auto v = text_member(rec, field);
      if (!v) continue;
      std::string lower = helpers::ascii_lower(*v);
      for (auto kw : kFamilyWords)
        if (helpers::contains(lower, kw)) return true;
    }
  }
  return false;
}

std::string model_template_key(std::string_view name) {
  // The model words are ASCII, so ASCII lower-casing finds them as full lower-casing would.
  std::string lower = helpers::ascii_lower(name);
  for (const char* m : {"korda", "pelvo", "taska", "zuna8"})
    if (helpers::contains(lower, m)) return std::string("template_") + m;
  return "template_orven";
}

const char* action_label(state::ConnectMode mode) {
  switch (mode) {
    case state::ConnectMode::Signal: return "Connect";
    case state::ConnectMode::Impedance: return "Start Impedance";
    case state::ConnectMode::TestSignal: return "Start Test Signal";
  }
  return "Connect";
}

const char* mode_text(state::ConnectMode mode) {
  switch (mode) {
    case state::ConnectMode::Signal: return "Signal";
    case state::ConnectMode::Impedance: return "Impedance";
    case state::ConnectMode::TestSignal: return "Test signal";
  }
  return "Signal";
}

std::string status_line(bool pending, bool family_connected, bool scan_active) {
  if (pending) return "Scanning paused while connecting\u2026";
  if (!family_connected) return "Bluetooth scan runs continuously (results refresh every ~5 s).";
  if (scan_active) return "Scanning for more devices\u2026";
  return "Scanning paused while a device is connected.";
}

}  // namespace corvana

std::vector<std::string> view_state_lines(const state::AppState& s, std::string_view tab_name) {
  std::vector<std::string> lines;
  lines.push_back("tab: " + std::string(tab_name));
  const json& info = s.devices_info;
  lines.push_back("connected devices: " + std::to_string(info.is_object() ? info.size() : 0));
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ", ") + x;
    return out;
  };
  std::vector<std::string> montages, incomplete, test_signal, offline;
  if (info.is_object()) {
    for (auto it = info.begin(); it != info.end(); ++it) {
      const json& rec = it.value();
      if (!rec.is_object()) continue;
      std::string name = device_meta::display_name(it.key(), rec);
      if (auto m = device_meta::source_montage_label(rec)) montages.push_back(name + ": " + *m);
      if (auto mm = device_meta::metadata_missing(rec); mm && !mm->first.empty())
        incomplete.push_back(name + " (" + join(mm->first) + ")");
      if (auto ts = rec.find("test_signal"); ts != rec.end() && ts->is_boolean() && ts->get<bool>())
        test_signal.push_back(name);
      if (auto c = rec.find("is_connected"); c != rec.end() && c->is_boolean() && !c->get<bool>())
        offline.push_back(it.key());
    }
  }
  if (!montages.empty()) lines.push_back("montages: " + join(montages));
  if (!incomplete.empty()) lines.push_back("metadata incomplete: " + join(incomplete));
  if (!test_signal.empty()) lines.push_back("test signal devices: " + join(test_signal));
  if (!offline.empty()) lines.push_back("offline (connection lost): " + join(offline));
  const auto& c = s.connection;
  if (c.pending_connection) lines.push_back("connecting: " + *c.pending_connection);
  if (c.queued_connect) lines.push_back("waiting for previous disconnect: " + c.queued_connect->port);
  auto releasing = c.releasing_ports();
  if (!releasing.empty()) lines.push_back("disconnecting: " + join({releasing.begin(), releasing.end()}));
  if (c.connection_error)
    lines.push_back("last connect error: " + c.connection_error->first + ": " + c.connection_error->second);
  if (s.bt_scan.error) lines.push_back("scan error: " + *s.bt_scan.error);
  if (lines.size() > 7) {
    lines.resize(std::min<std::size_t>(lines.size(), 8));
    return lines;
  }
  auto add = [&](std::string line) {
    if (lines.size() < 8) lines.push_back(std::move(line));
  };
  if (s.bt_scan.paused)
    add("scanning paused (device connected)");
  else if (s.bt_scan.active)
    add("scanning (" + std::to_string(s.bt_scan.devices.size()) + " found)");
  if (!s.bt_scan.devices.empty()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < s.bt_scan.devices.size() && i < 5; ++i)
      names.push_back(s.bt_scan.devices[i].name + (s.bt_scan.devices[i].stale ? " (stale)" : ""));
    add("available devices: " + join(names));
  }
  if (!s.lsl_streams.empty()) add("LSL streams available: " + std::to_string(s.lsl_streams.size()));
  return lines;
}

}  // namespace plexa::ui::views::connect
