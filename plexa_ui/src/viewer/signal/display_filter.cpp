#include "viewer/signal/display_filter.hpp"

#include "tavrin/util/num.hpp"
#include "logging/log.hpp"
#include "viewer/signal/dsp.hpp"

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

namespace plexa::viewer::signal {

using tavrin::filter::MultiChannelFilter;

std::uint64_t next_number() {
  static std::atomic<std::uint64_t> n{0};
  return ++n;
}

void copy_rows_into(const std::vector<std::vector<double>>& rows, std::vector<ChannelTrace>& traces) {
  for (std::size_t i = 0; i < traces.size() && i < rows.size(); ++i)
    traces[i].samples.assign(rows[i].begin(), rows[i].end());
}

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

bool rows_all(const std::vector<std::vector<double>>& rows, std::size_t len) {
  return std::all_of(rows.begin(), rows.end(), [&](const auto& r) { return r.size() == len; });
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

namespace {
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
}  // namespace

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

}  // namespace plexa::viewer::signal
