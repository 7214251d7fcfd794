/*
 * Loads a recording on its own thread and swaps it into the shared viewer state. The open request
 * takes the write lock to refuse or to record the path and a time stamp, then starts the thread
 * with that same pair. The loader reads and converts without the lock, takes it again and compares
 * the pair with the state, so the result of a replaced request is dropped. A failed thread start,
 * a failed read and a file without usable streams all end as an error text in the state.
 */
#include "viewer/file_mode.hpp"

#include "logging/log.hpp"
#include "platform/thread.hpp"
#include "viewer/window.hpp"
#include "viewer/rate.hpp"

#include "tavrin/io/db/load.hpp"
#include "util/text.hpp"

#include <chrono>
#include <filesystem>

namespace plexa::viewer::file_mode {

namespace fs = std::filesystem;

std::string file_name_for_status(std::string_view path) {
  // The last component as a component walk sees it: separators and inner "." collapse.
  std::vector<std::string> parts;
  fs::path p{std::string(path)};
  for (const auto& e : p) {
    std::string t = e.string();
    // A trailing separator gives an empty last component, so "/a/b/" still yields "b"; "." is kept
    // only as the first part.
    if (t.empty() || (t == "." && !parts.empty())) continue;
    parts.push_back(std::move(t));
  }
  if (parts.empty()) return std::string(path);
  const std::string& s = parts.back();
  // Text such as ".", ".." or a bare root names no file, so the caller gets it back unchanged.
  if (s == "." || s == ".." || (parts.size() == 1 && p.has_root_directory() && s == p.root_path().string()))
    return std::string(path);
  // Components that are not valid UTF-8 are shown as the whole text.
  return util::valid_utf8(s) ? s : std::string(path);
}

namespace {
std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}
}  // namespace

bool request_open_file_mode(const state::StateHandle& st, const std::string& path) {
  std::uint64_t stamp = 0;
  {
    auto g = state::write_state(st);
    if (g->devices_info().is_object() && !g->devices_info().empty()) {
      g->refuse_file_review(std::string(kLiveDevicesRefusal));
      return false;
    }
    stamp = now_ms();
    g->begin_file_review(path, stamp, "Loading file: " + file_name_for_status(path));
  }
  // Path and handle are captured by value because the thread can outlive this call. True then
  // means only that loading began; its outcome arrives through the state.
  auto started = platform::spawn_named("cv.file-load", [path, st, stamp] { run_file_load(path, st, stamp); });
  if (!started) {
    logging::error(kTarget, "Viewer file mode: could not start the loader thread: {}", started.error());
    auto g = state::write_state(st);
    g->fail_file_review(std::string(kOpenFailedPrefix) + started.error());
    return false;
  }
  return true;
}

std::vector<state::MarkerEvent> apply_file_load_result(const tavrin::DeviceMap& devices) {
  std::vector<state::MarkerEvent> out;
  for (const auto& [id, dev] : devices) {
    if (dev.annotations.empty()) continue;
    // The buffer's first time stamp: the stored first time when the times fit the samples, else
    // the synthesised 0 (see prepare_buffers).
    const std::size_t c = dev.channels.size();
    const std::size_t n = c ? dev.data.size() / c : 0;
    const double first = dev.time && !dev.time->empty() && dev.time->size() == n ? (*dev.time)[0] : 0.0;
    out.reserve(dev.annotations.size());
    for (const auto& a : dev.annotations) {
      // With a stored first time of 100.0 and an onset of 2.5, the marker stands at 102.5.
      const double t = a.onset + first;
      out.push_back(state::MarkerEvent{a.description, t, t});
    }
    break;
  }
  return out;
}

