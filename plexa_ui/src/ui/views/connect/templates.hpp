#pragma once
// Device templates as the Connect page reads and edits them: family lists, labels, the "Save As New"
// key rule, per-model tables, and the editor models whose write-back happens only after a real edit.
// No ImGui here.
#include "state/records.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::connect::templates {

using Json = nlohmann::json;
using TemplateMap = std::map<std::string, Json>;

// The five families, in the order they are fetched.
inline constexpr std::array<std::string_view, 5> kFamilies = {"Corvana", "random", "LSL", "File", "FileStream"};

// True elements of `active` when it is an array, else the length of `channels`, else none.
std::optional<std::size_t> channel_count(const Json& t);

// Keys of the Corvana templates of one model type: the default first, the rest byte-ordered.
std::vector<std::string> family_template_names(const state::records::TemplateRecords& records, std::string_view model);

// The template's `templateReadOnly` flag.
bool read_only(const Json& t);

std::vector<std::int64_t> srate_choices(const std::optional<std::string>& model);
std::string default_reference(const std::optional<std::string>& model);
std::string default_ground(const std::optional<std::string>& model);
inline constexpr std::array<std::int64_t, 6> kGains = {1, 2, 4, 6, 8, 12};
// Nearest offered gain, ties to the smaller.
std::int64_t nearest_gain(std::int64_t g);

// "Save As New": the key formed from the typed text, or why there is none.
struct NewKey {
  std::optional<std::string> key;
  std::optional<std::string> problem;  // shown under the field; the button stays disabled
};
inline constexpr std::size_t kMaxTypedNameChars = 64;
NewKey new_template_key(std::string_view typed, std::string_view model, const TemplateMap& map);

// Whether "Delete Selected" may act on `key`.
bool can_delete(const TemplateMap& map, std::string_view key, std::string_view model, std::size_t family_size);

// Working template of a source that is not connected.
struct TemplateLists {
  std::vector<std::string> names;
  std::string selected;
  std::optional<std::string> model;
  Json working;
};
TemplateLists resolve_template_lists(std::string_view card_key, const std::optional<std::string>& chosen,
                                     const TemplateMap& map);
// Record members laid over the working template; none when the result has no members.
std::optional<Json> merge_record(Json working, const Json* record);

// Corvana editor model: what the grid shows, normalised for display. Edits set `changed`;
// write_back stores everything shown (normalised values included) and is for changed tables only.
struct CorvanaTable {
  std::vector<std::string> names;
  std::vector<std::int64_t> pins;
  Json active = Json::array();
  Json bias = Json::array();
  Json gain = Json::array();
  std::string reference;
  std::string ground;
  std::int64_t srate = 250;
  std::vector<std::int64_t> choices;
  bool changed = false;

  static CorvanaTable from(const Json& t);
  std::int64_t shown_gain(std::size_t i) const;
  bool is_on(const Json& arr, std::size_t i) const;
  void toggle(Json& arr, std::size_t i);
  void set_gain(std::size_t i, std::int64_t g);  // writes the pick even when it equals the shown value
  void set_name(std::size_t i, std::string name);
  void set_reference(std::string r);
  void set_ground(std::string g);
  void set_srate(std::int64_t r);
  void write_back(Json& t) const;
};

struct SyntheticTable {
  std::vector<std::string> names;
  std::vector<bool> active;
  std::vector<std::string> functions;
  std::vector<std::int64_t> frequency, amplitude, phase;
  bool changed = false;

  static SyntheticTable from(const Json& t);
  void write_back(Json& t) const;
};

struct SynthSummaryRow {
  std::string name;
  bool active = false;
  std::string function;
  std::int64_t frequency = 0, amplitude = 0, phase = 0;
};
std::vector<SynthSummaryRow> synthetic_summary(const Json& config);

}  // namespace plexa::ui::views::connect::templates
