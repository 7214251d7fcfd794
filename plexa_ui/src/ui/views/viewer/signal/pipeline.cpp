/*
 * Turns a window of raw channel data into what the plot draws, in a fixed order: contact levels,
 * filtering or ready cleaned samples, artefact cleaning, peak-to-peak values, a copy for the
 * spectra, scaling into stacked rows and the time axis. run_pipeline drives the stages and caches
 * its result under a hash of the settings. Live data passes through a causal filter whose state is
 * carried from frame to frame, while a paused window is filtered in both directions and cached.
 * Runtime, caches and scratch lists belong to the caller and have to be handed in again each frame
 * for any of this to be reused.
 */
#include "ui/views/viewer/signal/pipeline.hpp"

#include "logging/log.hpp"
#include "ui/views/viewer/signal/helpers.hpp"

#include "tavrin/quality.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <tuple>

namespace plexa::ui::views::viewer::signal {

using tavrin::filter::MultiChannelFilter;

namespace {

// Converts with saturation, because casting a value outside the target's range is undefined. The
// negated test also sends NaN to 0; fractions are cut, so 1.9 gives 1.
std::uint64_t to_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Shortest round-trip digits in positional notation, without a fractional part on whole values.
std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Without an exponent a double can need more than 300 characters, both near its maximum and
  // close to zero, so the buffer is far larger than ordinary values need.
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
    // Parsing the exponent drops its plus sign and padding zeros: "1e-05" becomes "1e-5" and
    // "1e+16" becomes "1e16".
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

// Copies as many rows as both lists have. `assign` keeps the memory a trace already holds.
void copy_rows_into(const std::vector<std::vector<double>>& rows, std::vector<ChannelTrace>& traces) {
  for (std::size_t i = 0; i < traces.size() && i < rows.size(); ++i) traces[i].samples.assign(rows[i].begin(), rows[i].end());
}

// The order counts as well, because filter states and stored rows belong to a channel by index
// alone.
bool same_labels(const std::vector<std::string>& labels, const std::vector<ChannelTrace>& traces) {
  if (labels.size() != traces.size()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] != traces[i].label) return false;
  return true;
}

}  // namespace

// Filters the whole window with a new filter, then keeps that filter and its output so that
// apply_bandpass_causal can continue from them. The work is done on copies: on failure the traces
// keep their raw samples, the runtime is reset and false is returned.
bool apply_causal_full_window(CausalBandpassRuntime& rt, std::vector<ChannelTrace>& traces,
                              const CausalSettings& settings) {
  auto tmpl = build_causal_template(settings.band, settings.notch.has_value(), settings.srate,
                                    settings.notch.value_or(0.0));
  if (!tmpl) {
    rt.reset();
    return false;
  }
  MultiChannelFilter filter(*tmpl, traces.size());
  std::vector<std::vector<double>> rows;
  rows.reserve(traces.size());
  for (const auto& t : traces) rows.push_back(t.samples);
  // Steady state for a constant input equal to the first sample, section by section.
  const auto& coeffs = *filter.coeffs;
  for (std::size_t c = 0; c < rows.size(); ++c) {
    double u = rows[c].empty() ? 0.0 : rows[c][0];
    for (std::size_t s = 0; s < coeffs.size(); ++s) {
      const auto& k = coeffs[s];
      // The section's denominator at zero frequency. `h` is thus its gain for a constant input,
      // taken as 0 when the denominator vanishes.
      const double d = 1.0 + k.a1 + k.a2;
      const double h = std::abs(d) > 1e-15 ? (k.b0 + k.b1 + k.b2) / d : 0.0;
      // The two delay values at which a constant input u gives the constant output u * h. Starting
      // there avoids the transient that a large offset would cause with empty states.
      filter.states[c].state[s] = {u * (h - k.b0), u * (k.b2 - k.a2 * h)};
      // The next section sees this one's settled output. After a section that blocks constants, u
      // is 0 and the following sections start from zero.
      u = u * h;
    }
  }
  if (!filter.process_batch_seq(rows)) {
    rt.reset();
    return false;
  }
  copy_rows_into(rows, traces);
  rt.labels.clear();
  for (const auto& t : traces) rt.labels.push_back(t.label);
  rt.rows = std::move(rows);
  rt.filter = std::move(filter);
  rt.settings_key = settings.settings_key;
  // The stream position this output reaches; the next call subtracts it to learn how many samples
  // are new.
  rt.total_samples = settings.total_samples;
  return true;
}

