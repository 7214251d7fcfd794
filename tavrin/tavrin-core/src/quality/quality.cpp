/*
 * Rates the signal quality of each channel from its mean offset, its broadband noise and its mains
 * noise. get_quality scales the samples, flags channels with non-finite values, and computes Welch
 * spectra that serve both the mains frequency estimate and the noise figures. A second, linearly
 * detrended spectrum detects flat channels. The figures are combined into an index up to 1, where
 * higher is worse, and then into a class and a label. Flagged channels are skipped throughout and
 * keep NaN.
 */
#include "tavrin/quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tavrin/dsp/stats.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::quality {

namespace spectral = dsp::spectral;

namespace {

// Total order on doubles (negative NaN first, positive NaN last), as a bit-pattern key.
std::int64_t total_key(double v) {
  std::int64_t b;
  std::memcpy(&b, &v, sizeof b);
  // For a negative value this flips every bit except the sign, which reverses the order of the
  // magnitudes; other values keep their bits. Comparing the keys as signed integers then orders
  // the doubles, giving std::sort a consistent order even with NaN present.
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

// Takes a copy because it sorts. The input must not be empty. An even count averages the middle
// two: {3, 1, 2, 10} gives 2.5.
double median_total(std::vector<double> v) {
  std::sort(v.begin(), v.end(), [](double a, double b) { return total_key(a) < total_key(b); });
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

// Trapezoid rule over the bins that lie inside lo to hi, both included. Nothing is interpolated at
// the band edges, so fewer than two bins inside give 0. Densities 1, 3, 1 at 49, 50, 51 give 2 + 2
// = 4.
double band_integral(std::span<const double> f, std::span<const double> p, double lo, double hi) {
  double acc = 0.0;
  bool have_prev = false;
  double fp = 0.0, pp = 0.0;
  for (std::size_t i = 0; i < f.size() && i < p.size(); ++i) {
    if (!(f[i] >= lo && f[i] <= hi)) continue;
    if (have_prev) acc += ((f[i] - fp) * (pp + p[i])) * 0.5;
    fp = f[i], pp = p[i], have_prev = true;
  }
  return acc;
}

std::vector<bool> finite_flags(std::span<const double> data, std::size_t n_channels, std::size_t n) {
  std::vector<bool> ok(n_channels, true);
  for (std::size_t c = 0; c < n_channels; ++c)
    for (std::size_t t = 0; t < n; ++t)
      if (!std::isfinite(data[c * n + t])) {
        ok[c] = false;
        break;
      }
  return ok;
}

// Two seconds of samples per segment, limited to the row length and at least 1. At 250 samples per
// second that is 500, which makes the bins 0.5 Hz apart.
std::size_t nperseg_for(std::size_t n, double fs) {
  return std::max<std::size_t>(1, std::min(n, util::saturating_count(2.0 * fs)));
}

ChannelPsds psds_with(std::span<const double> data, std::size_t n, const std::vector<bool>& finite,
                      const spectral::WelchConfig& cfg, double fs) {
  ChannelPsds out;
  const std::size_t n_ch = finite.size();
  // The first usable channel is transformed before the parallel loop because its frequency list
  // fixes the row width nf of the result matrix.
  std::size_t first = n_ch;
  for (std::size_t c = 0; c < n_ch; ++c)
    if (finite[c]) {
      first = c;
      break;
    }
  // With no usable channel the frequency list stays empty, and callers detect this by its size.
  if (first == n_ch) return out;
  spectral::WelchScratch scratch;
  std::vector<double> p0;
  spectral::welch_config_into(data.subspan(first * n, n), fs, cfg, scratch, out.freqs, p0);
  const std::size_t nf = out.freqs.size();
  // Rows of skipped channels stay NaN, so row c always belongs to channel c.
  out.psd.assign(n_ch * nf, NAN);
  std::copy(p0.begin(), p0.begin() + static_cast<std::ptrdiff_t>(std::min(nf, p0.size())),
            out.psd.begin() + static_cast<std::ptrdiff_t>(first * nf));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(first + 1, std::max(first + 1, n_ch)), [&](const auto& r) {
    // Scratch and result vectors belong to one task, and each channel writes only its own row, so
    // no locking is needed.
    spectral::WelchScratch s;
    std::vector<double> f, p;
    for (std::size_t c = r.begin(); c < r.end(); ++c) {
      if (!finite[c]) continue;
      spectral::welch_config_into(data.subspan(c * n, n), fs, cfg, s, f, p);
      std::copy(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min(nf, p.size())),
                out.psd.begin() + static_cast<std::ptrdiff_t>(c * nf));
    }
  });
  return out;
}

}  // namespace

