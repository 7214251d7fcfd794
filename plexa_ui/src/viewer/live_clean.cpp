/*
 * Produces the cleaned window of a live stream while keeping the filtering off the calling thread
 * where it can. cleaned_live_window first collects a finished job, then either returns the window
 * already shown or cuts a new one, which run_clean processes on the worker or, when nothing
 * suitable is on screen, at once. finish_cut joins the cleaned arrays to the traces of the cut
 * they came from. The worker sees only its CleanInput; LiveCleanState and NoiseCache are changed
 * by the calling side alone, when a result is handed over.
 */
#include "viewer/live_clean.hpp"

#include "tavrin/util/num.hpp"
#include "logging/log.hpp"
#include "util/siphash.hpp"
#include "viewer/routing.hpp"
#include "viewer/signal/dsp.hpp"
#include "viewer/window.hpp"

#include <algorithm>
#include <set>

namespace plexa::viewer::windowing {

namespace {

using tavrin::util::saturating_u64;
using util::SipHasher13;

constexpr const char* kTarget = "plexa_ui::ui::views::viewer::windowing";

// Needs from <= to, since the length is an unsigned difference.
std::vector<double> copy_range(const state::SampleColumn& c, std::size_t from, std::size_t to) {
  std::vector<double> v(to - from);
  c.copy_out(from, to, v.data());
  return v;
}

// Context in samples on each side of the window: twice the ATAR window but at least 6 s. At 250 Hz
// a 1 s window gives 1500 samples and a 4 s window 2000. capture_clean and run_clean must get the
// same figure, or run_clean would slice outside what was copied.
std::uint64_t clean_pad(double srate, const CleanRequest& req) {
  return saturating_u64(srate * std::max(2.0 * req.atar.clamped().window_sec, 6.0));
}

}  // namespace

// Copies what cleaning the window [start_index, end_index) reads, so the work can run without the lock.
CleanInput capture_clean(const state::SignalBuffer& buf, const std::string& key, const CleanRequest& req,
                         const ChannelRouting& routing, std::size_t start_index, std::size_t end_index,
                         const NoiseCache& noise, double srate) {
  CleanInput in;
  in.request = req;
  in.srate = srate;
  in.start_index = start_index;
  in.end_index = end_index;
  // A channel listed under several kinds is copied and cleaned once.
  std::set<std::size_t> seen;
  for (const auto* list : {&routing.eeg, &routing.eog, &routing.emg, &routing.ecg, &routing.fnirs})
    for (const auto& s : *list)
      if (seen.insert(s.index).second) in.chans.push_back(s.index);
  // The key covers what the noise figure depends on. Its last part rises by one per two seconds of
  // samples (500 at 250 Hz), so the noise is measured again at that pace instead of for every cut.
  SipHasher13 h;
  h.write_str(key);
  h.write_f64(req.band_low);
  h.write_f64(req.band_high);
  h.write_u64(req.notch ? std::bit_cast<std::uint64_t>(*req.notch) : 0);
  h.write_u64(in.chans.size());
  h.write_u64(in.srate > 0.0 ? saturating_u64(static_cast<double>(buf.total_samples) / (2.0 * in.srate)) : 0);
  in.noise_key = h.finish();
  // A matching key alone is not enough, because a measurement that found no usable figure is
  // stored under its key too.
  if (noise.key == in.noise_key && noise.noise_sigma) in.known_sigma = noise.noise_sigma;
  const std::uint64_t pad = clean_pad(in.srate, req);
  const std::size_t start_ext = start_index > pad ? start_index - static_cast<std::size_t>(pad) : 0;
  // Capped so that the sum cannot wrap; it may still pass the end of the buffer, and the copy
  // below is cut off there.
  const std::size_t end_ext = end_index + static_cast<std::size_t>(std::min<std::uint64_t>(pad, SIZE_MAX - end_index));
  in.base = start_ext;
  if (!in.known_sigma) {
    const std::uint64_t span = saturating_u64(in.srate * 60.0);
    // Measuring noise needs the 60 s before the end as well. At 250 Hz with the end at 20000 and
    // the padded start at 16000, the copy begins at 5000.
    in.base = std::min(in.base, end_index > span ? end_index - static_cast<std::size_t>(span) : std::size_t{0});
  }
  in.copied.resize(in.chans.size());
  for (std::size_t i = 0; i < in.chans.size(); ++i) {
    const std::size_t c = in.chans[i];
    // The entry stays empty instead of being removed, so copied and chans keep the same indexes.
    if (c >= buf.samples.size() || buf.samples[c].size() < end_index) continue;
    in.copied[i] = copy_range(buf.samples[c], in.base, std::min(end_ext, buf.samples[c].size()));
  }
  return in;
}

// Zero-phase band-pass (and notch) plus ATAR over a context-padded copy of each cleaned channel.
CleanOutput run_clean(const CleanInput& in) {
  CleanOutput out;
  out.noise_key = in.noise_key;
  const CleanRequest& req = in.request;
  const double srate = in.srate;
  const AtarParams p = req.atar.clamped();
  const std::uint64_t pad = clean_pad(srate, req);
  const std::size_t start_index = in.start_index, end_index = in.end_index;
  // Takes buffer indexes and shifts them by base: with base 5000, index 16000 is element 11000 of
  // the copy. It returns a new vector because filtfilt works in place and the input is shared and
  // const.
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
    // Must equal the span used in capture_clean, which decides how far back the copy reaches.
    const std::uint64_t span = saturating_u64(srate * 60.0);
    std::uint64_t count = 0;
    double sum = 0.0, sq = 0.0;
    // All channels are pooled into one figure, so each of them is cleaned against the same noise
    // level.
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
      // Mean square less squared mean: the values 1 and 3 give 5 - 4 = 1. Rounding can push a
      // nearly constant signal below zero, hence the floor.
      const double var = std::max(sq / n - (sum / n) * (sum / n), 0.0);
      // A flat signal leaves sigma unset, and nothing is cleaned.
      if (var > 0.0) out.sigma = std::sqrt(var);
    }
  }
  if (!out.sigma || in.chans.empty() || !(srate > 0.0)) return out;
  const double sigma = *out.sigma;
  auto filter = design();
  if (!filter) return out;
  const std::size_t start_ext = start_index > pad ? start_index - static_cast<std::size_t>(pad) : 0;
  const std::size_t end_ext = end_index + static_cast<std::size_t>(std::min<std::uint64_t>(pad, SIZE_MAX - end_index));
  // Shorter than the pad near the start of the buffer: a window starting at 500 with a pad of 1500
  // has only 500 samples before it.
  const std::size_t offset = start_index - start_ext;
  const std::size_t len = end_index - start_index;
  const double k1 = sigma * p.k1_scale;
  const std::size_t min_len =
      static_cast<std::size_t>(std::max<std::uint64_t>(saturating_u64(srate * p.window_sec), 2));
  for (std::size_t i = 0; i < in.chans.size(); ++i) {
    if (in.copied[i].empty()) continue;
    auto x = slice(i, start_ext, end_ext);
    filter->filtfilt(x);
    // A channel too short for one ATAR window, or one for which the configuration or the cleaning
    // gives nothing, keeps its filtered samples.
    if (k1 > 0.0 && x.size() >= min_len) {
      if (auto cfg = req.atar.config(srate, k1, p.k2_ratio * k1)) {
        if (auto cleaned = signal::atar_edge_padded(x, *cfg)) x = std::move(*cleaned);
      }
    }
    // A channel whose result does not cover the window is left out, so its trace gets no clean
    // array.
    if (x.size() < offset + len) continue;
    // The context has served the filter and is cut away; the window's own samples remain.
    out.cleaned[in.chans[i]] = std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(offset),
                                                   x.begin() + static_cast<std::ptrdiff_t>(offset + len));
  }
  return out;
}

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
    // Trace i is taken to be slot i, which holds only when the counts agree. Slots 0, 5 and 9 in a
    // buffer of 8 channels leave two, matching two traces; on any other count the tab is left out,
    // so no trace gets another channel's samples.
    if (idx.size() == traces->size()) out.emplace_back(name, std::move(idx));
  }
  return out;
}

