#include "viewer/signal/pipeline.hpp"

#include "tavrin/util/num.hpp"
#include "logging/log.hpp"
#include "viewer/window.hpp"
#include "viewer/signal/helpers.hpp"

#include "tavrin/quality.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plexa::viewer::signal {

using tavrin::filter::MultiChannelFilter;

namespace {

using tavrin::util::saturating_u64;

// Shortest round-trip digits in positional notation, without a fractional part on whole values.
std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}
// As above with at least one decimal, and exponent form for very small or large magnitudes.
std::string debug_f64(double v) {
  if (!std::isfinite(v)) return display_f64(v);
  const double a = std::abs(v);
  char buf[400];
  if (v != 0.0 && (a < 1e-4 || a >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    int exp = std::stoi(s.substr(e + 1));
    return s.substr(0, e) + "e" + std::to_string(exp);
  }
  std::string s = display_f64(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Epochs of the running filter's rows and generations of prepared records: never 0, never reused.
std::uint64_t next_number() {
  static std::atomic<std::uint64_t> n{0};
  return ++n;
}

bool rows_all(const std::vector<std::vector<double>>& rows, std::size_t len) {
  return std::all_of(rows.begin(), rows.end(), [&](const auto& r) { return r.size() == len; });
}

void copy_rows_into(const std::vector<std::vector<double>>& rows, std::vector<ChannelTrace>& traces) {
  for (std::size_t i = 0; i < traces.size() && i < rows.size(); ++i)
    traces[i].samples.assign(rows[i].begin(), rows[i].end());
}

bool same_labels(const std::vector<std::string>& labels, const std::vector<ChannelTrace>& traces) {
  if (labels.size() != traces.size()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] != traces[i].label) return false;
  return true;
}

}  // namespace

namespace {
// Steady state of channel c for a constant input u, section by section.
void set_steady(MultiChannelFilter& filter, std::size_t c, double u) {
  const auto& coeffs = *filter.coeffs;
  auto& st = filter.states[c].state;
  for (std::size_t s = 0; s < coeffs.size() && s < st.size(); ++s) {
    const auto& k = coeffs[s];
    const double d = 1.0 + k.a1 + k.a2;
    const double h = std::abs(d) > 1e-15 ? (k.b0 + k.b1 + k.b2) / d : 0.0;
    st[s] = {u * (h - k.b0), u * (k.b2 - k.a2 * h)};
    u = u * h;
  }
}

bool state_finite(const MultiChannelFilter& filter, std::size_t c) {
  return std::all_of(filter.states[c].state.begin(), filter.states[c].state.end(),
                     [](const auto& z) { return std::isfinite(z.first) && std::isfinite(z.second); });
}

// Non-finite samples (a NaN, a hostile file's inf) up to this long are bridged for the filters'
// sake and drawn as a gap; a longer run, like a gap in the time stamps, starts the filter anew.
constexpr double kBridgeSec = 0.1;
std::size_t bridge_samples(double srate) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(saturating_u64(std::round(srate * kBridgeSec))));
}

// Seconds of context the zero-phase start-up needs: the high-pass rings for about three periods of
// its cutoff; the low-pass and the notch settle within one second.
double context_needed_sec(const std::optional<std::pair<double, double>>& band) {
  const double sec = band && band->first > 0.0 ? 3.0 / band->first : 1.0;
  return std::clamp(sec, 1.0, 60.0);
}

// Seconds of real samples the prediction beyond a run's open end is fitted to.
constexpr double kPredictionFitSec = 4.0;

// How a causal pass starts: on `use` samples predicted backwards from the first `fit` samples after
// the start, so the filter's start-up rings in them and not in what is shown.
struct CausalStart {
  std::size_t use = 0, fit = 0;
  std::uint64_t base = 0;  // stream index of the rows' first sample
};
CausalStart causal_start(const CausalSettings& settings, std::uint64_t base) {
  return {static_cast<std::size_t>(saturating_u64(std::ceil(settings.srate * context_needed_sec(settings.band)))),
          static_cast<std::size_t>(saturating_u64(std::ceil(settings.srate * kPredictionFitSec))), base};
}

// Channel c's state set for a start at `run` (finite samples): steady at the first of `use` samples
// predicted before it, then through them; steady at its first value when too few samples follow.
template <class Run>
bool start_on_prediction(MultiChannelFilter& filter, std::size_t c, std::span<const double> run, const CausalStart& cs,
                         Run&& process) {
  static thread_local std::vector<double> x;
  const std::size_t fit = std::min(cs.fit, run.size());
  x.assign(run.rend() - static_cast<std::ptrdiff_t>(fit), run.rend());
  const std::size_t was = x.size();
  if (cs.use == 0 || !extend_by_prediction(x, fit, cs.use) || x.size() == was) {
    set_steady(filter, c, run.front());
    return true;
  }
  // The predicted samples, oldest first.
  std::vector<double> before(x.rbegin(), x.rbegin() + static_cast<std::ptrdiff_t>(x.size() - was));
  if (!std::all_of(before.begin(), before.end(), [](double v) { return std::isfinite(v); })) {
    set_steady(filter, c, run.front());
    return true;
  }
  set_steady(filter, c, before.front());
  return process(c, std::span<double>(before));
}

// The causal pass over rows that continue the filter's state, started anew (on a prediction, see
// start_on_prediction) at each index in `breaks` (a gap in the time stamps) and after more than
// `bridge` non-finite samples, so neither spreads into nor rings across what follows; a shorter run
// of them is bridged by holding the last finite input. Non-finite samples are shown as NaN.
bool causal_restarting(MultiChannelFilter& filter, std::span<const std::span<double>> rows,
                       std::span<const std::size_t> breaks, CausalBandpassRuntime& rt, std::size_t bridge,
                       const CausalStart& cs) {
  if (rows.size() != filter.states.size()) return false;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (rt.held.size() != rows.size()) rt.held.assign(rows.size(), nan);
  if (rt.missing.size() != rows.size()) rt.missing.assign(rows.size(), 0);
  if (rt.young_start.size() != rows.size()) rt.young_start.assign(rows.size(), std::nullopt);
  std::vector<std::span<double>> one(rows.size());
  auto run = [&](std::size_t c, std::span<double> part) {
    one[c] = part;
    const bool ok = static_cast<bool>(filter.process_batch_seq(std::span<const std::span<double>>(one)));
    one[c] = {};
    return ok;
  };
  for (std::size_t c = 0; c < rows.size(); ++c) {
    const std::span<double> row = rows[c];
    auto next_break = breaks.begin();
    std::size_t i = 0;
    while (i < row.size()) {
      while (next_break != breaks.end() && *next_break < i) ++next_break;
      const bool at_break = next_break != breaks.end() && *next_break == i;
      if (at_break) {
        ++next_break;
        rt.held[c] = nan;  // nothing before a gap is held across it
        rt.missing[c] = 0;
        for (auto& z : filter.states[c].state) z = {nan, nan};
      }
      if (!std::isfinite(row[i])) {
        double x = rt.held[c];
        if (++rt.missing[c] <= bridge && std::isfinite(x) && state_finite(filter, c)) {
          if (!run(c, std::span<double>(&x, 1))) return false;
        } else {
          for (auto& z : filter.states[c].state) z = {nan, nan};
        }
        row[i++] = nan;
        continue;
      }
      const std::size_t stop = next_break != breaks.end() ? *next_break : row.size();
      std::size_t j = i;
      while (j < stop && std::isfinite(row[j])) ++j;
      if (!state_finite(filter, c)) {
        if (!start_on_prediction(filter, c, std::span<const double>(row).subspan(i, j - i), cs, run)) return false;
        // Too few samples after the start for a full fit: it is predicted again as they arrive.
        rt.young_start[c] =
            j - i < cs.fit && j == row.size() ? std::optional<std::uint64_t>(cs.base + i) : std::nullopt;
        if (rt.young_fitted.size() != rows.size()) rt.young_fitted.assign(rows.size(), 0);
        rt.young_fitted[c] = j - i;
      }
      rt.held[c] = row[j - 1];
      rt.missing[c] = 0;
      if (!run(c, row.subspan(i, j - i))) return false;
      i = j;
    }
  }
  return true;
}
}  // namespace

