#include "viewer/fetch.hpp"

#include "state/state.hpp"
#include "tavrin/io/db/poller.hpp"
#include "viewer/window.hpp"
#include "viewer/window_key.hpp"
#include "viewer/placement.hpp"
#include "viewer/rate.hpp"
#include "viewer/live_clean.hpp"
#include "viewer/signal/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plexa::viewer::fetch {

std::string choose_stream(const std::string& current, const std::optional<std::string>& preferred,
                          const std::vector<std::string>& keys) {
  auto listed = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  if (!current.empty() && listed(current)) return current;
  if (preferred && listed(*preferred)) return *preferred;
  return keys.empty() ? std::string() : keys.front();
}

namespace {
std::pair<double, double> minimums(std::string_view tab) {
  if (tab == "fNIRS") return {0.01, 0.01};
  if (tab == "EOG") return {0.1, 0.1};
  return {0.3, 0.1};
}
double clamp_range(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}
}  // namespace

void sanitize_stored_profile(ModalityProfile& p, std::string_view tab) {
  auto [min_low, width] = minimums(tab);
  if (!(p.filter_low >= min_low)) p.filter_low = min_low;
  if (!(p.filter_high > p.filter_low)) p.filter_high = p.filter_low + width;
  p.sensitivity = clamp_range(p.sensitivity, 0.0, 2.0);
  p.scale = clamp_range(p.scale, 0.1, 3.0);
}

ModalityProfile rate_corrected(ModalityProfile p, std::string_view tab, double srate) {
  if (!(srate > 0)) return p;
  auto [min_low, width] = minimums(tab);
  (void)min_low;
  double nyq = srate * 0.5;
  p.filter_high = std::min(p.filter_high, std::max(nyq - 0.5, p.filter_low + width));
  if (tab != "fNIRS" && p.notch_freq >= nyq) p.notch_freq = std::max(nyq - 1.0, 1.0);
  return p;
}

bool same_request(const std::optional<CleanRequest>& a, const std::optional<CleanRequest>& b) {
  if (!a || !b) return !a && !b;
  return a->band_low == b->band_low && a->band_high == b->band_high && a->notch.has_value() == b->notch.has_value() &&
         (!a->notch || *a->notch == *b->notch) && a->atar == b->atar;
}

namespace {
using Poller = tavrin::DatabasePoller;

// First sample time of the first row after `clock` (local_clock order), and that row's clock; none
// past the last row (or when that row cannot be read).
std::optional<double> first_time_after(Poller& poller, const DbFetchPlan& plan, double clock,
                                       double* row_clock = nullptr) {
  auto b = poller.poll_samples_until(plan.stream_key, plan.channel_count, clock, clock);
  if (!b || !*b || (*b)->time.empty()) return std::nullopt;
  if (row_clock) *row_clock = (*b)->max_local_clock;
  return (*b)->time.front();
}

// A clock c such that the first row after c starts at or before `t` and the rows after it start
// after `t`; -inf when the first row already starts after `t`. The rows are stored in local_clock
// order and their sample times grow with it, so this bisects over the clock column, one indexed
// row per probe, instead of reading the table from its start.
double clock_before_row_starting_by(Poller& poller, const DbFetchPlan& plan, double t, double first_clock) {
  const double inf = std::numeric_limits<double>::infinity();
  auto starts_by = [&](double c) {
    auto ft = first_time_after(poller, plan, c);
    return ft && *ft <= t;
  };
  if (!starts_by(-inf)) return -inf;
  // The row after `lo` starts by t; the row after `hi` starts after t, or there is none.
  double lo = std::nextafter(first_clock, -inf);
  double step = 1.0, hi = first_clock + step;
  while (std::isfinite(hi) && starts_by(hi)) {
    lo = hi;
    step *= 2;
    hi = first_clock + step;
  }
  if (!std::isfinite(hi)) hi = std::numeric_limits<double>::max();
  for (int i = 0; i < 2100; ++i) {
    const double mid = lo / 2 + hi / 2;
    if (!(mid > lo && mid < hi)) break;
    (starts_by(mid) ? lo : hi) = mid;
  }
  return lo;
}
}  // namespace

