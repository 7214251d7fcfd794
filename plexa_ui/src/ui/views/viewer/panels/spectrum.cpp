/*
 * Turns the traces of the selected stream into Welch spectra in dB and draws them as lines over
 * frequency. render_exg_psd drives one frame: it derives settings from the active profile, hashes
 * them with the window's state into a key, and recomputes when the stream's cache entry has
 * another key or no results. Fresh spectra are blended into that entry or replace it, and the
 * target y range is taken from the outcome. On each frame, cached or not, the shown range then
 * takes one step towards the target before render_psd_panel draws with it.
 */
#include "ui/views/viewer/panels/spectrum.hpp"

#include "ui/plot/plot.hpp"
#include "ui/views/viewer/sections/sections.hpp"
#include "viewer/signal/dsp.hpp"
#include "viewer/signal/pipeline.hpp"
#include "util/siphash.hpp"

#include "tavrin/dsp/spectral.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace plexa::ui::views::viewer::panels::spectrum {

namespace {
double round_half_away(double v) { return std::round(v); }

// IEEE-754 total order, so NaN powers sort to a fixed place instead of breaking the sort.
std::int64_t total_order_key(double v) {
  // A negative value has its lower 63 bits flipped, so that among negatives the larger magnitude
  // gives the smaller integer. Positive values keep their bits, which already sort in order as
  // integers.
  auto k = std::bit_cast<std::int64_t>(v);
  return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}

// Sorts the caller's vector in place. An even count averages the two middle values, so 1, 2, 4, 10
// gives 3; an empty vector gives 0.
double median_total_order(std::vector<double>& v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}
}  // namespace

// The filter's limits serve both as the band to mark and as the frequency range to show. Without a
// filter the range runs from 0 to 95 % of the Nyquist frequency, 118.75 Hz at a rate of 250, and
// to no less than 1 Hz, which keeps it non-empty when the rate is 0.
PsdSettings psd_settings(const plexa::viewer::ModalityProfile& p, std::string_view tab, bool development, double rate) {
  PsdSettings s;
  if (p.filter_enabled) {
    s.band = std::pair{p.filter_low, p.filter_high};
    s.f_lo = p.filter_low;
    s.f_hi = p.filter_high;
  } else {
    s.f_lo = 0.0;
    s.f_hi = std::max(rate * 0.5 * 0.95, 1.0);
  }
  // A notch at or above half the rate is dropped, so it enters neither the settings nor the cache
  // keys.
  if (p.notch_enabled && p.notch_freq > 0.0 && p.notch_freq < rate / 2.0) s.notch = p.notch_freq;
  if (plexa::viewer::signal::automatic_cleaning_applies(development, tab, p)) s.atar = p.atar;
  return s;
}

// Every input is written in a fixed order, and a changed value gives another key. The same
// function also makes the blend key, with 0 passed for the sample counter.
std::uint64_t exg_psd_cache_key(std::size_t trace_count, double rate, std::optional<std::pair<double, double>> band,
                                std::optional<double> notch, const std::optional<plexa::viewer::AtarParams>& atar,
                                std::uint64_t total_samples, std::optional<double> window_end) {
  util::SipHasher13 h;
  h.write_str("exg");
  h.write_u64(trace_count);
  h.write_f64(rate);
  if (band) {
    h.write_f64(band->first);
    h.write_f64(band->second);
  } else {
    h.write_u8(0);
  }
  if (notch) {
    h.write_u64(1);
    h.write_f64(*notch);
  } else {
    h.write_u64(0);
  }
  if (atar) {
    h.write_u8(1);
    atar->hash_into(h);
  } else {
    h.write_u8(0);
  }
  h.write_u64(total_samples);
  if (window_end) h.write_f64(*window_end);
  return h.finish();
}

PsdChunking psd_chunking(double rate, std::size_t m) {
  PsdChunking c;
  // Written as a negation so that a NaN rate is refused along with zero and negative ones.
  if (!(rate > 0.0) || m < 8) return c;
  const double r = round_half_away(rate);
  std::size_t target = 64;
  if (r > 1.0) {
    // The cap keeps the cast and bit_ceil within the range of size_t for huge rates; the clamp
    // below brings the result down to 1024 anyway.
    const auto n = r >= 1e18 ? std::size_t{1} << 62 : static_cast<std::size_t>(r);
    // The segment is the rate rounded up to a power of two, about one second of signal: 250 gives
    // 256. Rates above 1024 stay at 1024 and so get shorter segments in time.
    target = std::clamp<std::size_t>(std::bit_ceil(n), 64, 1024);
  }
  c.nperseg = std::min(m, target);
  c.chunk = std::min(m, 3 * c.nperseg);
  // Chunks of three segments advance by one, so neighbours share two thirds of their samples. With
  // a rate of 250 and m = 2500 the chunk is 768 and the starts are 0, 256, up to 1536; the last
  // 196 samples fit no full chunk and are left out.
  for (std::size_t s = 0; s + c.chunk <= m; s += c.nperseg) c.starts.push_back(s);
  if (c.starts.empty()) c.starts.push_back(0);
  return c;
}