namespace {
// A start made while few samples followed it (see causal_restarting) is predicted again from all that
// follow it now, and its row filtered anew from there, each time they have doubled and once a full
// fit's worth follows; `raw` holds the window's unfiltered samples, as long as the rows. True when a
// row changed (the rows then have a new epoch).
bool repredict_young_starts(CausalBandpassRuntime& rt, const std::vector<ChannelTrace>& raw,
                            std::span<const double> times, const CausalSettings& settings) {
  if (!rt.filter || rt.young_start.size() != rt.rows.size()) return false;
  if (rt.young_fitted.size() != rt.rows.size()) rt.young_fitted.assign(rt.rows.size(), 0);
  const CausalStart cs = causal_start(settings, 0);
  const std::uint64_t total = rt.total_samples;
  auto& filter = *rt.filter;
  std::vector<std::span<double>> one(rt.rows.size());
  auto run = [&](std::size_t c, std::span<double> part) {
    one[c] = part;
    const bool ok = static_cast<bool>(filter.process_batch_seq(std::span<const std::span<double>>(one)));
    one[c] = {};
    return ok;
  };
  bool changed = false;
  for (std::size_t c = 0; c < rt.rows.size() && c < raw.size(); ++c) {
    auto& young = rt.young_start[c];
    if (!young) continue;
    auto& row = rt.rows[c];
    const std::size_t len = row.size();
    const auto& in = raw[c].samples;
    if (total < len || *young < total - len || in.size() != len) {
      young.reset();
      continue;
    }
    const std::size_t k0 = static_cast<std::size_t>(*young - (total - len));
    const std::span<const double> after(in.data() + k0, len - k0);
    bool clean = std::all_of(after.begin(), after.end(), [](double v) { return std::isfinite(v); });
    if (times.size() == len)
      for (std::size_t k = k0 + 1; clean && k < len; ++k) clean = !is_time_gap(times[k] - times[k - 1], settings.srate);
    if (!clean) {
      young.reset();
      continue;
    }
    const std::size_t m = after.size();
    const bool full = m >= cs.fit;
    if (m < 8 || (!full && m < 2 * rt.young_fitted[c])) continue;
    for (auto& z : filter.states[c].state) z = {std::numeric_limits<double>::quiet_NaN(), 0.0};
    if (!start_on_prediction(filter, c, after, cs, run)) return changed;
    std::copy(after.begin(), after.end(), row.begin() + static_cast<std::ptrdiff_t>(k0));
    if (!run(c, std::span<double>(row).subspan(k0))) return changed;
    rt.held[c] = after.back();
    rt.missing[c] = 0;
    rt.young_fitted[c] = m;
    if (full) young.reset();
    changed = true;
  }
  if (changed) rt.rows_epoch = next_number();
  return changed;
}
}  // namespace

bool apply_causal_full_window(CausalBandpassRuntime& rt, std::vector<ChannelTrace>& traces,
                              const CausalSettings& settings, std::span<const double> times) {
  auto tmpl =
      build_causal_template(settings.band, settings.notch.has_value(), settings.srate, settings.notch.value_or(0.0));
  if (!tmpl) {
    rt.reset();
    return false;
  }
  MultiChannelFilter filter(*tmpl, traces.size());
  std::vector<std::vector<double>> rows;
  rows.reserve(traces.size());
  for (const auto& t : traces) rows.push_back(t.samples);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every channel starts at steady state for its first value.
  for (std::size_t c = 0; c < rows.size(); ++c)
    for (auto& z : filter.states[c].state) z = {nan, nan};
  const std::size_t len = rows.empty() ? 0 : rows[0].size();
  const auto breaks = times.size() == len ? time_breaks(times, settings.srate) : std::vector<std::size_t>{};
  std::vector<std::span<double>> spans(rows.begin(), rows.end());
  rt.held.clear();
  rt.missing.clear();
  rt.young_start.clear();
  rt.young_fitted.clear();
  const std::uint64_t base = settings.total_samples >= len ? settings.total_samples - len : 0;
  if (!causal_restarting(filter, spans, breaks, rt, bridge_samples(settings.srate), causal_start(settings, base))) {
    rt.reset();
    return false;
  }
  copy_rows_into(rows, traces);
  rt.labels.clear();
  for (const auto& t : traces) rt.labels.push_back(t.label);
  rt.rows = std::move(rows);
  rt.rows_epoch = next_number();
  rt.filter = std::move(filter);
  rt.settings_key = settings.settings_key;
  rt.total_samples = settings.total_samples;
  return true;
}

namespace {
// The gaps among the newest `n` of `len` samples, as indices into those n.
std::vector<std::size_t> tail_breaks(std::span<const double> times, std::size_t len, std::size_t n, double srate) {
  std::vector<std::size_t> out;
  if (times.size() != len) return out;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t g = len - n + k;
    if (g > 0 && is_time_gap(times[g] - times[g - 1], srate)) out.push_back(k);
  }
  return out;
}
}  // namespace

void warn_causal_filter_setup_failed(const CausalSettings& settings) {
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
  static std::mutex mutex;
  static std::set<Key> reported;
  Key key{std::bit_cast<std::uint64_t>(settings.srate),
          settings.band ? std::bit_cast<std::uint64_t>(settings.band->first) : 0,
          settings.band ? std::bit_cast<std::uint64_t>(settings.band->second) : 0,
          settings.notch ? std::bit_cast<std::uint64_t>(*settings.notch) : 0};
  {
    std::lock_guard lock(mutex);
    if (!reported.insert(key).second) return;
  }
  std::string band = settings.band
                         ? "Some((" + debug_f64(settings.band->first) + ", " + debug_f64(settings.band->second) + "))"
                         : std::string("None");
  std::string notch = settings.notch ? "Some(" + debug_f64(*settings.notch) + ")" : std::string("None");
  logging::warn(kTarget,
                "causal filter setup failed for srate={}, band={}, notch={}; the FILTER/Notch chip is on but the "
                "trace will pass through unfiltered",
                display_f64(settings.srate), band, notch);
}

