/*
 * Turns plug-in records into the models of the Apps page and decides which cards appear, in what
 * order and under which heading. build_app_models and sort_models prepare the list; compute_rows
 * then splits it into Essentials and category groups by pins, filter and query. It relies on the
 * list being sorted and on the query having passed through normalise_query. The remaining
 * functions map filters to keys and labels, tidy pins and launch marks, resolve the folder to
 * reveal and work out the column count.
 */
#include "ui/views/apps/data.hpp"

#include "ui/views/apps/icons.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace plexa::ui::views::apps::data {
namespace {

using util::ascii_lower;

std::string trim(std::string_view s) { return std::string(util::trim(s)); }

// The error_code overload keeps a failed lookup from throwing; a failure counts as absent. A
// symbolic link is followed, so one whose target is gone is absent too.
bool metadata_ok(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::string_view filter_key(AppFilter f) {
  switch (f) {
    case AppFilter::IoTools: return "io_tools";
    case AppFilter::Stimulation: return "stimulation";
    case AppFilter::Visualization: return "visualization";
    case AppFilter::All: break;
  }
  return "all";
}

// Uses filter_key in reverse, so the two cannot drift apart. An unknown key gives All.
AppFilter filter_from_key(std::string_view key) {
  for (AppFilter f : kFilters)
    if (filter_key(f) == key) return f;
  return AppFilter::All;
}

std::string filter_label(AppFilter f, std::size_t model_count) {
  switch (f) {
    case AppFilter::IoTools: return std::string(kIoTools);
    case AppFilter::Stimulation: return "Stimulation";
    case AppFilter::Visualization: return std::string(kVisualization);
    case AppFilter::All: break;
  }
  return "All | " + std::to_string(model_count);
}

// Compares the heading exactly, including case. Groups outside the three named categories are
// admitted by All alone.
bool filter_admits(AppFilter f, std::string_view heading) {
  switch (f) {
    case AppFilter::IoTools: return heading == kIoTools;
    case AppFilter::Stimulation: return heading == kStimulation;
    case AppFilter::Visualization: return heading == kVisualization;
    case AppFilter::All: break;
  }
  return true;
}

// Compares whole path elements, not characters: "/a/apps2/x" is not under "/a/apps", while
// "/a/apps/x" and "/a/apps" itself are.
bool path_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::vector<AppModel> build_app_models(const std::vector<plexa::state::records::PluginRecord>& plugins,
                                       const std::optional<std::filesystem::path>& apps_dir) {
  std::vector<AppModel> out;
  out.reserve(plugins.size());
  for (const auto& r : plugins) {
    AppModel m;
    m.title = r.title;
    m.category = r.category;
    m.description = r.description.value_or(std::string(kNoDescription));
    m.path = r.path;
    std::filesystem::path path(m.path);
    // Without an apps folder or a path the app counts as not installed, which also keeps "Show app
    // folder" out of its menu.
    m.installed = apps_dir && !m.path.empty() && path_under(path, *apps_dir);
    m.icon = MissingIcon{};
    const BuiltinIcon* builtin = nullptr;
    // Built-in pictures are looked up by folder name, and just for apps outside the apps folder;
    // an installed app of the same name gets the picture from its own folder.
    if (!m.installed) {
      auto name = path.filename();
      if (name.empty()) name = path.parent_path().filename();  // ".../folder/"
      builtin = find_builtin_icon(name.string());
    }
    if (builtin) {
      m.icon = EmbeddedIcon{builtin->uri, builtin->png};
    } else if (!m.path.empty()) {
      // The first name that exists wins, so icon.png is taken even when icon.svg lies beside it.
      for (const char* f : {"icon.png", "icon.svg", "image.png"}) {
        auto p = path / f;
        if (metadata_ok(p)) {
          m.icon = FileIcon{"file://" + p.string()};
          break;
        }
      }
    }
    if (m.title == "Chatbot") m.badge = "beta";
    out.push_back(std::move(m));
  }
  return out;
}

// Categories compare byte by byte, titles without regard to ASCII case: "apple" comes before
// "Banana", though 'B' is the smaller byte. The stable sort keeps equal titles in plug-in order,
// which decides the model found first for a pin or the About window.
void sort_models(std::vector<AppModel>& models) {
  std::stable_sort(models.begin(), models.end(), [](const AppModel& a, const AppModel& b) {
    if (a.category != b.category) return a.category < b.category;
    return ascii_lower(a.title) < ascii_lower(b.title);
  });
}

std::string normalise_query(std::string_view text) { return ascii_lower(trim(text)); }

// query must already be in lower case, as normalise_query returns it; "View" would match nothing,
// because title and description are lowered here. An empty query matches any model.
bool matches(const AppModel& m, std::string_view query) {
  if (query.empty()) return true;
  return ascii_lower(m.title).find(query) != std::string::npos ||
         ascii_lower(m.description).find(query) != std::string::npos;
}

void prune_pinned(std::set<std::string>& pinned, const std::vector<AppModel>& models) {
  // An empty list may just mean that no plug-ins have arrived yet; pruning against it would wipe
  // the stored pins.
  if (models.empty()) return;
  std::erase_if(pinned, [&](const std::string& t) {
    return std::none_of(models.begin(), models.end(), [&](const AppModel& m) { return m.title == t; });
  });
}

void expire_launches(std::map<std::string, Clock::time_point>& launching, Clock::time_point now) {
  std::erase_if(launching, [&](const auto& kv) {
    // A launch dated after now is kept; its age would be negative.
    if (kv.second > now) return false;
    auto age = now - kv.second;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(age);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(age - secs);
    // Whole seconds plus the fraction: a mark 3.9 seconds old stays, one of 4.0 goes.
    float f = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
    return f >= 4.0f;
  });
}

Rows compute_rows(const std::vector<AppModel>& sorted, const std::set<std::string>& pinned, AppFilter filter,
                  std::string_view query) {
  Rows rows;
  auto first_with = [&](const std::string& title) -> const AppModel* {
    for (const auto& m : sorted)
      if (m.title == title) return &m;
    return nullptr;
  };
  // These come first and in this order when pinned; other pins follow in the set's ascending
  // order. A pinned title shows once, as its first model in the sorted list.
  static const std::string fixed_pins[] = {"Viewer", "Chatbot", "File Converter"};
  std::vector<const AppModel*> ess;
  for (const auto& t : fixed_pins)
    if (pinned.contains(t))
      if (auto* m = first_with(t)) ess.push_back(m);
  for (const auto& t : pinned) {
    if (std::find(std::begin(fixed_pins), std::end(fixed_pins), t) != std::end(fixed_pins)) continue;
    if (auto* m = first_with(t)) ess.push_back(m);
  }
  // The query applies to pinned apps but the category filter does not, so Essentials stay in view
  // under any chip.
  for (auto* m : ess)
    if (matches(*m, query)) rows.essentials.push_back(*m);

  // The three known headings lead even if their models sort later; further categories follow in
  // sorted order. Pinned models are left out, so a category whose apps are all pinned gets no
  // group.
  std::vector<std::string> headings{std::string(kIoTools), std::string(kStimulation), std::string(kVisualization)};
  for (const auto& m : sorted) {
    if (pinned.contains(m.title)) continue;
    if (std::find(headings.begin(), headings.end(), m.category) == headings.end()) headings.push_back(m.category);
  }
  for (const auto& h : headings) {
    if (!filter_admits(filter, h)) continue;
    Group g{h, {}};
    for (const auto& m : sorted)
      if (!pinned.contains(m.title) && m.category == h && matches(m, query)) g.models.push_back(m);
    if (!g.models.empty()) rows.groups.push_back(std::move(g));
  }
  // Needs a query: a category filter that leaves nothing does not count as a failed search.
  rows.no_match = rows.essentials.empty() && rows.groups.empty() && !query.empty();
  return rows;
}

// A folder is returned as it is, a regular file gives the folder it lies in. Empty, relative or
// missing paths give nothing, as does any other kind of entry.
std::optional<std::filesystem::path> reveal_target(std::string_view text) {
  std::filesystem::path p(text);
  if (text.empty() || !p.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  if (ec) return std::nullopt;
  if (std::filesystem::is_directory(st)) return p;
  if (std::filesystem::is_regular_file(st)) {
    auto parent = p.parent_path();
    if (std::filesystem::is_directory(parent, ec)) return parent;
  }
  return std::nullopt;
}

int grid_columns(float available_width) {
  // A column takes 320 plus a gap of 12, and the last one needs no gap, hence the added 12: 652
  // gives 664 / 332 = 2 columns, 651 gives one. The result is at least one.
  return std::max(1, static_cast<int>(std::floor((available_width + 12.f) / 332.f)));
}

}  // namespace plexa::ui::views::apps::data