// Warns once per combination of rate, band and notch for the life of the process, since a failing
// setup would otherwise be logged again on each frame.
void warn_causal_filter_setup_failed(const CausalSettings& settings) {
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
  static std::mutex mutex;
  static std::set<Key> reported;
  // Bit patterns instead of the doubles themselves, so that even a NaN has a fixed place in the
  // ordered set.
  Key key{std::bit_cast<std::uint64_t>(settings.srate),
          settings.band ? std::bit_cast<std::uint64_t>(settings.band->first) : 0,
          settings.band ? std::bit_cast<std::uint64_t>(settings.band->second) : 0,
          settings.notch ? std::bit_cast<std::uint64_t>(*settings.notch) : 0};
  {
    // The lock covers just the set; formatting and logging happen after it is released.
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

// Filters only the samples that arrived since the last call and appends them to the stored output.
// Whenever the stored state does not fit the new window, it falls back to filtering the whole
// window.
void apply_bandpass_causal(CausalBandpassRuntime& rt, std::vector<ChannelTrace>& traces,
                           const CausalSettings& settings) {
  // The first trace stands for all of them: display_filter lets only equally long, non-empty
  // traces through.
  const std::size_t len = traces.empty() ? 0 : traces[0].samples.size();
  auto full = [&] {
    if (!apply_causal_full_window(rt, traces, settings)) warn_causal_filter_setup_failed(settings);
  };
  const bool reusable = same_labels(rt.labels, traces) && rt.settings_key == settings.settings_key &&
                        rt.rows.size() == traces.size() && rt.filter &&
                        std::all_of(rt.rows.begin(), rt.rows.end(), [&](const auto& r) { return r.size() <= len; });
  if (!reusable) return full();
  // A sample counter that went backwards gives 0 here instead of wrapping around to a huge number.
  const std::uint64_t fresh = settings.total_samples > rt.total_samples ? settings.total_samples - rt.total_samples : 0;
  if (fresh == 0) {
    // No new samples: the stored output is shown again. Running the filter once more would push
    // the same samples through its state twice.
    if (rows_all(rt.rows, len)) return copy_rows_into(rt.rows, traces);
    return full();
  }
  // With a whole window or more of new samples nothing stored is still visible, and samples
  // between the two windows may never have reached the filter, so it starts over.
  if (fresh >= len || !rows_all(rt.rows, len)) return full();
  const std::size_t n = static_cast<std::size_t>(fresh);
  std::vector<std::vector<double>> chunk(traces.size());
  // The new samples are the last n of each trace. If the counter goes from 5000 to 5025 with a
  // window of 1000, the filter receives 25 samples and 975 stored ones are kept.
  for (std::size_t i = 0; i < traces.size(); ++i)
    chunk[i].assign(traces[i].samples.end() - static_cast<std::ptrdiff_t>(n), traces[i].samples.end());
  // On failure the full run builds a new filter, so a half-advanced state is not used again.
  if (!rt.filter->process_batch_seq(chunk)) return full();
  for (std::size_t i = 0; i < rt.rows.size(); ++i) {
    auto& row = rt.rows[i];
    // Shift the kept samples to the front and put the new ones behind them.
    std::move(row.begin() + static_cast<std::ptrdiff_t>(n), row.end(), row.begin());
    std::copy(chunk[i].begin(), chunk[i].end(), row.end() - static_cast<std::ptrdiff_t>(n));
  }
  rt.total_samples = settings.total_samples;
  copy_rows_into(rt.rows, traces);
}

// Decides whether the traces are filtered and by which method, and changes them in place. Settings
// that cannot be used leave the samples raw and reset the live state.
void display_filter(CausalBandpassRuntime& rt, PausedFilterCache& paused, std::vector<ChannelTrace>& traces,
                    const ModalityProfile& profile, double srate, std::string_view stream_key, std::string_view tab,
                    bool following_live, double window_end, std::uint64_t total_samples) {
  // The notch has to lie below half the sample rate: at 100 Hz a 50 Hz notch is dropped, while a
  // valid band still applies.
  const bool notch_valid = profile.notch_enabled && profile.notch_freq > 0.0 && profile.notch_freq < srate / 2.0;
  if (!profile.filter_enabled && !notch_valid) {
    rt.reset();
    return;
  }
  CausalSettings settings;
  if (profile.filter_enabled) settings.band = std::pair{profile.filter_low, profile.filter_high};
  if (notch_valid) settings.notch = profile.notch_freq;
  settings.srate = srate;
  settings.total_samples = total_samples;
  // The key covers what the filter output depends on besides the samples. A change in any of it
  // makes the stored live state or paused result unusable.
  SipHasher13 h;
  h.write_str(stream_key);
  h.write_str(tab);
  h.write_f64(srate);
  if (settings.band) {
    // The leading 1 or 0 marks whether values follow, so a missing band cannot hash like a present
    // one.
    h.write_u8(1);
    h.write_f64(settings.band->first);
    h.write_f64(settings.band->second);
  } else {
    h.write_u8(0);
  }
  if (notch_valid) {
    h.write_u8(1);
    h.write_f64(profile.notch_freq);
  } else {
    h.write_u8(0);
  }
  h.write_bool(following_live);
  // Paused: the window's end, so a paused window moved elsewhere is filtered anew.
  h.write_u64(following_live ? 0 : std::bit_cast<std::uint64_t>(window_end));
  settings.settings_key = h.finish();

  const double low = profile.filter_low, high = profile.filter_high;
  // Written as negated comparisons so that NaN limits count as unusable. An unusable band turns
  // off the whole filter, the notch included.
  const bool band_unusable = profile.filter_enabled && (!(high < srate / 2.0) || !(low > 0.0) || !(high > low));
  const std::size_t len = traces.empty() ? 0 : traces[0].samples.size();
  const bool ragged = std::any_of(traces.begin(), traces.end(), [&](const auto& t) { return t.samples.size() != len; });
  if (!(srate > 0.0) || traces.empty() || band_unusable || ragged || len == 0) {
    rt.reset();
    return;
  }
  if (following_live) return apply_bandpass_causal(rt, traces, settings);

  // Drawing a paused window again takes the stored rows. Their lengths are compared too, because
  // the key does not contain them.
  if (paused.key == settings.settings_key && paused.count == traces.size() && paused.rows.size() == traces.size()) {
    bool fits = true;
    for (std::size_t i = 0; i < traces.size(); ++i) fits = fits && paused.rows[i].size() == traces[i].samples.size();
    if (fits) return copy_rows_into(paused.rows, traces);
  }
  // The live state does not describe a paused window, so it is dropped and live display begins
  // with a full run.
  rt.reset();
  auto tmpl = build_causal_template(settings.band, notch_valid, srate, profile.notch_freq);
  if (!tmpl) {
    // Marks the cache as empty: a count of 0 cannot match, as an empty trace list has already
    // returned above.
    paused.key = 0;
    paused.count = 0;
    return;
  }
  paused.rows.resize(traces.size());
  for (std::size_t i = 0; i < traces.size(); ++i) {
    // Runs forward and backward, which cancels the phase shift. It needs samples later than the
    // one being computed, which a paused window has and a live edge does not.
    tmpl->filtfilt(traces[i].samples);
    paused.rows[i] = traces[i].samples;
  }
  paused.key = settings.settings_key;
  paused.count = traces.size();
}

namespace signal_pipeline {
// Copies field by field so that the scratch traces keep their memory from frame to frame. A field
// added to ChannelTrace has to be copied here too; otherwise the scratch list would keep an old
// value whenever the channel count is unchanged.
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
    if (s.contact) {
      // Created only when absent, so an existing vector and its memory are reused.
      if (!d.contact) d.contact.emplace();
      d.contact->assign(s.contact->begin(), s.contact->end());
    } else {
      d.contact.reset();
    }
    if (s.clean) {
      if (!d.clean) d.clean.emplace();
      d.clean->assign(s.clean->begin(), s.clean->end());
    } else {
      d.clean.reset();
    }
  }
}
}  // namespace signal_pipeline

