#pragma once
// The backend's device descriptions, templates, LSL streams and plug-ins as typed values, read once when they are
// stored (AppState's setters, the only writers) so the pages need not pick through the raw JSON. The raw JSON
// stays beside them for the views that show it whole or edit it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::state::records {

using MissingReport = std::pair<std::vector<std::string>, std::vector<std::string>>;

// One entry of the devices description, keyed by its port.
struct DeviceRecord {
  std::string port;
  nlohmann::json raw;
  bool is_object = false;
  // Listed as connected: `is_connected` is not false.
  bool listed = true;
  // The port the backend opened the source on, when it names one.
  std::optional<std::string> source_port;
  std::string display_name;
  // An LSL stream's kind, channel count and rate, which its title shows.
  struct LslSummary {
    std::string kind;
    std::uint64_t count = 0;
    double srate = 0.0;
  };
  std::optional<LslSummary> lsl;
  // The template, montage or "active" the card shows.
  std::string template_text;
  std::optional<double> battery_level;
  bool test_signal = false;
  // A channel unit names ohms: the device streams impedance.
  bool impedance = false;
  std::optional<std::string> montage_label;
  // The template the source was started from, with the channel count of its embedded copy.
  std::optional<std::string> source_template_name;
  std::optional<std::size_t> source_template_channels;
  std::optional<MissingReport> metadata_missing;
  // Its source port, model or name carries a word of the Corvana family.
  bool family = false;
};

struct DeviceRecords {
  std::vector<DeviceRecord> devices;  // in key order; empty unless the description is an object
  std::size_t count = 0;              // members of the description object
};
DeviceRecords parse_devices(const nlohmann::json& devices_info);

// One stored template, keyed by its name.
struct TemplateRecord {
  bool is_object = false;
  std::optional<std::string> device;
  // The model type (`template`) of a template whose device is "Corvana".
  std::optional<std::string> corvana_model;
  std::optional<std::string> template_name;
  std::optional<std::string> port;
  std::optional<std::size_t> channel_count;
  // What the template chip and its menu show: "Sleep cap · 2 ch · ref Fz".
  std::string label;
};
using TemplateRecords = std::map<std::string, TemplateRecord>;
TemplateRecords parse_templates(const std::map<std::string, nlohmann::json>& templates);

// True elements of `active` when it is an array, else the length of `channels`, else none.
std::optional<std::size_t> channel_count(const nlohmann::json& t);
// A template's display name, channel count and reference, as its chip shows it.
std::string template_label(std::string_view key, const nlohmann::json& t);

// A well-formed LSL stream of the backend's list (name and uid not blank).
struct LslStream {
  std::string name;
  std::string uid;
  std::string type;
  std::uint64_t channels_count = 0;
  double srate = 0.0;
  nlohmann::json raw;
};
// The well-formed elements in order; malformed ones are logged once per distinct name and uid.
std::vector<LslStream> parse_lsl_streams(const std::vector<nlohmann::json>& streams);
// The malformed-stream memory holds at most this many keys; past it nothing more is logged.
inline constexpr std::size_t kMalformedMemoryCap = 1000;
std::size_t malformed_memory_size();
void reset_malformed_memory_for_tests();

// A usable plug-in of the backend's list, every text trimmed: title and category are not blank.
struct PluginRecord {
  std::string title;
  std::string category;
  std::optional<std::string> description;  // absent unless a text
  std::string path;                        // empty unless a text
  bool operator==(const PluginRecord&) const = default;
};
// The usable elements in order; the others are skipped without a word.
std::vector<PluginRecord> parse_plugins(const std::vector<nlohmann::json>& plugins);

// A JSON non-negative integer as u64; absent otherwise.
std::optional<std::uint64_t> json_uint(const nlohmann::json& v);

}  // namespace plexa::state::records
