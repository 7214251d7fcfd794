#pragma once
#include "ui/views/apps/data.hpp"
#include "ui/views/frame_context.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace plexa::ui::views::apps {

// The apps pinned when nothing is stored, in ascending order.
std::set<std::string> default_pinned_apps();

namespace state {

// The sorted models kept until the plug-in list or the apps folder changes.
struct AppsSortedCache {
  std::vector<data::AppModel> models;
  std::optional<std::filesystem::path> base_dir;
  std::uint64_t plugins_rev = 0;
  float card_width = 0.f;  // the width the models' card heights were measured at
  bool valid = false;
};

// What one frame lends every card.
struct AppsViewState {
  std::optional<std::string> about_title;
  std::map<std::string, data::Clock::time_point> launching;
  std::set<std::string>& pinned;
  data::Clock::time_point now;
  std::function<data::Clock::time_point()> clock;  // a fresh reading for a launch
};

}  // namespace state

// What the Apps page keeps between frames (memory only, but the pinned apps, a stored preference).
struct AppsState {
  std::set<std::string> pinned_apps = default_pinned_apps();
  std::string search;
  std::string filter_key = "all";
  std::optional<std::string> about_title;
  std::map<std::string, data::Clock::time_point> launching;
  state::AppsSortedCache cache;
  // The monotonic clock; tests put their own.
  std::function<data::Clock::time_point()> clock = [] { return data::Clock::now(); };
};

void show(const FrameContext& ctx, AppsState& state);

void render_toolbar(const FrameContext& ctx, float width, std::string& search, data::AppFilter& filter,
                    std::size_t model_count);
void render_essentials_header(const theme::Theme& theme);
void render_category_header(const theme::Theme& theme, const std::string& heading, std::size_t count);
// The colour of a group's app count: muted text, since the border colour does not read as text.
theme::Color32 count_colour(const theme::Theme& theme);
// Draws only the rows in view (the toolkit's list clipper); answers how many cards it drew.
std::size_t render_card_grid(const FrameContext& ctx, const char* id, const std::vector<data::AppModel>& models,
                             int columns, state::AppsViewState& view, float card_w = 320.f);

}  // namespace plexa::ui::views::apps
