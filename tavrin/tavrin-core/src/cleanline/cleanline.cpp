/*
 * Removes power-line interference from multichannel recordings stored channel after channel. The
 * entry point settles the line frequency, runs a multichannel stage when there are enough channels
 * and the rate is moderate, then hands over to an IIR notch at high rates or to a spectrum fit
 * otherwise. The fit cuts each channel into overlapping windows, estimates sinusoids at the line
 * bins with several tapers, subtracts them, and adds the weighted windows back together. Tapers
 * and sine tables depend only on the window length, so the windows share them read-only; tapers
 * are also kept between calls.
 */
#include "tavrin/cleanline.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tavrin/util/buffer.hpp"
#include "tavrin/dsp/fft.hpp"
#include "tavrin/dsp/spectral.hpp"
#include "tavrin/mne_notch.hpp"
#include "tavrin/quality.hpp"
#include "tavrin/util/num.hpp"
#include "tavrin/zapline.hpp"

namespace tavrin::cleanline {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// What the amplitude fit needs for one window length. Odd-numbered tapers are antisymmetric and
// sum to zero, so they would add nothing to the fit; hsq, the sum of the squared taper sums, is
// its denominator.
struct TaperSet {
  std::vector<std::vector<double>> even;  // tapers 0, 2, 4, …: the only ones the amplitude fit reads
  std::vector<double> h;                  // sum of each even taper
  double hsq = 0.0;
  std::shared_ptr<const dsp::fft::RealFftPlan> plan;  // NULL when the length cannot be planned
};

TaperSet build_tapers(std::size_t len) {
  TaperSet ts;
  const auto all = dsp::spectral::dpss(len, 4.0, 8);
  for (std::size_t m = 0; m < all.size(); m += 2) {
    double s = 0.0;
    for (double v : all[m]) s += v;
    ts.even.push_back(all[m]);
    ts.h.push_back(s);
    ts.hsq += s * s;
  }
  ts.plan = dsp::fft::shared_real_plan(len);
  return ts;
}

// The tapers of the last few window lengths, shared: computing them is serial and costs as much as
// filtering a few channels.
std::shared_ptr<const TaperSet> make_tapers(std::size_t len) {
  constexpr std::size_t kKept = 4;
  static std::mutex mu;
  static std::deque<std::pair<std::size_t, std::shared_ptr<const TaperSet>>> kept;
  {
    std::lock_guard lock(mu);
    for (const auto& [n, t] : kept)
      if (n == len) return t;
  }
  // Built outside the lock so that other lengths can be looked up meanwhile. Two callers missing
  // the same length together both build it, and lookups then return the earlier entry. The oldest
  // insertion is dropped first, but callers still using it hold their own reference.
  auto t = std::make_shared<const TaperSet>(build_tapers(len));
  std::lock_guard lock(mu);
  kept.emplace_back(len, t);
  if (kept.size() > kKept) kept.pop_front();
  return t;
}

// A stretch of a channel starting at sample start, with the weight each cleaned sample gets when
// overlapping windows are summed.
struct Segment {
  std::size_t start, len;
  std::vector<double> weight;
};

// Takes its argument by value, so sorting leaves the caller's order alone. It needs at least one
// value.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// What every window of one length shares: its line bins and, per bin, cos(t·ω) and sin(t·ω) for
// every sample t, so that a fitted sinusoid is removed without a cosine per sample.
struct LineBins {
  std::vector<std::size_t> bins;
  std::vector<std::vector<double>> cos_t, sin_t;
};

LineBins line_bins(std::size_t ns, double srate, double line_freq, double notch_width) {
  const std::size_t nb = ns / 2 + 1;
  const double df = 1.0 / ((1.0 / srate) * static_cast<double>(ns));
  LineBins lb;
  // The nearest bin, then all others strictly inside the notch.
  std::size_t k0 = 0;
  double best = INFINITY;
  for (std::size_t k = 0; k < nb; ++k) {
    const double d = std::fabs(static_cast<double>(k) * df - line_freq);
    // The strict comparison keeps the lower bin when two are equally near.
    if (d < best) best = d, k0 = k;
  }
  lb.bins.push_back(k0);
  for (std::size_t k = 0; k < nb; ++k) {
    const double f = static_cast<double>(k) * df;
    // At 250 Hz with 2500 samples the bins are 0.1 Hz apart; a 50 Hz line with notch width 0.5
    // gives bin 500 first, then 498, 499, 501 and 502. A notch narrower than the spacing still
    // leaves the nearest bin.
    if (k != k0 && line_freq - notch_width * 0.5 < f && f < notch_width * 0.5 + line_freq) lb.bins.push_back(k);
  }
  for (std::size_t k : lb.bins) {
    const double omega = (static_cast<double>(k) * df * kTwoPi) / srate;
    std::vector<double> c(ns), sn(ns);
    for (std::size_t t = 0; t < ns; ++t) {
      const double arg = static_cast<double>(t) * omega;
      c[t] = std::cos(arg);
      sn[t] = std::sin(arg);
    }
    lb.cos_t.push_back(std::move(c));
    lb.sin_t.push_back(std::move(sn));
  }
  return lb;
}

// Fits one sinusoid per line bin to a window and writes the window without them to cleaned. Each
// taper gives one spectrum, and the complex amplitude is the least-squares fit over tapers,
// sum(h·Y) / sum(h²). The mean is removed only for the transform; the subtraction starts from the
// raw samples, so the offset survives. The two stores are scratch space that the caller reuses
// between windows.
void clean_segment(const double* x, std::size_t ns, const TaperSet& ts, const LineBins& lb,
                   std::vector<double>& real_store, std::vector<std::complex<double>>& store,
                   std::vector<double>& cleaned) {
  double sum = 0.0;
  for (std::size_t t = 0; t < ns; ++t) sum += x[t];
  const double mean = sum / static_cast<double>(ns);
  const std::size_t nb = ns / 2 + 1;
  const std::vector<std::size_t>& bins = lb.bins;

  std::vector<std::complex<double>> amp(bins.size(), 0.0);
  // Aligned wherever the thread allocated them: every window takes the same plan.
  const auto in = dsp::fft::aligned_span(real_store, ns);
  const auto buf = dsp::fft::aligned_span(store, nb);
  for (std::size_t i = 0; i < ts.even.size(); ++i) {
    const auto& tap = ts.even[i];
    for (std::size_t t = 0; t < ns; ++t) in[t] = (x[t] - mean) * tap[t];
    ts.plan->forward(in.data(), buf.data());
    for (std::size_t b = 0; b < bins.size(); ++b) {
      std::complex<double> v = buf[bins[b]];
      // Bin 0, and bin ns/2 when the length is even, have no mirrored partner at a negative
      // frequency and are scaled down by √2. An odd length has no bin at exactly half the rate.
      if (bins[b] == 0 || (ns % 2 == 0 && bins[b] == ns / 2))
        v = {v.real() / 1.4142135623730951, v.imag() / 1.4142135623730951};
      amp[b] = {amp[b].real() + v.real() * ts.h[i], amp[b].imag() + v.imag() * ts.h[i]};
    }
  }
  cleaned.assign(x, x + ns);
  for (std::size_t b = 0; b < bins.size(); ++b) {
    // A real cosine splits its amplitude evenly between positive and negative frequency, hence the
    // factor 2.
    const double re = 2.0 * (amp[b].real() / ts.hsq), im = 2.0 * (amp[b].imag() / ts.hsq);
    const double a = std::hypot(re, im), phase = std::atan2(im, re);
    // a·cos(phase + t·ω) by the angle sum: equal up to rounding, and no cosine per sample.
    const double ac = a * std::cos(phase), as = a * std::sin(phase);
    const double* ct = lb.cos_t[b].data();
    const double* st = lb.sin_t[b].data();
    for (std::size_t t = 0; t < ns; ++t) cleaned[t] = cleaned[t] - (ac * ct[t] - as * st[t]);
  }
}

}  // namespace

