#include "viewer/window.hpp"

#include "util/sampling_rate.hpp"

#include "tavrin/util/num.hpp"
#include "viewer/live_clean.hpp"
#include "viewer/signal/helpers.hpp"
#include "util/text.hpp"

#include "logging/log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <tuple>

namespace plexa::viewer::data {

namespace {

using util::ascii_lower;

using tavrin::util::saturating_u64;

constexpr const char* kTarget = "plexa_ui::ui::views::viewer::data";

}  // namespace

const state::records::DeviceRecord* device_record(const state::AppState& st, std::string_view key) {
  const auto& devices = st.device_records().devices;
  auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.port == key; });
  return it != devices.end() ? &*it : nullptr;
}

std::optional<double> stamp_rate(const state::SampleColumn& ts, std::size_t end_index, double claimed) {
  constexpr std::size_t kSteps = 2048;
  end_index = std::min(end_index, ts.size());
  const std::size_t from = end_index > kSteps + 1 ? end_index - kSteps - 1 : 0;
  std::size_t steps = 0;
  double span = 0.0;
  for (std::size_t i = from + 1; i < end_index; ++i) {
    const double dt = ts[i] - ts[i - 1];
    // Equal stamps (a block stamped once) count as steps of no length.
    if (!(dt >= 0.0) || signal::is_time_gap(dt, claimed)) continue;
    ++steps;
    span += dt;
  }
  if (steps < 16 || !(span > 0.0)) return std::nullopt;
  const double r = static_cast<double>(steps) / span;
  if (!std::isfinite(r)) return std::nullopt;
  const double unit = std::pow(10.0, std::floor(std::log10(r)) - 2.0);
  return std::round(r / unit) * unit;
}

StreamRate effective_rate(const state::SignalBuffer& buf, std::size_t end_index) {
  StreamRate out{buf.sampling_rate, std::nullopt};
  if (!(buf.sampling_rate > 0.0)) return out;
  const auto shown = stamp_rate(buf.timestamps, end_index, buf.sampling_rate);
  if (!shown || std::abs(*shown - buf.sampling_rate) <= kRateTolerance * buf.sampling_rate) return out;
  out.rate = std::min(*shown, kMaxSamplingRate);
  out.claimed = buf.sampling_rate;
  return out;
}

// One rule for live streams and files.
static_assert(kMaxSamplingRate == util::kMaxSamplingRate);
std::optional<std::string> sampling_rate_problem(double srate) { return util::sampling_rate_problem(srate); }

tavrin::Result<tavrin::io::models::DeviceMap> refuse_unusable_rates(
    tavrin::Result<tavrin::io::models::DeviceMap> loaded) {
  if (!loaded) return loaded;
  for (const auto& [id, dev] : *loaded) {
    if (auto problem = sampling_rate_problem(dev.srate))
      return tavrin::fail(tavrin::TavrinError::invalid_parameter("stream " + id + ": " + *problem));
  }
  return loaded;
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

std::uint64_t clean_pad(double srate, const CleanRequest& req) {
  return saturating_u64(srate * std::max(2.0 * req.atar.clamped().window_sec, 6.0));
}

// Copies what cleaning the window [start_index, end_index) reads, so the work can run without the lock.
CleanInput capture_clean(const state::SignalBuffer& buf, const std::string& key, const CleanRequest& req,
                         const ChannelRouting& routing, std::size_t start_index, std::size_t end_index,
                         const NoiseCache& noise, double srate) {
  CleanInput in;
  in.request = req;
  in.srate = srate;
  in.start_index = start_index;
  in.end_index = end_index;
  std::set<std::size_t> seen;
  for (const auto* list : {&routing.eeg, &routing.eog, &routing.emg, &routing.ecg, &routing.fnirs})
    for (const auto& s : *list)
      if (seen.insert(s.index).second) in.chans.push_back(s.index);
  SipHasher13 h;
  h.write_str(key);
  h.write_f64(req.band_low);
  h.write_f64(req.band_high);
  h.write_u64(req.notch ? std::bit_cast<std::uint64_t>(*req.notch) : 0);
  h.write_u64(in.chans.size());
  h.write_u64(in.srate > 0.0 ? saturating_u64(static_cast<double>(buf.total_samples) / (2.0 * in.srate)) : 0);
  in.noise_key = h.finish();
  if (noise.key == in.noise_key && noise.noise_sigma) in.known_sigma = noise.noise_sigma;
  const std::uint64_t pad = clean_pad(in.srate, req);
  const std::size_t start_ext = start_index > pad ? start_index - static_cast<std::size_t>(pad) : 0;
  const std::size_t end_ext = end_index + static_cast<std::size_t>(std::min<std::uint64_t>(pad, SIZE_MAX - end_index));
  in.base = start_ext;
  if (!in.known_sigma) {
    const std::uint64_t span = saturating_u64(in.srate * 60.0);
    in.base = std::min(in.base, end_index > span ? end_index - static_cast<std::size_t>(span) : std::size_t{0});
  }
  in.copied.resize(in.chans.size());
  for (std::size_t i = 0; i < in.chans.size(); ++i) {
    const std::size_t c = in.chans[i];
    if (c >= buf.samples.size() || buf.samples[c].size() < end_index) continue;
    in.copied[i] = copy_range(buf.samples[c], in.base, std::min(end_ext, buf.samples[c].size()));
  }
  return in;
}

}  // namespace

