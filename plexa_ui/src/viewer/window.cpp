#include "viewer/window.hpp"

#include "util/sampling_rate.hpp"

#include "tavrin/util/num.hpp"
#include "viewer/live_clean.hpp"
#include "viewer/placement.hpp"
#include "viewer/rate.hpp"
#include "viewer/signal/dsp.hpp"
#include "util/text.hpp"

#include "logging/log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

namespace plexa::viewer::windowing {

double window_first_time(double end, double window_sec, double srate) {
  // Half a period inside: a window of regular samples holds its count, not one more.
  return end - window_sec + (srate > 0.0 ? 0.5 / srate : 0.0);
}

namespace {

using util::ascii_lower;

using tavrin::util::saturating_u64;

constexpr const char* kTarget = "plexa_ui::ui::views::viewer::windowing";

}  // namespace

const state::records::DeviceRecord* device_record(const state::AppState& st, std::string_view key) {
  const auto& devices = st.device_records().devices;
  auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.port == key; });
  return it != devices.end() ? &*it : nullptr;
}

std::optional<WindowData> build_window_data_from_channels(
    std::optional<double> battery, bool test_signal, std::uint64_t total_samples, std::vector<double> times,
    const ChannelRouting& routing, std::vector<std::vector<double>> channels,
    std::map<std::size_t, std::vector<double>> clean, double history_end, double end, double srate,
    SharedMarkers all_markers, std::optional<std::vector<WindowMarker>> ready_markers,
    const std::vector<state::MarkerEvent>& events) {
  if (times.empty() || channels.empty()) return std::nullopt;
  WindowData w;
  auto by_time = [](const WindowMarker& a, const WindowMarker& b) { return a.time < b.time; };
  if (ready_markers) {
    w.markers = std::move(*ready_markers);
  } else {
    const double t0 = times.front(), t1 = times.back();
    for (const auto& e : events) {
      double t;
      if (std::isfinite(e.onset) && e.onset > 0.0)
        t = e.onset;
      else if (std::isfinite(e.local_clock))
        t = e.local_clock;
      else
        continue;
      if (!(t0 <= t && t <= t1)) continue;
      w.markers.push_back({util::trim(e.text).empty() ? std::string("Marker") : e.text, t});
    }
  }
  std::stable_sort(w.markers.begin(), w.markers.end(), by_time);

  for (const auto& slot : routing.impedance) {
    if (slot.index >= channels.size()) continue;
    std::optional<double> x;
    const auto& ch = channels[slot.index];
    for (auto it = ch.rbegin(); it != ch.rend(); ++it)
      if (std::isfinite(*it)) {
        x = *it;
        break;
      }
    if (x) {
      std::string u = ascii_lower(slot.unit);
      if (u.find("kohm") == std::string::npos && u.find("k\u03c9") == std::string::npos) *x /= 1000.0;
    }
    w.impedance.push_back({x, slot.label});
  }

  if (battery) {
    w.battery = battery;
  } else if (routing.battery && *routing.battery < channels.size() && !channels[*routing.battery].empty()) {
    w.battery = channels[*routing.battery].back();
  }

  auto traces_of = [&](const std::vector<RoutedSlot>& slots) {
    std::vector<ChannelTrace> out;
    for (const auto& slot : slots) {
      if (slot.index >= channels.size()) continue;
      ChannelTrace t;
      t.label = slot.label;
      t.unit = slot.unit;
      if (slot.contact && *slot.contact < channels.size()) t.contact = channels[*slot.contact];
      t.samples = std::move(channels[slot.index]);
      if (auto it = clean.find(slot.index); it != clean.end()) {
        t.clean = std::move(it->second);
        clean.erase(it);
      }
      out.push_back(std::move(t));
    }
    return out;
  };
  auto eeg = traces_of(routing.eeg);
  auto eog = traces_of(routing.eog);
  auto emg = traces_of(routing.emg);
  auto ecg = traces_of(routing.ecg);
  w.motion = traces_of(routing.motion);
  auto fnirs = traces_of(routing.fnirs);
  if (!eeg.empty()) w.tabs.emplace_back("EEG", std::move(eeg));
  if (!eog.empty()) w.tabs.emplace_back("EOG", std::move(eog));
  if (!emg.empty()) w.tabs.emplace_back("EMG", std::move(emg));
  if (!ecg.empty()) w.tabs.emplace_back("ECG", std::move(ecg));
  if (!fnirs.empty()) w.tabs.emplace_back("fNIRS", std::move(fnirs));
  w.has_impedance = !w.impedance.empty();
  w.times = std::move(times);
  w.all_markers = all_markers ? std::move(all_markers) : std::make_shared<const std::vector<WindowMarker>>();
  w.history_end = history_end;
  w.end = end;
  w.srate = srate;
  w.total_samples = total_samples;
  w.test_signal = test_signal;
  return w;
}

