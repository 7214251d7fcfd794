/*
 * Builds the folder cards, works out how many fit in a row and carries out a click on one.
 * build_cards takes each path from the backend's report or a local default. A click goes through
 * open_folder, which asks plan_open for the folder, creates it when missing and passes it to
 * reveal.
 */
#include "ui/views/folders/cards.hpp"

#include "paths/paths.hpp"

#include <cmath>

namespace plexa::ui::views::folders::cards {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  fs::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::vector<FolderCard> build_cards(const state::UserPaths& r) {
  std::vector<FolderCard> out;
  const auto& dirs = paths::project_dirs();
  auto add = [&](const char* title, const char* desc, std::optional<fs::path> p) {
    if (p) out.push_back({title, desc, std::move(*p)});
  };
  // Templates and Apps get no card when neither the report nor project_dirs gives a path; Logs and
  // Recordings always get one.
  auto tpl = absolute_or_none(r.template_dir);
  if (!tpl && dirs) tpl = dirs->data_dir / "templates";
  add("Templates", "Device template JSONs (Corvana ORVEN, TASKA, ZUNA8, custom presets).", tpl);
  auto app = absolute_or_none(r.app_dir);
  if (!app && dirs) app = dirs->data_dir / "apps";
  add("Apps", "Installed Plexa apps and their bundled resources.", app);
  add("Logs", "Backend and UI log files for diagnostics.", absolute_or_none(r.log_dir).value_or(paths::log_dir()));
  add("Recordings", "Default destination for recorded EEG sessions.",
      absolute_or_none(r.recordings_dir).value_or(paths::default_recordings_dir()));
  return out;
}

int columns_for(float w) {
  // A card takes 340 plus a gap of 16, and the last card needs no gap: 700 gives 716 / 356, so 2
  // columns. The negated test below also turns NaN into 1.
  double c = std::floor((static_cast<double>(w) + 16.0) / 356.0);
  if (!(c >= 1.0)) return 1;
  return c > 64 ? 64 : static_cast<int>(c);
}

OpenPlan plan_open(const fs::path& path) {
  if (path.empty()) return {std::nullopt, "No folder path to open"};
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A missing path passes through unchanged, so that open_folder can create it.
  if (fs::exists(st) && !fs::is_directory(st)) return {path.parent_path(), std::nullopt};
  return {path, std::nullopt};
}

OpenPlan open_folder(const fs::path& path, const std::function<void(const fs::path&)>& reveal) {
  OpenPlan plan = plan_open(path);
  if (!plan.reveal) return plan;
  std::error_code ec;
  if (!fs::exists(*plan.reveal, ec)) {
    fs::create_directories(*plan.reveal, ec);
    if (ec) plan.message = "Could not create " + paths::to_lossy_string(*plan.reveal) + ": " + ec.message();
  }
  if (reveal) reveal(*plan.reveal);
  return plan;
}

}  // namespace plexa::ui::views::folders::cards
