/*
 * Turns the records held in AppState into rows with their text ready to draw, and tests those rows
 * against a search. RowsCache and CardCache sit between builders and page: refresh compares
 * revisions, and for rows the disconnecting set, and rebuilds only on a difference. Row text is
 * lower-cased before matching but the search is not, so callers must pass it in lower case. Only
 * snapshot_connect_config changes the state; everything else reads it.
 */
#include "ui/views/connect/lists.hpp"

#include "device_meta/device_meta.hpp"
#include "ui/text.hpp"
#include "ui/views/connect/rules.hpp"
#include "util/sampling_rate.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace plexa::ui::views::connect {

using nlohmann::json;

// Devices that are not listed are skipped; view_state_lines reports those as offline. The
// disconnecting mark is fixed at build time, which is why RowsCache has to watch that set too.
std::vector<ConnectedRow> build_connected_rows(const state::records::DeviceRecords& devices,
                                               const std::set<std::string>& disconnecting) {
  std::vector<ConnectedRow> rows;
  for (const auto& d : devices.devices) {
    if (!d.listed) continue;
    ConnectedRow row;
    row.port = d.port;
    row.title = d.display_name;
    if (d.lsl) row.title += " (" + rules::stream_summary(d.lsl->kind, d.lsl->count, d.lsl->srate) + ")";
    row.template_text = d.template_text;
    row.disconnecting = disconnecting.contains(row.port);
    // A full copy, so the row does not depend on the record list it came from.
    row.record = d;
    rows.push_back(std::move(row));
  }
  return rows;
}

// An empty search keeps the row; otherwise a hit in title, template text or port is enough.
bool connected_row_matches(const ConnectedRow& row, std::string_view search) {
  if (search.empty()) return true;
  return rules::contains(rules::ascii_lower(row.title), search) ||
         rules::contains(rules::ascii_lower(row.template_text), search) ||
         rules::contains(rules::ascii_lower(row.port), search);
}

bool RowsCache::refresh(const state::AppState& s) {
  // built is needed because a new cache holds revision 0 and an empty set, which could equal the
  // state's and leave rows unbuilt. The set is compared by value, as a change to it need not move
  // the devices revision.
  if (built && rev == s.devices_info_rev() && disconnecting == s.connection.disconnecting) return false;
  rows = build_connected_rows(s.device_records(), s.connection.disconnecting);
  rev = s.devices_info_rev();
  disconnecting = s.connection.disconnecting;
  built = true;
  return true;
}

namespace synthetic {

// Only templates whose device reads "random", apart from case and outer blanks, become cards. Each
// card gets a port of its own, which identifies the generator.
std::vector<SyntheticCard> build_cards(const state::records::TemplateRecords& templates) {
  std::vector<SyntheticCard> cards;
  std::set<std::string> ports;
  for (const auto& [key, t] : templates) {
    if (!t.is_object || !t.device || rules::ascii_lower(util::trim(*t.device)) != "random") continue;
    std::string name = t.template_name && !t.template_name->empty() ? *t.template_name : key;
    std::string port = t.port ? std::string(util::trim(*t.port)) : std::string();
    // A blank or generic port can't tell generators apart, so one is made from the name: "Alpha
    // Wave" gives "gen_Alpha_Wave" after the next step.
    if (port.empty() || rules::ascii_lower(port) == "random") port = "gen_" + name;
    std::replace(port.begin(), port.end(), ' ', '_');
    // Checked after the spaces are replaced, since only then do clashes show: "A B" and "A_B"
    // without ports both give "gen_A_B". The first in map order wins and the later one gets no
    // card.
    if (!ports.insert(port).second) continue;
    const std::size_t count = t.channel_count.value_or(0);
    std::string label = count > 0 ? name + " (" + rules::count_text(count) + " ch)" : name;
    cards.push_back({std::move(label), std::move(port), std::move(name)});
  }
  // Plain byte order, so capitals sort before lower case; equal labels keep their map order.
  std::stable_sort(cards.begin(), cards.end(),
                   [](const SyntheticCard& a, const SyntheticCard& b) { return a.label < b.label; });
  return cards;
}

bool card_matches(const SyntheticCard& card, std::string_view search) {
  if (search.empty()) return true;
  return rules::contains(rules::ascii_lower(card.label), search) ||
         rules::contains(rules::ascii_lower(card.port), search);
}

// Templates feed the cards and devices feed connected_ports, but a change of either revision
// rebuilds both. The revisions are stored along with the results, so the next call with the same
// state returns false.
bool CardCache::refresh(const state::AppState& s) {
  if (built && templates_rev == s.templates_rev() && devices_rev == s.devices_info_rev()) return false;
  cards = build_cards(s.template_records());
  connected_ports = device_meta::connected_port_set(s.devices_info());
  templates_rev = s.templates_rev();
  devices_rev = s.devices_info_rev();
  built = true;
  return true;
}

// An earlier config for the port is replaced when the key is found and left as it was when it is
// not.
void snapshot_connect_config(state::AppState& s, const std::string& port, const std::string& template_key) {
  auto it = s.all_templates().find(template_key);
  if (it == s.all_templates().end()) return;
  s.connect_configs[port] = it->second;
}

}  // namespace synthetic