void apply_bandpass_causal(CausalBandpassRuntime& rt, std::vector<ChannelTrace>& traces, const CausalSettings& settings,
                           std::span<const double> times) {
  const std::size_t len = traces.empty() ? 0 : traces[0].samples.size();
  auto full = [&] {
    if (!apply_causal_full_window(rt, traces, settings, times)) warn_causal_filter_setup_failed(settings);
  };
  const bool reusable = same_labels(rt.labels, traces) && rt.settings_key == settings.settings_key &&
                        rt.rows.size() == traces.size() && rt.filter &&
                        std::all_of(rt.rows.begin(), rt.rows.end(), [&](const auto& r) { return r.size() <= len; });
  if (!reusable) return full();
  const std::uint64_t fresh = settings.total_samples > rt.total_samples ? settings.total_samples - rt.total_samples : 0;
  if (fresh == 0) {
    if (rows_all(rt.rows, len)) return copy_rows_into(rt.rows, traces);
    return full();
  }
  if (fresh >= len || !rows_all(rt.rows, len)) return full();
  const std::size_t n = static_cast<std::size_t>(fresh);
  std::vector<std::vector<double>> chunk(traces.size());
  for (std::size_t i = 0; i < traces.size(); ++i)
    chunk[i].assign(traces[i].samples.end() - static_cast<std::ptrdiff_t>(n), traces[i].samples.end());
  std::vector<std::span<double>> chunk_spans(chunk.begin(), chunk.end());
  if (!causal_restarting(*rt.filter, chunk_spans, tail_breaks(times, len, n, settings.srate), rt,
                         bridge_samples(settings.srate), causal_start(settings, settings.total_samples - n)))
    return full();
  for (std::size_t i = 0; i < rt.rows.size(); ++i) {
    auto& row = rt.rows[i];
    // Shift the kept samples to the front and put the new ones behind them.
    std::move(row.begin() + static_cast<std::ptrdiff_t>(n), row.end(), row.begin());
    std::copy(chunk[i].begin(), chunk[i].end(), row.end() - static_cast<std::ptrdiff_t>(n));
  }
  rt.total_samples = settings.total_samples;
  rt.rows_epoch = next_number();
  repredict_young_starts(rt, traces, times, settings);
  copy_rows_into(rt.rows, traces);
}

FilterInEffect filter_in_effect(const ModalityProfile& profile, double srate) {
  FilterInEffect e;
  const double low = profile.filter_low, high = profile.filter_high;
  e.band_blocked = profile.filter_enabled && (!(high < srate / 2.0) || !(low > 0.0) || !(high > low));
  if (!(srate > 0.0) || e.band_blocked) return e;
  if (profile.filter_enabled) e.band = std::pair{low, high};
  if (profile.notch_enabled && profile.notch_freq > 0.0 && profile.notch_freq < srate / 2.0)
    e.notch = profile.notch_freq;
  return e;
}

namespace {

// The display filter's settings for this frame, or none when nothing is to be filtered (the
// runtime must then be reset and the traces stay as they are).
struct FilterPlan {
  CausalSettings settings;
  bool notch_valid = false;
};

std::optional<FilterPlan> plan_display_filter(const std::vector<ChannelTrace>& traces, const ModalityProfile& profile,
                                              double srate, std::string_view stream_key, std::string_view tab,
                                              bool following_live, double window_end, std::uint64_t total_samples) {
  FilterPlan plan;
  plan.notch_valid = profile.notch_enabled && profile.notch_freq > 0.0 && profile.notch_freq < srate / 2.0;
  if (!profile.filter_enabled && !plan.notch_valid) return std::nullopt;
  CausalSettings& settings = plan.settings;
  if (profile.filter_enabled) settings.band = std::pair{profile.filter_low, profile.filter_high};
  if (plan.notch_valid) settings.notch = profile.notch_freq;
  settings.srate = srate;
  settings.total_samples = total_samples;
  SipHasher13 h;
  h.write_str(stream_key);
  h.write_str(tab);
  h.write_f64(srate);
  if (settings.band) {
    h.write_u8(1);
    h.write_f64(settings.band->first);
    h.write_f64(settings.band->second);
  } else {
    h.write_u8(0);
  }
  if (plan.notch_valid) {
    h.write_u8(1);
    h.write_f64(profile.notch_freq);
  } else {
    h.write_u8(0);
  }
  h.write_bool(following_live);
  // Paused: the window's end, so a paused window moved elsewhere is filtered anew.
  h.write_u64(following_live ? 0 : std::bit_cast<std::uint64_t>(window_end));
  settings.settings_key = h.finish();

  const bool band_unusable = filter_in_effect(profile, srate).band_blocked;
  const std::size_t len = traces.empty() ? 0 : traces[0].samples.size();
  const bool ragged = std::any_of(traces.begin(), traces.end(), [&](const auto& t) { return t.samples.size() != len; });
  if (!(srate > 0.0) || traces.empty() || band_unusable || ragged || len == 0) return std::nullopt;
  return plan;
}

}  // namespace