SharedWindow resolve_plan(const DbFetchPlan& plan) {
  if (plan.db_path.empty() || plan.channel_count == 0) return nullptr;
  auto poller = tavrin::DatabasePoller::open(plan.db_path);
  if (!poller) return nullptr;
  double end = std::max(std::min(plan.end, plan.history_end), 0.0);
  double since = std::max(end - plan.window_sec, 0.0);
  // The rows are keyed by the backend's local clock, the window by sample time: find the rows
  // whose samples can fall in [since, end], then keep exactly the samples that do.
  const double inf = std::numeric_limits<double>::infinity();
  double first_clock = 0.0;
  if (!first_time_after(*poller, plan, -inf, &first_clock)) return nullptr;
  // The zero-phase display filter starts up in real samples on both sides, as a buffer cut has them.
  const double ctx = plan.srate > 0.0 && plan.context_sec > 0.0 ? plan.context_sec : 0.0;
  const double from = clock_before_row_starting_by(*poller, plan, since - ctx, first_clock);
  const double to = clock_before_row_starting_by(*poller, plan, end + ctx, first_clock);
  // The rows after `from` (the first may straddle the start) up to the one after `to`, which may
  // straddle the end; nothing later is read.
  auto block = poller->poll_samples_until(plan.stream_key, plan.channel_count, from, to);
  if (!block || !*block || (*block)->time.empty()) return nullptr;
  const auto& raw = **block;
  const std::size_t raw_total = raw.time.size();
  std::size_t first = raw_total, total = 0;
  for (std::size_t i = 0; i < raw_total; ++i) {
    if (raw.time[i] >= since && raw.time[i] <= end) {
      if (first == raw_total) first = i;
      ++total;
    } else if (first != raw_total) {
      break;
    }
  }
  // As a buffer cut: the samples in the window's seconds ending at its end, at most its count.
  const double lowest = windowing::window_first_time(end, plan.window_sec, plan.srate);
  while (total > 0 && raw.time[first] < lowest) {
    ++first;
    --total;
  }
  if (plan.srate > 0) {
    const auto count = static_cast<std::size_t>(std::max(std::llround(plan.srate * plan.window_sec), 2LL));
    if (total > count) {
      first += total - count;
      total = count;
    }
  }
  if (total == 0) return nullptr;
  const std::size_t n = total;
  const bool whole = raw.data.size() >= plan.channel_count * raw_total;
  auto part = [&](std::size_t c, std::size_t from_i, std::size_t to_i) {
    const auto base = raw.data.begin() + static_cast<std::ptrdiff_t>(c * raw_total);
    return std::vector<double>(base + static_cast<std::ptrdiff_t>(from_i), base + static_cast<std::ptrdiff_t>(to_i));
  };
  std::vector<double> times(raw.time.begin() + static_cast<std::ptrdiff_t>(first),
                            raw.time.begin() + static_cast<std::ptrdiff_t>(first + n));
  std::vector<std::vector<double>> rows(plan.channel_count), columns;
  if (whole) {
    for (std::size_t c = 0; c < plan.channel_count; ++c) rows[c] = part(c, first, first + n);
    if (ctx > 0.0) {
      for (std::size_t c = 0; c < plan.channel_count; ++c) columns.push_back(part(c, 0, raw_total));
    }
  }
  std::vector<WindowMarker> span;
  // Marker rows are keyed by the local clock too: read them all and place them by their times.
  if (auto m = poller->poll_markers(-inf)) {
    for (const auto& pm : m->markers) {
      double t = std::isfinite(pm.onset) && pm.onset > 0 ? pm.onset
                 : std::isfinite(pm.local_clock)         ? pm.local_clock
                                                         : NAN;
      if (!std::isfinite(t) || t < plan.history_start || t > plan.history_end) continue;
      std::string text = pm.description;
      bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
      span.push_back({blank ? std::string("Marker") : text, t});
    }
  }
  double wend = std::max(end, since), wstart = wend - plan.window_sec;
  std::vector<WindowMarker> in_window;
  for (const auto& m : span) {
    if (m.time >= wstart && m.time <= wend) in_window.push_back(m);
  }
  auto all = std::make_shared<const std::vector<WindowMarker>>(std::move(span));
  auto routing = windowing::build_channel_routing(0, plan.channel_count, *plan.names, *plan.types, *plan.units);
  auto w = windowing::build_window_data_from_channels(plan.battery, plan.test_signal, plan.total_samples,
                                                      std::move(times), routing, std::move(rows), {}, plan.history_end,
                                                      wend, plan.srate, all, std::move(in_window), {});
  if (!w) return nullptr;
  if (!columns.empty())
    windowing::attach_read_contexts(*w, columns, routing, first, first + n, ctx, plan.srate, raw.time);
  return std::make_shared<const WindowData>(std::move(*w));
}

