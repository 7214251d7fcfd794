/*
 * Reads device templates from loosely typed JSON and turns edits back into it. The readers test
 * types before using a value, so a missing or wrongly typed field becomes a default.
 * resolve_template_lists picks the working template, merge_record lays a record over one, the
 * tables' from functions build editable columns matched to the channel names, and write_back
 * stores those columns in a JSON object again. The name rules for new and deleted templates work
 * on the same map of keys.
 */
#include "ui/views/connect/templates.hpp"

#include "device_meta/device_meta.hpp"
#include "state/records.hpp"
#include "ui/views/connect/rules.hpp"
#include "util/text.hpp"
#include "util/json_field.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <cstdlib>

namespace plexa::ui::views::connect::templates {

namespace {

bool is_corvana(const Json& t) { return util::json_text(t, "device") == std::optional<std::string>("Corvana"); }

// Returns a reference into `t`, or to one shared null value when the key is absent or `t` is no
// object. The result must not outlive `t`, so do not pass a temporary.
const Json& member(const Json& t, const char* key) {
  static const Json null;
  if (!t.is_object()) return null;
  auto it = t.find(key);
  return it == t.end() ? null : *it;
}

}  // namespace

std::optional<std::size_t> channel_count(const Json& t) { return state::records::channel_count(t); }

bool read_only(const Json& t) {
  const Json& ro = member(t, "templateReadOnly");
  return ro.is_boolean() && ro.get<bool>();
}

std::vector<std::string> family_template_names(const state::records::TemplateRecords& records, std::string_view model) {
  std::string def = "template_" + std::string(model);
  std::vector<std::string> out;
  // The default is held back in the loop and put in front afterwards. It is listed only if a
  // record for it exists.
  bool has_default = false;
  for (const auto& [k, t] : records) {
    if (!t.is_object || t.corvana_model != model) continue;
    if (k == def)
      has_default = true;
    else
      out.push_back(k);
  }
  if (has_default) out.insert(out.begin(), def);
  return out;
}

std::vector<std::int64_t> srate_choices(const std::optional<std::string>& model) {
  // An absent model equals none of these strings and so ends at the single choice 250.
  if (model == "zuna8") return {250, 500, 1000, 2000};
  if (model == "orven") return {250, 500, 1000};
  if (model == "taska" || model == "pelvo" || model == "korda") return {250, 500};
  return {250};
}

std::string default_reference(const std::optional<std::string>& model) { return model == "orven" ? "Fpz" : "Fp1"; }
std::string default_ground(const std::optional<std::string>& model) { return model == "orven" ? "Fpz" : "Fp2"; }

// 5 lies 1 away from both 4 and 6 and gives 4. Anything above 12 gives 12, and zero or less gives
// 1.
std::int64_t nearest_gain(std::int64_t g) {
  std::int64_t best = kGains[0];
  for (auto c : kGains) {
    // Strictly closer only, so a tie keeps the smaller value found first.
    auto d = [&](std::int64_t x) {
      // The smaller value is subtracted from the larger in unsigned arithmetic, because a signed
      // difference could overflow for a gain near the int64 limits.
      return x > g ? static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(g)
                   : static_cast<std::uint64_t>(g) - static_cast<std::uint64_t>(x);
    };
    if (d(c) < d(best)) best = c;
  }
  return best;
}

NewKey new_template_key(std::string_view typed, std::string_view model, const TemplateMap& map) {
  std::string_view rest = util::trim(typed);
  if (rest.empty()) return {};
  constexpr std::string_view kPrefix = "template_";
  // The prefix and the model may be typed or left out: for model "zuna8", "lab", "zuna8_lab" and
  // "template_zuna8_lab" all give "template_zuna8_lab". The model counts as typed only when it is
  // the whole text or "_" follows, so "zuna80" gives "template_zuna8_zuna80".
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  std::string m(model);
  std::string key;
  if (rest == m || rest.starts_with(m + "_"))
    key = "template_" + std::string(rest);
  else
    key = "template_" + m + "_" + std::string(rest);
  NewKey out;
  // The key is set even when a problem is found below, so callers must check `problem` as well.
  // Blank input returns neither.
  out.key = key;
  // The key becomes a file name on the backend's side: keep it to a plain, bounded alphabet.
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
              c == '.' || c == '-';
    // The test runs byte by byte, so every byte of an accented UTF-8 letter fails it. Returning
    // here also means that the length check below sees ASCII only, where bytes and characters are
    // the same number.
    if (!ok) {
      out.problem =
          "Use only the letters a\u2013z and A\u2013Z (no accents), digits 0\u20139, spaces, \"_\", \".\" and \"-\"";
      return out;
    }
  }
  // The limit counts what the user typed, not the "template_<model>_" added to it.
  const std::size_t typed_chars = util::trim(typed).size();
  if (key.starts_with(".")) {
    out.problem = "The name may not start with \".\"";
  } else if (key.find("..") != std::string::npos) {
    out.problem = "The name may not contain \"..\"";
  } else if (typed_chars > kMaxTypedNameChars) {
    out.problem = fmt::format("The name may have at most {} characters ({} typed)", kMaxTypedNameChars, typed_chars);
  } else if (map.contains(key)) {
    out.problem = "Template '" + key + "' already exists";
  }
  return out;
}