namespace {

// filtfilt over one run of finite samples with the real samples next to it; a side with fewer than
// `use` of them is continued by prediction, so the pass starts up outside the run there too (the
// library's short reflection leaves the high-pass unsettled at the newest window's end).
void filtfilt_run(tavrin::filter::OnlineFilter& f, std::span<double> run, std::span<const double> before,
                  std::span<const double> after, std::size_t use, std::size_t fit, std::vector<double>& x) {
  const std::size_t nb = std::min(use, before.size()), na = std::min(use, after.size());
  x.clear();
  x.insert(x.end(), before.end() - static_cast<std::ptrdiff_t>(nb), before.end());
  x.insert(x.end(), run.begin(), run.end());
  x.insert(x.end(), after.begin(), after.begin() + static_cast<std::ptrdiff_t>(na));
  std::size_t lead = nb;
  if (na < use) extend_by_prediction(x, fit, use - na);
  if (nb < use) {
    std::reverse(x.begin(), x.end());
    const std::size_t was = x.size();
    if (extend_by_prediction(x, fit, use - nb)) lead += x.size() - was;
    std::reverse(x.begin(), x.end());
  }
  f.filtfilt(x);
  std::copy(x.begin() + static_cast<std::ptrdiff_t>(lead), x.begin() + static_cast<std::ptrdiff_t>(lead + run.size()),
            run.begin());
}

// The zero-phase pass over a window: each run of samples between time gaps and runs of more than
// `bridge` non-finite samples is filtered on its own (a NaN or inf spreads over the whole pass, a
// gap would ring), shorter runs of them bridged by a straight line; only the window's outer runs
// reach into the context. Non-finite samples are shown as NaN.
void filtfilt_in_context(tavrin::filter::OnlineFilter& f, std::vector<double>& samples, const TraceContext& c,
                         std::size_t use, std::size_t fit, std::span<const std::size_t> breaks, std::size_t bridge,
                         std::vector<double>& x) {
  std::size_t nb = 0, na = 0;
  while (nb < c.before.size() && std::isfinite(c.before[c.before.size() - 1 - nb])) ++nb;
  while (na < c.after.size() && std::isfinite(c.after[na])) ++na;
  const std::span<const double> before = std::span<const double>(c.before).last(nb);
  const std::span<const double> after = std::span<const double>(c.after).first(na);
  const std::size_t n = samples.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::uint8_t> missing(n, 0);
  for (std::size_t i = 0; i < n; ++i) missing[i] = std::isfinite(samples[i]) ? 0 : 1;
  auto is_break = [&](std::size_t i) { return std::binary_search(breaks.begin(), breaks.end(), i); };
  // Bridge the short inner runs of non-finite samples that no gap cuts.
  for (std::size_t i = 0; i < n;) {
    if (!missing[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool cut = false;
    while (j < n && missing[j]) cut = cut || is_break(j++);
    cut = cut || (j < n && is_break(j));
    if (i > 0 && j < n && j - i <= bridge && !cut) {
      const double a = samples[i - 1], b = samples[j];
      for (std::size_t k = i; k < j; ++k)
        samples[k] = a + (b - a) * static_cast<double>(k - i + 1) / static_cast<double>(j - i + 1);
    }
    i = j;
  }
  auto next_break = breaks.begin();
  std::size_t i = 0;
  while (i < n) {
    if (!std::isfinite(samples[i])) {
      samples[i++] = nan;
      continue;
    }
    while (next_break != breaks.end() && *next_break <= i) ++next_break;
    const std::size_t stop = next_break != breaks.end() ? *next_break : n;
    std::size_t j = i;
    while (j < stop && std::isfinite(samples[j])) ++j;
    const bool first = i == 0, last = j == n;
    filtfilt_run(f, std::span<double>(samples).subspan(i, j - i), first ? before : std::span<const double>{},
                 last ? after : std::span<const double>{}, use, fit, x);
    i = j;
  }
  for (std::size_t k = 0; k < n; ++k)
    if (missing[k]) samples[k] = nan;
}
}  // namespace

void display_filter(CausalBandpassRuntime& rt, PausedFilterCache& paused, std::vector<ChannelTrace>& traces,
                    const ModalityProfile& profile, double srate, std::string_view stream_key, std::string_view tab,
                    bool following_live, double window_end, std::uint64_t total_samples,
                    const std::vector<TraceContext>* context, std::span<const double> times) {
  auto plan = plan_display_filter(traces, profile, srate, stream_key, tab, following_live, window_end, total_samples);
  if (!plan) {
    rt.reset();
    return;
  }
  const CausalSettings& settings = plan->settings;
  if (following_live) return apply_bandpass_causal(rt, traces, settings, times);

  if (paused.key == settings.settings_key && paused.count == traces.size() && paused.rows.size() == traces.size()) {
    bool fits = true;
    for (std::size_t i = 0; i < traces.size(); ++i) fits = fits && paused.rows[i].size() == traces[i].samples.size();
    if (fits) return copy_rows_into(paused.rows, traces);
  }
  rt.reset();
  auto tmpl = build_causal_template(settings.band, plan->notch_valid, srate, profile.notch_freq);
  if (!tmpl) {
    paused.key = 0;
    paused.count = 0;
    return;
  }
  paused.rows.resize(traces.size());
  const bool with_context = context && context->size() == traces.size();
  const std::size_t use = with_context ? saturating_u64(std::ceil(srate * context_needed_sec(settings.band))) : 0;
  const std::size_t fit = saturating_u64(std::ceil(srate * kPredictionFitSec));
  const std::size_t len = traces.empty() ? 0 : traces[0].samples.size();
  const std::vector<std::size_t> breaks = times.size() == len ? time_breaks(times, srate) : std::vector<std::size_t>{};
  std::vector<double> extended;
  static const TraceContext kNoContext;
  for (std::size_t i = 0; i < traces.size(); ++i) {
    filtfilt_in_context(*tmpl, traces[i].samples, with_context ? (*context)[i] : kNoContext, use, fit, breaks,
                        bridge_samples(srate), extended);
    paused.rows[i] = traces[i].samples;
  }
  paused.key = settings.settings_key;
  paused.count = traces.size();
}

namespace {
// Copies an optional vector, keeping the target's storage when both hold one.
void assign_kept(std::optional<std::vector<double>>& dst, const std::optional<std::vector<double>>& src) {
  if (!src) {
    dst.reset();
    return;
  }
  if (!dst) dst.emplace();
  dst->assign(src->begin(), src->end());
}
}  // namespace

namespace signal_pipeline {
void clone_into_traces(std::vector<ChannelTrace>& scratch, const std::vector<ChannelTrace>& traces) {
  if (scratch.size() != traces.size()) {
    scratch = traces;
    return;
  }
  for (std::size_t i = 0; i < traces.size(); ++i) {
    auto& d = scratch[i];
    const auto& s = traces[i];
    d.label = s.label;
    d.unit = s.unit;
    d.samples.assign(s.samples.begin(), s.samples.end());
    assign_kept(d.contact, s.contact);
    assign_kept(d.clean, s.clean);
  }
}
}  // namespace signal_pipeline

std::vector<std::uint8_t> gated_traces(const std::vector<ChannelTrace>& traces, bool gate_by_contact) {
  std::vector<std::uint8_t> g(traces.size(), 0);
  if (!gate_by_contact) return g;
  for (std::size_t i = 0; i < traces.size(); ++i) {
    const auto& c = traces[i].contact;
    if (!c || c->empty()) continue;
    double sum = 0.0;
    for (double v : *c) sum += v;
    g[i] = sum / static_cast<double>(c->size()) < 0.5 ? 1 : 0;
  }
  return g;
}

bool automatic_cleaning_applies(bool development, std::string_view tab, const ModalityProfile& profile) {
  return development && tab != "EOG" && tab != "EMG" && tab != "ECG" && tab != "fNIRS" && profile.atar_enabled;
}

std::optional<CleanRequest> clean_request_for(bool development, std::string_view tab, const ModalityProfile& profile) {
  if (!automatic_cleaning_applies(development, tab, profile) || !profile.filter_enabled) return std::nullopt;
  CleanRequest r;
  if (profile.notch_enabled && profile.notch_freq > 0.0) r.notch = profile.notch_freq;
  r.atar = profile.atar;
  r.band_low = profile.filter_low;
  r.band_high = profile.filter_high;
  return r;
}

namespace {

// The cache holds the graded levels: the hidden set can change while the window does not.
std::vector<std::uint8_t> hide(std::vector<std::uint8_t> levels, const std::vector<bool>& hidden) {
  for (std::size_t i = 0; i < levels.size() && i < hidden.size(); ++i)
    if (hidden[i]) levels[i] = 0;
  return levels;
}

std::vector<std::uint8_t> contact_levels(const std::vector<ChannelTrace>& traces, const std::vector<bool>& hidden,
                                         const WindowData& w, std::string_view stream_key, std::string_view tab,
                                         bool following_live, ContactLevelCache& cache, std::vector<double>& data) {
  SipHasher13 h;
  h.write_str(stream_key);
  h.write_str(tab);
  h.write_u64(traces.size());
  h.write_f64(w.srate);
  const std::uint64_t key = h.finish();
  const auto now = std::chrono::steady_clock::now();
  if (cache.key == key && cache.count == traces.size() && cache.computed_at) {
    const bool unchanged = cache.total_samples == w.total_samples && (following_live || cache.end == w.end);
    if (unchanged || now - *cache.computed_at < std::chrono::milliseconds(500)) return hide(cache.levels, hidden);
  }
  std::vector<std::uint8_t> levels;
  if (!traces.empty() && w.srate > 0.0) {
    std::size_t m = traces[0].samples.size();
    for (const auto& t : traces) m = std::min(m, t.samples.size());
    levels.assign(traces.size(), 1);
    if (m >= 2) {
      data.clear();
      data.reserve(m * traces.size());
      for (const auto& t : traces) {
        const double s = unit_scale(t.unit);
        for (std::size_t i = t.samples.size() - m; i < t.samples.size(); ++i) data.push_back(t.samples[i] * s);
      }
      if (auto q = tavrin::quality::get_quality(data, traces.size(), w.srate)) {
        for (std::size_t i = 0; i < traces.size() && i < q->classes.size(); ++i) {
          switch (q->classes[i]) {
            case 0: levels[i] = 2; break;
            case 2: levels[i] = 0; break;
            default: levels[i] = 1; break;
          }
        }
      }
    }
  }
  cache.key = key;
  cache.count = traces.size();
  cache.total_samples = w.total_samples;
  cache.end = w.end;
  cache.computed_at = now;
  cache.levels = levels;
  return hide(std::move(levels), hidden);
}

// Label, unit, contact and clean arrays of the window's traces; the samples are left to the caller.
void clone_meta_into(std::vector<ChannelTrace>& dst, const std::vector<ChannelTrace>& src) {
  if (dst.size() != src.size()) dst.resize(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    auto& d = dst[i];
    const auto& s = src[i];
    d.label = s.label;
    d.unit = s.unit;
    assign_kept(d.contact, s.contact);
    assign_kept(d.clean, s.clean);
  }
}

enum class LiveStep { NotApplicable, RowsHoldValues, TracesHoldValues };

// The steady live frame of the display filter, without copying the window into the traces first:
// the new samples go through the carried filter in place at the end of the shifted rows, and the
// rows are then the filtered values of this frame. Any other case is left to `display_filter`.
LiveStep causal_step_on_rows(CausalBandpassRuntime& rt, std::vector<ChannelTrace>& traces,
                             const std::vector<ChannelTrace>& src, const ModalityProfile& profile, const WindowData& w,
                             std::string_view stream_key, std::string_view tab, std::size_t& shifted) {
  shifted = 0;
  auto plan = plan_display_filter(src, profile, w.srate, stream_key, tab, true, w.end, w.total_samples);
  if (!plan) return LiveStep::NotApplicable;
  const CausalSettings& settings = plan->settings;
  const std::size_t len = src[0].samples.size();
  if (!(same_labels(rt.labels, src) && rt.settings_key == settings.settings_key && rt.rows.size() == src.size() &&
        rt.filter && rows_all(rt.rows, len)))
    return LiveStep::NotApplicable;
  const std::uint64_t fresh = settings.total_samples > rt.total_samples ? settings.total_samples - rt.total_samples : 0;
  if (fresh >= len) return LiveStep::NotApplicable;
  if (fresh > 0) {
    const std::size_t n = static_cast<std::size_t>(fresh);
    static thread_local std::vector<std::span<double>> tails;
    tails.clear();
    for (std::size_t i = 0; i < rt.rows.size(); ++i) {
      auto& row = rt.rows[i];
      const auto& in = src[i].samples;
      std::move(row.begin() + static_cast<std::ptrdiff_t>(n), row.end(), row.begin());
      std::copy(in.end() - static_cast<std::ptrdiff_t>(n), in.end(), row.end() - static_cast<std::ptrdiff_t>(n));
      tails.emplace_back(row.data() + (len - n), n);
    }
    if (!causal_restarting(*rt.filter, tails, tail_breaks(w.times, len, n, w.srate), rt, bridge_samples(w.srate),
                           causal_start(settings, settings.total_samples - n))) {
      signal_pipeline::clone_into_traces(traces, src);
      if (!apply_causal_full_window(rt, traces, settings, w.times)) warn_causal_filter_setup_failed(settings);
      return LiveStep::TracesHoldValues;
    }
    rt.total_samples = settings.total_samples;
    shifted = n;
    // A start predicted again changes the rows behind the new samples: the frame scales them anew.
    if (repredict_young_starts(rt, src, w.times, settings)) shifted = 0;
  }
  clone_meta_into(traces, src);
  return LiveStep::RowsHoldValues;
}

// One pass over a trace's values: the extremes ignoring NaN (peak-to-peak) and the extremes and
// count of the finite values (normalization), in the comparison order of the separate passes.
struct TraceStats {
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  double finite_lo = std::numeric_limits<double>::infinity(), finite_hi = -std::numeric_limits<double>::infinity();
  std::size_t finite = 0;
};

void add_in_order(TraceStats& st, double x) {
  if (!std::isnan(x)) {
    st.lo = std::min(st.lo, x);
    st.hi = std::max(st.hi, x);
    if (std::isfinite(x)) {
      ++st.finite;
      st.finite_lo = std::min(st.finite_lo, x);
      st.finite_hi = std::max(st.finite_hi, x);
    }
  }
}

TraceStats trace_stats_in_order(std::span<const double> v) {
  TraceStats st;
  for (double x : v) add_in_order(st, x);
  return st;
}

// The same figures two lanes at a time. Extremes do not depend on the order in which the values
// are met, except which of two equal zeros (-0 and +0) is kept: a zero result is taken again in order.
TraceStats trace_stats(std::span<const double> v) {
#if defined(__SSE2__)
  const double inf = std::numeric_limits<double>::infinity();
  const __m128d pinf = _mm_set1_pd(inf), ninf = _mm_set1_pd(-inf), zero = _mm_setzero_pd();
  __m128d lo[2] = {pinf, pinf}, hi[2] = {ninf, ninf}, flo[2] = {pinf, pinf}, fhi[2] = {ninf, ninf};
  __m128i count = _mm_setzero_si128();
  const std::size_t n = v.size();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int j = 0; j < 2; ++j) {
      const __m128d x = _mm_loadu_pd(v.data() + k + 2 * j);
      // minpd(x, m) is x < m ? x : m, as std::min(m, x); a NaN x leaves m.
      lo[j] = _mm_min_pd(x, lo[j]);
      hi[j] = _mm_max_pd(x, hi[j]);
      const __m128d finite = _mm_cmpeq_pd(_mm_sub_pd(x, x), zero);
      flo[j] = _mm_min_pd(_mm_or_pd(_mm_and_pd(finite, x), _mm_andnot_pd(finite, pinf)), flo[j]);
      fhi[j] = _mm_max_pd(_mm_or_pd(_mm_and_pd(finite, x), _mm_andnot_pd(finite, ninf)), fhi[j]);
      count = _mm_sub_epi64(count, _mm_castpd_si128(finite));
    }
  }
  auto fold = [](const __m128d* r, bool min) {
    double a[4];
    _mm_storeu_pd(a, r[0]);
    _mm_storeu_pd(a + 2, r[1]);
    double m = a[0];
    for (int i = 1; i < 4; ++i) m = min ? std::min(m, a[i]) : std::max(m, a[i]);
    return m;
  };
  TraceStats st;
  st.lo = fold(lo, true);
  st.hi = fold(hi, false);
  st.finite_lo = fold(flo, true);
  st.finite_hi = fold(fhi, false);
  std::uint64_t c[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c), count);
  st.finite = static_cast<std::size_t>(c[0] + c[1]);
  for (; k < n; ++k) add_in_order(st, v[k]);
  if (st.lo == 0.0 || st.hi == 0.0 || st.finite_lo == 0.0 || st.finite_hi == 0.0) return trace_stats_in_order(v);
  return st;
#else
  return trace_stats_in_order(v);
#endif
}