namespace {

struct DeviceFacts {
  std::optional<double> battery;
  bool test_signal = false;
};

DeviceFacts device_facts(const state::AppState& st, const std::string& key) {
  DeviceFacts f;
  if (const auto* d = device_record(st, key); d && d->is_object) {
    f.battery = d->battery_level;
    f.test_signal = d->test_signal;
  }
  return f;
}

std::vector<double> copy_range(const state::SampleColumn& c, std::size_t from, std::size_t to) {
  std::vector<double> v(to - from);
  c.copy_out(from, to, v.data());
  return v;
}

// Arrays of an earlier window, handed out again for the next cut.
struct ArrayPool {
  std::vector<std::vector<double>> spare;
  std::vector<double> take() {
    if (spare.empty()) return {};
    auto v = std::move(spare.back());
    spare.pop_back();
    return v;
  }
};

// As copy_range into a reused array: only a grown part is cleared before the copy.
std::vector<double> copy_range_into(std::vector<double> v, const state::SampleColumn& c, std::size_t from,
                                    std::size_t to) {
  v.resize(to - from);
  c.copy_out(from, to, v.data());
  return v;
}

void refresh_markers(const state::AppState& st, MarkerCache& cache) {
  const auto& tl = st.live.markers.timeline;
  std::pair<std::size_t, double> stamp{tl.size(), tl.empty() ? 0.0 : tl.back().local_clock};
  if (cache.stamp && cache.stamp->first == stamp.first &&
      std::bit_cast<std::uint64_t>(cache.stamp->second) == std::bit_cast<std::uint64_t>(stamp.second))
    return;
  auto all = std::make_shared<std::vector<WindowMarker>>();
  all->reserve(tl.size());
  for (const auto& e : tl) {
    double t = std::isfinite(e.onset) && e.onset > 0.0 ? e.onset : e.local_clock;
    if (!std::isfinite(t)) continue;  // a marker without a time has no place
    all->push_back({util::trim(e.text).empty() ? std::string("Marker") : e.text, t});
  }
  // In time order: the lanes are found by a binary search on it.
  std::stable_sort(all->begin(), all->end(),
                   [](const WindowMarker& a, const WindowMarker& b) { return a.time < b.time; });
  cache.all_markers = std::move(all);
  cache.stamp = stamp;
}

}  // namespace

namespace {

// Up to `want` samples of `columns` on each side of [start_index, end_index) for every tab trace,
// in the tabs' trace order, none across a gap in `times` (the stamps of the columns' samples, when
// given); `copy(col, from, to)` copies one column's part.
template <class Columns, class Times, class Copy>
void attach_contexts_from(WindowData& w, const Columns& columns, const ChannelRouting& routing, std::size_t start_index,
                          std::size_t end_index, std::size_t want, const Times& times, double srate, Copy copy) {
  std::size_t lo = start_index - std::min(want, start_index), hi = end_index + want;
  if (times.size() >= end_index) {
    hi = std::min(hi, times.size());
    for (std::size_t i = start_index; i > lo; --i)
      if (signal::is_time_gap(times[i] - times[i - 1], srate)) {
        lo = i;
        break;
      }
    for (std::size_t i = end_index; i < hi; ++i)
      if (i > 0 && signal::is_time_gap(times[i] - times[i - 1], srate)) {
        hi = i;
        break;
      }
  }
  for (const auto& [name, slots] : routed_tabs(routing)) {
    const auto* traces = w.tab(name);
    if (!traces) continue;
    std::vector<TraceContext> ctx;
    for (const auto& slot : *slots) {
      if (slot.index >= columns.size()) continue;
      const auto& col = columns[slot.index];
      TraceContext c;
      if (col.size() >= end_index) {
        c.before = copy(col, lo, start_index);
        c.after = copy(col, end_index, std::max(end_index, std::min(hi, col.size())));
      }
      ctx.push_back(std::move(c));
    }
    if (ctx.size() == traces->size()) w.contexts.emplace_back(name, std::move(ctx));
  }
}

std::size_t context_samples(double context_sec, double srate) {
  return static_cast<std::size_t>(saturating_u64(std::round(context_sec * srate)));
}

}  // namespace

