/*
 * Declares the record tree for one stream, the readers that fill it from JSON and a classifier for
 * absent fields. StreamMetadata::from_json() is the entry point and the only decoder here that
 * reports an error; the lenient readers signal an unusable value by returning an empty result.
 * Equality is memberwise down the whole tree, so an absent text and an empty text compare as
 * different.
 */
#pragma once
// Per-stream description the backend stores with every recorded stream. Decoding is lenient: a
// value of the wrong shape leaves that one field absent and never fails the document.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::stream_metadata {

struct Cap {
  std::optional<std::string> manufacturer;
  std::optional<std::string> name;
  std::optional<std::string> labelscheme;
  bool operator==(const Cap&) const = default;
};

// Each axis is absent on its own, and an empty JSON object decodes to a present Location without
// coordinates. Test the axes, not just the location.
struct Location {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> z;
  bool operator==(const Location&) const = default;
};

struct ChannelHardware {
  std::optional<std::string> manufacturer;
  std::optional<std::string> coupling;
  std::optional<std::string> material;
  std::optional<std::string> surface;
  bool operator==(const ChannelHardware&) const = default;
};

// A default-constructed Channel also stands in for a list element that could not be decoded, so
// every field may be empty.
struct Channel {
  std::optional<std::string> label;
  std::optional<std::string> type;
  std::optional<std::string> unit;
  std::optional<Location> location;
  std::optional<ChannelHardware> hardware;
  bool operator==(const Channel&) const = default;
};

struct LslInfo {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> source_id;
  std::optional<std::string> hostname;
  bool operator==(const LslInfo&) const = default;
};

struct StreamMetadata {
  std::optional<std::int64_t> schema_version;
  std::optional<std::string> origin;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> model_variant;
  std::optional<std::string> serial_number;
  std::optional<std::string> firmware_version;
  std::optional<std::string> hardware_version;
  std::optional<double> sampling_rate;
  std::optional<std::string> reference;
  std::optional<std::string> ground;
  // Kept as raw JSON that from_json() only lets in as an object; the types of its members are
  // unchecked.
  std::optional<nlohmann::json> hardware_filters;
  std::optional<Cap> cap;
  // Not optional: a missing key, a wrong shape and an empty array all end as an empty vector. The
  // same holds for not_applicable.
  std::vector<Channel> channels;
  std::optional<std::string> location_source;
  std::optional<bool> test_signal;
  std::optional<bool> impedance_mode;
  std::vector<std::string> not_applicable;
  std::optional<nlohmann::json> corvana;
  std::optional<bool> can_drop_samples;
  std::optional<std::int64_t> precision_bits;
  // Values are texts even where the JSON held a boolean or a number: true is stored as "true" and
  // 3 as "3".
  std::optional<std::map<std::string, std::string>> versions;
  std::optional<LslInfo> lsl;
  bool operator==(const StreamMetadata&) const = default;

  // Sizes the decoding table and limits the positional form, so it has to change together with the
  // members above and the table's rows.
  static constexpr std::size_t kFieldCount = 23;
  // Any object decodes; so does a positional array of at most 23 elements. Anything else is an
  // error whose text says why.
  static std::expected<StreamMetadata, std::string> from_json(const nlohmann::json& value);
};

// Exactly one status is returned even if several apply; field_status() decides the priority.
enum class FieldStatus : std::uint8_t { Present, NotApplicable, MissingRequired, MissingRecommended, NotListed };

// The decoding kinds, one optional field at a time; none of these fails.
template <class T>
std::optional<T> lenient(const nlohmann::json& value);
// The primary template has no definition here, so these specialisations are the supported types.
// They are declared in the header so that callers use them and do not instantiate the primary.
template <>
std::optional<std::int64_t> lenient<std::int64_t>(const nlohmann::json& value);
template <>
std::optional<double> lenient<double>(const nlohmann::json& value);
template <>
std::optional<std::string> lenient<std::string>(const nlohmann::json& value);
template <>
std::optional<bool> lenient<bool>(const nlohmann::json& value);
template <>
std::optional<Cap> lenient<Cap>(const nlohmann::json& value);
template <>
std::optional<LslInfo> lenient<LslInfo>(const nlohmann::json& value);
template <>
std::optional<Location> lenient<Location>(const nlohmann::json& value);
template <>
std::optional<ChannelHardware> lenient<ChannelHardware>(const nlohmann::json& value);
template <>
std::optional<Channel> lenient<Channel>(const nlohmann::json& value);

// Returns one entry per array element, unlike lenient_strings(), which may return fewer.
std::vector<Channel> lenient_vec(const nlohmann::json& value);
std::vector<std::string> lenient_strings(const nlohmann::json& value);
std::optional<std::map<std::string, std::string>> lenient_versions(const nlohmann::json& value);

// The missing-field report of device_meta::metadata_missing: (required, recommended) labels.
using MissingReport = std::pair<std::vector<std::string>, std::vector<std::string>>;

// Takes the field by its JSON key, not by its report label. The caller decides what counts as
// present; without a report, an absent field is either NotApplicable or NotListed.
FieldStatus field_status(bool present, std::string_view field, const std::vector<std::string>& not_applicable,
                         const std::optional<MissingReport>& report);

}  // namespace plexa::stream_metadata