bool automatic_cleaning_applies(bool development, std::string_view tab, const ModalityProfile& profile) {
  return development && tab != "EOG" && tab != "EMG" && tab != "ECG" && tab != "fNIRS" && profile.atar_enabled;
}

// A request is made only with the band filter on, as its limits are part of the request. The notch
// is optional and left empty when off or not above 0.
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

// Rates each channel from 0 to 2 using the unfiltered samples. The rating runs over the whole
// window, so it is repeated at most twice a second and the cached levels are returned in between.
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
    // In live mode the sample counter alone tells whether there is new data; a paused window can
    // move without it changing, so its end is compared as well.
    const bool unchanged = cache.total_samples == w.total_samples && (following_live || cache.end == w.end);
    if (unchanged || now - *cache.computed_at < std::chrono::milliseconds(500)) return cache.levels;
  }
  std::vector<std::uint8_t> levels;
  if (!traces.empty() && w.srate > 0.0) {
    std::size_t m = traces[0].samples.size();
    // The quality function takes one block with equally long channels, so the shortest trace sets
    // the length and the newest m samples of each are used.
    for (const auto& t : traces) m = std::min(m, t.samples.size());
    // Stays at the middle level when there are too few samples or the quality check gives no
    // result.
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
          // The classes run the other way round: 0 is the best level 2, 2 becomes 0, and the
          // remaining ones are 1.
          switch (q->classes[i]) {
            case 0: levels[i] = 2; break;
            case 2: levels[i] = 0; break;
            default: levels[i] = 1; break;
          }
        }
      }
    }
    // Relies on `hidden` having one entry per trace; run_pipeline sizes it from the same list.
    for (std::size_t i = 0; i < levels.size(); ++i)
      if (hidden[i]) levels[i] = 0;
  }
  cache.key = key;
  cache.count = traces.size();
  cache.total_samples = w.total_samples;
  cache.end = w.end;
  cache.computed_at = now;
  cache.levels = levels;
  return levels;
}