std::vector<plexa::viewer::PsdResult> compute_exg_psd(std::span<const plexa::viewer::ChannelTrace> traces,
                                                      double rate) {
  std::vector<plexa::viewer::PsdResult> out;
  if (traces.empty() || !(rate > 0.0)) return out;
  // The shortest trace sets the chunking for all of them, which keeps every chunk inside every
  // trace and gives the spectra a common segment length.
  std::size_t m = std::numeric_limits<std::size_t>::max();
  for (const auto& t : traces) m = std::min(m, t.samples.size());
  const PsdChunking ch = psd_chunking(rate, m);
  if (ch.nperseg == 0) return out;

  tavrin::dsp::spectral::WelchConfig cfg;
  cfg.nperseg = ch.nperseg;
  cfg.detrend = tavrin::dsp::spectral::WelchDetrend::Constant;
  cfg.scaling = tavrin::dsp::spectral::WelchScaling::Density;
  // Sized before the parallel loop, so that each task writes only its own elements and nothing
  // reallocates under another task.
  out.resize(traces.size());
  // Traces are independent: in parallel, with the same result as one after the other.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, traces.size()), [&](const auto& range) {
    // Scratch and buffers belong to one range of traces: tasks running at the same time must not
    // share them, while traces within the range reuse their memory.
    tavrin::dsp::spectral::WelchScratch scratch;
    std::vector<double> scaled, f, bin;
    std::vector<std::vector<double>> chunk_power;
    for (std::size_t ti = range.begin(); ti < range.end(); ++ti) {
      const auto& t = traces[ti];
      const double k = plexa::viewer::signal::unit_scale(t.unit) * 1'000'000.0;
      std::span<const double> x = t.samples;
      // When the factor is 1 the samples are read in place; otherwise a scaled copy is used, since
      // the source traces are const.
      if (!(std::abs(k - 1.0) < std::numeric_limits<double>::epsilon())) {
        scaled.assign(t.samples.begin(), t.samples.end());
        for (double& v : scaled) v *= k;
        x = scaled;
      }
      plexa::viewer::PsdResult& r = out[ti];
      chunk_power.resize(ch.starts.size());
      for (std::size_t ci = 0; ci < ch.starts.size(); ++ci) {
        const std::size_t s = ch.starts[ci];
        const std::size_t e = std::min(s + ch.chunk, x.size());
        tavrin::dsp::spectral::welch_config_into(x.subspan(s, e - s), rate, cfg, scratch, f, chunk_power[ci]);
        // The first chunk's frequencies stand for all chunks, which share one length, rate and
        // configuration.
        if (ci == 0) r.freqs = f;
      }
      r.power.resize(r.freqs.size());
      // Taking the median across chunks for each bin keeps a short burst in a few chunks from
      // lifting the spectrum, as a mean would.
      for (std::size_t b = 0; b < r.freqs.size(); ++b) {
        bin.clear();
        for (const auto& cp : chunk_power)
          if (b < cp.size()) bin.push_back(cp[b]);
        // The floor of 1e-30 turns zero power into -300 dB instead of minus infinity. fmax also
        // returns the floor when the median is NaN.
        r.power[b] = 10.0 * std::log10(std::fmax(median_total_order(bin), 1e-30));
      }
    }
  });
  return out;
}

void store_psd(plexa::viewer::PsdCacheEntry& e, std::vector<plexa::viewer::PsdResult> fresh, std::uint64_t key,
               std::uint64_t blend_key, bool live) {
  // Blending pairs bins by index, so the number of traces and the bin count of each must match;
  // any mismatch falls back to replacement.
  bool same_shape = live && e.blend && e.blend_key == blend_key && fresh.size() == e.results.size();
  for (std::size_t i = 0; same_shape && i < fresh.size(); ++i)
    same_shape = fresh[i].power.size() == e.results[i].power.size();
  if (same_shape) {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      auto& old = e.results[i].power;
      const auto& nw = fresh[i].power;
      for (std::size_t b = 0; b < old.size(); ++b) {
        // The mix is made in linear power, not in dB. An old 10 dB and a new 20 dB give 0.25 * 100
        // + 0.75 * 10 = 32.5, which is 15.1 dB.
        const double mix = 0.25 * std::pow(10.0, nw[b] / 10.0) + 0.75 * std::pow(10.0, old[b] / 10.0);
        old[b] = 10.0 * std::log10(std::fmax(mix, 1e-30));
      }
    }
  } else {
    e.results = std::move(fresh);
  }
  // A paused window is never blended into, nor blended with the next one.
  e.blend = live;
  e.key = key;
  e.blend_key = blend_key;
}

