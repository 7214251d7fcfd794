/*
 * Tails one recording database from its own thread and moves what it reads into the shared
 * application state. run_db_poller() builds a Poller, whose run() opens the file and then repeats
 * cycle(): look at the state, read metadata, samples and markers from the database, apply them
 * under a write lock. A generation counter shared with the caller retires the thread, and it is
 * checked again under the write lock so that a replaced poller does not apply its batch. Failures
 * collect in surfaced_, whose newest text is shown. The registry g_held lets a stop wait until the
 * file is released.
 */
#include "backend/db_poller/worker.hpp"

#include "backend/db_poller/live_buffers.hpp"
#include "backend/log.hpp"
#include "platform/repaint.hpp"
#include "util/json_limits.hpp"

#include <tavrin/io/db/npy.hpp>
#include <tavrin/io/db/poller.hpp>
#include <tavrin/io/db/summary.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

namespace plexa::backend::db_poller::worker {
namespace {

namespace L = log;
using live_buffers::ActiveDeviceInfo;
using live_buffers::ActiveList;
using live_buffers::BatchEntry;
using namespace std::chrono_literals;
using tavrin::io::db::poller::DatabasePoller;

// Failures of poll_samples for one device since it last delivered rows. An empty successful poll
// in between neither counts nor resets, unless rows_appended is set: 10 failures, an empty poll
// and 22 more failures reach the default surface_at of 32.
struct FailureStreak {
  std::uint32_t failures = 0;
  bool surfaced = false;
  // A failure that keeps repeating is logged when it starts, then at most once per repeat_log_every.
  std::chrono::steady_clock::time_point last_log{};
  // Rows stepped past since the last warning that counted them; samples() adds what step_rows()
  // returns and zeroes the sum once good rows turn up.
  std::uint64_t skipped_rows = 0;
  // Rows were stepped past and good ones appended in the cycle that surfaced the failure: the next
  // successful poll ends the streak, so the text is seen for at least one cycle.
  bool rows_appended = false;
};

// Which source a surfaced failure belongs to; each source clears only its own.
struct OpenSource {
  // A tag without data, so two of them are equal. In Source the held alternative is compared
  // first, which keeps a tag from matching a device key, however that is spelled.
  bool operator==(const OpenSource&) const = default;
};
struct MarkerSource {
  bool operator==(const MarkerSource&) const = default;
};
using Source = std::variant<OpenSource, MarkerSource, std::string>;

std::atomic<int> g_running{0};

// The paths pollers hold open, one entry per poller.
std::mutex g_held_mutex;
// One condition variable serves the waiters for different paths, so a release wakes them together
// and each looks for its own path again.
std::condition_variable g_held_cv;
// A multiset, because an old generation and its successor can hold the same file for a moment; the
// path counts as released when its last entry is gone.
std::multiset<std::string> g_held;

void hold(const std::string& path) {
  std::lock_guard lock(g_held_mutex);
  g_held.insert(path);
}
void let_go(const std::string& path) {
  {
    std::lock_guard lock(g_held_mutex);
    // Erasing through the iterator removes one entry; erasing by value would drop those of other
    // pollers on the same path too.
    if (auto it = g_held.find(path); it != g_held.end()) g_held.erase(it);
  }
  g_held_cv.notify_all();
}

// A stop of the recording in `path` on its way or answered and not yet read back.
bool stop_of(const state::AppState& s, const std::string& path) {
  const auto& last = s.recording_outcome.last;
  if (!last || last->start || s.recording_file != path) return false;
  const auto p = last->outcome.phase;
  return p == state::CommandPhase::Sent || p == state::CommandPhase::Answered;
}

// Stops at the maximum instead of wrapping. The counters are compared with 1 and with a threshold
// by equality, so a wrapped one would log and surface the same failure again.
std::uint32_t bump(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

// One generation's reader of one file, used from the single thread that calls run(). Its own
// fields therefore need no lock, while g_held and the state behind st_ do. gen_ is fixed at
// construction; the counter it is compared with moves on.
class Poller {
 public:
  Poller(state::StateHandle st, std::string path, std::shared_ptr<std::atomic<std::uint64_t>> generation,
         std::uint64_t gen, const PollerConfig& cfg)
      : st_(std::move(st)), path_(std::move(path)), counter_(std::move(generation)), gen_(gen), cfg_(cfg) {}

  // Whichever way run() ends, the entry in g_held has to go with it, or wait_released() would run
  // into its limit.
  ~Poller() { close(); }

  void run() {
    if (!open()) return;
    for (;;) {
      if (state::shutdown_requested()) {
        L::info(L::kPoller, "DB poller: shutdown flag observed, exiting gen={}", gen_);
        return;
      }
      if (!cycle()) return;
      if (state::shutdown_requested()) {
        L::info(L::kPoller, "DB poller: shutdown flag observed, exiting gen={}", gen_);
        return;
      }
    }
  }

 private:
  bool gen_current() const { return counter_->load() == gen_; }
  // Writes land only while this generation is current, the link is up and the viewer shows live data.
  bool may_write(const state::AppState& s) const {
    return gen_current() && s.connection.is_connected && s.viewer_source_mode.is_live();
  }

  // Shows the failure surfaced last among those that still stand. If a device fails first and the
  // markers after it, the marker text shows; once the markers recover, the device's text comes
  // back.
  void publish_error(state::AppState& s) {
    if (surfaced_.empty())
      s.live.db_poller_error.reset();
    else
      s.live.db_poller_error = surfaced_.back().second;
  }
  // A source has at most one entry. Surfacing it again moves it to the back, which makes its text
  // the one shown.
  void surface(const Source& src, std::string msg) {
    std::erase_if(surfaced_, [&](const auto& e) { return e.first == src; });
    surfaced_.emplace_back(src, std::move(msg));
    auto g = state::write_state(st_);
    if (may_write(*g)) publish_error(*g);
  }
  void recover(const Source& src) {
    auto n = surfaced_.size();
    std::erase_if(surfaced_, [&](const auto& e) { return e.first == src; });
    // Nothing was surfaced for this source, so the write lock is not taken.
    if (n == surfaced_.size()) return;
    auto g = state::write_state(st_);
    if (may_write(*g)) publish_error(*g);
  }

  // Tries until the file opens or the poller has to end; false means that the thread is finished.
  // Since the wait has no limit of its own, shutdown, generation and connection are looked at anew
  // in each round.
  bool open() {
    std::uint32_t attempts = 0;
    for (;;) {
      if (state::shutdown_requested()) {
        L::info(L::kPoller, "DB poller: shutdown during open, exiting gen={}", gen_);
        return false;
      }
      if (!gen_current()) {
        L::info(L::kPoller, "DB poller: generation changed during open, exiting gen={}", gen_);
        return false;
      }
      {
        auto g = state::read_state(st_);
        if (!g->connection.is_connected) {
          L::info(L::kPoller, "DB poller: is_connected=false during open, exiting gen={}", gen_);
          return false;
        }
      }
      {
        auto g = state::read_state(st_);
        // While a stop of this file is under way it is not opened at all, and the waiting does not
        // count as a failed attempt.
        if (stop_of(*g, path_)) {
          std::this_thread::sleep_for(cfg_.cycle);
          continue;
        }
      }
      auto p = DatabasePoller::open(path_);
      if (p) {
        poller_.emplace(std::move(*p));
        hold(path_);
        if (attempts > 0)
          L::info(L::kPoller, "DB poller: opened {} after {} failed attempts (gen={})", L::peer(path_), attempts, gen_);
        else
          L::info(L::kPoller, "DB poller: opened {} (gen={})", L::peer(path_), gen_);
        surfaced_.clear();
        auto g = state::write_state(st_);
        // Asks for the generation alone, so an old open error goes away even while the viewer is
        // not showing live data.
        if (gen_current()) g->live.db_poller_error.reset();
        return true;
      }
      attempts = bump(attempts);
      if (attempts == 1)
        L::warn(L::kPoller, "DB poller: failed to open {}: {} (gen={}), retrying", L::peer(path_),
                L::peer(p.error().to_string()), gen_);
      // By equality, so one call of open() surfaces the failure once. With the defaults that is
      // the 20th attempt, after 19 waits of 500 ms: about 9.5 s plus the time the attempts take.
      if (attempts == cfg_.open_surface_at) {
        auto msg = fmt::format("DB poller failed to open {}: {}", path_, p.error().to_string());
        L::error(L::kPoller, "{} (gen={})", L::peer(msg), gen_);
        surfaced_.assign(1, {OpenSource{}, msg});
        auto g = state::write_state(st_);
        if (may_write(*g)) {
          g->live.clear();
          g->live.db_poller_error = msg;
        }
      }
      std::this_thread::sleep_for(cfg_.open_retry);
      if (state::shutdown_requested()) {
        L::info(L::kPoller, "DB poller: shutdown during open, exiting gen={}", gen_);
        return false;
      }
    }
  }

  void close() {
    if (!poller_) return;
    // The connection goes before the entry in g_held. The other way round, wait_released() could
    // report the path free while the file is still open here.
    poller_.reset();
    let_go(path_);
  }

  // Reads the summary for the devices in `wish`, at most once in 2 s however many cycles ask. A
  // device the summary does not list yet stays in the next wish and is tried again. One that is
  // listed without usable metadata goes into no_metadata_, and this poller does not ask for it
  // again.
  void metadata(const std::vector<std::string>& wish) {
    if (wish.empty()) return;
    auto now = std::chrono::steady_clock::now();
    if (last_meta_ && now - *last_meta_ < 2s) return;
    // Taken before the read, so that a failing read is held to the same pace.
    last_meta_ = now;
    auto sum = tavrin::io::db::summary::read_summary(path_);
    if (!sum) {
      if (!summary_warned_) {
        summary_warned_ = true;
        L::warn(L::kPoller, "DB poller: read_summary for stream metadata failed: {} (gen={}), retrying",
                L::peer(sum.error().to_string()), gen_);
      }
      return;
    }
    std::vector<std::pair<std::string, std::shared_ptr<const stream_metadata::StreamMetadata>>> kept;
    for (const auto& d : sum->devices) {
      if (std::find(wish.begin(), wish.end(), d.id) == wish.end()) continue;
      std::shared_ptr<const stream_metadata::StreamMetadata> md;
      if (d.metadata_json) {
        auto j = util::parse_json(*d.metadata_json);
        if (j && j->is_object()) {
          if (auto m = stream_metadata::StreamMetadata::from_json(*j))
            md = std::make_shared<const stream_metadata::StreamMetadata>(std::move(*m));
        }
      }
      if (md) {
        kept.emplace_back(d.id, std::move(md));
      } else {
        L::info(L::kPoller, "DB poller: no usable stream metadata for {} (gen={})", L::peer(d.id), gen_);
        no_metadata_.insert(d.id);
      }
    }
    if (kept.empty()) return;
    auto g = state::write_state(st_);
    // Nothing is lost when the write is refused: the live map still lacks these devices, so a
    // later wish names them again.
    if (!may_write(*g)) return;
    for (auto& [k, v] : kept) g->live.stream_metadata[k] = std::move(v);
  }

  // Rows after `last`, one at a time, so that a row that never decodes can be stepped past. Returns
  // the number of rows skipped; decoded rows go into the batch.
  std::uint64_t step_rows(const ActiveDeviceInfo& dev, double& last, std::vector<BatchEntry>& batch) {
    // The key comes from the backend: it names a table only after the same check as every other reader.
    if (!tavrin::io::db::validate_device_id(*dev.stream_key)) return 0;
    auto& conn = poller_->conn();
    auto stmt =
        conn.prepare_cached(fmt::format("SELECT data, time, local_clock FROM {} WHERE local_clock > ? "
                                        "ORDER BY local_clock ASC LIMIT {}",
                                        tavrin::io::db::quoted_table("data_", *dev.stream_key), cfg_.step_rows));
    if (!stmt || !stmt->bind_f64(1, last)) return 0;
    const std::size_t n = dev.channels_count;
    BatchEntry out{dev, {}, {}};
    std::vector<std::vector<double>> cols(n);
    std::uint64_t skipped = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto clock = stmt->column_f64(2);
      // Without a clock `last` cannot move past this row, so the loop ends here.
      if (!clock) break;
      auto data = stmt->column_blob(0);
      auto time = stmt->column_blob(1);
      bool ok = false;
      if (data && time) {
        auto d = tavrin::io::db::npy::read_npy_f64(*data);
        auto t = tavrin::io::db::npy::read_npy_f64(*time);
        // A row is used when its data divides into whole samples for n channels and there is one
        // time per sample: with n = 4, 40 values need 10 times.
        if (d && t && d->values.size() % n == 0 && t->values.size() == d->values.size() / n) {
          const std::size_t k = t->values.size();
          // Sorts the values by channel from either storage order. For n = 2 and k = 3, sample 0
          // of channel 1 is values[1] in Fortran order and values[3] in C order.
          for (std::size_t c = 0; c < n; ++c)
            for (std::size_t i = 0; i < k; ++i)
              cols[c].push_back(d->fortran_order ? d->values[i * n + c] : d->values[c * k + i]);
          out.time.insert(out.time.end(), t->values.begin(), t->values.end());
          ok = true;
        }
      }
      skipped += !ok;
      // Moves for bad rows as well as good ones, even when none of them can be used; this is what
      // gets the next poll_samples past them.
      last = std::max(last, *clock);
    }
    if (out.time.empty()) return skipped;
    out.data.reserve(n * out.time.size());
    // Channels are laid end to end across the rows read: two rows of 3 samples give 6 values of
    // channel 0, then 6 of channel 1.
    for (auto& c : cols) out.data.insert(out.data.end(), c.begin(), c.end());
    batch.push_back(std::move(out));
    return skipped;
  }

  // Ends the streak and withdraws its text if one was surfaced; the flag is read before the reset
  // clears it. As the count falls to 0, a new failure needs surface_at polls again before rows are
  // stepped past.
  void recovered(const std::string& key, FailureStreak& s) {
    if (s.failures > 0)
      L::info(L::kPoller, "DB poller: poll_samples for {} recovered after {} failed polls (gen={})", L::peer(key),
              s.failures, gen_);
    bool was = s.surfaced;
    s = FailureStreak{};
    if (was) recover(Source{key});
  }

  // Polls one device from last_clock_[key] on, which is 0.0 for a key met for the first time.
  // `last` and `s` refer into the maps, so an advance made here or in step_rows() is where the
  // next cycle starts. Below surface_at a failure is simply retried from the same clock; from
  // there on step_rows() reads row by row.
  void samples(const ActiveDeviceInfo& dev, std::vector<BatchEntry>& batch) {
    const std::string& key = *dev.stream_key;
    double& last = last_clock_[key];
    auto& s = streaks_[key];
    auto r = poller_->poll_samples(key, dev.channels_count, last);
    if (!r) {
      auto now = std::chrono::steady_clock::now();
      s.failures = bump(s.failures);
      if (s.failures == 1) {
        L::warn(L::kPoller, "DB poller: poll_samples failed for {}: {} (gen={})", L::peer(key),
                L::peer(r.error().to_string()), gen_);
        s.last_log = now;
      }
      // By equality, once per streak. With the defaults and polls failing back to back, that is 31
      // pauses of 30 ms after the first failure, roughly a second.
      if (s.failures == cfg_.surface_at) {
        auto msg = fmt::format("DB poller failed to read samples from {} for device {}: {}", path_, key,
                               r.error().to_string());
        L::error(L::kPoller, "{} (gen={})", L::peer(msg), gen_);
        s.surfaced = true;
        s.last_log = now;
        surface(Source{key}, std::move(msg));
      }
      // A row that keeps failing must not stop the device for the rest of the session.
      if (s.failures >= cfg_.surface_at) {
        const auto before = batch.size();
        std::uint64_t skipped = step_rows(dev, last, batch);
        s.skipped_rows += skipped;
        skipped_rows_ += skipped;
        if (batch.size() > before) {
          if (s.skipped_rows)
            L::warn(L::kPoller, "DB poller: stepped past {} undecodable row(s) of {} ({} in total, gen={})",
                    s.skipped_rows, L::peer(key), skipped_rows_, gen_);
          s.skipped_rows = 0;
          // In the cycle that surfaced the text, rows found set rows_appended and leave it
          // standing; from the next failure on, rows end the streak at once. With 32, the 32nd
          // failure keeps the text and the 33rd clears it.
          if (s.failures > cfg_.surface_at) {
            recovered(key, s);
            return;
          }
          s.rows_appended = true;
        }
      }
      if (s.failures > 1 && now - s.last_log >= cfg_.repeat_log_every) {
        L::warn(L::kPoller,
                "DB poller: poll_samples for {} still failing ({} failed polls, {} row(s) stepped past): {} (gen={})",
                L::peer(key), s.failures, s.skipped_rows, L::peer(r.error().to_string()), gen_);
        s.last_log = now;
      }
      return;
    }
    // Only rows really appended end a failure; an empty poll after stepping past bad rows does not.
    const bool rows = *r && !(*r)->time.empty();
    if (rows || s.rows_appended) recovered(key, s);
    if (!rows) return;
    last = (*r)->max_local_clock;
    batch.push_back(BatchEntry{dev, std::move((*r)->data), std::move((*r)->time)});
  }

  // false: the thread ends.
  bool cycle() {
    if (!gen_current()) {
      L::info(L::kPoller, "DB poller: generation changed, exiting gen={}", gen_);
      return false;
    }
    {
      auto g = state::read_state(st_);
      if (!g->connection.is_connected) {
        L::info(L::kPoller, "DB poller: is_connected=false, exiting");
        return false;
      }
      if (stop_of(*g, path_)) {
        if (poller_)
          L::info(L::kPoller, "DB poller: letting go of {} while it is stopped (gen={})", L::peer(path_), gen_);
        // Runs in every cycle of the stop; once the file is closed, close() does nothing.
        close();
        std::this_thread::sleep_for(cfg_.cycle);
        return true;
      }
      if (!g->viewer_source_mode.is_live()) {
        std::this_thread::sleep_for(cfg_.cycle);
        return true;
      }
    }
    // Back after a stop that did not end the recording: on from where it was.
    if (!poller_ && !open()) return false;
    bool live;
    std::vector<std::string> wish;
    std::optional<nlohmann::json> info;
    {
      auto g = state::read_state(st_);
      live = g->viewer_source_mode.is_live();
      if (!repaint_ && g->repaint_ctx) repaint_ = g->repaint_ctx;
      // The record is copied only when its revision has moved; otherwise the list built earlier is
      // used again.
      if (!active_ || active_rev_ != g->devices_info_rev()) {
        info = g->devices_info();
        active_rev_ = g->devices_info_rev();
      }
    }
    // Built outside the lock: whatever the record holds, the GUI thread never waits on it.
    if (info) active_ = live_buffers::build_active_list(*info);
    {
      auto g = state::read_state(st_);
      for (const auto& d : *active_)
        if (!d.is_marker() && !g->live.stream_metadata.contains(*d.stream_key) && !no_metadata_.contains(*d.stream_key))
          wish.push_back(*d.stream_key);
    }
    metadata(wish);

    std::set<std::string> seen;
    std::vector<BatchEntry> batch;
    for (const auto& d : *active_) {
      seen.insert(*d.stream_key);
      if (d.is_marker()) continue;
      samples(d, batch);
    }
    // marker_ids_ keeps the ids of devices that left, so their tables go on being read. A new id
    // asks for a rescan, because its table may hold markers older than last_marker_clock_, which a
    // normal poll would pass over.
    for (const auto& d : *active_) {
      if (d.is_marker() && std::find(marker_ids_.begin(), marker_ids_.end(), *d.stream_key) == marker_ids_.end()) {
        marker_ids_.push_back(*d.stream_key);
        rescan_pending_ = true;
      }
    }
    std::vector<state::MarkerEvent> markers;
    bool rescan_ok = false;
    if (!marker_ids_.empty()) read_markers(markers, rescan_ok);
    // A device that comes back later starts from clock 0.0 with a clean streak.
    std::erase_if(last_clock_, [&](const auto& kv) { return !seen.contains(kv.first); });
    std::erase_if(streaks_, [&](const auto& kv) { return !seen.contains(kv.first); });
    // A device that left takes its surfaced error with it.
    for (auto it = surfaced_.begin(); it != surfaced_.end();) {
      auto* k = std::get_if<std::string>(&it->first);
      if (k && !seen.contains(*k)) {
        it = surfaced_.erase(it);
        // The state still shows the old text. The flag makes the last write of a cycle publish
        // again, and it stays set until such a write is allowed.
        owner_left_ = true;
      } else {
        ++it;
      }
    }

    if (!live) {
      std::this_thread::sleep_for(cfg_.cycle);
      return true;
    }
    bool changed = false;
    if (!batch.empty()) {
      auto g = state::write_state(st_);
      // The reads took time without the lock, and a successor may have taken over meanwhile; rows
      // of this file must not land among its data.
      if (!gen_current()) {
        L::info(L::kPoller, "DB poller: generation changed mid-batch, dropping {} updates gen={}", batch.size(), gen_);
        return false;
      }
      if (may_write(*g)) {
        live_buffers::apply_sample_batch(*g, batch);
        changed = true;
      }
    }
    // A rescan that found nothing is passed on too, so that apply_markers learns it took place.
    if (!markers.empty() || rescan_ok) {
      auto g = state::write_state(st_);
      if (!gen_current()) {
        L::info(L::kPoller, "DB poller: generation changed mid-batch, dropping markers gen={}", gen_);
        return false;
      }
      if (may_write(*g)) {
        changed = changed || !markers.empty() || rescan_ok;
        live_buffers::apply_markers(*g, std::move(markers), rescan_ok, last_marker_clock_, path_);
      }
    }
    {
      auto g = state::write_state(st_);
      if (!gen_current()) {
        L::info(L::kPoller, "DB poller: generation changed before retain, exiting gen={}", gen_);
        return false;
      }
      if (may_write(*g)) {
        if (owner_left_) {
          publish_error(*g);
          owner_left_ = false;
        }
        live_buffers::prune(*g, seen);
      }
    }
    if (changed) repaint();
    std::this_thread::sleep_for(cfg_.cycle);
    return true;
  }

  // Polls the tables of marker_ids_ together, from clock 0.0 for a rescan. rescan_pending_ falls
  // only after a successful poll, so a failed rescan is repeated in the next cycle.
  void read_markers(std::vector<state::MarkerEvent>& out, bool& rescan_ok) {
    const bool rescan = rescan_pending_;
    double since = rescan ? 0.0 : last_marker_clock_;
    auto r = tavrin::io::db::poller::poll_markers_impl(poller_->conn(), marker_ids_, poller_->table_names(), since);
    if (!r) {
      marker_failures_ = bump(marker_failures_);
      if (marker_failures_ == 1)
        L::warn(L::kPoller, "DB poller: marker polling failed: {} (gen={})", L::peer(r.error().to_string()), gen_);
      if (marker_failures_ == cfg_.surface_at) {
        auto msg = fmt::format("DB poller failed to read markers from {}: {}", path_, r.error().to_string());
        L::error(L::kPoller, "{} (gen={})", L::peer(msg), gen_);
        marker_surfaced_ = true;
        surface(Source{MarkerSource{}}, std::move(msg));
      }
      return;
    }
    last_marker_clock_ = r->max_local_clock;
    rescan_pending_ = false;
    rescan_ok = rescan;
    if (marker_failures_ > 0)
      L::info(L::kPoller, "DB poller: marker polling recovered after {} failed polls (gen={})", marker_failures_, gen_);
    if (marker_surfaced_) recover(Source{MarkerSource{}});
    marker_failures_ = 0;
    marker_surfaced_ = false;
    out.reserve(r->markers.size());
    for (auto& m : r->markers) out.push_back(state::MarkerEvent{std::move(m.description), m.local_clock, m.onset});
  }

  // Spaces repaints about 50 ms apart. With the last one at 0 ms, a change at 30 ms asks for one
  // in 20 ms and leaves last_repaint_ alone; a change at 60 ms asks for one at once.
  void repaint() {
    if (!repaint_) return;
    auto now = std::chrono::steady_clock::now();
    if (!last_repaint_ || now - *last_repaint_ >= 50ms) {
      repaint_->request_data_repaint_after(0ms);
      last_repaint_ = now;
    } else {
      repaint_->request_data_repaint_after(
          std::chrono::duration_cast<std::chrono::milliseconds>(*last_repaint_ + 50ms - now));
    }
  }

  state::StateHandle st_;
  std::string path_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::uint64_t gen_;
  PollerConfig cfg_;
  std::optional<DatabasePoller> poller_;
  // Newest local_clock read per stream key, kept while the device is in the active list.
  std::map<std::string, double> last_clock_;
  std::map<std::string, FailureStreak> streaks_;
  std::vector<std::string> marker_ids_;
  bool rescan_pending_ = false;
  ActiveList active_;
  std::uint64_t active_rev_ = 0;
  std::set<std::string> no_metadata_;
  std::optional<platform::RepaintHandle> repaint_;
  std::vector<std::pair<Source, std::string>> surfaced_;
  bool owner_left_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_meta_;
  bool summary_warned_ = false;
  std::uint32_t marker_failures_ = 0;
  bool marker_surfaced_ = false;
  double last_marker_clock_ = 0.0;
  std::optional<std::chrono::steady_clock::time_point> last_repaint_;
  std::uint64_t skipped_rows_ = 0;
};

}  // namespace

int pollers_running() { return g_running.load(); }

int holding(const std::string& path) {
  std::lock_guard lock(g_held_mutex);
  return static_cast<int>(g_held.count(path));
}

// The condition is tested before the first wait, so a path that nobody holds gives true at once.
// After a timeout the result is false and the path may still be open.
bool wait_released(const std::string& path, std::chrono::milliseconds limit) {
  std::unique_lock lock(g_held_mutex);
  return g_held_cv.wait_for(lock, limit, [&] { return !g_held.contains(path); });
}

void run_db_poller(state::StateHandle st, std::string db_path, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                   std::uint64_t gen, const PollerConfig& cfg) {
  g_running.fetch_add(1);
  // Declared before the Poller and so destroyed after it: the count falls once the database is
  // closed and the path let go, also when run() throws.
  struct Done {
    ~Done() { g_running.fetch_sub(1); }
  } done;
  Poller p(std::move(st), std::move(db_path), std::move(generation), gen, cfg);
  p.run();
}

}  // namespace plexa::backend::db_poller::worker
