/*
 * Turns devices_info JSON into a checked device list and folds polled samples and markers into the
 * live part of AppState. build_active_list gives a device exactly channels_count names, types and
 * units, and apply_sample_batch slices its channel-major data by that same count. Appended samples
 * then pass three limits in turn: a sample cap from the claimed rate, a time span, and a byte
 * budget shared by all buffers. apply_markers looks at the oldest stamp still buffered, so its
 * result depends on the samples applied before it. AppState isn't locked here, so a caller needs
 * exclusive access to it during these calls.
 */
#include "backend/db_poller/live_buffers.hpp"

#include "backend/log.hpp"
#include "backend/text.hpp"
#include "util/sampling_rate.hpp"
#include "util/text.hpp"

#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <mutex>

namespace plexa::backend::db_poller::live_buffers {
namespace {

using text::member;

// Process-wide and not reset here; the exchange lets just one caller see false, even if two
// threads overflow together.
std::atomic<bool> g_timeline_warned{false};

void cap_timeline(std::vector<state::MarkerEvent>& t) {
  if (t.size() <= state::kMarkerTimelineCap) return;
  // Erasing from the front keeps the newest entries only if the vector runs oldest first.
  t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t.size() - state::kMarkerTimelineCap));
  if (!g_timeline_warned.exchange(true))
    log::warn(log::kPoller,
              "timeline_markers exceeded cap of {} entries; oldest are being dropped (item 177). Further overflows "
              "silenced for this session.",
              state::kMarkerTimelineCap);
}

// The window never holds more than the timeline.
void cap_window(std::vector<state::MarkerEvent>& w) {
  if (w.size() > state::kMarkerTimelineCap)
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(w.size() - state::kMarkerTimelineCap));
}

std::mutex g_absurd_mutex;
std::set<std::string> g_absurd_warned;

// Logs a key once, however often its record is rejected. The size test comes first, so after 1024
// keys further ones are neither stored nor logged, and ever-changing keys can't grow the set.
void warn_absurd(const std::string& key, const std::string& why) {
  std::lock_guard lock(g_absurd_mutex);
  if (g_absurd_warned.size() < 1024 && g_absurd_warned.insert(key).second)
    log::warn(log::kPoller, "DB poller: skipping device {}: {}", log::peer(key), why);
}

// A NaN gives way to the other argument. Plain std::min(NaN, 5) returns NaN, which would then
// stick in a running minimum.
double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

}  // namespace

// A single channel of another type makes the stream a signal, as does a positive rate or an empty
// type list.
bool ActiveDeviceInfo::is_marker() const {
  if (srate > 0 || channel_types->empty()) return false;
  for (const auto& t : *channel_types)
    if (!util::ascii_iequals(t, "marker")) return false;
  return true;
}