double pairwise_sum_by(std::span<const double> v) { return dsp::stats::pairwise_sum(v); }

double np_mean(std::span<const double> v) { return pairwise_sum_by(v) / static_cast<double>(v.size()); }

// The lower limits are inclusive: 0.55 is already class 1 and 0.85 class 2. NaN and infinity give
// 3, so the result is a valid index into the labels of qi_label.
std::uint8_t qi_class(double qi) {
  if (!std::isfinite(qi)) return 3;
  if (qi < 0.55) return 0;
  if (qi < 0.85) return 1;
  return 2;
}

const char* qi_label(double qi) {
  static const char* const labels[] = {"good", "warn", "bad", "invalid"};
  return labels[qi_class(qi)];
}

ChannelPsds channel_psds(std::span<const double> data, std::size_t n, std::size_t nperseg,
                         const std::vector<bool>& finite, double fs) {
  spectral::WelchConfig cfg;
  cfg.nperseg = nperseg;
  cfg.noverlap = std::nullopt;
  cfg.scaling = spectral::WelchScaling::Density;
  cfg.detrend = spectral::WelchDetrend::Constant;
  return psds_with(data, n, finite, cfg, fs);
}

// Chooses between 50 and 60 by how far the median log spectrum of the usable channels rises there
// above its surroundings. Without a usable spectrum or a clear peak the answer is 50.
double line_freq_from_psds(std::span<const double> freqs, std::span<const double> psd, const std::vector<bool>& finite,
                           double fs) {
  const std::size_t nf = freqs.size();
  if (nf == 0 || psd.size() < nf) return 50.0;
  const std::size_t rows = psd.size() / nf;
  std::vector<std::size_t> good;
  for (std::size_t c = 0; c < rows && c < finite.size(); ++c)
    if (finite[c]) good.push_back(c);
  if (good.empty()) return 50.0;
  std::vector<double> s(nf), col(good.size());
  for (std::size_t j = 0; j < nf; ++j) {
    // The added constant is the smallest normal double; it keeps the logarithm finite for a bin
    // with zero power.
    for (std::size_t i = 0; i < good.size(); ++i) col[i] = std::log10(psd[good[i] * nf + j] + 2.2250738585072014e-308);
    s[j] = median_total(col);
  }
  // A peak must rise more than 0.5 in log10, about 3.2 times in power, to count. 60 replaces 50
  // only if its prominence is strictly greater.
  double best = 0.5, answer = 50.0;
  for (double f0 : {50.0, 60.0}) {
    // Candidates at or above half the sampling rate are not represented; as they ascend, the loop
    // can stop at the first such one.
    if (!(f0 < fs / 2.0)) break;
    double dmin = INFINITY;
    for (double f : freqs) {
      const double d = std::fabs(f - f0);
      if (d < dmin) dmin = d;
    }
    // With coarse bins the peak window widens to the nearest bin, so it is not left empty.
    const double r = std::max(0.75, dmin);
    double peak = -INFINITY;
    std::vector<double> neigh;
    for (std::size_t j = 0; j < nf; ++j) {
      const double d = std::fabs(freqs[j] - f0);
      if (d <= r) {
        if (s[j] > peak) peak = s[j];
      } else if (d <= 5.25 && r < d) {
        neigh.push_back(s[j]);
      }
    }
    // If no bin lies between the window and 5.25 Hz away, the median of the whole spectrum serves
    // as the baseline.
    const double baseline = neigh.empty() ? median_total(s) : median_total(neigh);
    const double prominence = peak - baseline;
    if (prominence > best) best = prominence, answer = f0;
  }
  return answer;
}

std::vector<double> flat_band_rms(std::span<const double> data, std::size_t n, const std::vector<bool>& finite,
                                  const spectral::WelchConfig& config, double fs) {
  std::vector<double> out(finite.size(), NAN);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, finite.size()), [&](const auto& r) {
    spectral::WelchScratch s;
    std::vector<double> f, p;
    for (std::size_t c = r.begin(); c < r.end(); ++c) {
      if (!finite[c]) continue;
      spectral::welch_config_into(data.subspan(c * n, n), fs, config, s, f, p);
      // Square root of the power between 0.5 and 40 Hz. A spectrum with fewer than two bins gives
      // 0, which get_quality then treats as flat.
      out[c] = (f.size() > 1 && p.size() == f.size()) ? std::sqrt(band_integral(f, p, 0.5, 40.0)) : 0.0;
    }
  });
  return out;
}