// The figures of the rows' trace c from the figures of its whole blocks (kept across frames) and
// scans of the two partial blocks at the ends. Extremes do not depend on the order the values are met
// in except for equal zeros, so a zero result is taken again in order.
TraceStats row_stats(CausalBandpassRuntime& rt, std::size_t c) {
  constexpr std::uint64_t kBlock = 512;
  const auto& row = rt.rows[c];
  const std::uint64_t len = row.size(), total = rt.total_samples;
  if (total < len || len < 4 * kBlock || rt.rows_epoch == 0) return trace_stats(row);
  const std::uint64_t a0 = total - len;  // stream index of the row's first sample
  const std::uint64_t first = (a0 + kBlock - 1) / kBlock, end = total / kBlock;
  if (rt.blocks_epoch != rt.rows_epoch || rt.blocks.size() != rt.rows.size()) {
    rt.blocks.assign(rt.rows.size(), {});
    rt.blocks_epoch = rt.rows_epoch;
    rt.blocks_first = first;
  }
  auto& q = rt.blocks[c];
  // Every trace keeps the same blocks: the first trace of a frame moves the start for all.
  if (c == 0 && rt.blocks_first < first) {
    const std::uint64_t drop = first - rt.blocks_first;
    for (auto& d : rt.blocks)
      d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(drop, d.size())));
    rt.blocks_first = first;
  }
  if (rt.blocks_first != first) return trace_stats(row);
  auto to_run = [](const TraceStats& t) { return RunStats{t.lo, t.hi, t.finite_lo, t.finite_hi, t.finite}; };
  while (first + q.size() < end) {
    const std::uint64_t b = first + q.size();
    q.push_back(to_run(trace_stats(std::span<const double>(row).subspan(b * kBlock - a0, kBlock))));
  }
  TraceStats st = trace_stats(std::span<const double>(row).first(first * kBlock - a0));
  auto add = [&](const RunStats& r) {
    st.lo = std::min(st.lo, r.lo);
    st.hi = std::max(st.hi, r.hi);
    st.finite_lo = std::min(st.finite_lo, r.finite_lo);
    st.finite_hi = std::max(st.finite_hi, r.finite_hi);
    st.finite += r.finite;
  };
  for (std::uint64_t b = first; b < end; ++b) add(q[b - first]);
  add(to_run(trace_stats(std::span<const double>(row).subspan(end * kBlock - a0))));
  if (st.lo == 0.0 || st.hi == 0.0 || st.finite_lo == 0.0 || st.finite_hi == 0.0) return trace_stats_in_order(row);
  return st;
}