// Zero-phase band-pass (and notch) plus ATAR over a context-padded copy of each cleaned channel.
CleanOutput run_clean(const CleanInput& in) {
  CleanOutput out;
  out.noise_key = in.noise_key;
  const CleanRequest& req = in.request;
  const double srate = in.srate;
  const AtarParams p = req.atar.clamped();
  const std::uint64_t pad = clean_pad(srate, req);
  const std::size_t start_index = in.start_index, end_index = in.end_index;
  auto slice = [&](std::size_t i, std::size_t from, std::size_t to) {
    const auto& v = in.copied[i];
    return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(from - in.base),
                               v.begin() + static_cast<std::ptrdiff_t>(std::min(to, in.base + v.size()) - in.base));
  };
  const std::optional<std::pair<double, double>> band = std::pair{req.band_low, req.band_high};
  auto design = [&] {
    return signal::build_causal_template(band, req.notch.has_value(), srate, req.notch.value_or(0.0));
  };
  if (in.known_sigma) {
    out.sigma = in.known_sigma;
  } else if (auto f = design()) {
    const std::uint64_t span = saturating_u64(srate * 60.0);
    std::uint64_t count = 0;
    double sum = 0.0, sq = 0.0;
    for (std::size_t i = 0; i < in.chans.size(); ++i) {
      if (in.copied[i].empty()) continue;
      std::size_t from = end_index > span ? end_index - static_cast<std::size_t>(span) : 0;
      auto x = slice(i, from, end_index);
      f->filtfilt(x);
      for (double v : x)
        if (std::isfinite(v)) {
          ++count;
          sum += v;
          sq += v * v;
        }
    }
    if (count > 0) {
      const double n = static_cast<double>(count);
      const double var = std::max(sq / n - (sum / n) * (sum / n), 0.0);
      if (var > 0.0) out.sigma = std::sqrt(var);
    }
  }
  if (!out.sigma || in.chans.empty() || !(srate > 0.0)) return out;
  const double sigma = *out.sigma;
  auto filter = design();
  if (!filter) return out;
  const std::size_t start_ext = start_index > pad ? start_index - static_cast<std::size_t>(pad) : 0;
  const std::size_t end_ext = end_index + static_cast<std::size_t>(std::min<std::uint64_t>(pad, SIZE_MAX - end_index));
  const std::size_t offset = start_index - start_ext;
  const std::size_t len = end_index - start_index;
  const double k1 = sigma * p.k1_scale;
  const std::size_t min_len =
      static_cast<std::size_t>(std::max<std::uint64_t>(saturating_u64(srate * p.window_sec), 2));
  for (std::size_t i = 0; i < in.chans.size(); ++i) {
    if (in.copied[i].empty()) continue;
    auto x = slice(i, start_ext, end_ext);
    filter->filtfilt(x);
    if (k1 > 0.0 && x.size() >= min_len) {
      if (auto cfg = req.atar.config(srate, k1, p.k2_ratio * k1)) {
        if (auto cleaned = signal::atar_edge_padded(x, *cfg)) x = std::move(*cleaned);
      }
    }
    if (x.size() < offset + len) continue;
    out.cleaned[in.chans[i]] = std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(offset),
                                                   x.begin() + static_cast<std::ptrdiff_t>(offset + len));
  }
  return out;
}

