#pragma once
// The apps page's model: what the backend's plug-in list turns into, and how a frame picks the rows.
// No drawing here.
#include "state/records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plexa::ui::views::apps::data {

struct EmbeddedIcon {
  std::string_view uri;
  std::span<const unsigned char> png;
  bool operator==(const EmbeddedIcon& o) const { return uri == o.uri; }
};
struct FileIcon {
  std::string uri;  // "file://" + path as written
  bool operator==(const FileIcon&) const = default;
};
struct MissingIcon {
  bool operator==(const MissingIcon&) const = default;
};
using AppIcon = std::variant<EmbeddedIcon, FileIcon, MissingIcon>;

struct AppModel {
  std::string title;
  std::string description;
  std::string category;
  std::string path;
  AppIcon icon = MissingIcon{};
  std::optional<std::string_view> badge;
  bool installed = false;
  float card_height = 0.f;  // measured by the page when it builds its list; 0: not yet
  bool operator==(const AppModel&) const = default;
};

inline constexpr std::string_view kNoDescription = "No description provided.";
inline constexpr std::string_view kIoTools = "I/O & tools";
inline constexpr std::string_view kStimulation = "Stimulation & experiments";
inline constexpr std::string_view kVisualization = "Visualization";

enum class AppFilter { All, IoTools, Stimulation, Visualization };
inline constexpr AppFilter kFilters[] = {AppFilter::All, AppFilter::IoTools, AppFilter::Stimulation,
                                         AppFilter::Visualization};
std::string_view filter_key(AppFilter f);
AppFilter filter_from_key(std::string_view key);  // unknown keys read as All
// The chip label; All carries the number of models.
std::string filter_label(AppFilter f, std::size_t model_count);
bool filter_admits(AppFilter f, std::string_view heading);

// `paths` joined to `base` component-wise: does `path` lie under `base`?
bool path_under(const std::filesystem::path& path, const std::filesystem::path& base);

std::vector<AppModel> build_app_models(const std::vector<plexa::state::records::PluginRecord>& plugins,
                                       const std::optional<std::filesystem::path>& apps_dir);
// Category byte-wise, then ASCII-lower-cased title; stable.
void sort_models(std::vector<AppModel>& models);
// Trimmed, ASCII lower case.
std::string normalise_query(std::string_view text);
bool matches(const AppModel& m, std::string_view query);

// Drops pinned titles that no model has; nothing happens without models.
void prune_pinned(std::set<std::string>& pinned, const std::vector<AppModel>& models);

using Clock = std::chrono::steady_clock;
// Launch markers of at least 4 s age go; one dated after `now` stays.
void expire_launches(std::map<std::string, Clock::time_point>& launching, Clock::time_point now);

struct Group {
  std::string heading;
  std::vector<AppModel> models;
};
struct Rows {
  std::vector<AppModel> essentials;
  std::vector<Group> groups;
  bool no_match = false;
};
// The ESSENTIALS row and the category groups of one frame, from the sorted models.
Rows compute_rows(const std::vector<AppModel>& sorted, const std::set<std::string>& pinned, AppFilter filter,
                  std::string_view query);

// The folder "Show app folder" may open: an absolute existing directory, or the folder of an absolute
// existing file; none otherwise.
std::optional<std::filesystem::path> reveal_target(std::string_view path);

// Whole-frame column count of a card grid: cards are 320 wide with 12 between.
int grid_columns(float available_width);

}  // namespace plexa::ui::views::apps::data