namespace {
WindowOutcome extract_with_pool(const state::AppState& st, const std::string& stream_key,
                                const std::optional<CleanRequest>& clean, RoutingCache& routings, MarkerCache& markers,
                                double end, double window_sec, NoiseCache& noise, ArrayPool& pool,
                                double context_sec = 0.0, CleanInput* capture = nullptr);
}  // namespace

WindowOutcome extract_window_data(const state::AppState& st, const std::string& stream_key,
                                  const std::optional<CleanRequest>& clean, RoutingCache& routings,
                                  MarkerCache& markers, double end, double window_sec, NoiseCache& noise,
                                  double context_sec) {
  ArrayPool pool;
  return extract_with_pool(st, stream_key, clean, routings, markers, end, window_sec, noise, pool, context_sec);
}

WindowOutcome extract_window_data(const state::AppState& st, const std::string& stream_key,
                                  const std::optional<CleanRequest>& clean, RoutingCache& routings,
                                  MarkerCache& markers, double end, double window_sec, NoiseCache& noise,
                                  WindowData&& recycle) {
  ArrayPool pool;
  pool.spare.push_back(std::move(recycle.times));
  auto give = [&](std::vector<ChannelTrace>& traces) {
    // Empty arrays would only take the place of a sized one.
    for (auto& t : traces)
      if (t.samples.capacity() > 0) pool.spare.push_back(std::move(t.samples));
  };
  for (auto& [name, traces] : recycle.tabs) give(traces);
  give(recycle.motion);
  return extract_with_pool(st, stream_key, clean, routings, markers, end, window_sec, noise, pool);
}

namespace {
ChannelRouting& routing_for(const state::AppState& st, const std::string& stream_key, const state::SignalBuffer& buf,
                            RoutingCache& routings) {
  if (auto r = routings.find(stream_key); r != routings.end() && r->second.devices_rev == st.devices_info_rev() &&
                                          r->second.channel_count == buf.samples.size())
    return r->second;
  return routings[stream_key] = build_channel_routing(st.devices_info_rev(), buf.samples.size(), *buf.channel_names,
                                                      *buf.channel_types, *buf.channel_units);
}

// An end a step of whole windows reached, widened by its rounding: the sample whose stamp it names
// belongs to the window ending there, so stepping back skips none.
double within_rounding(double end) { return end + std::abs(end) * 4.0 * std::numeric_limits<double>::epsilon(); }
}  // namespace