namespace rules {

bool lsl_row_matches(const LslStreamRow& row, std::string_view search) {
  if (search.empty()) return true;
  return contains(ascii_lower(row.name), search) || contains(ascii_lower(row.type), search) ||
         contains(ascii_lower(row.uid), search);
}

std::string stream_summary(const std::string& kind, std::uint64_t channels, double srate) {
  // The poller leaves such a stream out: the title says so rather than echo what no device sends.
  if (channels > device_meta::kMaxChannels) return kind + " - skipped: " + count_text(channels) + " channels";
  // Reached only when the channel count is within the limit, so a stream that fails both checks is
  // reported for its channels.
  if (auto problem = util::sampling_rate_problem(srate)) return kind + " - skipped: " + *problem;
  return kind + " - " + std::to_string(channels) + "Ch, " + shortest_number(srate) + " Hz";
}

// The cut applies to the whole text, so a long name pushes out the summary behind it.
std::string lsl_label(const LslStreamRow& row) {
  return text::truncate_chars(row.name + " (" + stream_summary(row.type, row.channels_count, row.srate) + ")", 40);
}

}  // namespace rules

namespace corvana {

// A family device that is no longer listed does not count as connected.
bool family_device_connected(const state::records::DeviceRecords& devices) {
  return std::any_of(devices.devices.begin(), devices.devices.end(),
                     [](const auto& d) { return d.is_object && d.listed && d.family; });
}

std::string model_template_key(std::string_view name) {
  // The model words are ASCII, so ASCII lower-casing finds them as full lower-casing would.
  std::string lower = rules::ascii_lower(name);
  // The first hit in this order wins, so a name with both "pelvo" and "korda" gives
  // template_korda. No hit, an empty name included, falls to the default below.
  for (const char* m : {"korda", "pelvo", "taska", "zuna8"})
    if (rules::contains(lower, m)) return std::string("template_") + m;
  return "template_orven";
}

const char* action_label(state::ConnectMode mode) {
  // There is no default case, so a compiler can warn when a mode is added; the return after the
  // switch covers values outside the enumerators.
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
  // The order is the priority: a pending connection hides all else, and scan_active matters only
  // once a family device is connected.
  if (pending) return "Scanning paused while connecting\u2026";
  if (!family_connected) return "Bluetooth scan runs continuously (results refresh every ~5 s).";
  if (scan_active) return "Scanning for more devices\u2026";
  return "Scanning paused while a device is connected.";
}

}  // namespace corvana

// Gives at most eight lines, the most important first. Devices and connection state are gathered
// without a limit and cut afterwards; the scan and stream lines then fill what room is left.
std::vector<std::string> view_state_lines(const state::AppState& s, std::string_view tab_name) {
  std::vector<std::string> lines;
  lines.push_back("tab: " + std::string(tab_name));
  const auto& devices = s.device_records();
  lines.push_back("connected devices: " + std::to_string(devices.count));
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ", ") + x;
    return out;
  };
  std::vector<std::string> montages, incomplete, test_signal, offline;
  // One device can land in several of these lists. Offline ones go in by port, the others by
  // display name.
  for (const auto& d : devices.devices) {
    if (!d.is_object) continue;
    if (d.montage_label) montages.push_back(d.display_name + ": " + *d.montage_label);
    // Only the first part of the pair is looked at; entries in the second alone do not make a
    // device incomplete.
    if (d.metadata_missing && !d.metadata_missing->first.empty())
      incomplete.push_back(d.display_name + " (" + join(d.metadata_missing->first) + ")");
    if (d.test_signal) test_signal.push_back(d.display_name);
    if (!d.listed) offline.push_back(d.port);
  }
  if (!montages.empty()) lines.push_back("montages: " + join(montages));
  if (!incomplete.empty()) lines.push_back("metadata incomplete: " + join(incomplete));
  if (!test_signal.empty()) lines.push_back("test signal devices: " + join(test_signal));
  if (!offline.empty()) lines.push_back("offline (connection lost): " + join(offline));
  const auto& c = s.connection;
  if (c.pending_connection) lines.push_back("connecting: " + *c.pending_connection);
  if (c.queued_connect) lines.push_back("waiting for previous disconnect: " + c.queued_connect->port);
  // Held in a local because begin and end below must come from the same container.
  auto releasing = c.releasing_ports();
  if (!releasing.empty()) lines.push_back("disconnecting: " + join({releasing.begin(), releasing.end()}));
  if (c.connection_error)
    lines.push_back("last connect error: " + c.connection_error->first + ": " + c.connection_error->second);
  if (s.bt_scan.error) lines.push_back("scan error: " + *s.bt_scan.error);
  // Up to eleven lines can be here. If all are, the cut to eight drops the disconnecting line and
  // both errors. With exactly seven, the code goes on and one more line fits.
  if (lines.size() > 7) {
    lines.resize(std::min<std::size_t>(lines.size(), 8));
    return lines;
  }
  // Drops a line silently once eight are reached, so the order of the calls below decides what
  // survives.
  auto add = [&](std::string line) {
    if (lines.size() < 8) lines.push_back(std::move(line));
  };
  // Paused wins over active, and with neither there is no scan line.
  if (s.bt_scan.paused)
    add("scanning paused (device connected)");
  else if (s.bt_scan.active)
    add("scanning (" + std::to_string(s.bt_scan.devices.size()) + " found)");
  if (!s.bt_scan.devices.empty()) {
    std::vector<std::string> names;
    // Five names at most, to keep the line short; the count in the scanning line covers all
    // devices.
    for (std::size_t i = 0; i < s.bt_scan.devices.size() && i < 5; ++i)
      names.push_back(s.bt_scan.devices[i].name + (s.bt_scan.devices[i].stale ? " (stale)" : ""));
    add("available devices: " + join(names));
  }
  if (!s.lsl_streams().empty()) add("LSL streams available: " + std::to_string(s.lsl_streams().size()));
  return lines;
}

}  // namespace plexa::ui::views::connect