Result<double> estimate_line_noise_freq(std::span<const double> data, std::size_t n_channels, double fs) {
  if (n_channels == 0) return fail(TavrinError::invalid_channel_count(0));
  if (!util::valid_rate(fs)) return fail(TavrinError::invalid_sampling_rate(fs));
  if (data.size() % n_channels != 0) return fail(TavrinError::dimension_mismatch(data.size(), n_channels));
  const std::size_t n = data.size() / n_channels;
  // One sample has no spectrum, so the default is returned rather than an error, unlike in
  // get_quality.
  if (n < 2) return 50.0;
  const auto finite = finite_flags(data, n_channels, n);
  const ChannelPsds ps = channel_psds(data, n, nperseg_for(n, fs), finite, fs);
  return line_freq_from_psds(ps.freqs, ps.psd, finite, fs);
}

Result<QualityResult> get_quality(std::span<const double> data_in, std::size_t n_channels, double fs,
                                  std::optional<double> line_freq, double input_scale, double weight_offset,
                                  double weight_main_noise, double weight_line_noise) {
  if (n_channels == 0) return fail(TavrinError::invalid_channel_count(0));
  if (!util::valid_rate(fs)) return fail(TavrinError::invalid_sampling_rate(fs));
  if (data_in.size() % n_channels != 0) return fail(TavrinError::dimension_mismatch(data_in.size(), n_channels));
  const std::size_t n = data_in.size() / n_channels;
  if (n < 2) return fail(TavrinError::insufficient_data(n, 2));
  if (line_freq && !util::valid_rate(*line_freq))
    return fail(
        TavrinError::invalid_parameter("line_freq must be finite and positive, got " + util::format_float(*line_freq)));

  std::vector<double> scaled;
  std::span<const double> data = data_in;
  // A scale of practically 1 avoids the copy. The comparison is negated so that a NaN scale is
  // applied and flags every channel as non-finite.
  if (!(std::fabs(input_scale - 1.0) < 1e-12)) {
    scaled.resize(data_in.size());
    for (std::size_t i = 0; i < data_in.size(); ++i) scaled[i] = data_in[i] * input_scale;
    data = scaled;
  }
  // Flags are taken after scaling, so a value that overflows in the multiplication also excludes
  // its channel.
  const auto finite = finite_flags(data, n_channels, n);
  const std::size_t nperseg = nperseg_for(n, fs);
  const ChannelPsds ps = channel_psds(data, n, nperseg, finite, fs);
  const double lf = line_freq ? *line_freq : line_freq_from_psds(ps.freqs, ps.psd, finite, fs);
  spectral::WelchConfig flat;
  flat.nperseg = nperseg;
  flat.detrend = spectral::WelchDetrend::Linear;
  flat.scaling = spectral::WelchScaling::Density;
  const std::vector<double> flat_rms = flat_band_rms(data, n, finite, flat, fs);

  QualityResult res;
  res.qi.assign(n_channels, NAN);
  res.offset.assign(n_channels, NAN);
  res.main_noise.assign(n_channels, NAN);
  res.line_noise.assign(n_channels, NAN);
  res.line_freq = lf;
  const std::size_t nf = ps.freqs.size();
  for (std::size_t k = 0; k < n_channels; ++k) {
    if (!finite[k]) continue;
    const double off = np_mean(data.subspan(k * n, n));
    double main = 0.0, line = 0.0;
    if (nf >= 2) {
      const std::span<const double> row(ps.psd.data() + k * nf, nf);
      main = std::sqrt(band_integral(ps.freqs, row, 0.5, 40.0));
      line = std::sqrt(band_integral(ps.freqs, row, lf - 1.0, lf + 1.0));
    }
    res.offset[k] = off;
    res.main_noise[k] = main;
    res.line_noise[k] = line;
    // Too little power in the band marks a flat channel. It gets the worst index, 1.0, since its
    // low noise would otherwise look like good quality.
    if (flat_rms[k] < 2.0) {
      res.qi[k] = 1.0;
    } else {
      const double a = off / weight_offset, b = main / weight_main_noise, c = line / weight_line_noise;
      // The weights set the size at which each figure alone reaches tanh(1). Noise of 250 with
      // weight 250 and nothing else gives about 0.76, class "warn". Squaring makes the sign of the
      // offset irrelevant.
      res.qi[k] = std::tanh(std::sqrt(a * a + b * b + c * c));
    }
  }
  for (double q : res.qi) {
    res.classes.push_back(qi_class(q));
    res.labels.emplace_back(qi_label(q));
  }
  return res;
}

// Default settings: the mains frequency is estimated, and the weights apply to samples already
// multiplied by 1,000,000.
Result<QualityResult> get_quality(std::span<const double> data, std::size_t n_channels, double fs) {
  return get_quality(data, n_channels, fs, std::nullopt, 1'000'000.0, 2'800'000.0, 250.0, 100.0);
}

}  // namespace tavrin::quality