Result<std::vector<double>> notch_spectrum_fit(std::span<const double> data, std::size_t n_ch, double srate,
                                               double line_freq, double notch_width) {
  if (n_ch == 0) return fail(TavrinError::invalid_channel_count(0));
  if (!util::valid_rate(srate)) return fail(TavrinError::invalid_sampling_rate(srate));
  if (!(std::isfinite(line_freq) && line_freq > 0.0) || line_freq >= srate * 0.5)
    return fail(TavrinError::invalid_parameter(
        fmt::format("line frequency {} must be in (0, fs/2)", util::format_float(line_freq))));
  if (data.empty() || data.size() % n_ch != 0) return fail(TavrinError::dimension_mismatch(data.size(), n_ch));
  const std::size_t n_times = data.size() / n_ch;
  // Ten seconds of samples, or the whole recording if shorter. At 250 Hz this is 2500 with a hop v
  // of 1250; a single sample leaves no hop and is refused.
  const std::size_t big_n =
      std::min(n_times, std::max<std::size_t>(1, util::saturating_count(std::ceil(srate * 10.0))));
  const std::size_t v = big_n / 2;
  if (v == 0) return fail(TavrinError::insufficient_data(n_times, 2));

  std::vector<double> w(big_n);
  // The cosine period is twice the hop in both cases, 2500 for a length of 2500 or 2501, so Hann
  // windows shifted by v add up to a constant.
  const double dd =
      big_n % 2 == 0 ? static_cast<double>(big_n) : static_cast<double>(std::max<std::size_t>(1, big_n - 1));
  for (std::size_t k = 0; k < big_n; ++k) w[k] = 0.5 - std::cos((static_cast<double>(k) * kTwoPi) / dd) * 0.5;
  std::vector<double> phase_sums(v, 0.0);
  // Sums the weights that land on the same offset within a hop; dividing by their median makes
  // overlapping windows add up to about 1.
  for (std::size_t l = 0; l < v; ++l)
    for (std::size_t k = l; k < big_n; k += v) phase_sums[l] += w[k];
  const double med = median_of(phase_sums);
  if (med != 0.0)
    for (double& x : w) x /= med;

  std::vector<Segment> segs;
  for (std::size_t s = 0;; s += v) {
    // The first window is always taken, later ones only if they fit whole. The last is then
    // stretched to the end: 7000 samples with length 2500 and hop 1250 give starts 0, 1250, 2500
    // and 3750, the last one 3250 long.
    if (s != 0 && s + big_n > n_times) break;
    segs.push_back({s, big_n, {}});
  }
  segs.back().len = n_times - segs.back().start;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    Segment& sg = segs[i];
    if (i + 1 < segs.size()) {
      sg.weight = w;
    } else {
      // The stretched window stands in for those that would have started inside it, so its weight
      // sums their shifted copies. In the 3250-sample case, sample 3000 gets w[1750] + w[500],
      // half a period apart, and so about 1.
      sg.weight.assign(sg.len, 0.0);
      for (std::size_t t = 0; t < sg.len; ++t)
        for (std::size_t j = 0; j < sg.len && j <= t; j += v)
          if (t - j < big_n) sg.weight[t] += w[t - j];
    }
    // Likewise at the start: the first window takes over the weight of windows that would have
    // begun before sample 0. Without it the opening samples would fade in from zero. A lone window
    // gets both corrections.
    if (i == 0)
      for (std::size_t g = 1; g * v < big_n; ++g)
        for (std::size_t t = 0; t < std::min(big_n - g * v, sg.len); ++t) sg.weight[t] += w[t + g * v];
  }

  const auto std_tapers = make_tapers(big_n);
  const std::size_t last_len = segs.back().len;
  const auto last_tapers = last_len != big_n ? make_tapers(last_len) : std_tapers;
  if (!std_tapers->plan || !last_tapers->plan)
    return fail(TavrinError::invalid_parameter(
        fmt::format("spectrum fit: a window of {} samples cannot be transformed", last_len)));
  const LineBins std_bins = line_bins(big_n, srate, line_freq, notch_width);
  // Left empty when the last window has the standard length; the choice by length below then never
  // reads it.
  const LineBins last_bins = last_len != big_n ? line_bins(last_len, srate, line_freq, notch_width) : LineBins{};

  // Windows of a group of channels in parallel, each into its own slot; then each channel's
  // overlapping windows are added in window order, as a sequential pass adds them.
  std::vector<std::size_t> slot(segs.size() + 1, 0);
  // Prefix sums give each window its own offset in the scratch block, so parallel tasks write
  // without overlapping.
  for (std::size_t i = 0; i < segs.size(); ++i) slot[i + 1] = slot[i] + segs[i].len;
  const std::size_t per_ch = slot.back();
  // A few channels at a time: the slots stay one small warm block instead of fresh pages.
  const std::size_t group = std::clamp<std::size_t>((std::size_t{1} << 20) / per_ch, 1, n_ch);
  std::vector<double> out = util::buffer::zeros(data.size());
  // Every slot is written before it is read.
  util::buffer::Samples windows = util::buffer::uninitialised(group * per_ch);
  for (std::size_t c0 = 0; c0 < n_ch; c0 += group) {
    const std::size_t nc = std::min(group, n_ch - c0);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, nc * segs.size()), [&](const tbb::blocked_range<std::size_t>& r) {
          // Declared per range rather than per window, so that consecutive windows reuse the
          // allocations.
          std::vector<double> real_store;
          std::vector<std::complex<double>> store;
          std::vector<double> cleaned;
          for (std::size_t task = r.begin(); task < r.end(); ++task) {
            const std::size_t c = task / segs.size(), i = task % segs.size();
            const Segment& sg = segs[i];
            const bool standard = sg.len == big_n;
            clean_segment(data.data() + (c0 + c) * n_times + sg.start, sg.len, standard ? *std_tapers : *last_tapers,
                          standard ? std_bins : last_bins, real_store, store, cleaned);
            double* dst = windows.data() + c * per_ch + slot[i];
            for (std::size_t t = 0; t < sg.len; ++t) dst[t] = cleaned[t] * sg.weight[t];
          }
        });
    // Starts once every window of the group is written. Windows of one channel overlap in the
    // output, so the split here is by channel, and the addition relies on out starting at zero.
    tbb::parallel_for(std::size_t{0}, nc, [&](std::size_t c) {
      double* orow = out.data() + (c0 + c) * n_times;
      for (std::size_t i = 0; i < segs.size(); ++i) {
        const double* src = windows.data() + c * per_ch + slot[i];
        for (std::size_t t = 0; t < segs[i].len; ++t) orow[segs[i].start + t] += src[t];
      }
    });
  }
  return out;
}