// Brings each trace to about -0.5 to 0.5, applies the gain and moves it to its own row, one unit
// apart. The first channel is on top: with four traces the offsets are 3, 2, 1 and 0.
void scale_and_stack(std::vector<ChannelTrace>& traces, const ModalityProfile& profile, std::vector<double>& scratch) {
  const std::size_t n = traces.size();
  if (profile.normalization == NormalizationMode::Common) {
    // One range for all traces, so their amplitudes stay comparable. Values that are not finite
    // are left out, as a single infinity would flatten the rest.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& t : traces)
      for (double x : t.samples)
        if (std::isfinite(x)) {
          lo = std::min(lo, x);
          hi = std::max(hi, x);
        }
    if (!std::isfinite(lo)) lo = hi = 0.0;
    // The lower limit avoids a division by zero for flat signals, which then lie at -0.5.
    const double range = std::max(hi - lo, 1e-9);
    for (auto& t : traces)
      for (double& x : t.samples) x = (x - lo) / range - 0.5;
  } else {
    const double sens = std::isfinite(profile.sensitivity) ? profile.sensitivity : 0.0;
    // Sensitivity trims the range from both ends: 0.1 uses the 1% and 99% quantiles, so short
    // spikes no longer set the scale and may reach outside the row. The cap of 0.49 keeps the
    // lower quantile below the upper one.
    const double q = std::clamp(sens / 10.0, 0.0, 0.49);
    for (auto& t : traces) {
      if (t.samples.empty()) continue;
      const double lo = quantile_linear(t.samples, scratch, q);
      const double hi = quantile_linear(t.samples, scratch, 1.0 - q);
      const double range = std::max(hi - lo, 1e-9);
      for (double& x : t.samples) x = (x - lo) / range - 0.5;
    }
  }
  const double gain = profile.scale >= 0.05 ? profile.scale : 0.05;  // NaN counts as 0.05
  for (std::size_t i = 0; i < n; ++i) {
    auto& t = traces[i];
    const double offset = static_cast<double>(n - 1 - i);
    if (profile.gate_by_contact && t.contact) {
      const auto& c = *t.contact;
      for (std::size_t k = 0; k < t.samples.size(); ++k) {
        // The weight acts before the offset, so contact 0 gives a flat line in the channel's own
        // row. Samples without a weight count as full contact.
        const double ck = k < c.size() ? c[k] : 1.0;
        t.samples[k] = ck * (gain * t.samples[k]) + offset;
      }
    } else {
      for (double& x : t.samples) x = gain * x + offset;
    }
  }
}

}  // namespace