PreparedLoad prepare_buffers(tavrin::DeviceMap& devices) {
  PreparedLoad out;
  // Must come before the loop: the markers' offset depends on each device's sample count, which
  // reads as 0 once the loop has emptied its data.
  out.markers = apply_file_load_result(devices);
  for (auto& [id, dev] : devices) {
    const std::size_t c = dev.channels.size(), t = dev.data.size();
    // Fewer values than channels would give n = 0, so such a device gets no buffer and no stream
    // entry.
    if (c == 0 || t == 0 || t < c) continue;
    const std::size_t n = t / c;
    state::SignalBuffer b;
    if (dev.time && dev.time->size() == n) {
      b.timestamps.append(dev.time->data(), n);
    } else {
      if (dev.time)
        logging::warn("tavrin_core::io::models",
                      "DeviceData {:?}: stored time length ({}) disagrees with sample count ({})); falling back to "
                      "synthesised timestamps",
                      dev.id, dev.time->size(), n);
      const double step = dev.srate > 0.0 ? 1.0 / dev.srate : 1.0;
      // At 250 Hz sample 500 lands on 2.0 s; without a positive rate the sample index itself is
      // the time. Multiplying by the index keeps rounding errors from adding up.
      for (std::size_t i = 0; i < n; ++i)
        b.timestamps.push_back(dev.srate > 0.0 ? static_cast<double>(i) * step : static_cast<double>(i));
    }
    auto names = std::make_shared<std::vector<std::string>>();
    auto types = std::make_shared<std::vector<std::string>>();
    auto units = std::make_shared<std::vector<std::string>>();
    for (const auto& ch : dev.channels) {
      names->push_back(ch.name);
      types->push_back(ch.kind);
      units->push_back(ch.unit);
    }
    b.channel_names = std::move(names);
    b.channel_types = std::move(types);
    b.channel_units = std::move(units);
    b.samples.resize(c);
    // Values lie channel after channel: 2 channels and 6 values give n = 3, and channel 1 takes
    // values 3 to 5.
    for (std::size_t i = 0; i < c; ++i) b.samples[i].append(dev.data.data() + i * n, n);
    // The device's copy is no longer needed; giving it back keeps the peak near one extra copy.
    decltype(dev.data)().swap(dev.data);
    b.sampling_rate = dev.srate;
    b.total_samples = n;
    b.revision = 1;
    out.buffers.insert_or_assign(id, std::move(b));
    out.streams.push_back(id);
  }
  return out;
}

namespace {
bool still_current(const state::AppState& s, const std::string& path, std::uint64_t stamp) {
  return s.viewer_source_mode.kind == state::ViewerSourceMode::Kind::File && s.viewer_source_mode.path == path &&
         s.viewer_source_mode.review_request_id == stamp;
}
}  // namespace

namespace {
// Measures the write-lock hold of one install.
struct HoldTimer {
  double* out;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~HoldTimer() {
    if (out) *out = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
};
}  // namespace

void run_file_load(const std::string& path, const state::StateHandle& st, std::uint64_t requested_at_ms,
                   double* lock_hold_ms) {
  auto loaded = windowing::refuse_unusable_rates(tavrin::io::db::load::load_db(path));
  if (!loaded) {
    auto g = state::write_state(st);
    // A late failure must not replace the status of a newer request, so it is dropped without a
    // log entry.
    if (!still_current(*g, path, requested_at_ms)) return;
    std::string err = loaded.error().to_string();
    logging::warn(kTarget, "Viewer file mode load failed for {}: {}", path, err);
    g->fail_file_review(std::string(kOpenFailedPrefix) + err);
    return;
  }
  // Built before the lock, so readers wait only for the moves below.
  PreparedLoad prepared = prepare_buffers(*loaded);
  auto g = state::write_state(st);
  // Started once the lock is held and declared after it, so it is destroyed first: the time
  // excludes the wait for the lock, and the early returns below are measured too.
  HoldTimer timer{lock_hold_ms};
  // Checked under the same lock as the install, so no other writer can change the request in
  // between.
  if (!still_current(*g, path, requested_at_ms)) return;
  if (prepared.buffers.empty()) {
    logging::warn(kTarget,
                  "Viewer file mode: {} parsed OK but contained no data streams (no devices with non-empty channels)",
                  path);
    g->fail_file_review("No data streams in selected file");
    return;
  }
  // The count is read before the next call moves the buffers out.
  logging::info(kTarget, "Viewer file mode loaded {} device(s) from {}", prepared.buffers.size(), path);
  g->show_file_review(std::move(prepared.buffers), std::move(prepared.markers), std::move(prepared.streams),
                      "Reviewing file: " + file_name_for_status(path));
}

}  // namespace plexa::viewer::file_mode
