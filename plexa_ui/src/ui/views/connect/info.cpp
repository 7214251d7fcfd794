/*
 * Flattens loosely typed JSON and stream metadata into label and value text. The overview drops
 * what it can't show: a field that is absent, blank or of the wrong type gives no row. The
 * metadata sections do the opposite and keep a row for a field without a value, with a status that
 * says why it is empty. Filters, vendor entries and versions have open key sets, so they are
 * listed by key. Nothing is kept between calls.
 */
#include "ui/views/connect/info.hpp"

#include "device_meta/device_meta.hpp"
#include "ui/views/connect/rules.hpp"
#include "util/text.hpp"
#include "util/json_field.hpp"

#include <cmath>
#include <fmt/format.h>

namespace plexa::ui::views::connect::info {

using nlohmann::json;
using stream_metadata::FieldStatus;

namespace {

// One rule for all text fields of the overview, in line with what trimmed() does for optional
// strings.
constexpr util::TextRule kTrimmed{.trim = true, .non_blank = true};

// Absent, empty and all-blank text become the same nullopt, so has_value() means there is
// something to show. The field statuses in build_metadata depend on that.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = util::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// A record that is not an object gives an empty model; the lookups below need an object.
OverviewModel build_overview(const json& rec) {
  OverviewModel m;
  if (!rec.is_object()) return m;
  auto add = [](std::vector<Row>& rows, const char* label, std::optional<std::string> v) {
    if (v) rows.emplace_back(label, std::move(*v));
  };
  // The plain name is used also when lsl_name is present but blank.
  auto name = util::json_text(rec, "lsl_name", kTrimmed);
  if (!name) name = util::json_text(rec, "name", kTrimmed);
  add(m.identity, "Name", name);
  add(m.identity, "LSL ID", util::json_text(rec, "port", kTrimmed));
  add(m.identity, "Model", util::json_text(rec, "model", kTrimmed));
  add(m.identity, "Serial", util::json_text(rec, "device_serial", kTrimmed));
  add(m.identity, "Source", util::json_text(rec, "source_port", kTrimmed));

  add(m.stream, "Signal type", util::json_text(rec, "type", kTrimmed));
  // Zero, negative and non-finite rates give no row. A whole rate such as 250.0 is shown without
  // decimals, while 62.48 becomes "62.5 Hz".
  if (auto it = rec.find("srate"); it != rec.end() && it->is_number()) {
    double r = it->get<double>();
    if (r > 0 && std::isfinite(r)) {
      if (it->is_number_integer() || r == std::floor(r))
        m.stream.emplace_back("Sample rate", rules::shortest_number(std::floor(r)) + " Hz");
      else
        m.stream.emplace_back("Sample rate", fmt::format("{:.1f} Hz", r));
    }
  }
  if (auto it = rec.find("channels_count"); it != rec.end())
    if (auto n = rules::json_uint(*it); n && *n != 0) m.stream.emplace_back("Channels", rules::count_text(*n));

  // Only a real boolean counts: a missing or odd value leaves the row out instead of claiming
  // "No".
  if (auto it = rec.find("is_connected"); it != rec.end() && it->is_boolean())
    m.status.emplace_back("Connected", it->get<bool>() ? "Yes" : "No");
  if (auto it = rec.find("battery_level"); it != rec.end() && it->is_number()) {
    // Floats are rounded. Integers are read exactly, and one that does not fit 64 signed bits
    // falls back to its double value, clamped to that range. There is no limit to 0..100, so 130
    // shows as "130%".
    std::int64_t v = it->is_number_float()
                         ? rules::round_clamped(it->get<double>())
                         : rules::json_int(*it).value_or(rules::clamp_to<std::int64_t>(it->get<double>()));
    m.status.emplace_back("Battery", std::to_string(v) + "%");
  }
  add(m.status, "Firmware", util::json_text(rec, "device_firmware", kTrimmed));

  // The presence of "channels" decides, not its type: if it is there but is no array, no names are
  // listed and active_channel_names is not consulted. The pointer refers into rec, so nothing is
  // copied.
  const json* names = nullptr;
  if (auto it = rec.find("channels"); it != rec.end())
    names = &*it;
  else if (auto it2 = rec.find("active_channel_names"); it2 != rec.end())
    names = &*it2;
  if (names && names->is_array())
    for (const auto& n : *names)
      if (n.is_string())
        if (auto t = util::trim(n.get_ref<const std::string&>()); !t.empty()) m.channel_names.emplace_back(t);
  return m;
}

// The strict handler makes dump throw on bad UTF-8, and the catch turns that into none. The other
// handlers would replace or drop bytes, and the text would no longer match the value.
std::optional<std::string> raw_json(const json& value) {
  try {
    return value.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) { return std::nullopt; }
}

// Parts are trimmed and blank ones skipped before the separator is placed, so no stray dots
// appear: "gold", "  ", "dry" gives "gold · dry".
std::optional<std::string> join_nonempty(std::initializer_list<std::optional<std::string>> parts) {
  std::string out;
  for (const auto& p : parts) {
    auto t = trimmed(p);
    if (!t) continue;
    out += (out.empty() ? "" : " \u00b7 ") + *t;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Null, empty strings, arrays and objects give none, and the callers differ in what they do then:
// filters fall back to a JSON dump, vendor entries are left out. Numbers keep their JSON form, so
// 50.0 stays "50.0".
std::optional<std::string> scalar_text(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

// The dash covers the remaining statuses, NotListed among them.
std::string status_text(FieldStatus s) {
  switch (s) {
    case FieldStatus::NotApplicable: return "n/a";
    case FieldStatus::MissingRequired: return "missing (required)";
    case FieldStatus::MissingRecommended: return "missing";
    default: return "\u2014";
  }
}

// The record serves only to work out which fields are missing. When it is null, report stays empty
// and the statuses rest on the value and the not_applicable list.
MetadataModel build_metadata(const stream_metadata::StreamMetadata& m, const json* record) {
  MetadataModel out;
  std::optional<stream_metadata::MissingReport> report;
  if (record) report = device_meta::metadata_missing(*record);
  // The key is what the status lookup goes by, so it must match the names used there; the label is
  // for display. Trimming comes first, so a blank value gets a status like an absent one.
  auto row = [&](const char* label, std::optional<std::string> value, const char* key) {
    value = trimmed(value);
    return MetaRow{label, value, stream_metadata::field_status(value.has_value(), key, m.not_applicable, report)};
  };
  auto yes_no = [](std::optional<bool> b) -> std::optional<std::string> {
    if (!b) return std::nullopt;
    return *b ? "Yes" : "No";
  };
  out.sections.push_back(
      {"Acquisition",
       {row("Manufacturer", m.manufacturer, "manufacturer"), row("Model", m.model, "model"),
        row("Model variant", m.model_variant, "model_variant"), row("Serial number", m.serial_number, "serial_number"),
        row("Firmware version", m.firmware_version, "firmware_version"),
        row("Hardware version", m.hardware_version, "hardware_version")}});
  // Works on a copy so that m stays unchanged. An unknown origin code passes through as it is.
  std::optional<std::string> origin = m.origin;
  if (origin) {
    if (*origin == "lsl")
      origin = "LSL stream";
    else if (*origin == "file")
      origin = "File";
    else if (*origin == "device")
      origin = "Corvana device";
    else if (*origin == "legacy")
      origin = "Legacy recording";
  }
  std::optional<std::string> rate;
  if (m.sampling_rate) rate = rules::shortest_number(*m.sampling_rate);
  std::optional<std::string> bits;
  if (m.precision_bits) bits = std::to_string(*m.precision_bits);
  MetaSection stream{"Stream",
                     {row("Origin", origin, "origin"), row("Sampling rate (Hz)", rate, "sampling_rate"),
                      row("Precision (bits)", bits, "precision_bits"),
                      row("Can drop samples", yes_no(m.can_drop_samples), "can_drop_samples"),
                      row("Test signal", yes_no(m.test_signal), "test_signal"),
                      row("Impedance mode", yes_no(m.impedance_mode), "impedance_mode")}};
  // Without this block the three rows are left out, rather than listed as missing on a stream that
  // is not from LSL.
  if (m.lsl) {
    stream.rows.push_back(row("LSL name", m.lsl->name, "lsl_name"));
    stream.rows.push_back(row("LSL source id", m.lsl->source_id, "lsl_source_id"));
    stream.rows.push_back(row("LSL host", m.lsl->hostname, "lsl_hostname"));
  }
  out.sections.push_back(std::move(stream));
  // Both stay empty without a cap, so the Montage rows still appear, with a status.
  std::optional<std::string> cap, scheme;
  if (m.cap) {
    cap = join_nonempty({m.cap->name, m.cap->manufacturer});
    scheme = m.cap->labelscheme;
  }
  out.sections.push_back(
      {"Montage",
       {row("Reference", m.reference, "reference"), row("Ground", m.ground, "ground"), row("Cap", cap, "cap"),
        row("Label scheme", scheme, "cap_labelscheme"), row("Position source", m.location_source, "location_source")}});

  // An empty object is a statement of its own, "None applied", and differs from no object at all,
  // which ends up as "Unknown" or a missing status.
  if (m.hardware_filters && m.hardware_filters->is_object()) {
    if (m.hardware_filters->empty()) out.filters_text = "None applied";
    for (auto it = m.hardware_filters->begin(); it != m.hardware_filters->end(); ++it) {
      // Nested values, null and empty strings are shown as compact JSON. The replace handler keeps
      // that dump from throwing on bad UTF-8.
      auto t = scalar_text(it.value());
      out.filters.emplace_back(it.key(), t ? *t : it.value().dump(-1, ' ', false, json::error_handler_t::replace));
    }
  } else {
    auto st = stream_metadata::field_status(false, "hardware_filters", m.not_applicable, report);
    out.filters_text_muted = st == FieldStatus::NotListed;
    out.filters_text = out.filters_text_muted ? "Unknown" : status_text(st);
  }

  // Gives each channel cell some text, so no column is ever blank.
  auto dash = [](const std::optional<std::string>& s) { return trimmed(s).value_or("\u2014"); };
  for (const auto& c : m.channels) {
    ChannelLine l{dash(c.label), dash(c.type), dash(c.unit), "\u2014", "\u2014"};
    // A position needs all three coordinates; with one absent the dash stays. -27.04, 0 and 81.96
    // give "-27.0, 0.0, 82.0".
    if (c.location && c.location->x && c.location->y && c.location->z)
      l.position = fmt::format("{:.1f}, {:.1f}, {:.1f}", *c.location->x, *c.location->y, *c.location->z);
    if (c.hardware)
      l.electrode =
          join_nonempty({c.hardware->manufacturer, c.hardware->surface, c.hardware->coupling, c.hardware->material})
              .value_or("\u2014");
    out.channels.push_back(std::move(l));
  }

  if (m.corvana && m.corvana->is_object()) {
    for (auto it = m.corvana->begin(); it != m.corvana->end(); ++it) {
      if (it.key() == "template_json") continue;
      const json& v = it.value();
      if (auto t = scalar_text(v)) {
        // Arrays of 1 to 64 scalars become one line, [1, 2, 24] giving "1, 2, 24". A single
        // element without scalar text, even an empty string, drops the whole entry; objects and
        // longer arrays are left out too.
        out.vendor.emplace_back(it.key(), *t);
      } else if (v.is_array() && !v.empty() && v.size() <= 64) {
        std::string joined;
        bool ok = true;
        for (const auto& e : v) {
          auto t2 = scalar_text(e);
          if (!t2) {
            ok = false;
            break;
          }
          joined += (joined.empty() ? "" : ", ") + *t2;
        }
        if (ok) out.vendor.emplace_back(it.key(), joined);
      }
    }
  }

  if (m.versions && !m.versions->empty()) {
    static const std::pair<const char*, const char*> kKnown[] = {{"plexa", "Plexa"},
                                                                 {"cv_core", "CV Core"},
                                                                 {"liblsl", "liblsl"},
                                                                 {"lsl_protocol", "LSL protocol"},
                                                                 {"contract", "Contract"}};
    // Known components come first, in this fixed order and with their labels. The second pass adds
    // the rest under their raw keys and skips the known ones, so none is listed twice.
    for (const auto& [k, label] : kKnown)
      if (auto it = m.versions->find(k); it != m.versions->end()) out.versions.emplace_back(label, it->second);
    for (const auto& [k, v] : *m.versions) {
      bool known = false;
      for (const auto& kk : kKnown) known = known || k == kk.first;
      if (!known) out.versions.emplace_back(k, v);
    }
  }
  return out;
}

}  // namespace plexa::ui::views::connect::info