Result<std::vector<double>> remove_line_noise(std::span<const double> data, std::size_t n_ch, double srate,
                                              std::optional<double> line_freq, std::size_t nremove, double win_size,
                                              double notch_width) {
  if (n_ch == 0) return fail(TavrinError::invalid_channel_count(0));
  if (!util::valid_rate(srate)) return fail(TavrinError::invalid_sampling_rate(srate));
  if (data.empty() || data.size() % n_ch != 0) return fail(TavrinError::dimension_mismatch(data.size(), n_ch));
  double lf = 0.0;
  // A missing, non-finite or non-positive frequency is treated as not given and is estimated from
  // the data. The Nyquist check after this covers both sources.
  if (line_freq && std::isfinite(*line_freq) && *line_freq > 0.0) {
    lf = *line_freq;
  } else {
    auto est = quality::estimate_line_noise_freq(data, n_ch, srate);
    if (!est) return fail(est.error());
    lf = *est;
  }
  if (lf >= srate * 0.5)
    return fail(TavrinError::invalid_parameter(fmt::format("line frequency {} must be below Nyquist ({})",
                                                           util::format_float(lf), util::format_float(srate * 0.5))));
  std::vector<double> stage;
  if (n_ch >= 10 && srate <= 500.0) {
    // The window length is converted from seconds to samples. nremove and win_size matter only in
    // this stage, so with fewer than 10 channels or above 500 Hz they have no effect.
    auto z = zapline::dss_line(data, n_ch, nremove, util::saturating_count(srate * win_size), srate, lf);
    if (!z) return fail(z.error());
    stage = std::move(*z);
  } else {
    stage.assign(data.begin(), data.end());
  }
  // Exactly 500 Hz still goes to the spectrum fit. On the IIR path notch_width is not used.
  if (srate > 500.0) return mne_notch::notch_filter_iir(stage, n_ch, srate, lf, std::nullopt, 1.0);
  return notch_spectrum_fit(stage, n_ch, srate, lf, notch_width);
}

}  // namespace tavrin::cleanline
