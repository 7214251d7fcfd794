/*
 * Sorts a stream's channels into per-tab lists by type, unit and name. build_channel_routing makes
 * two passes: the first indexes the contact channels by electrode label, the second routes the
 * channels and looks their labels up there. Slots carry channel indices, not samples, so a routing
 * fits only the channel layout it was built from. The EEG list is put in order last, by
 * eeg_sort_rank.
 */
#include "viewer/routing.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <map>

namespace plexa::viewer::windowing {

namespace {
using util::ascii_lower;
using util::ascii_upper;
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::optional<std::string_view> tab_for_type(std::string_view type) {
  std::string t = ascii_lower(util::trim(type));
  if (t == "eeg") return "EEG";
  if (t == "eog") return "EOG";
  if (t == "emg") return "EMG";
  if (t == "ecg") return "ECG";
  if (t == "hbo" || t == "hbr" || t == "fnirs" || t == "fnirs_od") return "fNIRS";
  return std::nullopt;
}

int eeg_sort_rank(std::string_view label) {
  static constexpr int kRank[20] = {1, 6, 3, 6, 6, 0, 6, 6, 6, 6, 6, 6, 6, 6, 5, 4, 6, 6, 6, 2};  // A..T
  std::string_view s = util::trim(label);
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !is_alnum(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && is_alnum(s[j])) ++j;
    if (j == i) break;
    std::string_view tok = s.substr(i, j - i);
    i = j;
    // These prefixes would otherwise decide the rank by their own E or C: in "EEG Fz" the first
    // token is emptied and F then gives 0, while CH3 leaves only a digit and falls to 6.
    if (tok.size() > 2 && (util::ascii_istarts_with(tok, "eeg") || util::ascii_istarts_with(tok, "exg")))
      tok.remove_prefix(3);
    while (tok.size() >= 2 && util::ascii_istarts_with(tok, "ch")) tok.remove_prefix(2);
    for (char c : tok) {
      if (!is_alpha(c)) continue;
      char u = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
      // The first letter left decides, so Fp1 and FC3 both give 0; letters past T lie outside the
      // table.
      return u <= 'T' ? kRank[u - 'A'] : 6;
    }
  }
  return 6;
}

ChannelRouting build_channel_routing(std::uint64_t devices_rev, std::size_t channel_count,
                                     const std::vector<std::string>& names, const std::vector<std::string>& types,
                                     const std::vector<std::string>& units) {
  ChannelRouting r;
  r.devices_rev = devices_rev;
  r.channel_count = channel_count;
  // Filled before routing, so a contact channel may come before or after the one it belongs to.
  // contact_Fz is stored under Fz, case kept; on duplicate names the last wins.
  std::map<std::string, std::size_t, std::less<>> contacts;
  for (std::size_t i = 0; i < channel_count; ++i) {
    if (i >= types.size() || i >= names.size()) continue;
    if (!util::ascii_iequals(util::trim(types[i]), "contact")) continue;
    if (names[i].starts_with("contact_")) contacts[names[i].substr(8)] = i;
  }
  for (std::size_t j = 0; j < channel_count; ++j) {
    // Short lists are tolerated: a third channel without a name becomes CH3, and one without a
    // type gets UNKNOWN, which no list takes.
    std::string label = j < names.size() ? names[j] : "CH" + std::to_string(j + 1);
    std::string type = j < types.size() ? std::string(util::trim(types[j])) : std::string("UNKNOWN");
    std::string unit = j < units.size() ? units[j] : std::string("unknown");
    if (util::ascii_iequals(type, "battery")) {
      r.battery = j;
      continue;
    }
    const bool is_ohm = ascii_lower(unit).find("ohm") != std::string::npos;
    // No continue here: an EEG channel in ohms goes on to the EEG list as well.
    if (util::ascii_iequals(type, "eeg") && is_ohm) r.impedance.push_back({std::nullopt, label, unit, j});
    std::optional<std::size_t> contact;
    if (auto it = contacts.find(label); it != contacts.end()) contact = it->second;
    RoutedSlot slot{contact, label, unit, j};
    if (auto tab = tab_for_type(type)) {
      if (*tab == "EEG")
        r.eeg.push_back(std::move(slot));
      else if (*tab == "EOG")
        r.eog.push_back(std::move(slot));
      else if (*tab == "EMG")
        r.emg.push_back(std::move(slot));
      else if (*tab == "ECG")
        r.ecg.push_back(std::move(slot));
      else
        r.fnirs.push_back(std::move(slot));
      continue;
    }
    std::string t = ascii_lower(type);
    if (t == "gyr" || t == "acc" || t == "gyro" || t == "accel") {
      r.motion.push_back(std::move(slot));
    } else if (t == "digital" || t == "trig") {
      slot.unit = "level";
      r.motion.push_back(std::move(slot));
    }
  }
  std::stable_sort(r.eeg.begin(), r.eeg.end(), [](const RoutedSlot& a, const RoutedSlot& b) {
    int ra = eeg_sort_rank(a.label), rb = eeg_sort_rank(b.label);
    if (ra != rb) return ra < rb;
    // Within a region labels run in descending order, so Fz stands before Fp1.
    return ascii_upper(a.label) > ascii_upper(b.label);
  });
  return r;
}

std::array<std::pair<const char*, const std::vector<RoutedSlot>*>, 5> routed_tabs(const ChannelRouting& routing) {
  // The pointers lead into the routing, which must outlive the result.
  return {{{"EEG", &routing.eeg},
           {"EOG", &routing.eog},
           {"EMG", &routing.emg},
           {"ECG", &routing.ecg},
           {"fNIRS", &routing.fnirs}}};
}

}  // namespace plexa::viewer::windowing