// Pools the finite values of the visible bins and spans their 2nd to 98th percentile plus 4 dB on
// each side, so a few extreme bins do not set the scale. With nothing to pool it returns -30 to
// 60.
std::array<double, 2> psd_target_range(const std::vector<plexa::viewer::PsdResult>& results,
                                       const std::vector<std::uint8_t>& gated, double f_lo, double f_hi) {
  std::vector<double> v;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i < gated.size() && gated[i]) continue;
    const auto& r = results[i];
    for (std::size_t b = 0; b < r.freqs.size() && b < r.power.size(); ++b)
      if (r.freqs[b] >= f_lo && r.freqs[b] <= f_hi && std::isfinite(r.power[b])) v.push_back(r.power[b]);
  }
  if (v.empty()) return {-30.0, 60.0};
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size();
  auto at = [&](double q) {
    return std::min(static_cast<std::size_t>(round_half_away(static_cast<double>(k - 1) * q)), k - 1);
  };
  double lo = v[at(0.02)] - 4.0, hi = v[at(0.98)] + 4.0;
  // A flat spectrum gets a span of 24 dB around its middle, so small ripples are not blown up: -4
  // to 14 becomes -7 to 17.
  if (hi - lo < 24.0) {
    const double mid = (lo + hi) / 2.0;
    return {mid - 12.0, mid + 12.0};
  }
  return {lo, hi};
}

// The first call jumps straight to the target; later ones close 15 % of the remaining gap. From 0
// towards 10 the steps give 1.5, then 2.775. The pace follows the number of frames, not elapsed
// time.
void advance_shown_range(plexa::viewer::PsdCacheEntry& e) {
  if (!e.shown_range_set) {
    e.shown_range = e.target_range;
    e.shown_range_set = true;
    return;
  }
  for (int i = 0; i < 2; ++i) e.shown_range[i] += (e.target_range[i] - e.shown_range[i]) * 0.15;
}

void render_exg_psd(const sections::layout::SectionContext& ctx, ViewerState& vs, float width, float height) {
  auto& s = vs.settings;
  const plexa::viewer::ModalityProfile profile = s.active_profile();
  const double rate = ctx.window ? ctx.window->srate : 0.0;
  const PsdSettings ps = psd_settings(profile, s.runtime.active_tab, ctx.development, rate);
  // A static empty vector gives the reference below something lasting to bind to when there are no
  // traces.
  static const std::vector<plexa::viewer::ChannelTrace> kNone;
  const std::vector<plexa::viewer::ChannelTrace>& traces = ctx.traces ? *ctx.traces : kNone;
  const std::vector<plexa::viewer::ChannelTrace>* psd =
      ctx.prepared && ctx.prepared->spectrum ? &*ctx.prepared->spectrum : nullptr;
  const std::vector<plexa::viewer::ChannelTrace>& source = psd && !psd->empty() ? *psd : traces;
  const std::uint64_t counter = ctx.window ? ctx.window->total_samples : 0;
  const bool live = vs.rt.follow_live;
  std::optional<double> end;
  // The window's end enters the key only while paused. In live mode it would differ from window to
  // window and the blend keys would never match.
  if (!live) end = ctx.window ? ctx.window->end : 0.0;
  const std::uint64_t key = exg_psd_cache_key(traces.size(), rate, ps.band, ps.notch, ps.atar, counter, end);
  const std::vector<std::uint8_t> gated = plexa::viewer::signal::gated_traces(traces, profile.gate_by_contact);

  plexa::viewer::PsdCacheEntry& entry = s.caches.psd[s.runtime.selected_stream];
  if (entry.key != key || entry.results.empty()) {
    // The key with the counter left out: equal for live windows that differ in new samples alone.
    const std::uint64_t blend_key = exg_psd_cache_key(traces.size(), rate, ps.band, ps.notch, ps.atar, 0, end);
    store_psd(entry, compute_exg_psd(source, rate), key, blend_key, live);
    entry.target_range = psd_target_range(entry.results, gated, ps.f_lo, ps.f_hi);
  }
  advance_shown_range(entry);

  const auto& c = ctx.colors;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, sections::u32(c.dimmed_surface));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("##exg_psd", ImVec2(width, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (entry.results.empty()) {
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, height));
  } else {
    panels::render_psd_panel(ctx, s, entry, ps, source, gated, height);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

}  // namespace plexa::ui::views::viewer::panels::spectrum