// Keeps at least one template per family, the model's default and read-only templates. A key that
// is not in the map is not held to be read-only and can pass.
bool can_delete(const TemplateMap& map, std::string_view key, std::string_view model, std::size_t family_size) {
  if (family_size < 2) return false;
  if (key == "template_" + std::string(model)) return false;
  auto it = map.find(std::string(key));
  if (it != map.end() && read_only(it->second)) return false;
  return true;
}

TemplateLists resolve_template_lists(std::string_view card_key, const std::optional<std::string>& chosen,
                                     const TemplateMap& map) {
  TemplateLists out;
  std::string t(card_key);
  std::string e = chosen ? *chosen : t;
  auto model_of = [&](const std::string& k) -> std::optional<std::string> {
    auto it = map.find(k);
    if (it == map.end() || !it->second.is_object() || !is_corvana(it->second)) return std::nullopt;
    return util::json_text(it->second, "template");
  };
  // The chosen template decides the family; the card's own steps in when the choice is gone from
  // the map or is no Corvana template.
  out.model = model_of(e);
  if (!out.model) out.model = model_of(t);
  if (out.model) {
    for (const auto& [k, v] : map)
      if (v.is_object() && is_corvana(v) && util::json_text(v, "template") == out.model) out.names.push_back(k);
  }
  // Without a Corvana model there is no family, so the list holds just the card's own template, if
  // the map has it.
  if (out.names.empty() && map.contains(t)) out.names.push_back(t);
  // A choice outside the list moves to the first name. If the chosen template was deleted, the
  // card's model still fills the list and its first entry becomes selected.
  if (!out.names.empty() && std::find(out.names.begin(), out.names.end(), e) == out.names.end()) e = out.names.front();
  out.selected = e;
  if (auto it = map.find(e); it != map.end())
    out.working = it->second;
  else if (auto it2 = map.find(t); it2 != map.end())
    out.working = it2->second;
  else
    out.working = Json::object();
  return out;
}

// The merge is shallow: a nested array or object in the record replaces the working one whole.
// `working` is a copy, so the caller's template stays as it was. A record that is no object is
// ignored when the working template is an object.
std::optional<Json> merge_record(Json working, const Json* record) {
  if (record) {
    if (working.is_object() && record->is_object()) {
      for (auto it = record->begin(); it != record->end(); ++it) working[it.key()] = it.value();
    } else if (!working.is_object()) {
      working = *record;
    }
  }
  if (!working.is_object() || working.empty()) return std::nullopt;
  return working;
}

namespace {

// The length of this list is the channel count for the tables. An entry that is not text becomes
// "Unknown" rather than being dropped, so later names keep their index.
std::vector<std::string> names_of(const Json& t) {
  std::vector<std::string> names;
  const Json& ch = member(t, "channels");
  if (!ch.is_array()) return names;
  for (const auto& c : ch) names.push_back(c.is_string() ? c.get<std::string>() : "Unknown");
  return names;
}

Json array_or_empty(const Json& t, const char* key) {
  const Json& a = member(t, key);
  return a.is_array() ? a : Json::array();
}

}  // namespace