std::vector<TraceStats>& scratch_stats() {
  static thread_local std::vector<TraceStats> v;
  return v;
}
// The array the scaled values are written into when they cannot go to their own trace directly.
std::vector<double>& scratch_spare() {
  static thread_local std::vector<double> v;
  return v;
}

// `quantile_linear` at level q, using the pass's extremes where it would return them.
double quantile_from(std::span<const double> v, const TraceStats& st, double q, std::vector<double>& scratch) {
  if (q < 0.0) q = 0.0;
  if (q > 1.0) q = 1.0;
  const std::size_t n = st.finite;
  if (n == 0) return 0.0;
  const double pos = q * static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  if (lo == hi && lo == 0) return st.finite_lo;
  if (lo == hi && lo == n - 1) return st.finite_hi;
  return quantile_linear(v, scratch, q);
}

// gain × ((x − lo) ÷ range − 0.5) + offset over a run, two lanes at a time where the target has
// them (the same IEEE operations in the same order as one value at a time).
void scale_run(const double* in, double* dst, std::size_t count, double lo, double range, double gain, double offset) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128d vlo = _mm_set1_pd(lo), vrange = _mm_set1_pd(range), vhalf = _mm_set1_pd(0.5);
  const __m128d vgain = _mm_set1_pd(gain), voffset = _mm_set1_pd(offset);
  for (; k + 2 <= count; k += 2) {
    const __m128d x = _mm_sub_pd(_mm_div_pd(_mm_sub_pd(_mm_loadu_pd(in + k), vlo), vrange), vhalf);
    _mm_storeu_pd(dst + k, _mm_add_pd(_mm_mul_pd(vgain, x), voffset));
  }
#endif
  for (; k < count; ++k) dst[k] = gain * ((in[k] - lo) / range - 0.5) + offset;
}

// Normalization, gain, offset and contact gate of one trace in a single pass, written rotated right
// by `rotate` and behind `pad` NaN samples (as `rotate_traces_right` and `left_pad_nan` would).
void scale_into(std::span<const double> in, std::vector<double>& out, double lo, double range, bool normalize,
                double gain, double offset, const std::vector<double>* gate, std::size_t rotate, std::size_t pad) {
  const std::size_t len = in.size();
  out.resize(pad + len);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(pad), std::numeric_limits<double>::quiet_NaN());
  if (len == 0) return;
  const std::size_t r = rotate % len;
  double* dst = out.data() + pad;
  auto value = [&](std::size_t k) {
    const double x = normalize ? (in[k] - lo) / range - 0.5 : in[k];
    if (gate) {
      const double ck = k < gate->size() ? (*gate)[k] : 1.0;
      return ck * (gain * x) + offset;
    }
    return gain * x + offset;
  };
  // Sample k lands at (k + r) mod len.
  const std::size_t split = len - r;
  if (normalize && !gate) {
    scale_run(in.data(), dst + r, split, lo, range, gain, offset);
    scale_run(in.data() + split, dst, r, lo, range, gain, offset);
    return;
  }
  for (std::size_t k = 0; k < split; ++k) dst[k + r] = value(k);
  for (std::size_t k = split; k < len; ++k) dst[k - split] = value(k);
}

// As scale_into for the last `count` samples only (no gate), into an array that holds the rest.
void scale_tail_into(std::span<const double> in, std::vector<double>& out, double lo, double range, bool normalize,
                     double gain, double offset, std::size_t r, std::size_t pad, std::size_t count) {
  const std::size_t len = in.size();
  double* dst = out.data() + pad;
  for (std::size_t k = len - count; k < len; ++k) {
    const double x = normalize ? (in[k] - lo) / range - 0.5 : in[k];
    dst[(k + r) % len] = gain * x + offset;
  }
}

}  // namespace

DisplaySettings display_settings(const PipelineInput& in) {
  return DisplaySettings{
      .profile = in.profile,
      .dynamics = in.prefs.dynamics,
      .window_sec = in.prefs.window_sec,
      .stream_key = in.stream_key,
      .tab = in.tab,
      .following_live = in.following_live,
      .cleaning = automatic_cleaning_applies(in.development, in.tab, in.profile),
      .paused_end = in.following_live || !in.window ? 0.0 : in.window->end,
      .flow_reference_time = in.flow_reference_time,
  };
}

std::uint64_t display_key(const DisplaySettings& s) {
  // The bindings name every field: one added to these types does not compile until it is hashed.
  const auto& [profile, dynamics, window_sec, stream_key, tab, following_live, cleaning, paused_end, flow_reference] =
      s;
  const auto& [normalization, sensitivity, scale, filter_enabled, filter_low, filter_high, notch_enabled, notch_freq,
               atar_enabled, atar, gate_by_contact, show_psd] = profile;
  const auto& [mode, beta, k1_scale, k2_ratio, atar_window_sec, ipr_low, ipr_high, wavelet, max_level, control_c, bf,
               gf] = atar;
  SipHasher13 h;
  h.write_u8(static_cast<std::uint8_t>(normalization));
  for (double v : {sensitivity, scale, filter_low, filter_high, notch_freq}) h.write_f64(v);
  for (bool b : {filter_enabled, notch_enabled, atar_enabled, gate_by_contact, show_psd}) h.write_bool(b);
  h.write_u8(static_cast<std::uint8_t>(mode));
  for (double v : {beta, k1_scale, k2_ratio, atar_window_sec, ipr_low, ipr_high, control_c, bf, gf}) h.write_f64(v);
  h.write_u64(wavelet.index());
  h.write_bool(max_level.has_value());
  h.write_u64(max_level.value_or(0));
  h.write_u8(static_cast<std::uint8_t>(dynamics));
  h.write_f64(window_sec);
  h.write_str(stream_key);
  h.write_str(tab);
  h.write_bool(following_live);
  h.write_bool(cleaning);
  h.write_f64(paused_end);
  h.write_f64(flow_reference);
  return h.finish();
}

namespace {

// Hidden flags follow the set every frame, also when the record is reused (an eye click while
// paused changes nothing else the key sees).
void hidden_flags(const PipelineInput& in, const std::vector<ChannelTrace>& src, std::vector<bool>& hidden) {
  hidden.assign(src.size(), false);
  if (in.prefs.hidden_channels.empty()) return;
  for (std::size_t i = 0; i < src.size(); ++i) {
    std::string k = std::string(in.stream_key) + "|" + std::string(in.tab) + "|" + src[i].label;
    hidden[i] = in.prefs.hidden_channels.contains(k);
  }
}

// Contact grades; a trace the contact gate hides has level 0.
void grade_contact(PreparedTraces& out, const std::vector<ChannelTrace>& src, const PipelineInput& in,
                   ViewerCaches& caches, ViewerScratch& scratch) {
  out.contact_levels = contact_levels(src, out.hidden, *in.window, in.stream_key, in.tab, in.following_live,
                                      caches.contact_levels, scratch.quality);
  out.gated = gated_traces(src, in.profile.gate_by_contact);
  for (std::size_t i = 0; i < out.gated.size() && i < out.contact_levels.size(); ++i)
    if (out.gated[i]) out.contact_levels[i] = 0;
}

// The values to scale: the traces' own samples, or the running filter's rows.
struct FrameValues {
  bool rows_hold_values = false;
  std::size_t shifted = 0;  // samples the rows moved by this frame
  std::uint64_t rows_total_before = 0;
  std::uint64_t rows_epoch_before = 0;
  const std::vector<std::vector<double>>* rows = nullptr;
  const std::vector<ChannelTrace>* traces = nullptr;