namespace {
SharedWindow resolve(WindowOutcome&& o) {
  // Made non-const so that a later frame may take its arrays back once it is the only holder.
  if (auto* d = std::get_if<WindowData>(&o)) return std::make_shared<WindowData>(std::move(*d));
  if (auto* p = std::get_if<DbFetchPlan>(&o)) return resolve_plan(*p);
  return nullptr;
}

const char* kTabOrder[] = {"EEG", "EOG", "EMG", "ECG", "fNIRS"};

// The shown stream's buffer: its time span, whether it stalled, its rate and its tabs.
void read_buffer(const state::AppState& st, const std::string& key, bool live, FetchRuntime& rt, FetchResult& r) {
  auto it = st.live.signal_buffers.find(key);
  if (it == st.live.signal_buffers.end()) return;
  const auto& buf = it->second;
  if (auto placed = windowing::placed_span(st, key)) {
    // Stamps that are not numbers or go back: the span their samples were placed on.
    r.timeline_start = placed->first;
    r.timeline_end = placed->second;
    r.stamps_placed = true;
  } else if (!buf.timestamps.empty()) {
    r.timeline_start = buf.timestamps.front();
    r.timeline_end = buf.timestamps.back();
  }
  const auto now = std::chrono::steady_clock::now();
  if (rt.samples_stream != key || rt.samples_seen != buf.total_samples) {
    rt.samples_stream = key;
    rt.samples_seen = buf.total_samples;
    rt.samples_grew_at = now;
  } else if (live && !buf.timestamps.empty() &&
             now - rt.samples_grew_at >= std::chrono::duration<double>(kStallSeconds)) {
    r.stalled_since = buf.timestamps.back();
  }
  const auto rate = windowing::effective_rate(buf, buf.timestamps.size());
  r.srate = rate.rate;
  r.claimed_srate = rate.claimed;
  for (const char* tab : kTabOrder) {
    if (std::any_of(buf.channel_types->begin(), buf.channel_types->end(),
                    [&](const std::string& t) { return windowing::tab_for_type(t) == std::string_view(tab); })) {
      r.tabs.emplace_back(tab);
    }
  }
}

// A live stream's timeline spans the history the database keeps, not only the buffer.
void read_live_span(const state::AppState& st, const std::string& key, FetchResult& r) {
  if (r.stamps_placed) return;
  if (auto it = st.live.live_history_spans.find(key); it != st.live.live_history_spans.end()) {
    r.timeline_start = it->second.first;
    r.timeline_end = it->second.second;
  }
}

void read_device(const state::AppState& st, const std::string& key, FetchResult& r) {
  if (const auto* d = windowing::device_record(st, key)) {
    r.montage_label = d->montage_label;
    r.test_signal = d->test_signal;
  }
}

// Stream labels, rebuilt only when the devices or the key list change.
void refresh_stream_labels(const state::AppState& st, FetchRuntime& rt) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : st.live.signal_buffers) keys.push_back(k);
  if (rt.stream_labels && rt.stream_labels_rev == st.devices_info_rev() && rt.stream_labels_keys == keys) return;
  auto m = std::make_shared<std::map<std::string, std::string>>();
  if (st.devices_info().is_object()) {
    for (const auto& k : keys) {
      const auto* d = windowing::device_record(st, k);
      (*m)[k] = (d ? d->display_name : k) + " | " + k;
    }
  }
  rt.stream_labels = m;
  rt.stream_labels_rev = st.devices_info_rev();
  rt.stream_labels_keys = std::move(keys);
}

// A newly opened file starts paused at its end; a followed view stands at the newest sample, a
// paused one inside the timeline.
void place_view(FetchRuntime& rt, ViewerCaches& caches, std::optional<std::uint64_t> file_request, FetchResult& r) {
  if (file_request) {
    if (*file_request != rt.source_generation) {
      rt.source_generation = *file_request;
      rt.follow_live = false;
      rt.paused_view_end = r.timeline_end;
      caches.invalidate_history();
    }
  } else {
    rt.source_generation = 0;
  }
  if (rt.follow_live) {
    rt.paused_view_end = r.timeline_end;
  } else {
    rt.paused_view_end = std::clamp(rt.paused_view_end, r.timeline_start, std::max(r.timeline_start, r.timeline_end));
  }
  r.paused_at_fetch = !rt.follow_live;
}

// The active tab is one the stream has; its stored profile is sanitised and this frame's working
// copy corrected for the rate.
void settle_profile(ViewerSettings& s, FetchResult& r) {
  if (!r.tabs.empty() && std::find(r.tabs.begin(), r.tabs.end(), s.runtime.active_tab) == r.tabs.end()) {
    s.runtime.active_tab = r.tabs.front();
  } else if (r.tabs.empty()) {
    s.runtime.active_tab = "EEG";
  }
  sanitize_stored_profile(s.stored_active_profile(), s.runtime.active_tab);
  if (!(s.prefs.scale >= 0.1)) s.prefs.scale = 0.1;
  if (s.prefs.scale > 3.0) s.prefs.scale = 3.0;
  r.profile = rate_corrected(s.active_profile(), s.runtime.active_tab, r.srate);
}