// Returns null without a window. The result lives in `caches`, so the pointer holds only until a
// later call rebuilds it.
const PreparedTraces* run_pipeline(const PipelineInput& in, ViewerRuntime& runtime, ViewerCaches& caches,
                                   ViewerScratch& scratch) {
  if (!in.window) return nullptr;
  const WindowData& w = *in.window;
  const ModalityProfile& prof = in.profile;
  const bool cleaning = automatic_cleaning_applies(in.development, in.tab, prof);

  // A new setting that affects the output has to be hashed here, or changing it would keep showing
  // the old result.
  SipHasher13 h;
  h.write_u8(static_cast<std::uint8_t>(prof.normalization));
  h.write_f64(prof.sensitivity);
  h.write_f64(prof.scale);
  h.write_bool(prof.filter_enabled);
  h.write_f64(prof.filter_low);
  h.write_f64(prof.filter_high);
  h.write_bool(prof.notch_enabled);
  h.write_f64(prof.notch_freq);
  h.write_bool(prof.atar_enabled);
  prof.atar.hash_into(h);
  h.write_bool(prof.gate_by_contact);
  h.write_bool(prof.show_psd);
  h.write_u8(static_cast<std::uint8_t>(in.prefs.dynamics));
  h.write_f64(in.prefs.window_sec);
  h.write_str(in.stream_key);
  h.write_str(in.tab);
  h.write_bool(in.following_live);
  h.write_bool(cleaning);
  h.write_f64(in.following_live ? 0.0 : w.end);
  const std::uint64_t key = h.finish();
  // Live data does not enter the key; a new window object is what makes the cached result
  // outdated.
  if (caches.prepared.prepared && caches.prepared.key == key && caches.prepared.source == in.window)
    return &*caches.prepared.prepared;

  // Static, so that `src` can refer to an empty list when the window has no traces for this tab.
  static const std::vector<ChannelTrace> kNone;
  const std::vector<ChannelTrace>* tab = w.tab(in.tab);
  const std::vector<ChannelTrace>& src = tab ? *tab : kNone;

  // Takes over the previous result to reuse its arrays. It still holds old values, so each field
  // has to be set again below.
  PreparedTraces out = caches.prepared.prepared ? std::move(*caches.prepared.prepared) : PreparedTraces{};
  out.hidden.assign(src.size(), false);
  for (std::size_t i = 0; i < src.size(); ++i) {
    std::string k = std::string(in.stream_key) + "|" + std::string(in.tab) + "|" + src[i].label;
    out.hidden[i] = in.prefs.hidden_channels.contains(k);
  }
  out.contact_levels = contact_levels(src, out.hidden, w, in.stream_key, in.tab, in.following_live,
                                      caches.contact_levels, scratch.quality);

  auto& traces = scratch.traces;
  signal_pipeline::clone_into_traces(traces, src);
  // One trace with ready cleaned samples is enough to skip filtering for all of them. The live
  // filter is reset because it will not see these samples.
  const bool has_clean = std::any_of(traces.begin(), traces.end(), [](const auto& t) { return t.clean.has_value(); });
  if (has_clean) {
    runtime.causal.reset();
    for (auto& t : traces)
      if (t.clean) t.samples.assign(t.clean->begin(), t.clean->end());
  } else {
    display_filter(runtime.causal, caches.paused_filter, traces, prof, w.srate, in.stream_key, in.tab,
                   in.following_live, w.end, w.total_samples);
    if (cleaning && w.srate > 0.0) {
      const AtarParams p = prof.atar.clamped();
      // Cleaning needs at least one full analysis window: 250 Hz and 2 s make 500 samples. Shorter
      // traces stay as they are.
      const std::size_t min_len = static_cast<std::size_t>(std::max<std::uint64_t>(to_u64(w.srate * p.window_sec), 2));
      for (auto& t : traces) {
        const double s = unit_scale(t.unit);
        if (!(s > 0.0) || t.samples.size() < min_len) continue;
        // 10 and 100 microvolts expressed in the trace's own unit; for a trace in microvolts the
        // two numbers are 10 and 100.
        auto cfg = prof.atar.config(w.srate, 10.0 * 1e-6 / s, 100.0 * 1e-6 / s);
        if (!cfg) continue;
        if (auto cleaned = atar_edge_padded(t.samples, *cfg)) t.samples = std::move(*cleaned);
      }
    }
  }

  // Measured after filtering but before scaling, because scale_and_stack discards the physical
  // amplitude.
  out.peak_to_peak.assign(traces.size(), 0.0);
  for (std::size_t i = 0; i < traces.size(); ++i) {
    if (out.hidden[i]) continue;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double x : traces[i].samples)
      if (!std::isnan(x)) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
    // False when no sample was a number, since the limits are then still infinite and crossed; the
    // value stays 0.
    if (lo <= hi) out.peak_to_peak[i] = std::max(hi - lo, 0.0) * unit_scale(traces[i].unit) * 1e6;
  }
  if (prof.show_psd) {
    // Copied before scaling as well, so the spectra are computed from real amplitudes and not from
    // stacked rows.
    out.spectrum = traces;
  } else {
    out.spectrum.reset();
  }

  scale_and_stack(traces, prof, scratch.quantile);

  const std::size_t n = w.times.size();
  out.sweep_rotation = 0;
  out.nan_prefix = 0;
  auto& sweep = caches.sweep;
  if (in.prefs.dynamics == DynamicsMode::Stable) {
    std::size_t target = n;
    if (w.srate > 0.0) {
      // The number of points a full window should have. At 250 Hz and 10 s that is 2500, so a
      // stream with only 2000 samples so far gets 500 blank points.
      target = std::max<std::size_t>(
          n, static_cast<std::size_t>(std::max<std::uint64_t>(to_u64(std::round(w.srate * in.prefs.window_sec)), 2)));
    }
    auto& axis = caches.time_axis;
    if (!axis.axis || axis.count != target || !(axis.window_sec == in.prefs.window_sec)) {
      // A new vector instead of a change in place, because results handed out earlier share the
      // old one.
      auto a = std::make_shared<std::vector<double>>(target, 0.0);
      if (target >= 2) {
        const double ws = in.prefs.window_sec;
        // Spaced evenly from -ws to 0: five points over 4 s give -4, -3, -2, -1, 0. Fewer than two
        // points keep the zeros, as the division needs at least two.
        for (std::size_t k = 0; k < target; ++k)
          (*a)[k] = ws * static_cast<double>(k) / static_cast<double>(target - 1) - ws;
      }
      axis.axis = std::move(a);
      axis.count = target;
      axis.window_sec = in.prefs.window_sec;
    }
    out.time_axis = axis.axis;
    // The sweep runs only on a full live window; while it is still filling, the traces are padded
    // instead.
    if (n >= 2 && in.following_live && w.srate > 0.0 && target == n) {
      SipHasher13 sk;
      sk.write_str(in.stream_key);
      sk.write_str(in.tab);
      sk.write_f64(in.prefs.window_sec);
      const std::uint64_t skey = sk.finish();
      if (sweep.sweep_key != skey) {
        // A new stream, tab or window length starts at phase 0 and takes the current counter as
        // its base, so this frame is not rotated.
        sweep = SweepState{skey, 0, w.total_samples};
      } else {
        const std::uint64_t adv = w.total_samples > sweep.total_samples ? w.total_samples - sweep.total_samples : 0;
        // Advances by the new samples and wraps at the window length: phase 990 plus 25 with n =
        // 1000 gives 15. The newest sample is then drawn at index 14 and older ones keep their
        // place, so the trace is overwritten from left to right.
        sweep.sweep_phase = static_cast<std::size_t>((sweep.sweep_phase + adv % n) % n);
        sweep.total_samples = w.total_samples;
        if (sweep.sweep_phase != 0) rotate_traces_right(traces, sweep.sweep_phase);
      }
      out.sweep_rotation = sweep.sweep_phase;
    } else {
      sweep = SweepState{};
    }
    if (n < target) {
      // Blanks go in front, which keeps the newest sample at the right end of the axis.
      for (auto& t : traces) left_pad_nan(t.samples, target - n);
      out.nan_prefix = target - n;
    }
  } else {
    sweep = SweepState{};
    // Outside Stable mode the real time stamps are used, shifted by the reference time, so uneven
    // sampling stays visible.
    auto a = std::make_shared<std::vector<double>>(w.times);
    for (double& t : *a) t -= in.flow_reference_time;
    out.time_axis = std::move(a);
  }
  // The scratch list takes the previous result's arrays, so neither side reallocates next frame.
  std::swap(out.traces, traces);

  caches.prepared.key = key;
  caches.prepared.source = in.window;
  caches.prepared.prepared = std::move(out);
  return &*caches.prepared.prepared;
}

}  // namespace plexa::ui::views::viewer::signal