namespace plexa::ui::views::viewer::panels {

void render_psd_panel(const sections::layout::SectionContext& ctx, const plexa::viewer::ViewerSettings& settings,
                      const plexa::viewer::PsdCacheEntry& entry, const panels::spectrum::PsdSettings& ps,
                      std::span<const plexa::viewer::ChannelTrace> source, const std::vector<std::uint8_t>& gated,
                      float height) {
  const auto& c = ctx.colors;
  const double lo = entry.shown_range[0], hi = entry.shown_range[1];
  // The minimum span keeps the axis ranges from collapsing to zero width.
  const double xspan = std::max(ps.f_hi - ps.f_lo, 1e-9), yspan = std::max(hi - lo, 1e-9);
  plot::PlotOptions opts;
  opts.height = height;
  opts.x = {ps.f_lo - 0.02 * xspan, ps.f_hi + 0.02 * xspan};
  opts.y = {lo - 0.05 * yspan, hi + 0.05 * yspan};
  // Room for the tick labels of both axes.
  opts.margins = {30, 4, 4, 16};
  opts.axes = true;
  opts.grid = false;
  opts.axis_text = sections::u32(c.muted_text);
  plot::Plot pl(fmt::format("viewer_psd:{}", settings.runtime.selected_stream), opts);
  const auto& tf = pl.transform();
  // Grid lines along x only.
  const theme::Color32 g = c.faint_border;
  // Aims at about one tick per 90 pixels of plot width, with a minimum of two.
  for (double v : plot::nice_ticks(opts.x.min, opts.x.max, std::max(2, static_cast<int>((tf.max.x - tf.min.x) / 90))))
    pl.vline(v, IM_COL32(g.r, g.g, g.b, 120), 1.0f);

  const std::optional<ImVec2> mouse = pl.hovered() ? std::optional<ImVec2>(ImGui::GetIO().MousePos) : std::nullopt;
  float best = 8.0f * 8.0f;  // pick radius, squared pixels
  std::optional<std::size_t> best_trace;
  double best_f = 0, best_db = 0;
  static thread_local std::vector<std::array<float, 2>> pts;
  for (std::size_t i = 0; i < entry.results.size(); ++i) {
    if (i < gated.size() && gated[i]) continue;
    const auto& r = entry.results[i];
    pts.clear();
    for (std::size_t b = 0; b < r.freqs.size() && b < r.power.size(); ++b) {
      const double f = r.freqs[b];
      if (f < ps.f_lo || f > ps.f_hi) continue;
      // Values outside the shown range run along its edge while the range is still catching up.
      // The tooltip keeps the unclamped power.
      const double db = std::clamp(r.power[b], lo, hi);
      pts.push_back({static_cast<float>(f), static_cast<float>(db)});
      if (mouse) {
        ImVec2 sp = tf.to_screen(f, db);
        float dx = sp.x - mouse->x, dy = sp.y - mouse->y;
        // The limit shrinks with each hit, so the nearest point over all drawn traces wins, and
        // the earlier one on a tie.
        if (dx * dx + dy * dy < best) {
          best = dx * dx + dy * dy;
          best_trace = i;
          best_f = f;
          best_db = r.power[b];
        }
      }
    }
    pl.line(pts, sections::trace_line(ctx.styles, i, 1.5f));
  }
  if (ps.band) {
    plot::LineStyle edge;
    edge.color = sections::u32(c.muted_text);
    edge.width = 1.0f;
    edge.dash = plot::Dash::Dashed;
    edge.dash_length = 6.0f;
    for (double x : {ps.band->first, ps.band->second}) {
      const std::array<float, 2> seg[2] = {{static_cast<float>(x), static_cast<float>(opts.y.min)},
                                           {static_cast<float>(x), static_cast<float>(opts.y.max)}};
      pl.line(seg, edge);
    }
  }
  if (mouse && tf.contains(*mouse)) {
    // Results and source traces share their indices, so the picked index also finds the label.
    const std::string name = best_trace && *best_trace < source.size() ? source[*best_trace].label : std::string();
    std::string text;
    if (best_trace && !name.empty()) {
      text = fmt::format("{}\n{:.1f} Hz  {:.1f} dB", name, best_f, best_db);
    } else {
      // With no point within reach the tooltip shows the pointer's own plot coordinates.
      const auto at = tf.to_plot(*mouse);
      text = fmt::format("{:.1f} Hz\n{:.1f} dB", best_trace ? best_f : at.x, best_trace ? best_db : at.y);
    }
    // The text goes through "%s" because a percent sign in a label would otherwise be read as a
    // format.
    ImGui::SetTooltip("%s", text.c_str());
  }
}

}  // namespace plexa::ui::views::viewer::panels
