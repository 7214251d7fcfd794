/*
 * Turns JSON into a StreamMetadata through constant tables that pair a key with a setter.
 * from_json() checks the outer shape, then decode_record() runs the table's setters, each of which
 * hands its value to a lenient reader; nested records come back through decode_record() with their
 * own table. A reader answers a value it cannot accept with an empty result, so the fields after
 * it are still read. field_status() stands apart from decoding: it explains why one field is or is
 * not there.
 */
#include "stream_metadata/stream_metadata.hpp"

#include <array>
#include <limits>

namespace plexa::stream_metadata {

using nlohmann::json;

namespace {

// A plain function pointer, so the tables can hold only setters without captured state.
template <class R>
using Setter = void (*)(R&, const json&);
template <class R>
using Field = std::pair<const char*, Setter<R>>;

// An object fills fields by key; an array fills them by position and may not be longer than the
// record. Fields not given keep their missing-key value.
template <class R, std::size_t N>
std::optional<R> decode_record(const json& v, const std::array<Field<R>, N>& fields) {
  // Value-initialised: optionals start empty and vectors without elements, which is what a field
  // keeps when its setter does not run.
  R r{};
  if (v.is_object()) {
    for (const auto& [key, set] : fields) {
      // The loop goes over the table, not the document, so unknown keys are ignored. A key that is
      // present with null still runs its setter, and the reader then yields the empty value.
      if (auto it = v.find(key); it != v.end()) set(r, *it);
    }
    return r;
  }
  if (v.is_array()) {
    // Too long an array rejects the whole record instead of dropping the tail: four numbers for a
    // Location, whose table has three rows, give no location at all.
    if (v.size() > N) return std::nullopt;
    // The row order is the array format. For a Cap, [null, "A"] leaves manufacturer empty, sets
    // name to "A" and does not touch labelscheme.
    for (std::size_t i = 0; i < v.size(); ++i) fields[i].second(r, v[i]);
    return r;
  }
  return std::nullopt;
}

// The name serves as both JSON key and member, so renaming a member changes the accepted key. The
// expression is pasted into the lambda and reads its parameter v; the unary plus converts the
// lambda to the function pointer that Setter needs.
#define PLEXA_FIELD(R, name, expr)                      \
  Field<R> {                                            \
#name, +[](R & r, const json& v) { r.name = expr; } \
  }

const std::array<Field<Cap>, 3> kCapFields = {
    PLEXA_FIELD(Cap, manufacturer, lenient<std::string>(v)),
    PLEXA_FIELD(Cap, name, lenient<std::string>(v)),
    PLEXA_FIELD(Cap, labelscheme, lenient<std::string>(v)),
};

const std::array<Field<Location>, 3> kLocationFields = {
    PLEXA_FIELD(Location, x, lenient<double>(v)),
    PLEXA_FIELD(Location, y, lenient<double>(v)),
    PLEXA_FIELD(Location, z, lenient<double>(v)),
};

const std::array<Field<ChannelHardware>, 4> kHardwareFields = {
    PLEXA_FIELD(ChannelHardware, manufacturer, lenient<std::string>(v)),
    PLEXA_FIELD(ChannelHardware, coupling, lenient<std::string>(v)),
    PLEXA_FIELD(ChannelHardware, material, lenient<std::string>(v)),
    PLEXA_FIELD(ChannelHardware, surface, lenient<std::string>(v)),
};

const std::array<Field<Channel>, 5> kChannelFields = {
    PLEXA_FIELD(Channel, label, lenient<std::string>(v)),        PLEXA_FIELD(Channel, type, lenient<std::string>(v)),
    PLEXA_FIELD(Channel, unit, lenient<std::string>(v)),         PLEXA_FIELD(Channel, location, lenient<Location>(v)),
    PLEXA_FIELD(Channel, hardware, lenient<ChannelHardware>(v)),
};

const std::array<Field<LslInfo>, 4> kLslFields = {
    PLEXA_FIELD(LslInfo, name, lenient<std::string>(v)),
    PLEXA_FIELD(LslInfo, type, lenient<std::string>(v)),
    PLEXA_FIELD(LslInfo, source_id, lenient<std::string>(v)),
    PLEXA_FIELD(LslInfo, hostname, lenient<std::string>(v)),
};

// Only the outer shape is checked; the object's contents are copied as they are. Arrays, scalars
// and null count as absent.
std::optional<json> lenient_object(const json& v) {
  if (v.is_object()) return v;
  return std::nullopt;
}

// Row order defines the positional form of the whole document, so a new field belongs at the end
// if existing arrays are to keep their meaning. The row count must equal kFieldCount: surplus rows
// do not compile, while too few would leave null keys and null setters at the end of the array.
const std::array<Field<StreamMetadata>, StreamMetadata::kFieldCount> kMetadataFields = {
    PLEXA_FIELD(StreamMetadata, schema_version, lenient<std::int64_t>(v)),
    PLEXA_FIELD(StreamMetadata, origin, lenient<std::string>(v)),
    PLEXA_FIELD(StreamMetadata, manufacturer, lenient<std::string>(v)),
    PLEXA_FIELD(StreamMetadata, model, lenient<std::string>(v)),
    PLEXA_FIELD(StreamMetadata, model_variant, lenient<std::string>(v)),
    PLEXA_FIELD(StreamMetadata, serial_number, lenient<std::string>(v)),
    PLEXA_FIELD(StreamMetadata, firmware_version, lenient<std::string>(v)),
    PLEXA_FIELD(StreamMetadata, hardware_version, lenient<std::string>(v)),
    PLEXA_FIELD(StreamMetadata, sampling_rate, lenient<double>(v)),
    PLEXA_FIELD(StreamMetadata, reference, lenient<std::string>(v)),
    PLEXA_FIELD(StreamMetadata, ground, lenient<std::string>(v)),
    PLEXA_FIELD(StreamMetadata, hardware_filters, lenient_object(v)),
    PLEXA_FIELD(StreamMetadata, cap, lenient<Cap>(v)),
    PLEXA_FIELD(StreamMetadata, channels, lenient_vec(v)),
    PLEXA_FIELD(StreamMetadata, location_source, lenient<std::string>(v)),
    PLEXA_FIELD(StreamMetadata, test_signal, lenient<bool>(v)),
    PLEXA_FIELD(StreamMetadata, impedance_mode, lenient<bool>(v)),
    PLEXA_FIELD(StreamMetadata, not_applicable, lenient_strings(v)),
    PLEXA_FIELD(StreamMetadata, corvana, lenient_object(v)),
    PLEXA_FIELD(StreamMetadata, can_drop_samples, lenient<bool>(v)),
    PLEXA_FIELD(StreamMetadata, precision_bits, lenient<std::int64_t>(v)),
    PLEXA_FIELD(StreamMetadata, versions, lenient_versions(v)),
    PLEXA_FIELD(StreamMetadata, lsl, lenient<LslInfo>(v)),
};

#undef PLEXA_FIELD

}  // namespace

template <>
std::optional<std::int64_t> lenient<std::int64_t>(const json& v) {
  // The library reports unsigned values as integers too, so they are excluded here and get the
  // range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // A value above the signed maximum becomes absent instead of wrapping to a negative number:
    // 9223372036854775807 is kept, 9223372036854775808 is not. Floating-point numbers such as 3.0
    // match neither branch and are absent as well.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

template <>
std::optional<double> lenient<double>(const json& v) {
  // Integers are accepted too, so 250 reads as 250.0; the text "250" does not.
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

template <>
std::optional<std::string> lenient<std::string>(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

template <>
std::optional<bool> lenient<bool>(const json& v) {
  // No truthiness: 0, 1 and "true" are all absent.
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

template <>
std::optional<Cap> lenient<Cap>(const json& v) {
  return decode_record(v, kCapFields);
}
template <>
std::optional<LslInfo> lenient<LslInfo>(const json& v) {
  return decode_record(v, kLslFields);
}
template <>
std::optional<Location> lenient<Location>(const json& v) {
  return decode_record(v, kLocationFields);
}
template <>
std::optional<ChannelHardware> lenient<ChannelHardware>(const json& v) {
  return decode_record(v, kHardwareFields);
}
template <>
std::optional<Channel> lenient<Channel>(const json& v) {
  return decode_record(v, kChannelFields);
}

std::vector<Channel> lenient_vec(const json& v) {
  std::vector<Channel> out;
  // A wrong shape gives an empty vector, which callers cannot tell from an empty array.
  if (!v.is_array()) return out;
  out.reserve(v.size());
  // A bad element still takes its slot, so entry i stays channel i.
  for (const auto& e : v) out.push_back(lenient<Channel>(e).value_or(Channel{}));
  return out;
}

std::vector<std::string> lenient_strings(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // Unlike in lenient_vec(), bad elements are dropped and later ones move up: ["a", 3, "b"]
    // becomes "a", "b". Positions therefore carry no meaning here.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::map<std::string, std::string>> lenient_versions(const json& v) {
  // A non-object is absent, but an empty object gives a present, empty map.
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Null, arrays and nested objects match no branch below, so their keys are left out.
  for (const auto& [key, value] : v.items()) {
    if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else if (value.is_boolean()) {
      out[key] = value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      // Integers print plainly; floats print shortest round-trip with ".0" kept for whole values.
      out[key] = value.dump();
    }
  }
  return out;
}

std::expected<StreamMetadata, std::string> StreamMetadata::from_json(const json& value) {
  if (!value.is_object() && !value.is_array()) return std::unexpected(std::string("expected an object or an array"));
  if (value.is_array() && value.size() > kFieldCount) {
    return std::unexpected("array of " + std::to_string(value.size()) + " elements, expected at most " +
                           std::to_string(kFieldCount));
  }
  // The checks above rule out both cases in which decode_record() returns nothing, so the
  // dereference always has a value. Loosening either check would break that.
  return *decode_record(value, kMetadataFields);
}

FieldStatus field_status(bool present, std::string_view field, const std::vector<std::string>& not_applicable,
                         const std::optional<MissingReport>& report) {
  // The order of the tests sets the priority: a present field stays Present even when it is also
  // listed as not applicable, and that list outranks the report.
  if (present) return FieldStatus::Present;
  for (const auto& n : not_applicable) {
    // Compared with the raw key, before it is translated to a report label.
    if (n == field) return FieldStatus::NotApplicable;
  }
  if (!report) return FieldStatus::NotListed;
  // The report spells some fields differently from their keys: "sampling_rate" is looked up as
  // "sampling rate", while "cap" is looked up unchanged. A field whose label differs from its key
  // needs a branch here, or it ends as NotListed.
  std::string_view label = field;
  if (field == "location")
    label = "channel positions";
  else if (field == "firmware_version")
    label = "firmware version";
  else if (field == "hardware_filters")
    label = "hardware filters";
  else if (field == "sampling_rate")
    label = "sampling rate";
  else if (field == "serial_number")
    label = "serial number";
  // Required labels are searched first, so one that stands in both lists counts as required.
  for (const auto& r : report->first) {
    if (r == label) return FieldStatus::MissingRequired;
  }
  for (const auto& r : report->second) {
    if (r == label) return FieldStatus::MissingRecommended;
  }
  return FieldStatus::NotListed;
}

}  // namespace plexa::stream_metadata