CorvanaTable CorvanaTable::from(const Json& t) {
  CorvanaTable c;
  c.names = names_of(t);
  std::size_t n = c.names.size();
  const Json& pin = member(t, "pin");
  for (std::size_t i = 0; i < n; ++i) {
    auto p = pin.is_array() && i < pin.size() ? rules::json_int(pin[i]) : std::nullopt;
    // A missing or unusable pin takes the channel's index: three channels with pins [5] give 5, 1,
    // 2.
    c.pins.push_back(p.value_or(static_cast<std::int64_t>(i)));
  }
  // These stay JSON so that each element keeps its own form, boolean or number. Short arrays are
  // filled up to the channel count, so gains [2, 4] for four channels become [2, 4, 8, 8]; longer
  // ones keep their extra entries.
  c.active = array_or_empty(t, "active");
  c.bias = array_or_empty(t, "bias");
  c.gain = array_or_empty(t, "gain");
  while (c.active.size() < n) c.active.push_back(true);
  while (c.bias.size() < n) c.bias.push_back(false);
  while (c.gain.size() < n) c.gain.push_back(8);
  std::optional<std::string> model = is_corvana(t) ? util::json_text(t, "template") : std::nullopt;
  c.reference = util::json_text(t, "reference").value_or(default_reference(model));
  c.ground = util::json_text(t, "ground").value_or(default_ground(model));
  c.choices = srate_choices(model);
  std::int64_t rate = rules::json_int(member(t, "srate")).value_or(250);
  // A rate the model does not offer becomes its first choice, so 2000 on "orven" turns into 250.
  // `changed` stays false, as this is no edit.
  if (std::find(c.choices.begin(), c.choices.end(), rate) == c.choices.end()) rate = c.choices.front();
  c.srate = rate;
  return c;
}

std::int64_t CorvanaTable::shown_gain(std::size_t i) const {
  return nearest_gain(i < gain.size() ? rules::json_int(gain[i]).value_or(8) : 8);
}

bool CorvanaTable::is_on(const Json& arr, std::size_t i) const {
  if (i >= arr.size()) return false;
  const Json& e = arr[i];
  // Templates may hold true/false or 0/1, and any other integer counts as on. Text, floats and
  // null count as off.
  if (e.is_boolean()) return e.get<bool>();
  if (auto v = rules::json_int(e)) return *v != 0;
  if (e.is_number_unsigned()) return true;  // beyond int64, so not 0
  return false;
}

// Pass one of this table's own arrays, since the call marks the table as changed. The element
// keeps its form: true becomes false, while 3 becomes 0 and then 1.
void CorvanaTable::toggle(Json& arr, std::size_t i) {
  if (i >= arr.size()) return;
  bool on = !is_on(arr, i);
  if (arr[i].is_boolean())
    arr[i] = on;
  else
    arr[i] = on ? 1 : 0;
  changed = true;
}

void CorvanaTable::set_gain(std::size_t i, std::int64_t g) {
  if (i >= gain.size()) return;
  // No equality test here: a stored 5 is shown as 4, and picking 4 must still replace the 5.
  gain[i] = g;
  changed = true;
}

void CorvanaTable::set_name(std::size_t i, std::string name) {
  // Setting the same name again leaves `changed` alone, so it does not cause a write-back.
  if (i >= names.size() || names[i] == name) return;
  names[i] = std::move(name);
  changed = true;
}

void CorvanaTable::set_reference(std::string r) {
  if (r == reference) return;
  reference = std::move(r);
  changed = true;
}

void CorvanaTable::set_ground(std::string g) {
  if (g == ground) return;
  ground = std::move(g);
  changed = true;
}

void CorvanaTable::set_srate(std::int64_t r) {
  if (r == srate) return;
  srate = r;
  changed = true;
}

