#include "platform/storage.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "paths/set_aside.hpp"
#include "util/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace plexa::platform {

namespace {
// The storage's messages keep the window shell's target, which they have always been logged under.
constexpr const char* kTarget = "plexa_ui::platform::window_shell";

// One storage per program: why its last write failed, for the notice the app shows.
std::mutex g_write_error_mutex;
std::optional<std::string> g_write_error;

// The file a link chain ends at is written, atomically in its own folder, and the link stays. A chain
// that loops names no file to keep: the link itself is written over, like any unreadable file.
std::expected<void, std::error_code> write_through_links(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path at = target;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(at, ec);
    if (ec || st.type() != std::filesystem::file_type::symlink) break;
    if (hops == 40) return paths::write_atomic(target, bytes);
    std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return std::unexpected(ec);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return paths::write_atomic(at, bytes);
}

}  // namespace

Storage::Storage(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  if (std::filesystem::symlink_status(file_, ec).type() == std::filesystem::file_type::not_found) return;
  auto text = paths::read_text(file_, paths::kMaxPrefsBytes);
  if (!text) {
    unreadable_ = true;
    logging::warn(kTarget,
                  "window storage unreadable ({}); using defaults and keeping the file until a setting changes",
                  text.error());
    return;
  }
  auto doc = util::parse_json(*text);
  if (!doc || !doc->is_object()) {
    // Kept for the user rather than written over at the first save.
    if (!paths::move_aside(file_, "window storage", doc ? "not a JSON object" : doc.error())) unreadable_ = true;
    return;
  }
  for (const auto& [k, v] : doc->items()) {
    if (v.is_string()) values_[k] = v.get<std::string>();
  }
}

std::optional<std::string> storage_write_error() {
  std::lock_guard lock(g_write_error_mutex);
  return g_write_error;
}

std::optional<std::string> Storage::get_string(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Storage::set_string(const std::string& key, std::string value) { values_[key] = std::move(value); }

bool Storage::flush() {
  if (unreadable_ && values_ == baseline_) return true;
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : values_) doc[k] = v;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // A user's link to the file stays a link.
  if (auto r = write_through_links(file_, doc.dump(2)); !r) {
    std::string why =
        fmt::format("window storage write {} failed: {}", paths::to_lossy_string(file_), r.error().message());
    std::lock_guard lock(g_write_error_mutex);
    if (why != g_write_error) logging::warn(kTarget, "{}", why);
    g_write_error = std::move(why);
    return false;
  }
  {
    std::lock_guard lock(g_write_error_mutex);
    if (g_write_error) logging::info(kTarget, "window storage {} written again", paths::to_lossy_string(file_));
    g_write_error.reset();
  }
  unreadable_ = false;
  return true;
}

std::optional<std::filesystem::path> storage_file(const std::string& app_id) {
  const auto& dirs = paths::project_dirs();
  if (!dirs) return std::nullopt;
  return dirs->data_dir / (app_id + ".json");
}

}  // namespace plexa::platform