namespace {
// The window of stamps in [end - window_sec, end] ending at end_index of `ts` (the stamps the
// samples are placed by), at most `count` samples by the rate the stamps show. With a placement its markers are placed as its stamps are.
template <class Times>
WindowOutcome cut_at(const state::AppState& st, const std::string& stream_key, const state::SignalBuffer& buf,
                     const Times& ts, std::size_t end_index, double end, double history_end,
                     const std::optional<CleanRequest>& clean, RoutingCache& routings, MarkerCache& markers,
                     double window_sec, NoiseCache& noise, ArrayPool& pool, double context_sec, CleanInput* capture,
                     const std::vector<state::MarkerEvent>* events, const Placement* placed) {
  StreamRate rate = placed ? StreamRate{1.0 / placed->period, std::nullopt} : effective_rate(buf, end_index);
  if (placed && buf.sampling_rate > 0.0 && rate.rate != buf.sampling_rate) rate.claimed = buf.sampling_rate;
  const double srate = rate.rate;
  // The samples whose stamps fall in the window's seconds, and never more than the rate gives it: a
  // gap inside keeps its room, and stamps denser than the rate size nothing.
  std::size_t start_index =
      static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.begin() + static_cast<std::ptrdiff_t>(end_index),
                                                window_first_time(end, window_sec, srate)) -
                               ts.begin());
  if (srate > 0.0) {
    // A window draws a line: two samples at least, as the count rule has it, but none from across
    // a gap (a window inside a gap holds nothing).
    const double reach = window_first_time(end, window_sec, srate) - std::max(10.0 / srate, 0.25);
    while (start_index > 0 && start_index + 2 > end_index && ts[start_index - 1] >= reach) --start_index;
    const std::uint64_t count = std::max<std::uint64_t>(saturating_u64(std::round(window_sec * srate)), 2);
    // Repeated samples share one place: they hold no seconds of the window, so they add to its count.
    const std::uint64_t held = count + (placed ? repeated_within(*placed, start_index, end_index) : 0);
    start_index = std::max(start_index, end_index > held ? end_index - static_cast<std::size_t>(held) : 0);
  }
  if (start_index >= end_index) return WindowEmpty{};
  std::vector<double> times = pool.take();
  times.assign(ts.begin() + static_cast<std::ptrdiff_t>(start_index),
               ts.begin() + static_cast<std::ptrdiff_t>(end_index));
  std::vector<std::vector<double>> channels;
  channels.reserve(buf.samples.size());
  for (const auto& col : buf.samples)
    channels.push_back(col.size() >= end_index ? copy_range_into(pool.take(), col, start_index, end_index)
                                               : std::vector<double>{});

  ChannelRouting* routing = &routing_for(st, stream_key, buf, routings);
  refresh_markers(st, markers);
  std::map<std::size_t, std::vector<double>> cleaned;
  if (clean && capture) {
    *capture = capture_clean(buf, stream_key, *clean, *routing, start_index, end_index, noise, srate);
  } else if (clean) {
    CleanOutput done =
        run_clean(capture_clean(buf, stream_key, *clean, *routing, start_index, end_index, noise, srate));
    noise.key = done.noise_key;
    noise.noise_sigma = done.sigma;
    cleaned = std::move(done.cleaned);
  }
  const DeviceFacts facts = device_facts(st, stream_key);
  SharedMarkers all = markers.all_markers;
  std::optional<std::vector<WindowMarker>> ready;
  if (placed) {
    // Markers sit on the stamp clock: each goes where the run of stamps holding its time was placed.
    auto moved = std::make_shared<std::vector<WindowMarker>>();
    for (const auto& m : *markers.all_markers)
      if (auto t = placed_time(*placed, m.time)) moved->push_back({m.text, *t});
    std::stable_sort(moved->begin(), moved->end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    ready.emplace();
    for (const auto& m : *moved)
      if (times.front() <= m.time && m.time <= times.back()) ready->push_back(m);
    all = std::move(moved);
  }
  static const std::vector<state::MarkerEvent> kNoEvents;
  // The stream's count up to the window's last sample, not the buffer's: a live window cut at an end
  // read before the buffer grew holds none of the newest samples, and the filter and the sweep
  // continue from the count.
  const std::size_t after_end = buf.timestamps.size() > end_index ? buf.timestamps.size() - end_index : 0;
  const std::uint64_t total = buf.total_samples > after_end ? buf.total_samples - after_end : 0;
  auto w = build_window_data_from_channels(facts.battery, facts.test_signal, total, std::move(times), *routing,
                                           std::move(channels), std::move(cleaned), history_end, end, srate, all,
                                           std::move(ready), events ? *events : kNoEvents);
  if (!w) return WindowEmpty{};
  w->claimed_srate = rate.claimed;
  if (context_sec > 0.0 && srate > 0.0)
    attach_contexts_from(*w, buf.samples, *routing, start_index, end_index, context_samples(context_sec, srate), ts,
                         srate, copy_range);
  if (placed) {
    w->time_problem = stamp_problem(*placed, start_index, end_index);
    w->placed_span = std::pair{placed->times.front(), placed->times.back()};
  }
  return std::move(*w);
}

// A window of a stream whose stamps needed placing: by the requested position on the placed stamps.
WindowOutcome cut_placed(const state::AppState& st, const std::string& stream_key, const state::SignalBuffer& buf,
                         const Placement& placed, const std::optional<CleanRequest>& clean, RoutingCache& routings,
                         MarkerCache& markers, double end, double window_sec, NoiseCache& noise, ArrayPool& pool,
                         double context_sec, CleanInput* capture) {
  const auto& ts = placed.times;
  if (ts.empty()) return WindowEmpty{};
  const double first = ts.front(), last = ts.back();
  if (!(end > 0.0)) end = last;
  end = std::clamp(end, first, last);
  const std::size_t end_index =
      static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), within_rounding(end)) - ts.begin());
  return cut_at(st, stream_key, buf, ts, end_index, end, last, clean, routings, markers, window_sec, noise, pool,
                context_sec, capture, nullptr, &placed);
}
}  // namespace