// `t` must be an object or null, because indexing any other JSON type by key throws. Pins are not
// written, and an empty column leaves the key in `t` untouched.
void CorvanaTable::write_back(Json& t) const {
  Json ch = Json::array();
  for (const auto& n : names) ch.push_back(n);
  t["channels"] = ch;
  if (!active.empty()) t["active"] = active;
  if (!bias.empty()) t["bias"] = bias;
  if (!gain.empty()) t["gain"] = gain;
  t["reference"] = reference;
  t["ground"] = ground;
  t["srate"] = srate;
}

SyntheticTable SyntheticTable::from(const Json& t) {
  SyntheticTable s;
  s.names = names_of(t);
  std::size_t n = s.names.size();
  const Json& a = member(t, "active");
  const Json& f = member(t, "functions");
  const Json& fr = member(t, "frequency");
  const Json& am = member(t, "amplitude");
  const Json& ph = member(t, "phase");
  // The pointer leads into `t` and is null when the column is no array or is too short.
  auto at = [](const Json& arr, std::size_t i) -> const Json* {
    return arr.is_array() && i < arr.size() ? &arr[i] : nullptr;
  };
  for (std::size_t i = 0; i < n; ++i) {
    auto e = at(a, i);
    // A missing flag means off here, whereas CorvanaTable fills missing flags with true.
    s.active.push_back(e && e->is_boolean() && e->get<bool>());
    e = at(f, i);
    s.functions.push_back(e && e->is_string() ? e->get<std::string>() : "random");
    e = at(fr, i);
    // Frequency is at least 1, so 0, -3 and a missing value all become 1. Below, amplitude is held
    // at 0 or more and phase within 0 to 360, so 400 becomes 360.
    s.frequency.push_back(std::max<std::int64_t>(e ? rules::json_int(*e).value_or(1) : 1, 1));
    e = at(am, i);
    s.amplitude.push_back(std::max<std::int64_t>(e ? rules::json_int(*e).value_or(0) : 0, 0));
    e = at(ph, i);
    s.phase.push_back(std::clamp<std::int64_t>(e ? rules::json_int(*e).value_or(0) : 0, 0, 360));
  }
  return s;
}

void SyntheticTable::write_back(Json& t) const {
  Json ch = Json::array(), a = Json::array(), f = Json::array(), fr = Json::array(), am = Json::array(),
       ph = Json::array();
  // Each column is indexed by the length of `names`. from fills them equally long, and code that
  // adds or removes a channel must change all six together.
  for (std::size_t i = 0; i < names.size(); ++i) {
    ch.push_back(names[i]);
    a.push_back(static_cast<bool>(active[i]));
    f.push_back(functions[i]);
    fr.push_back(frequency[i]);
    am.push_back(amplitude[i]);
    ph.push_back(phase[i]);
  }
  t["channels"] = ch;
  t["active"] = a;
  t["functions"] = f;
  t["frequency"] = fr;
  t["amplitude"] = am;
  t["phase"] = ph;
}

// Shows the config's numbers as stored, without the limits SyntheticTable::from applies: a missing
// frequency is 0 here but 1 in the editor table. Without a channel array there are no rows.
std::vector<SynthSummaryRow> synthetic_summary(const Json& config) {
  std::vector<SynthSummaryRow> rows;
  const Json& ch = member(config, "channels");
  if (!ch.is_array()) return rows;
  const Json& a = member(config, "active");
  const Json& f = member(config, "functions");
  auto int_at = [&](const char* key, std::size_t i) -> std::int64_t {
    const Json& arr = member(config, key);
    return arr.is_array() && i < arr.size() ? rules::json_int(arr[i]).value_or(0) : 0;
  };
  for (std::size_t i = 0; i < ch.size(); ++i) {
    SynthSummaryRow r;
    r.name = ch[i].is_string() ? ch[i].get<std::string>() : "Unknown";
    r.active = a.is_array() && i < a.size() && a[i].is_boolean() && a[i].get<bool>();
    r.function = f.is_array() && i < f.size() && f[i].is_string() ? f[i].get<std::string>() : "random";
    r.frequency = int_at("frequency", i);
    r.amplitude = int_at("amplitude", i);
    r.phase = int_at("phase", i);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace plexa::ui::views::connect::templates
