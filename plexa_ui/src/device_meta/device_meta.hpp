#pragma once
// Names, labels and counts for the views, from the backend's loosely typed device descriptions.
// Nothing here fails: a missing key, a wrong JSON type or a blank text counts as absent.
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::device_meta {

inline constexpr std::array<std::string_view, 5> kModelWords = {"ORVEN", "TASKA", "ZUNA8", "PELVO", "KORDA"};

std::string display_name(std::string_view key, const nlohmann::json& value);
std::optional<std::string> cv_name_from_id(std::string_view id);
std::optional<std::string> serial_suffix(std::string_view text, std::string_view model);
std::string template_display_name(std::string_view name, std::optional<std::string_view> family);
std::string humanise(std::string_view key);
std::string montage_label(std::string_view name, std::optional<std::string_view> family,
                          std::optional<std::string_view> reference);
std::optional<std::string> source_montage_label(const nlohmann::json& description);
std::optional<std::pair<std::string, std::size_t>> modality_counts(const nlohmann::json& description);
// More channels than any device has. A description that claims more, in its channels_count or in
// one of its channel lists, is left out of the live buffers and counts no channels anywhere.
inline constexpr std::size_t kMaxChannels = 4096;
bool claims_too_many_channels(const nlohmann::json& description);
std::set<std::string> connected_port_set(const nlohmann::json& devices_info);
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> metadata_missing(
    const nlohmann::json& description);
std::string resolve_family_template(std::string_view current, std::optional<std::string_view> candidate,
                                    const std::map<std::string, nlohmann::json>& templates);

}  // namespace plexa::device_meta