namespace {

// The routed slots of each tab, in the order the window's tabs are built.
std::array<std::pair<const char*, const std::vector<RoutedSlot>*>, 5> routed_tabs(const ChannelRouting& routing) {
  return {{{"EEG", &routing.eeg},
           {"EOG", &routing.eog},
           {"EMG", &routing.emg},
           {"ECG", &routing.ecg},
           {"fNIRS", &routing.fnirs}}};
}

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

// Stamps a window cannot be placed by (not numbers, or going back) get places of their own: a run of
// stamps that are not numbers continues from the sample before it at the rate, and a stretch that
// jumps back follows what came before it (its stamps moved by the jump). Every sample so has a place
// after the one before, and every place can be viewed; the stretches are named where they are shown.
struct Placement {
  std::uint64_t revision = 0, total = 0;
  std::size_t size = 0;
  bool ordered = true;  // the stamps themselves are finite and in order
  std::uint64_t print = 0;
  std::vector<double> times;
  struct Stretch {
    bool not_numbers;  // else a jump back
    std::size_t from, count;
    double jump;  // seconds the stamps went back
  };
  std::vector<Stretch> stretches;
  // Runs of stamps kept in order, with the shift that places them: [lo, hi] in stamp time.
  struct Shift {
    double lo, hi, by;
  };
  std::vector<Shift> shifts;
  double period = 0.0;
};

void place(Placement& p, const state::SampleColumn& ts, double srate) {
  const std::size_t n = ts.size();
  p.times.assign(n, 0.0);
  p.stretches.clear();
  p.shifts.clear();
  double rate = srate > 0.0 ? srate : stamp_rate(ts, n, srate).value_or(1.0);
  if (auto shown = stamp_rate(ts, n, srate); shown && std::abs(*shown - rate) > kRateTolerance * rate) rate = *shown;
  const double period = 1.0 / rate;
  p.period = period;
  std::size_t first_finite = 0;
  while (first_finite < n && !std::isfinite(ts[first_finite])) ++first_finite;
  double offset = 0.0;
  const double start = first_finite < n ? ts[first_finite] - static_cast<double>(first_finite) * period : 0.0;
  bool in_nan = false;
  std::size_t last_jump = n;
  double anchor_t = start;
  std::size_t anchor_i = 0;
  auto open_shift = [&](double lo) { p.shifts.push_back({lo, lo, offset}); };
  for (std::size_t i = 0; i < n; ++i) {
    const double raw = ts[i];
    const double prev = i > 0 ? p.times[i - 1] : start - period;
    if (!std::isfinite(raw)) {
      if (!in_nan) p.stretches.push_back({true, i, 0, 0.0});
      ++p.stretches.back().count;
      in_nan = true;
      // Counted from the last sample with a stamp, not summed step by step.
      p.times[i] = anchor_t + static_cast<double>(i - anchor_i) * period;
      continue;
    }
    double t = raw + offset;
    if (t < prev || p.shifts.empty()) {
      // After stamps that are not numbers, a little back is only their placing: no jump of its own;
      // stamps that go back step after step are one stretch.
      if (t < prev && !in_nan && i > 0) {
        if (i == last_jump + 1 && !p.stretches.empty() && !p.stretches.back().not_numbers)
          p.stretches.back().jump += prev - t;
        else
          p.stretches.push_back({false, i, 0, prev - t});
        last_jump = i;
      }
      if (t < prev) {
        offset += prev + period - t;
        t = prev + period;
      }
      open_shift(raw);
    }
    in_nan = false;
    p.times[i] = t;
    anchor_t = t;
    anchor_i = i;
    p.shifts.back().hi = std::max(p.shifts.back().hi, raw);
  }
  // A jump back's stretch runs to the next problem or the end.
  for (std::size_t k = 0; k < p.stretches.size(); ++k) {
    auto& st = p.stretches[k];
    if (st.not_numbers) continue;
    st.count = (k + 1 < p.stretches.size() ? p.stretches[k + 1].from : n) - st.from;
  }
}

// The placement of a stream's stamps, kept per stream while its buffer only grows at the end.
// An end a step of whole windows reached, widened by its rounding: the sample whose stamp it names
// belongs to the window ending there, so stepping back skips none.
double within_rounding(double end) { return end + std::abs(end) * 4.0 * std::numeric_limits<double>::epsilon(); }

// Bits of the stamps at a few places, so that another buffer under the same key is not taken for it.
std::uint64_t stamp_print(const state::SampleColumn& ts, std::size_t upto) {
  SipHasher13 h;
  h.write_u64(upto);
  for (std::size_t k = 0; k < 16 && upto > 0; ++k) h.write_f64(ts[(upto - 1) * k / 15]);
  return h.finish();
}

const Placement* placement_for(const std::string& key, const state::SignalBuffer& buf) {
  static std::map<std::string, Placement> cache;
  if (cache.size() > 64) cache.clear();
  Placement& p = cache[key];
  const auto& ts = buf.timestamps;
  const std::size_t n = ts.size();
  const std::uint64_t total = buf.total_samples;
  if (p.revision == buf.revision && p.total == total && p.size == n && p.print == stamp_print(ts, n))
    return p.ordered ? nullptr : &p;
  // Samples appended since, with none dropped from the front: only they need looking at.
  const bool grew = p.ordered && p.size > 0 && total >= p.total && n >= p.size && total - p.total == n - p.size &&
                    p.print == stamp_print(ts, p.size);
  std::size_t from = grew ? p.size : 0;
  bool ordered = true;
  for (std::size_t i = from; i < n; ++i)
    if (!std::isfinite(ts[i]) || (i > 0 && ts[i] < ts[i - 1])) {
      ordered = false;
      break;
    }
  p.revision = buf.revision;
  p.total = total;
  p.size = n;
  p.ordered = ordered;
  p.print = stamp_print(ts, n);
  if (ordered) {
    p.times.clear();
    p.times.shrink_to_fit();
    p.stretches.clear();
    p.shifts.clear();
    return nullptr;
  }
  place(p, ts, buf.sampling_rate);
  return &p;
}

// Where a stamp time lies once placed, or none for a time no kept run of stamps holds.
std::optional<double> placed_time(const Placement& p, double t) {
  for (const auto& s : p.shifts)
    if (s.lo <= t && t <= s.hi) return t + s.by;
  return std::nullopt;
}

// "00:20" of a placed time from the start.
std::string clock_of(double seconds) {
  const long long s = std::llround(std::clamp(seconds, 0.0, 1e12));
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

// What is wrong with the stamps of the samples [from, to), named by where and how long.
std::optional<std::string> stamp_problem(const Placement& p, std::size_t from, std::size_t to) {
  const double period = p.period;
  std::string out;
  for (const auto& st : p.stretches) {
    if (st.from >= to || st.from + st.count <= from) continue;
    const double at = p.times[st.from] - p.times.front();
    if (!out.empty()) out += " ";
    if (st.not_numbers)
      out += fmt::format(
          "Time stamps of this stream are not numbers from {} for {:.1f} s ({} samples): they are "
          "shown in recorded order at its sampling rate.",
          clock_of(at), static_cast<double>(st.count) * period, st.count);
    else
      out += fmt::format(
          "Time stamps of this stream go back {:.1f} s at {}: the {:.1f} s after are shown behind "
          "what came before, in recorded order.",
          st.jump, clock_of(at), static_cast<double>(st.count) * period);
  }
  if (out.empty()) return std::nullopt;
  return out;
}
}  // namespace

std::optional<std::pair<double, double>> placed_span(const state::AppState& st, const std::string& stream_key) {
  auto it = st.live.signal_buffers.find(stream_key);
  if (it == st.live.signal_buffers.end() || it->second.timestamps.empty()) return std::nullopt;
  const Placement* p = placement_for(stream_key, it->second);
  if (!p || p->times.empty()) return std::nullopt;
  return std::pair{p->times.front(), p->times.back()};
}

namespace {
// The window of `count` samples (by the rate the stamps show) ending at end_index of `ts`, the stamps
// the samples are placed by. With a placement its markers are placed as its stamps are.
template <class Times>
WindowOutcome cut_at(const state::AppState& st, const std::string& stream_key, const state::SignalBuffer& buf,
                     const Times& ts, std::size_t end_index, double end, double history_end,
                     const std::optional<CleanRequest>& clean, RoutingCache& routings, MarkerCache& markers,
                     double window_sec, NoiseCache& noise, ArrayPool& pool, double context_sec, CleanInput* capture,
                     const std::vector<state::MarkerEvent>* events, const Placement* placed) {
  StreamRate rate = placed ? StreamRate{1.0 / placed->period, std::nullopt} : effective_rate(buf, end_index);
  if (placed && buf.sampling_rate > 0.0 && rate.rate != buf.sampling_rate) rate.claimed = buf.sampling_rate;
  const double srate = rate.rate;
  std::size_t start_index;
  if (srate > 0.0) {
    const std::uint64_t count = std::max<std::uint64_t>(saturating_u64(std::round(window_sec * srate)), 2);
    start_index = end_index > count ? end_index - static_cast<std::size_t>(count) : 0;
  } else {
    start_index = static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), end - window_sec) - ts.begin());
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
  if (auto problem = sampling_rate_problem(buf.sampling_rate)) {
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

namespace {

// The channel behind every trace of every tab, as build_window_data_from_channels routes them.
std::vector<std::pair<std::string, std::vector<std::size_t>>> tab_slots(const WindowData& w,
                                                                        const ChannelRouting& routing,
                                                                        std::size_t channel_count) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> out;
  for (const auto& [name, slots] : routed_tabs(routing)) {
    const auto* traces = w.tab(name);
    if (!traces) continue;
    std::vector<std::size_t> idx;
    for (const auto& slot : *slots)
      if (slot.index < channel_count) idx.push_back(slot.index);
    if (idx.size() == traces->size()) out.emplace_back(name, std::move(idx));
  }
  return out;
}

SharedWindow finish_cut(CleanCut& cut, CleanOutput& done, NoiseCache& noise) {
  noise.key = done.noise_key;
  noise.noise_sigma = done.sigma;
  for (auto& [name, traces] : cut.window.tabs) {
    auto slots = std::find_if(cut.slots.begin(), cut.slots.end(), [&](const auto& s) { return s.first == name; });
    if (slots == cut.slots.end()) continue;
    for (std::size_t i = 0; i < traces.size() && i < slots->second.size(); ++i) {
      // Routing puts every channel on one tab at most.
      if (auto it = done.cleaned.find(slots->second[i]); it != done.cleaned.end())
        traces[i].clean = std::move(it->second);
    }
  }
  return std::make_shared<const WindowData>(std::move(cut.window));
}

void start_job(LiveCleanState& lc, CleanCut cut, std::shared_ptr<const CleanInput> input,
               std::optional<state::RepaintHandle> repaint, NoiseCache& noise) {
  auto started = lc.job.start(
      "cv.viewer-clean",
      [input] {
        // A result must come back, or the view would wait for it for good; without clean arrays the
        // pipeline cleans the window itself.
        try {
          return run_clean(*input);
        } catch (const std::exception& e) {
          logging::error(kTarget, "Viewer: cleaning a live cut failed: {}", e.what());
          return CleanOutput{input->noise_key, input->known_sigma, {}};
        }
      },
      std::move(repaint));
  if (!started) {
    // Without a worker the cut is cleaned here, as it was before.
    CleanOutput done = run_clean(*input);
    lc.shown = finish_cut(cut, done, noise);
    lc.shown_stream = cut.stream_key;
    return;
  }
  lc.running = std::move(cut);
}

}  // namespace

SharedWindow cleaned_live_window(const state::AppState& st, const std::string& stream_key, const CleanRequest& clean,
                                 RoutingCache& routings, MarkerCache& markers, NoiseCache& noise, LiveCleanState& lc,
                                 double end, double window_sec, std::uint64_t live_key) {
  if (lc.running) {
    if (auto done = lc.job.take()) {
      CleanCut cut = std::move(*lc.running);
      lc.running.reset();
      // A result for a stream no longer shown is stale; a failed cut (the job logs it) keeps the last
      // cleaned window on screen.
      if (*done && cut.stream_key == stream_key) {
        lc.shown = finish_cut(cut, **done, noise);
        lc.shown_stream = stream_key;
      }
    }
  }
  if (lc.shown_stream != stream_key) lc.shown.reset();
  // A cut is taken only when the worker can start on it, so no cut ever waits to go stale; newer
  // samples that arrive meanwhile go into the cut taken when it is free again.
  const bool new_samples = !lc.last_cut_key || *lc.last_cut_key != live_key;
  if (lc.shown && !(new_samples && !lc.running)) return lc.shown;
  lc.last_cut_key = live_key;
  auto input = std::make_shared<CleanInput>();
  ArrayPool pool;
  WindowOutcome o =
      extract_with_pool(st, stream_key, clean, routings, markers, end, window_sec, noise, pool, 0.0, input.get());
  auto* w = std::get_if<WindowData>(&o);
  if (!w) {
    lc.shown.reset();
    return nullptr;
  }
  CleanCut cut;
  cut.stream_key = stream_key;
  if (auto r = routings.find(stream_key); r != routings.end())
    cut.slots = tab_slots(*w, r->second, st.live.signal_buffers.at(stream_key).samples.size());
  cut.window = std::move(*w);
  // Nothing of this stream worth keeping on screen (or the worker still busy with another stream's
  // cut): clean this one in this frame.
  if (!lc.shown || lc.shown->end < cut.window.end - window_sec || lc.running) {
    CleanOutput done = run_clean(*input);
    lc.shown = finish_cut(cut, done, noise);
    lc.shown_stream = stream_key;
    return lc.shown;
  }
  start_job(lc, std::move(cut), std::move(input), st.repaint_ctx, noise);
  return lc.shown;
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

std::uint64_t live_window_cache_key(std::string_view stream_key, std::uint64_t update_count,
                                    std::uint64_t total_samples, std::uint64_t devices_rev, double end,
                                    double window_sec, const std::optional<CleanRequest>& clean,
                                    std::size_t window_event_count, double last_window_event_time,
                                    std::size_t timeline_count, double last_timeline_time) {
  SipHasher13 h;
  h.write_str(stream_key);
  h.write_u64(update_count);
  h.write_u64(total_samples);
  h.write_u64(devices_rev);
  h.write_f64(end);
  h.write_f64(window_sec);
  if (!clean) {
    h.write_u8(0);
  } else {
    h.write_u8(1);
    h.write_f64(clean->band_low);
    h.write_f64(clean->band_high);
    if (clean->notch) {
      h.write_u64(1);
      h.write_f64(*clean->notch);
    } else {
      h.write_u64(0);
    }
    clean->atar.hash_into(h);
  }
  h.write_u64(window_event_count);
  h.write_f64(last_window_event_time);
  h.write_u64(timeline_count);
  h.write_f64(last_timeline_time);
  return h.finish();
}

}  // namespace plexa::viewer::data