namespace {
WindowOutcome extract_with_pool(const state::AppState& st, const std::string& stream_key,
                                const std::optional<CleanRequest>& clean, RoutingCache& routings, MarkerCache& markers,
                                double end, double window_sec, NoiseCache& noise, ArrayPool& pool, double context_sec,
                                CleanInput* capture) {
  auto bit = st.live.signal_buffers.find(stream_key);
  if (bit == st.live.signal_buffers.end()) return WindowEmpty{};
  const state::SignalBuffer& buf = bit->second;
  if (buf.timestamps.empty() || buf.samples.empty()) return WindowEmpty{};
  if (auto problem = util::sampling_rate_problem(buf.sampling_rate)) {
    // The stream is skipped; every frame asks again, so the log says it once.
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::uint64_t>> reported;
    bool first;
    {
      std::lock_guard lock(mutex);
      first = reported.emplace(stream_key, std::bit_cast<std::uint64_t>(buf.sampling_rate)).second;
    }
    if (first) logging::warn(kTarget, "Viewer: stream {} skipped: {}", stream_key, *problem);
    return WindowEmpty{};
  }
  const Placement* placed = placement_for(stream_key, buf);
  if (placed)
    return cut_placed(st, stream_key, buf, *placed, clean, routings, markers, end, window_sec, noise, pool, context_sec,
                      capture);
  const auto& ts = buf.timestamps;
  const double first = ts.front(), last = ts.back();
  double history_start = first, history_end = last;
  if (auto h = st.live.live_history_spans.find(stream_key); h != st.live.live_history_spans.end()) {
    history_start = h->second.first;
    history_end = h->second.second;
  }
  if (!(end > 0.0)) end = last;
  const DeviceFacts facts = device_facts(st, stream_key);
  // The database, when it holds samples from before the buffer, also serves a window (or the
  // context its filter starts up in) that the buffer's oldest end would cut short: the buffer is
  // trimmed by whole blocks while the view is paused, so such a cut would start up inside the window.
  const bool from_database =
      end < first || (context_sec > 0.0 && history_start < first && end - window_sec - context_sec < first);
  if (st.live_db_path && st.viewer_source_mode.is_live() && from_database) {
    DbFetchPlan plan;
    plan.battery = facts.battery;
    plan.db_path = *st.live_db_path;
    plan.stream_key = stream_key;
    plan.names = buf.channel_names;
    plan.types = buf.channel_types;
    plan.units = buf.channel_units;
    plan.channel_count = buf.samples.size();
    plan.srate = effective_rate(buf, ts.size()).rate;
    plan.total_samples = buf.total_samples;
    plan.end = end;
    plan.window_sec = window_sec;
    plan.history_end = history_end;
    plan.history_start = history_start;
    plan.test_signal = facts.test_signal;
    plan.context_sec = context_sec;
    return plan;
  }
  end = std::clamp(end, first, last);
  const std::size_t end_index =
      static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), within_rounding(end)) - ts.begin());
  const auto events = st.viewer_source_mode.is_live() ? &st.live.markers.window_events : &st.live.markers.timeline;
  return cut_at(st, stream_key, buf, ts, end_index, end, history_end, clean, routings, markers, window_sec, noise, pool,
                context_sec, capture, events, nullptr);
}
}  // namespace

WindowOutcome extract_for_clean(const state::AppState& st, const std::string& stream_key, const CleanRequest& clean,
                                RoutingCache& routings, MarkerCache& markers, double end, double window_sec,
                                NoiseCache& noise, CleanInput& capture) {
  ArrayPool pool;
  return extract_with_pool(st, stream_key, clean, routings, markers, end, window_sec, noise, pool, 0.0, &capture);
}

void attach_read_contexts(WindowData& w, const std::vector<std::vector<double>>& columns, const ChannelRouting& routing,
                          std::size_t start_index, std::size_t end_index, double context_sec, double srate,
                          std::span<const double> times) {
  if (!(context_sec > 0.0) || !(srate > 0.0)) return;
  attach_contexts_from(w, columns, routing, start_index, end_index, context_samples(context_sec, srate), times, srate,
                       [](const std::vector<double>& col, std::size_t from, std::size_t to) {
                         return std::vector<double>(col.begin() + static_cast<std::ptrdiff_t>(from),
                                                    col.begin() + static_cast<std::ptrdiff_t>(to));
                       });
}

}  // namespace plexa::viewer::windowing