// Null or a non-array gives an empty list. Elements that aren't strings are left out and later
// ones move up: ["Fp1", 7, "Cz"] puts Cz at index 1.
std::vector<std::string> parse_string_list(const Json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The result is never null. A bad record is skipped on its own, so the other devices still get
// through.
ActiveList build_active_list(const Json& info) {
  auto list = std::make_shared<std::vector<ActiveDeviceInfo>>();
  if (!info.is_object()) return list;
  for (const auto& [key, v] : info.items()) {
    if (!v.is_object()) continue;
    auto names = parse_string_list(member(v, "channels"));
    if (names.empty()) names = parse_string_list(member(v, "active_channel_names"));
    auto types = parse_string_list(member(v, "channels_type"));
    auto units = parse_string_list(member(v, "channels_unit"));
    std::size_t count = 0;
    // A negative or fractional count is ignored and the lists decide alone. The bound is tested on
    // the 64-bit value, before the cast to size_t.
    if (const Json* c = member(v, "channels_count"); c && c->is_number_unsigned()) {
      const auto raw = c->get<std::uint64_t>();
      // A count beyond any real device would size every per-channel list and buffer of the poller.
      if (raw > kMaxChannels) {
        warn_absurd(key, fmt::format("channels_count {} exceeds {}", raw, kMaxChannels));
        continue;
      }
      count = static_cast<std::size_t>(raw);
    }
    // The longest source wins and the others are padded: 2 names, 4 types and a count of 3 give n
    // = 4, with CH3 and CH4 added as names.
    std::size_t n = std::max({names.size(), types.size(), units.size(), count});
    if (n == 0) continue;
    if (n > kMaxChannels) {
      warn_absurd(key, fmt::format("{} channel entries exceed {}", n, kMaxChannels));
      continue;
    }
    for (size_t i = names.size(); i < n; ++i) names.push_back(fmt::format("CH{}", i + 1));
    types.resize(n, "Unknown");
    units.resize(n, "unknown");
    double srate = 0;
    if (const Json* s = member(v, "srate"); s && s->is_number()) srate = s->get<double>();
    ActiveDeviceInfo dev{std::make_shared<const std::string>(key),
                         std::make_shared<const std::vector<std::string>>(std::move(names)),
                         std::make_shared<const std::vector<std::string>>(std::move(types)),
                         std::make_shared<const std::vector<std::string>>(std::move(units)),
                         n,
                         srate};
    // File review refuses such a rate too; here it would size the buffer past any memory.
    if (!dev.is_marker()) {
      if (auto problem = util::sampling_rate_problem(srate)) {
        warn_absurd(key, *problem);
        continue;
      }
    }
    list->push_back(std::move(dev));
  }
  return list;
}

std::size_t buffer_capacity(double srate) {
  // Written as a negation so that NaN takes this branch too.
  if (!(srate > 0)) return 150'000;
  // Clamping before the cast keeps even an infinite rate convertible to size_t. 250 Hz gives 75
  // 000 samples; 1 Hz gives 300, raised to 500.
  const double p = std::min(srate, util::kMaxSamplingRate) * 300.0;
  return std::max<std::size_t>(500, static_cast<std::size_t>(p));
}

std::size_t held_bytes(const state::SignalBuffer& b) {
  std::size_t n = b.timestamps.held_bytes();
  for (const auto& c : b.samples) n += c.held_bytes();
  return n;
}

std::size_t held_bytes(const state::AppState& s) {
  std::size_t n = 0;
  for (const auto& [key, b] : s.live.signal_buffers) n += held_bytes(b);
  return n;
}

namespace {

// Cuts the same number of rows from the stamps and each column, so an index still means the same
// instant in all of them. Columns must be as long as the stamps.
void drop_oldest(state::SignalBuffer& b, std::size_t drop) {
  const auto d = static_cast<std::ptrdiff_t>(std::min(drop, b.timestamps.size()));
  b.timestamps.erase(b.timestamps.begin(), b.timestamps.begin() + d);
  for (auto& col : b.samples) col.erase(col.begin(), col.begin() + d);
}

// Past 375 s of time stamps, back to the last 300 s (stamps out of order or not finite trim nothing
// here; the byte budget still holds them).
void trim_by_time(state::SignalBuffer& b) {
  const auto& t = b.timestamps;
  // The 75 s of slack makes trims occasional instead of one per batch. Stamps from 0 to 376 s give
  // a cutoff of 76 s.
  if (t.size() < 2 || !(t.back() - t.front() > kHeldSeconds * 1.25)) return;
  const double cutoff = t.back() - kHeldSeconds;
  std::size_t drop = 0;
  while (drop + 1 < t.size() && t[drop] < cutoff) ++drop;
  drop_oldest(b, drop);
}

// The largest buffers give up their oldest samples, and the blocks those held, until all fit three
// quarters of the budget.
void trim_to_budget(state::AppState& s, std::size_t budget) {
  std::size_t total = held_bytes(s);
  if (total <= budget) return;
  // The goal lies below the budget, so the next small append doesn't trim again. Dividing first
  // avoids overflow for a huge budget.
  const std::size_t goal = budget / 4 * 3;
  // At most one round per buffer, so the loop ends even if freeing rows doesn't lower the total
  // enough.
  for (std::size_t round = 0; total > goal && round < s.live.signal_buffers.size(); ++round) {
    state::SignalBuffer* big = nullptr;
    std::size_t big_bytes = 0;
    for (auto& [key, b] : s.live.signal_buffers)
      if (const std::size_t n = held_bytes(b); n > big_bytes) big = &b, big_bytes = n;
    if (!big || big->timestamps.empty()) break;
    // Bytes per row across stamps and all columns, spare room included. With 1000 bytes in 10 rows
    // a row costs 100, so an excess of 250 rounds up to 3 dropped rows.
    const std::size_t row = std::max<std::size_t>(big_bytes / big->timestamps.size(), 1);
    const std::size_t excess = total - goal;
    drop_oldest(*big, std::min(big->timestamps.size(), (excess + row - 1) / row));
    // held_bytes also counts blocks that are merely kept, so without shrinking the total might not
    // fall.
    big->timestamps.shrink_to_fit();
    for (auto& col : big->samples) col.shrink_to_fit();
    // The buffer cut may belong to another device than the one just appended to, so its change is
    // marked here.
    ++big->revision;
    total = held_bytes(s);
  }
}

}  // namespace

// Each entry needs at least one stamp, as front() and back() are read below, and channels_count
// times k values in data.
void apply_sample_batch(state::AppState& s, std::vector<BatchEntry>& batch, std::size_t byte_budget) {
  for (auto& e : batch) {
    const auto& dev = e.device;
    const std::string& key = *dev.stream_key;
    const std::size_t n = dev.channels_count, k = e.time.size();
    auto it = s.live.signal_buffers.find(key);
    if (it == s.live.signal_buffers.end()) {
      log::debug(log::kPoller, "DB poller: new device streaming data: {}", log::peer(key));
      it = s.live.signal_buffers.emplace(key, state::SignalBuffer{}).first;
    }
    auto& b = it->second;
    // Old rows can't line up with a different channel count, so the buffer starts afresh. The
    // revision isn't reset and goes on rising.
    if (b.samples.size() != n) {
      b.samples.assign(n, {});
      b.timestamps.clear();
      b.total_samples = 0;
    }
    b.sampling_rate = dev.srate;
    // Compares the strings, not the pointers: build_active_list allocates new lists on each call,
    // and equal ones leave the held pointer in place.
    if (*b.channel_names != *dev.channel_names) b.channel_names = dev.channel_names;
    if (*b.channel_types != *dev.channel_types) b.channel_types = dev.channel_types;
    if (*b.channel_units != *dev.channel_units) b.channel_units = dev.channel_units;
    for (std::size_t c = 0; c < n; ++c) {
      // Channel c occupies k values from c * k on; with k = 50, channel 2 starts at 100.
      const double* src = e.data.data() + c * k;
      b.samples[c].insert(b.samples[c].end(), src, src + k);
    }
    b.timestamps.insert(b.timestamps.end(), e.time.begin(), e.time.end());
    // Counts samples received, not held: trimming doesn't lower it, and it stops at the maximum
    // instead of wrapping.
    b.total_samples = b.total_samples > UINT64_MAX - k ? UINT64_MAX : b.total_samples + k;
    const std::size_t cap = buffer_capacity(dev.srate);
    const std::size_t len = b.timestamps.size();
    // With a cap of 75 000, nothing is cut until the length passes 93 750; then it returns to 75
    // 000.
    if (len > cap && len - cap > cap / 4) drop_oldest(b, len - cap);
    trim_by_time(b);
    ++b.revision;
    trim_to_budget(s, byte_budget);
    // The span only widens here, so it still covers samples already trimmed from the buffer.
    auto span = s.live.live_history_spans.find(key);
    if (span == s.live.live_history_spans.end()) {
      s.live.live_history_spans.emplace(key, std::make_pair(e.time.front(), e.time.back()));
    } else {
      span->second.first = nan_min(span->second.first, e.time.front());
      span->second.second = nan_max(span->second.second, e.time.back());
    }
  }
}

// A rescan replaces both lists, even with nothing; otherwise markers are appended. The timeline
// takes them all, the window only those that keep accepts.
void apply_markers(state::AppState& s, std::vector<state::MarkerEvent> markers, bool rescan, double last_clock,
                   const std::string& db_path) {
  const double cutoff = std::max(last_clock - 300.0, 0.0);
  // A buffer holds up to 375 s: a paused window that far back still shows its pulses, so their
  // markers stay as long as the samples they sit on.
  double oldest = std::numeric_limits<double>::infinity();
  // With no samples held, oldest stays infinite and the cutoff alone decides for finite times.
  for (const auto& [key, b] : s.live.signal_buffers)
    if (!b.timestamps.empty()) oldest = nan_min(oldest, b.timestamps.front());
  auto keep = [&](const state::MarkerEvent& e) {
    if (e.local_clock >= cutoff) return true;
    // A usable onset takes precedence over the clock. With cutoff 700 and oldest 640, an event at
    // clock 650 stays if its onset is 645 and goes if it is 630.
    const double at = std::isfinite(e.onset) && e.onset > 0.0 ? e.onset : e.local_clock;
    return at >= oldest;
  };
  auto& m = s.live.markers;
  if (rescan) {
    m.window_events.clear();
    for (const auto& e : markers)
      if (keep(e)) m.window_events.push_back(e);
    cap_window(m.window_events);
    // Moves the markers away, so the window must have copied its share before this.
    m.timeline = std::move(markers);
    cap_timeline(m.timeline);
    m.timeline_db_path = db_path;
    return;
  }
  // Without new markers the window isn't filtered again; older entries stay until the next ones
  // arrive.
  if (markers.empty()) return;
  m.window_events.insert(m.window_events.end(), markers.begin(), markers.end());
  // Runs over the whole window, since entries kept earlier may have fallen behind the new cutoff.
  std::erase_if(m.window_events, [&](const state::MarkerEvent& e) { return !keep(e); });
  cap_window(m.window_events);
  m.timeline.insert(m.timeline.end(), std::make_move_iterator(markers.begin()), std::make_move_iterator(markers.end()));
  cap_timeline(m.timeline);
  if (m.timeline_db_path != db_path) m.timeline_db_path = db_path;
}

// An empty set clears both maps. Marker lists are untouched, and a key that returns later starts a
// new buffer and span.
void prune(state::AppState& s, const std::set<std::string>& seen) {
  std::erase_if(s.live.signal_buffers, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::erase_if(s.live.live_history_spans, [&](const auto& kv) { return !seen.contains(kv.first); });
}

}  // namespace plexa::backend::db_poller::live_buffers
