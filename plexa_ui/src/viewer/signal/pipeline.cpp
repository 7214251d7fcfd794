#include "viewer/signal/pipeline.hpp"

#include "tavrin/util/num.hpp"
#include "logging/log.hpp"
#include "util/sampling_rate.hpp"
#include "viewer/signal/dsp.hpp"
#include "viewer/signal/time_axis.hpp"
#include "viewer/signal/trace_stats.hpp"

#include "tavrin/quality.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plexa::viewer::signal {

using tavrin::util::saturating_u64;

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

// Grades every trace on its last m samples (m: the shortest trace's length), in volts.
std::vector<std::uint8_t> grade(const std::vector<ChannelTrace>& traces, double srate, std::vector<double>& data,
                                SharedWindow* release = nullptr) {
  std::vector<std::uint8_t> levels;
  if (traces.empty() || !(srate > 0.0)) return levels;
  std::size_t m = traces[0].samples.size();
  for (const auto& t : traces) m = std::min(m, t.samples.size());
  levels.assign(traces.size(), 1);
  if (m < 2) return levels;
  data.clear();
  data.reserve(m * traces.size());
  for (const auto& t : traces) {
    const double s = unit_scale(t.unit);
    for (std::size_t i = t.samples.size() - m; i < t.samples.size(); ++i) data.push_back(t.samples[i] * s);
  }
  const std::size_t count = traces.size();
  if (release) release->reset();  // `traces` may be gone from here on
  if (auto q = tavrin::quality::get_quality(data, count, srate)) {
    for (std::size_t i = 0; i < count && i < q->classes.size(); ++i) {
      switch (q->classes[i]) {
        case 0: levels[i] = 2; break;
        case 2: levels[i] = 0; break;
        default: levels[i] = 1; break;
      }
    }
  }
  return levels;
}

// The first grading of a stream and tab runs in the frame; a later one, due every 500 ms while data
// arrive, reads the whole window, so it runs on a worker over the shared window while the last
// levels stay on screen, and a result for another key is dropped.
std::vector<std::uint8_t> contact_levels(const std::vector<ChannelTrace>& traces, const std::vector<bool>& hidden,
                                         const SharedWindow& window, std::string_view stream_key, std::string_view tab,
                                         bool following_live, ContactLevelCache& cache, std::vector<double>& data) {
  const WindowData& w = *window;
  SipHasher13 h;
  h.write_str(stream_key);
  h.write_str(tab);
  h.write_u64(traces.size());
  h.write_f64(w.srate);
  const std::uint64_t key = h.finish();
  const auto now = std::chrono::steady_clock::now();
  const bool same = cache.key == key && cache.count == traces.size() && cache.computed_at;
  if (auto done = cache.job.take();
      done && done->has_value() && same && cache.job_key == key && (*done)->size() == traces.size())
    cache.levels = std::move(**done);
  if (same) {
    const bool unchanged = cache.total_samples == w.total_samples && (following_live || cache.end == w.end);
    if (unchanged || now - *cache.computed_at < std::chrono::milliseconds(500) || cache.job.running())
      return hide(cache.levels, hidden);
    const std::string name(tab);
    const double srate = w.srate;
    // The worker lets go of the window as soon as it has its samples: a window the view has moved
    // on from is not kept for the grading.
    auto work = [held = window, name, srate]() mutable {
      SharedWindow window = std::move(held);
      std::vector<double> buffer;
      const std::vector<ChannelTrace>* t = window->tab(name);
      return t ? grade(*t, srate, buffer, &window) : std::vector<std::uint8_t>{};
    };
    if (&traces == window->tab(name) && cache.job.start("cv.viewer-contact", work, std::nullopt)) {
      cache.job_key = key;
      cache.total_samples = w.total_samples;
      cache.end = w.end;
      cache.computed_at = now;
      return hide(cache.levels, hidden);
    }
  }
  std::vector<std::uint8_t> levels = grade(traces, w.srate, data);
  // A whole window's copy is not kept between gradings.
  std::vector<double>().swap(data);
  cache.key = key;
  cache.count = traces.size();
  cache.total_samples = w.total_samples;
  cache.end = w.end;
  cache.computed_at = now;
  cache.levels = levels;
  return hide(std::move(levels), hidden);
}

// The array the scaled values are written into when they cannot go to their own trace directly.
std::vector<double>& scratch_spare() {
  static thread_local std::vector<double> v;
  return v;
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
  out.contact_levels = contact_levels(src, out.hidden, in.window, in.stream_key, in.tab, in.following_live,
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
  if (util::sampling_rate_problem(w.srate)) return nullptr;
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