// Moves the window out of cut and the arrays out of done, so it can run once per cut. The cut's
// stream key is untouched and callers still read it afterwards.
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
          // Hands back the known noise figure, so a failure does not erase it from the cache.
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
  // Set only after the worker has started, because a set value makes the next calls ask the job
  // for its result.
  lc.running = std::move(cut);
}

}  // namespace

SharedWindow cleaned_live_window(const state::AppState& st, const std::string& stream_key, const CleanRequest& clean,
                                 RoutingCache& routings, MarkerCache& markers, NoiseCache& noise, LiveCleanState& lc,
                                 double end, double window_sec, std::uint64_t live_key) {
  // Collecting comes first: it frees the worker, so this same call can go on to take the next cut.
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
  // From here on a window still held belongs to the requested stream.
  if (lc.shown_stream != stream_key) lc.shown.reset();
  // A cut is taken only when the worker can start on it, so no cut ever waits to go stale; newer
  // samples that arrive meanwhile go into the cut taken when it is free again.
  const bool new_samples = !lc.last_cut_key || *lc.last_cut_key != live_key;
  // last_cut_key is left alone here. If key 8 arrives while the cut for key 7 is running, the
  // difference is still there once the worker is free, and the cut is taken then.
  if (lc.shown && !(new_samples && !lc.running)) return lc.shown;
  lc.last_cut_key = live_key;
  // Shared, so the worker can go on reading it after this call has returned.
  auto input = std::make_shared<CleanInput>();
  WindowOutcome o = extract_for_clean(st, stream_key, clean, routings, markers, end, window_sec, noise, *input);
  auto* w = std::get_if<WindowData>(&o);
  if (!w) {
    lc.shown.reset();
    return nullptr;
  }
  CleanCut cut;
  cut.stream_key = stream_key;
  if (auto r = routings.find(stream_key); r != routings.end())
    cut.slots = tab_slots(*w, r->second, st.live.signal_buffers.at(stream_key).samples.size());
  // Comes after tab_slots, which still needs the traces that are moved away here.
  cut.window = std::move(*w);
  // Nothing of this stream worth keeping on screen (or the worker still busy with another stream's
  // cut): clean this one in this frame.
  if (!lc.shown || lc.shown->end < cut.window.end - window_sec || lc.running) {
    // With a 10 s window and a cut ending at 100 s, a shown window ending at 89 s is too old,
    // while one ending at 95 s stays up as the worker cleans. A job still running is left alone,
    // and its result is dropped later if it is for another stream.
    CleanOutput done = run_clean(*input);
    lc.shown = finish_cut(cut, done, noise);
    lc.shown_stream = stream_key;
    return lc.shown;
  }
  start_job(lc, std::move(cut), std::move(input), st.repaint_ctx, noise);
  // Normally still the previous window; it is the new one only when the worker could not start.
  return lc.shown;
}

}  // namespace plexa::viewer::windowing