// The followed window: cleaned through the live cleaner, else the cached cut while its key holds,
// else a new cut of the buffer.
SharedWindow live_window(const state::StateHandle& shared, const std::string& key, double view_end, double wsec,
                         const std::optional<CleanRequest>& clean, ViewerCaches& caches) {
  caches.history.window.reset();
  SharedWindow window;
  bool found = false;
  std::uint64_t live_key = 0;
  WindowOutcome outcome = WindowEmpty{};
  {
    auto g = state::read_state(shared);
    const auto& st = *g;
    if (auto it = st.live.signal_buffers.find(key); it != st.live.signal_buffers.end()) {
      found = true;
      const auto& we = st.live.markers.window_events;
      const auto& tl = st.live.markers.timeline;
      live_key = windowing::live_window_cache_key(
          key, it->second.revision, it->second.total_samples, st.devices_info_rev(), view_end, wsec, clean, we.size(),
          we.empty() ? 0.0 : we.back().local_clock, tl.size(), tl.empty() ? 0.0 : tl.back().local_clock);
      if (clean) {
        window = windowing::cleaned_live_window(st, key, *clean, caches.routings, caches.markers, caches.noise,
                                                caches.live_clean, view_end, wsec, live_key);
      } else if (caches.live.window && caches.live.key == live_key) {
        window = caches.live.window;
      } else {
        // The superseded live window can never be shown or matched again; when nothing else holds
        // it, its arrays take the new cut.
        SharedWindow old = std::move(caches.live.window);
        if (old && caches.prepared.source == old) caches.prepared.source.reset();
        if (old && caches.envelopes_source == old) caches.envelopes_source.reset();
        if (old && old.use_count() == 1) {
          outcome = windowing::extract_window_data(st, key, clean, caches.routings, caches.markers, view_end, wsec,
                                                   caches.noise, std::move(const_cast<WindowData&>(*old)));
        } else {
          outcome = windowing::extract_window_data(st, key, clean, caches.routings, caches.markers, view_end, wsec,
                                                   caches.noise);
        }
      }
    }
  }
  if (!window) {
    bool ready = std::holds_alternative<WindowData>(outcome);
    window = resolve(std::move(outcome));
    if (found && ready) {
      caches.live.key = live_key;
      caches.live.window = window;
    }
  }
  return window;
}

// The paused window: the cached one while the request holds; a failed read is retried after a
// second, not every frame.
SharedWindow paused_window(const state::StateHandle& shared, const std::string& key, double view_end, double wsec,
                           const std::optional<CleanRequest>& clean, ViewerCaches& caches) {
  auto& h = caches.history;
  bool valid = h.stream_key == key && std::abs(h.window_sec - wsec) < 1e-6 && std::abs(h.end - view_end) < 1e-6 &&
               same_request(h.request, clean);
  if (valid && h.window) return h.window;
  if (valid && h.last_fetch && std::chrono::steady_clock::now() - *h.last_fetch < std::chrono::seconds(1))
    return nullptr;
  WindowOutcome outcome = WindowEmpty{};
  {
    auto g = state::read_state(shared);
    outcome = windowing::extract_window_data(*g, key, clean, caches.routings, caches.markers, view_end, wsec,
                                             caches.noise, windowing::kPausedContextSec);
  }
  SharedWindow window = resolve(std::move(outcome));
  h.stream_key = key;
  h.window_sec = wsec;
  h.end = view_end;
  h.request = clean;
  h.window = window;
  if (window) {
    h.last_fetch.reset();
  } else {
    h.last_fetch = std::chrono::steady_clock::now();
  }
  return window;
}
}  // namespace

FetchResult fetch_window(const state::StateHandle& shared, ViewerSettings& s, FetchRuntime& rt,
                         std::optional<std::uint64_t> file_request) {
  FetchResult r;
  const std::string& key = s.runtime.selected_stream;
  {
    auto g = state::read_state(shared);
    const auto& st = *g;
    r.development = st.development;
    read_buffer(st, key, !file_request, rt, r);
    if (!file_request) read_live_span(st, key, r);
    read_device(st, key, r);
    refresh_stream_labels(st, rt);
  }
  s.runtime.shows_test_signal = r.test_signal;
  place_view(rt, s.caches, file_request, r);
  settle_profile(s, r);

  const double view_end = rt.follow_live ? r.timeline_end : rt.paused_view_end;
  r.clean = signal::clean_request_for(r.development, s.runtime.active_tab, r.profile);
  const double wsec = s.prefs.window_sec;
  r.window = rt.follow_live ? live_window(shared, key, view_end, wsec, r.clean, s.caches)
                            : paused_window(shared, key, view_end, wsec, r.clean, s.caches);
  // The window's own measure of the rate, where its stamps show one the claim does not.
  if (r.window) r.claimed_srate = r.window->claimed_srate;
  if (r.window && rt.follow_live) rt.paused_view_end = r.window->history_end;
  return r;
}

}  // namespace plexa::viewer::fetch