  std::span<const double> operator[](std::size_t i) const {
    return rows_hold_values ? std::span<const double>((*rows)[i]) : std::span<const double>((*traces)[i].samples);
  }
};

// The cleaned samples where the window has them; otherwise the display filter (only the new
// samples on the running rows while following live) and, where it applies, automatic cleaning.
FrameValues filter_and_clean(const PipelineInput& in, const std::vector<ChannelTrace>& src, bool cleaning,
                             ViewerRuntime& runtime, ViewerCaches& caches, std::vector<ChannelTrace>& traces) {
  const WindowData& w = *in.window;
  const ModalityProfile& prof = in.profile;
  FrameValues v{.rows_total_before = runtime.causal.total_samples,
                .rows_epoch_before = runtime.causal.rows_epoch,
                .rows = &runtime.causal.rows,
                .traces = &traces};
  const bool has_clean = std::any_of(src.begin(), src.end(), [](const auto& t) { return t.clean.has_value(); });
  if (has_clean) {
    signal_pipeline::clone_into_traces(traces, src);
    runtime.causal.reset();
    for (auto& t : traces)
      if (t.clean) t.samples.assign(t.clean->begin(), t.clean->end());
  } else {
    LiveStep step = LiveStep::NotApplicable;
    if (in.following_live && !cleaning)
      step = causal_step_on_rows(runtime.causal, traces, src, prof, w, in.stream_key, in.tab, v.shifted);
    v.rows_hold_values = step == LiveStep::RowsHoldValues;
    if (step == LiveStep::NotApplicable) {
      signal_pipeline::clone_into_traces(traces, src);
      display_filter(runtime.causal, caches.paused_filter, traces, prof, w.srate, in.stream_key, in.tab,
                     in.following_live, w.end, w.total_samples, w.context(in.tab), w.times);
      // An inf (a hostile file's) is drawn as a gap, as a NaN is, and is no extreme of the trace.
      for (auto& t : traces)
        for (double& x : t.samples)
          if (std::isinf(x)) x = std::numeric_limits<double>::quiet_NaN();
    }
    if (cleaning && w.srate > 0.0) {
      const AtarParams p = prof.atar.clamped();
      const std::size_t min_len =
          static_cast<std::size_t>(std::max<std::uint64_t>(saturating_u64(w.srate * p.window_sec), 2));
      for (auto& t : traces) {
        const double s = unit_scale(t.unit);
        if (!(s > 0.0) || t.samples.size() < min_len) continue;
        auto cfg = prof.atar.config(w.srate, 10.0 * 1e-6 / s, 100.0 * 1e-6 / s);
        if (!cfg) continue;
        if (auto cleaned = atar_edge_padded(t.samples, *cfg)) t.samples = std::move(*cleaned);
      }
    }
  }
  if (v.rows_hold_values && prof.show_psd) {
    copy_rows_into(runtime.causal.rows, traces);
    v.rows_hold_values = false;
  }
  return v;
}

// Extremes of every trace, peak-to-peak amplitudes (none for hidden or gated traces) and the
// spectrum's copy of the values.
void measure(PreparedTraces& out, const FrameValues& values, const std::vector<ChannelTrace>& traces,
             CausalBandpassRuntime& causal, bool show_psd, std::vector<TraceStats>& stats) {
  stats.resize(traces.size());
  out.peak_to_peak.assign(traces.size(), 0.0);
  for (std::size_t i = 0; i < traces.size(); ++i) {
    stats[i] = values.rows_hold_values ? row_stats(causal, i) : trace_stats(values[i]);
    if (out.hidden[i] || (i < out.gated.size() && out.gated[i])) continue;
    const double lo = stats[i].lo, hi = stats[i].hi;
    if (lo <= hi) out.peak_to_peak[i] = std::max(hi - lo, 0.0) * unit_scale(traces[i].unit) * 1e6;
  }
  if (show_psd) {
    if (out.spectrum) {
      signal_pipeline::clone_into_traces(*out.spectrum, traces);
    } else {
      out.spectrum = traces;
    }
  } else {
    out.spectrum.reset();
  }
}

// NaN samples of the Stable sweep's empty part, over all rows, beyond those the window's own samples
// would justify (32 MiB).
constexpr std::size_t kPadBudget = std::size_t{1} << 22;

// The time axis: the Stable sweep's fixed axis, rotation and NaN prefix, or the Flow strip's time
// stamps. Returns the rotation the scaling applies.
std::size_t arrange_time(PreparedTraces& out, const PipelineInput& in, ViewerCaches& caches, std::size_t rows) {
  const WindowData& w = *in.window;
  const std::size_t n = w.times.size();
  out.sweep_rotation = 0;
  out.nan_prefix = 0;
  std::size_t rotate = 0;
  auto& sweep = caches.sweep;
  if (in.prefs.dynamics == DynamicsMode::Stable) {
    std::size_t target = n;
    if (w.srate > 0.0) {
      target = std::max<std::size_t>(n, static_cast<std::size_t>(std::max<std::uint64_t>(
                                            saturating_u64(std::round(w.srate * in.prefs.window_sec)), 2)));
    }
    // The empty part of the sweep is as long as the claimed rate makes it, but the NaN samples that
    // stand for it are bounded by what the window holds: past the budget a few of them span it.
    const std::size_t budget = std::max(kPadBudget, rows * n) / std::max<std::size_t>(rows, 1);
    const std::size_t pad = target - n <= budget ? target - n : std::max<std::size_t>(budget, 1);
    const std::size_t count = n + pad;
    auto& axis = caches.time_axis;
    if (!axis.axis || axis.count != target || !(axis.window_sec == in.prefs.window_sec) || axis.axis->size() != count) {
      auto a = std::make_shared<std::vector<double>>(count, 0.0);
      if (target >= 2) {
        const double ws = in.prefs.window_sec;
        const double lead = target - n;  // the axis's own samples before the first one present
        auto at = [&](double k) { return ws * k / static_cast<double>(target - 1) - ws; };
        for (std::size_t k = 0; k < pad; ++k) (*a)[k] = at(lead * static_cast<double>(k) / static_cast<double>(pad));
        for (std::size_t k = 0; k < n; ++k) (*a)[pad + k] = at(lead + static_cast<double>(k));
      }
      axis.axis = std::move(a);
      axis.count = target;
      axis.window_sec = in.prefs.window_sec;
    }
    out.time_axis = axis.axis;
    if (n >= 2 && in.following_live && w.srate > 0.0 && target == n) {
      SipHasher13 sk;
      sk.write_str(in.stream_key);
      sk.write_str(in.tab);
      sk.write_f64(in.prefs.window_sec);
      const std::uint64_t skey = sk.finish();
      if (sweep.sweep_key != skey) {
        sweep = SweepState{skey, 0, w.total_samples};
      } else {
        const std::uint64_t adv = w.total_samples > sweep.total_samples ? w.total_samples - sweep.total_samples : 0;
        sweep.sweep_phase = static_cast<std::size_t>((sweep.sweep_phase + adv % n) % n);
        sweep.total_samples = w.total_samples;
        rotate = sweep.sweep_phase;
      }
      out.sweep_rotation = sweep.sweep_phase;
    } else {
      sweep = SweepState{};
    }
    out.nan_prefix = pad;
  } else {
    sweep = SweepState{};
    auto a = std::make_shared<std::vector<double>>(w.times);
    for (double& t : *a) t -= in.flow_reference_time;
    out.time_axis = std::move(a);
  }
  out.line_breaks.clear();
  for (std::size_t k : time_breaks(w.times, w.srate)) out.line_breaks.push_back(out.nan_prefix + (k + rotate) % n);
  std::sort(out.line_breaks.begin(), out.line_breaks.end());
  return rotate;
}

// Vertical scaling and stacking into the scratch traces. A trace scaled from the running rows as
// the last record's was rescales only its new samples.
void scale_and_stack(PreparedTraces& out, std::vector<ChannelTrace>& traces, const FrameValues& values,
                     const std::vector<TraceStats>& stats, const ModalityProfile& prof,
                     const CausalBandpassRuntime& causal, ViewerScratch& scratch, std::size_t rotate) {
  double common_lo = 0.0, common_range = 1e-9;
  const bool common = prof.normalization == NormalizationMode::Common;
  if (common) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& st : stats) {
      lo = std::min(lo, st.finite_lo);
      hi = std::max(hi, st.finite_hi);
    }
    if (!std::isfinite(lo)) lo = hi = 0.0;
    common_lo = lo;
    common_range = std::max(hi - lo, 1e-9);
  }
  const double sens = std::isfinite(prof.sensitivity) ? prof.sensitivity : 0.0;
  const double q = std::clamp(sens / 10.0, 0.0, 0.49);
  const double gain = prof.scale >= 0.05 ? prof.scale : 0.05;  // NaN counts as 0.05
  std::vector<double>& spare = scratch_spare();
  const bool rows_hold_values = values.rows_hold_values;
  const std::size_t shifted = values.shifted;
  // The record this one is built from, and which traces only change where the new samples land.
  std::vector<ScaledFromRows> previous_scaled;
  std::swap(previous_scaled, out.scaled);
  out.scaled.assign(traces.size(), ScaledFromRows{});
  out.partial.assign(traces.size(), 0);
  out.previous_generation = out.generation;
  out.generation = next_number();
  const bool rows_continue =
      rows_hold_values && values.rows_epoch_before != 0 && values.rows_epoch_before == causal.rows_epoch &&
      values.rows_total_before + shifted == causal.total_samples && out.traces.size() == traces.size();
  out.changed_from = 0;
  out.changed_count = 0;
  for (std::size_t i = 0; i < traces.size(); ++i) {
    auto& t = traces[i];
    const auto v = values[i];
    double lo = common_lo, range = common_range;
    bool normalize = true;
    if (!common) {
      if (v.empty()) {
        normalize = false;
      } else {
        lo = quantile_from(v, stats[i], q, scratch.quantile);
        const double hi = quantile_from(v, stats[i], 1.0 - q, scratch.quantile);
        range = std::max(hi - lo, 1e-9);
      }
    }
    const double offset = static_cast<double>(traces.size() - 1 - i);
    const std::vector<double>* gate = prof.gate_by_contact && t.contact ? &*t.contact : nullptr;
    if (rows_hold_values) {
      const std::size_t len = v.size();
      const ScaledFromRows now{.valid = true,
                               .lo = lo,
                               .range = range,
                               .gain = gain,
                               .offset = offset,
                               .normalize = normalize,
                               .pad = out.nan_prefix,
                               .len = len,
                               .rotate = len ? rotate % len : 0,
                               .rows_epoch = causal.rows_epoch,
                               .rows_total = causal.total_samples};
      // The rows moved by `shifted` behind the same filter and the sweep by as much: every sample
      // but the new ones keeps its value and its place, so only the new ones are scaled again.
      const ScaledFromRows* was = i < previous_scaled.size() ? &previous_scaled[i] : nullptr;
      const bool same = rows_continue && !gate && was && was->valid && len > 0 && shifted < len &&
                        was->rows_epoch == now.rows_epoch && was->rows_total == values.rows_total_before &&
                        was->len == len && was->pad == now.pad && was->normalize == normalize &&
                        std::bit_cast<std::uint64_t>(was->lo) == std::bit_cast<std::uint64_t>(lo) &&
                        std::bit_cast<std::uint64_t>(was->range) == std::bit_cast<std::uint64_t>(range) &&
                        std::bit_cast<std::uint64_t>(was->gain) == std::bit_cast<std::uint64_t>(gain) &&
                        std::bit_cast<std::uint64_t>(was->offset) == std::bit_cast<std::uint64_t>(offset) &&
                        (was->rotate + shifted) % len == now.rotate && out.traces[i].samples.size() == now.pad + len;
      if (same) {
        std::swap(t.samples, out.traces[i].samples);
        scale_tail_into(v, t.samples, lo, range, normalize, gain, offset, now.rotate, now.pad, shifted);
        out.partial[i] = 1;
        out.changed_from = (len - shifted + now.rotate) % len;
        out.changed_count = shifted;
      } else {
        scale_into(v, t.samples, lo, range, normalize, gain, offset, gate, rotate, out.nan_prefix);
      }
      if (!gate) out.scaled[i] = now;
    } else {
      scale_into(v, spare, lo, range, normalize, gain, offset, gate, rotate, out.nan_prefix);
      std::swap(t.samples, spare);
    }
  }
}

}  // namespace

