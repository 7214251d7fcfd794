/*
 * Changes the shared state in whole steps, so that fields which belong together move together.
 * Setters for backend data compare the new value first, then store it, rebuild the typed records
 * and raise a revision; the stream list skips the comparison and the revision. Switches of the
 * viewer's source pass through one reset before the new source is filled in. The text helpers at
 * the end turn seconds and bytes into display strings.
 */
#include "state/app_state.hpp"

#include "util/semver.hpp"

#include <fmt/format.h>

#include <cmath>

namespace plexa::state {

const char* to_string(ConnectMode mode) {
  switch (mode) {
    case ConnectMode::Signal: return "Signal";
    case ConnectMode::Impedance: return "Impedance";
    case ConnectMode::TestSignal: return "TestSignal";
  }
  // Reached only by a value outside the enum.
  return "Signal";
}

void ConnectionState::begin_pending(std::string port) {
  pending_connection = std::move(port);
  pending_since.reset();
  server_acknowledged = false;
  connection_error.reset();
  connection_error_message.reset();
  queued_connect.reset();
}

// Leaves any pending connection as it is; only the old error is cleared.
void ConnectionState::begin_queued_connect(QueuedConnect q) {
  queued_connect = std::move(q);
  connection_error.reset();
  connection_error_message.reset();
}

// An error is recorded only if a port was pending; without one, an earlier error stays in place.
void ConnectionState::fail_pending_with(std::string code, std::optional<std::string> message) {
  std::optional<std::string> port = std::exchange(pending_connection, std::nullopt);
  if (port) {
    connection_error = std::make_pair(std::move(*port), std::move(code));
    connection_error_message = std::move(message);
  }
  pending_since.reset();
  server_acknowledged = false;
}

// A device known under two port names is reported under both, and the set merges duplicates.
std::set<std::string> ConnectionState::releasing_ports() const {
  std::set<std::string> out(stopping_ports.begin(), stopping_ports.end());
  for (const auto& [port, mark] : releasing) {
    out.insert(port);
    if (mark.alias) out.insert(*mark.alias);
  }
  return out;
}

// The post list starts empty but non-null, and the backend counts as offline from construction.
AppState::AppState() : blog_posts(std::make_shared<const std::vector<news::BlogPost>>()) {
  connection.backend_offline_since = Clock::now();
}

void AppState::set_all_templates(std::map<std::string, Json> templates) {
  // std::map equality compares size and every (key, value) pair; JSON objects compare by content.
  if (templates == templates_.raw) return;
  templates_.raw = std::move(templates);
  // Parsed from the stored copy, because the argument has been moved from by now.
  templates_.records = records::parse_templates(templates_.raw);
  ++templates_.rev;
}

void AppState::set_devices_info(const Json& value) {
  if (value == devices_info_.raw) return;
  devices_info_.raw = value;
  devices_info_.records = records::parse_devices(devices_info_.raw);
  ++devices_info_.rev;
}

void AppState::set_lsl_streams(std::vector<Json> streams) {
  // Must come before the move on the next line, which empties the list being parsed.
  lsl_streams_.records = records::parse_lsl_streams(streams);
  lsl_streams_.raw = std::move(streams);
}

void AppState::set_plugins(std::vector<Json> list) {
  if (list == plugins_.raw) return;
  plugins_.raw = std::move(list);
  plugins_.records = records::parse_plugins(plugins_.raw);
  ++plugins_.rev;
}

void AppState::switch_source(SourceSwitch to) {
  live.clear();
  marker_device_port.reset();
  // An empty object goes through the setter, so the records empty too and the revision rises if
  // devices were listed.
  if (to.review) set_devices_info(Json::object());
  file_review_loading = to.loading;
  file_review_error = std::move(to.error);
  viewer_notice = std::move(to.notice);
}

void AppState::show_live(std::optional<std::string> notice) {
  switch_source({.notice = std::move(notice)});
  viewer_source_mode = ViewerSourceMode::live();
}

// The stream keys stay empty until show_file_review supplies them.
void AppState::begin_file_review(std::string path, std::uint64_t request_id, std::string notice) {
  switch_source({.review = true, .loading = true, .notice = std::move(notice)});
  viewer_source_mode = ViewerSourceMode::file(std::move(path), {}, request_id);
}

// Replaces only the keys in the source mode, so the path and request id set by begin_file_review
// remain.
void AppState::show_file_review(std::map<std::string, SignalBuffer> buffers, std::vector<MarkerEvent> timeline,
                                std::vector<std::string> stream_keys, std::string notice) {
  switch_source({.review = true, .notice = std::move(notice)});
  live.signal_buffers = std::move(buffers);
  live.markers.timeline = std::move(timeline);
  viewer_source_mode.stream_keys = std::move(stream_keys);
}

void AppState::fail_file_review(std::string error) {
  switch_source({.review = true, .error = std::move(error)});
  viewer_source_mode.stream_keys.clear();
}

// Bypasses switch_source, which would empty the live view.
void AppState::refuse_file_review(std::string error) {
  file_review_loading = false;
  file_review_error = std::move(error);
  viewer_notice.reset();
}

void FirmwareState::set_targets(const std::map<std::string, std::string>& versions) {
  std::map<std::string, std::array<std::uint64_t, 3>> parsed;
  std::map<std::string, std::string> kept;
  for (const auto& [model, text] : versions) {
    auto v = util::parse_semver(text);
    if (!v) continue;
    parsed.emplace(model, *v);
    kept.emplace(model, text);
  }
  // Comparing the texts is enough, since the parsed numbers derive from them; a change only among
  // unreadable versions raises nothing.
  if (kept == target_versions_) return;
  targets_ = std::move(parsed);
  target_versions_ = std::move(kept);
  ++targets_revision_;
}

void AppState::request_repaint() const {
  if (repaint_ctx) repaint_ctx->request_repaint();
}

namespace {
// Rounds half away from zero; the value is non-negative here.
std::uint64_t round_count(double v) { return static_cast<std::uint64_t>(std::llround(v)); }
}  // namespace

// Units are chosen before rounding: 89.6 s gives "~90 s left", 90 s gives "~2 min left" and 3599 s
// gives "~60 min left".
std::string humanize_eta(double seconds) {
  double s = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  if (std::isinf(s)) s = 1e15;  // keeps the conversion defined
  if (s < 90.0) return fmt::format("~{} s left", round_count(s));
  if (s < 3600.0) return fmt::format("~{} min left", round_count(s / 60.0));
  // Rounding to whole minutes before splitting keeps the remainder below 60: 7199 s becomes 120
  // min, shown as "~2 h left".
  std::uint64_t m = round_count(s / 60.0);
  std::uint64_t h = m / 60;
  std::uint64_t r = m % 60;
  if (r != 0) return fmt::format("~{} h {} min left", h, r);
  return fmt::format("~{} h left", h);
}

// KB and MB are cut off, not rounded: 1023 bytes shows "0 KB", and one byte under 1 GiB shows
// "1023 MB".
std::string free_space_text(std::uint64_t f) {
  constexpr std::uint64_t kMiB = 1048576, kGiB = 1073741824;
  if (f < kMiB) return fmt::format("{} KB", f / 1024);
  if (f < kGiB) return fmt::format("{} MB", f / kMiB);
  return fmt::format("{:.1f} GB", static_cast<double>(f) / static_cast<double>(kGiB));
}

// The step follows the unrounded time: 100 s uses 30 and gives 90, while 7 s uses 15 and gives 0.
// Infinity is returned unchanged.
double rounded_eta_secs(double t) {
  if (std::isnan(t) || t < 0) t = 0;
  if (std::isinf(t)) return t;
  double step = t >= 3600 ? 300 : t >= 600 ? 60 : t >= 90 ? 30 : 15;
  return std::round(t / step) * step;
}

}  // namespace plexa::state
