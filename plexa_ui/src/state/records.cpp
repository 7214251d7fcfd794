/*
 * Turns the backend's loosely typed JSON into plain records for devices, templates, streams and
 * plugins. Fields are read one by one, and a missing or mistyped one mostly becomes a default or
 * an empty optional instead of failing the whole record. Streams and plugins without their
 * identifying texts are dropped. Dropped streams are also logged, through a mutex-guarded set of
 * keys shared by the whole process that keeps repeated polls from repeating the warning.
 */
#include "state/records.hpp"

#include "device_meta/device_meta.hpp"
#include "logging/log.hpp"
#include "util/json_limits.hpp"
#include "util/text.hpp"
#include "util/json_field.hpp"

#include <array>
#include <mutex>
#include <set>
#include <string_view>

namespace plexa::state::records {

using nlohmann::json;

namespace {

// The presence of `device_type` decides: a record with another `device_type` is not LSL even if
// its `device` says "LSL".
bool is_lsl_record(const json& rec) {
  if (!rec.is_object()) return false;
  if (rec.contains("device_type")) return util::json_text(rec, "device_type") == std::optional<std::string>("LSL");
  return util::json_text(rec, "device") == std::optional<std::string>("LSL");
}

// Keep these in lower case, since the text is lowered before the search.
constexpr std::array<std::string_view, 7> kFamilyWords = {"corvana",  "cv taska", "cv zuna8", "cv pelvo",
                                                          "cv korda", "cv orven", "cv quilo"};

bool names_family(const json& rec) {
  for (const char* field : {"source_port", "model", "name"}) {
    auto v = util::json_text(rec, field);
    if (!v) continue;
    const std::string lower = util::ascii_lower(*v);
    for (auto kw : kFamilyWords)
      if (lower.find(kw) != std::string::npos) return true;
  }
  return false;
}

// On a value that is not an object, find returns end, so the result is empty rather than an
// exception.
std::optional<double> number_member(const json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Fills the raw value, the names and the template text for any JSON value, then stops early for
// non-objects, whose remaining fields keep their defaults.
DeviceRecord parse_device(const std::string& port, const json& rec) {
  DeviceRecord d;
  d.port = port;
  d.raw = rec;
  d.is_object = rec.is_object();
  d.display_name = device_meta::display_name(port, rec);
  if (is_lsl_record(rec)) {
    DeviceRecord::LslSummary s;
    // The counts derived from the record win over its own `type` and `channels_count`, which serve
    // only as the fallback.
    if (auto mc = device_meta::modality_counts(rec)) {
      s.kind = mc->first;
      s.count = mc->second;
    } else {
      s.kind = util::json_text(rec, "type").value_or("Unknown");
      s.count = rec.contains("channels_count") ? json_uint(rec["channels_count"]).value_or(0) : 0;
    }
    s.srate = number_member(rec, "srate").value_or(0.0);
    d.lsl = std::move(s);
  }
  // The montage label comes first. After that the mere presence of `template_name` decides: if it
  // yields no text the result is "active", and `template` is not tried.
  d.montage_label = device_meta::source_montage_label(rec);
  if (d.montage_label)
    d.template_text = *d.montage_label;
  else if (d.is_object && rec.contains("template_name"))
    d.template_text = util::json_text(rec, "template_name").value_or("active");
  else
    d.template_text = util::json_text(rec, "template").value_or("active");
  if (!d.is_object) return d;

  if (auto c = rec.find("is_connected"); c != rec.end() && c->is_boolean()) d.listed = c->get<bool>();
  d.source_port = util::json_text(rec, "source_port");
  d.battery_level = number_member(rec, "battery_level");
  if (auto t = rec.find("test_signal"); t != rec.end() && t->is_boolean()) d.test_signal = t->get<bool>();
  // One matching unit is enough, in any case and with any prefix, so "kOhm" sets the flag.
  if (auto u = rec.find("channels_unit"); u != rec.end() && u->is_array())
    for (const auto& e : *u)
      if (e.is_string() && util::ascii_lower(e.get_ref<const std::string&>()).find("ohm") != std::string::npos)
        d.impedance = true;
  d.source_template_name = util::json_text(rec, "source_template_name");
  // The template arrives as JSON inside a string. Text that does not parse becomes null, fails the
  // object test and leaves the channel count unset.
  if (auto sj = util::json_text(rec, "source_template_json")) {
    auto parsed = util::parse_json(*sj).value_or(json(nullptr));
    if (parsed.is_object()) d.source_template_channels = channel_count(parsed);
  }
  d.metadata_missing = device_meta::metadata_missing(rec);
  d.family = names_family(rec);
  return d;
}

}  // namespace

std::optional<std::uint64_t> json_uint(const json& v) {
  // Tested first because is_number_integer is also true for unsigned values, and those above the
  // int64 range would not survive the signed read below. Negative numbers and floats such as 8.0
  // give no value.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

DeviceRecords parse_devices(const json& devices_info) {
  DeviceRecords out;
  if (!devices_info.is_object()) return out;
  out.count = devices_info.size();
  out.devices.reserve(devices_info.size());
  for (auto it = devices_info.begin(); it != devices_info.end(); ++it)
    out.devices.push_back(parse_device(it.key(), it.value()));
  return out;
}

// Counts the true entries of `active` when that array exists, otherwise the length of `channels`.
// With `active` [true, false, true] the result is 2 however many channels are listed, and an empty
// `active` gives 0 rather than falling back.
std::optional<std::size_t> channel_count(const json& t) {
  if (!t.is_object()) return std::nullopt;
  if (auto a = t.find("active"); a != t.end() && a->is_array()) {
    std::size_t n = 0;
    for (const auto& e : *a)
      if (e.is_boolean() && e.get<bool>()) ++n;
    return n;
  }
  if (auto c = t.find("channels"); c != t.end() && c->is_array()) return c->size();
  return std::nullopt;
}

std::string template_label(std::string_view key, const json& t) {
  auto model = util::json_text(t, "template");
  std::string label =
      device_meta::template_display_name(key, model ? std::optional<std::string_view>(*model) : std::nullopt);
  if (!t.is_object()) return label;
  // A known count of 0 is still shown as "0 ch"; only an unknown one is left out. With 8 channels
  // and reference " Cz " the label ends in "· 8 ch · ref Cz".
  if (auto n = channel_count(t)) label += " \u00b7 " + std::to_string(*n) + " ch";
  if (auto r = util::json_text(t, "reference"); r && !util::trim(*r).empty())
    label += " \u00b7 ref " + std::string(util::trim(*r));
  return label;
}

TemplateRecords parse_templates(const std::map<std::string, json>& templates) {
  TemplateRecords out;
  for (const auto& [key, t] : templates) {
    TemplateRecord r;
    r.is_object = t.is_object();
    r.device = util::json_text(t, "device");
    // The match is exact and case-sensitive; for other devices the model stays empty.
    if (r.device == std::optional<std::string>("Corvana")) r.corvana_model = util::json_text(t, "template");
    r.template_name = util::json_text(t, "template_name");
    r.port = util::json_text(t, "port");
    r.channel_count = channel_count(t);
    r.label = template_label(key, t);
    out.emplace(key, std::move(r));
  }
  return out;
}

namespace {

struct MalformedMemory {
  std::mutex mu;
  std::set<std::string> keys;
};
// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
MalformedMemory& memory() {
  static MalformedMemory m;
  return m;
}

// True when this key is new and there was room to remember it.
bool remember(const std::string& key) {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  // Test and insert share one lock, so two threads cannot both report the same key. Once the cap
  // is reached, new keys are refused too, which bounds the memory but also silences further
  // reports.
  if (m.keys.contains(key) || m.keys.size() >= kMalformedMemoryCap) return false;
  m.keys.insert(key);
  return true;
}

void report_malformed(const json& el) {
  const auto name = util::json_text(el, "name").value_or("?");
  const auto uid = util::json_text(el, "uid").value_or("?");
  // Missing parts become "?", so all streams lacking both name and uid share one key and are
  // reported once between them.
  if (!remember("LSL stream:" + name + ":" + uid)) return;
  std::string keys;
  if (el.is_object())
    for (auto it = el.begin(); it != el.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
  const char* target = "plexa_ui::state::records";
  logging::warn(target, "Malformed LSL stream payload from backend (name={}, uid={}, keys=[{}])", name, uid, keys);
  // The replace handler matters: by default dump throws on invalid UTF-8, and this payload is
  // already known to be malformed.
  logging::debug(target, "Malformed LSL stream payload: {}", el.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

std::vector<LslStream> parse_lsl_streams(const std::vector<json>& streams) {
  std::vector<LslStream> out;
  out.reserve(streams.size());
  for (const json& el : streams) {
    auto name = util::json_text(el, "name");
    auto uid = util::json_text(el, "uid");
    // A name or uid made only of blanks counts as missing. The stored texts are not trimmed.
    if (!name || !uid || util::trim(*name).empty() || util::trim(*uid).empty()) {
      report_malformed(el);
      continue;
    }
    LslStream s;
    s.name = std::move(*name);
    s.uid = std::move(*uid);
    s.type = util::json_text(el, "type").value_or("Unknown");
    // The contains test must come first, because operator[] on a const json is undefined for a
    // missing key. A negative or fractional count becomes 0.
    s.channels_count = el.contains("channels_count") ? json_uint(el["channels_count"]).value_or(0) : 0;
    s.srate = el.contains("srate") && el["srate"].is_number() ? el["srate"].get<double>() : 0.0;
    s.raw = el;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<PluginRecord> parse_plugins(const std::vector<json>& plugins) {
  auto trimmed = [](const json& obj, const char* key) -> std::optional<std::string> {
    auto v = util::json_text(obj, key);
    if (!v) return std::nullopt;
    return std::string(util::trim(*v));
  };
  std::vector<PluginRecord> out;
  for (const json& el : plugins) {
    auto title = trimmed(el, "title");
    auto category = trimmed(el, "category");
    // Entries without a title or category are skipped without a log line; a missing description
    // stays empty and a missing path becomes "".
    if (!title || title->empty() || !category || category->empty()) continue;
    out.push_back(
        {std::move(*title), std::move(*category), trimmed(el, "description"), trimmed(el, "path").value_or("")});
  }
  return out;
}

std::size_t malformed_memory_size() {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  return m.keys.size();
}

void reset_malformed_memory_for_tests() {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  // Streams reported earlier will be logged again after this.
  m.keys.clear();
}

}  // namespace plexa::state::records