const PreparedTraces* run_pipeline(const PipelineInput& in, ViewerRuntime& runtime, ViewerCaches& caches,
                                   ViewerScratch& scratch) {
  if (!in.window) return nullptr;
  const WindowData& w = *in.window;
  // Counts below are sized from the rate.
  if (data::sampling_rate_problem(w.srate)) return nullptr;
  const DisplaySettings settings = display_settings(in);
  const std::uint64_t key = display_key(settings);

  static const std::vector<ChannelTrace> kNone;
  const std::vector<ChannelTrace>* tab = w.tab(in.tab);
  const std::vector<ChannelTrace>& src = tab ? *tab : kNone;
  std::vector<bool> hidden;
  hidden_flags(in, src, hidden);
  // Hidden traces read level 0 and no amplitude, so a changed hidden set is a changed record.
  if (caches.prepared.prepared && caches.prepared.key == key && caches.prepared.source == in.window &&
      caches.prepared.prepared->hidden == hidden)
    return &*caches.prepared.prepared;

  PreparedTraces out = caches.prepared.prepared ? std::move(*caches.prepared.prepared) : PreparedTraces{};
  out.hidden = std::move(hidden);
  grade_contact(out, src, in, caches, scratch);
  auto& traces = scratch.traces;
  const FrameValues values = filter_and_clean(in, src, settings.cleaning, runtime, caches, traces);
  std::vector<TraceStats>& stats = scratch_stats();
  measure(out, values, traces, runtime.causal, in.profile.show_psd, stats);
  // Time arrangement first: the rotation and the NaN prefix are applied while scaling.
  const std::size_t rotate = arrange_time(out, in, caches, traces.size());
  scale_and_stack(out, traces, values, stats, in.profile, runtime.causal, scratch, rotate);
  // The scratch list takes the previous result's arrays, so neither side reallocates next frame.
  std::swap(out.traces, traces);

  caches.prepared.key = key;
  caches.prepared.source = in.window;
  caches.prepared.prepared = std::move(out);
  return &*caches.prepared.prepared;
}

}  // namespace plexa::viewer::signal
