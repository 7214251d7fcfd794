/*
 * Finds channels that their neighbours cannot predict. The input rows are optionally high-passed,
 * unusable rows are set aside, and the rest are low-passed forwards and backwards when the rate
 * allows it. Random subsets of the remaining channels then interpolate each channel, the median
 * over the subsets becomes its prediction, and the two are correlated window by window. A channel
 * whose share of poorly correlated windows is too large is reported under its original index.
 * Subsets and matrices are prepared serially, then only read by the parallel loops.
 */
#include "tavrin/bad_channels.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <complex>
#include <numeric>
#include <string>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "tavrin/dsp/fft.hpp"
#include "tavrin/dsp/fir.hpp"
#include "tavrin/rng/mt19937.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::bad_channels {

namespace {

constexpr std::size_t kTaps = 101;
constexpr std::size_t kPad = 3 * kTaps;

// Nearest integer, halves to even (the default rounding mode).
double round_even(double v) { return std::nearbyint(v); }

double sign(double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0); }

// Slope at an outer knot from a three-point estimate, where h0 and de belong to the interval
// touching the knot and h1 and dn to the next one. An estimate pointing against de becomes zero,
// and one over three times de is cut back when the two intervals bend opposite ways, so the cubic
// does not overshoot.
double end_slope(double h0, double h1, double de, double dn) {
  double d = ((2.0 * h0 + h1) * de - h0 * dn) / (h0 + h1);
  if (sign(d) != sign(de))
    d = 0.0;
  else if (sign(de) != sign(dn) && std::fabs(d) > 3.0 * std::fabs(de))
    d = 3.0 * de;
  return d;
}

// scipy filtfilt of an FIR with odd padding of 3·taps samples.
void filtfilt_fir(std::span<const double> b, std::span<const double> x, std::span<double> out) {
  const std::size_t n = x.size();
  std::vector<double> ext;
  ext.reserve(n + 2 * kPad);
  // Mirrors the signal through its first sample, so value and trend run on smoothly past the edge.
  // The padding reads up to x[kPad], so x needs more than 303 samples; the caller checks this
  // before filtering.
  for (std::size_t d = kPad; d >= 1; --d) ext.push_back(2.0 * x[0] - x[d]);
  ext.insert(ext.end(), x.begin(), x.end());
  for (std::size_t d = 1; d <= kPad; ++d) ext.push_back(2.0 * x[n - 1] - x[n - 1 - d]);
  std::vector<double> zi(kTaps - 1, 0.0);
  double acc = 0.0;
  // Builds the delay-line state that a constant input of 1 would settle into: zi[k] is the sum of
  // the coefficients after b[k]. Scaled by the first sample, it lets a pass start without a step
  // transient.
  for (std::size_t k = kTaps - 1; k-- > 0;) {
    acc += b[k + 1];
    zi[k] = acc;
  }
  std::vector<double> z(kTaps - 1);
  auto pass = [&](std::vector<double>& v) {
    const double x0 = v.front();
    for (std::size_t k = 0; k < z.size(); ++k) z[k] = zi[k] * x0;
    for (double& s : v) {
      const double in = s;
      s = in * b[0] + z[0];
      // Runs upwards so that z[k + 1] still holds the state from the previous sample when it is
      // read.
      for (std::size_t k = 0; k + 1 < kTaps - 1; ++k) z[k] = z[k + 1] + in * b[k + 1];
      z[kTaps - 2] = in * b[kTaps - 1];
    }
  };
  pass(ext);
  // Filtering the reversed signal cancels the delay of the first pass and applies the gain a
  // second time; the second reversal restores time order.
  std::reverse(ext.begin(), ext.end());
  pass(ext);
  std::reverse(ext.begin(), ext.end());
  std::copy(ext.begin() + kPad, ext.begin() + static_cast<std::ptrdiff_t>(kPad + n), out.begin());
}

// Reorders v and needs at least one value. For an even count, selection leaves the lower half in
// front of mid, so its maximum is the other middle value: {4, 1, 3, 2} gives 3 and 2, hence 2.5.
double median_of(std::vector<double>& v) {
  const std::size_t n = v.size();
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(v.begin(), mid, v.end());
  if (n % 2 == 1) return *mid;
  const double hi = *mid;
  const double lo = *std::max_element(v.begin(), mid);
  return (lo + hi) * 0.5;
}

bool usable(std::span<const double> x) {
  const std::size_t n = x.size();
  double sum = 0.0;
  for (double v : x) sum += v;
  // One NaN sample makes the whole sum NaN, so this rejects the channel without a test per sample.
  if (std::isnan(sum)) return false;
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  if (std::sqrt(ss / static_cast<double>(n)) < 1e-15) return false;
  std::vector<double> tmp(x.begin(), x.end());
  const double med = median_of(tmp);
  // The median absolute deviation catches a channel that is flat for most of its length but has a
  // few spikes. For 0, 0, 0, 0, 9 the standard deviation is 3.6, yet this median is 0 and the
  // channel is dropped.
  for (std::size_t i = 0; i < n; ++i) tmp[i] = std::fabs(x[i] - med);
  return !(median_of(tmp) < 1e-15);
}

}  // namespace

Result<std::vector<double>> filter_design(double srate) {
  // Knots on the bins 0 to 512 of a 1024-point spectrum. At 250 Hz the inner two are 184 and 205,
  // and since bin m stands for m·srate/1024 Hz they lie near 45 and 50 Hz. They must rise
  // strictly, or an interval width below would be zero.
  std::array<double, 4> xk = {0.0, round_even((90.0 / srate) * 512.0), round_even((100.0 / srate) * 512.0), 512.0};
  if (!(xk[0] < xk[1] && xk[1] < xk[2] && xk[2] < xk[3]))
    return fail(TavrinError::invalid_parameter(fmt::format(
        "sampling rate {} too close to the 90-100 Hz low-pass band for RANSAC filtering", util::format_float(srate))));
  const std::array<double, 4> yk = {1.0, 1.0, 0.0, 0.0};
  std::array<double, 3> h{}, del{};
  for (int k = 0; k < 3; ++k) h[k] = xk[k + 1] - xk[k], del[k] = (yk[k + 1] - yk[k]) / h[k];
  std::array<double, 4> d{};
  // Inner slopes are a weighted harmonic mean of the neighbouring secants, or zero beside a flat
  // interval. With gains 1, 1, 0, 0 the outer secants are flat, so all four slopes come out zero
  // and the transition is 1 - 3t² + 2t³, t running from 0 to 1 across it.
  for (int k = 1; k <= 2; ++k) {
    if (del[k - 1] == 0.0 || del[k] == 0.0 || sign(del[k - 1]) != sign(del[k])) {
      d[k] = 0.0;
    } else {
      const double w1 = h[k] + 2.0 * h[k - 1], w2 = 2.0 * h[k] + h[k - 1];
      d[k] = 1.0 / ((w1 / del[k] + w2 / del[k - 1]) / (w1 + w2));
    }
  }
  d[0] = end_slope(h[0], h[1], del[0], del[1]);
  d[3] = end_slope(h[2], h[1], del[2], del[1]);

  std::vector<std::complex<double>> spec(1024);
  for (std::size_t m = 0; m <= 512; ++m) {
    const double xm = static_cast<double>(m);
    int k = -1;
    for (double kv : xk)
      if (kv <= xm) ++k;
    // Bin 512 equals the last knot and would select a fourth interval; the clamp evaluates it at
    // the end of the third.
    k = std::clamp(k, 0, 2);
    const double c0 = yk[k], c1 = d[k];
    const double l = (d[k] + d[k + 1] - 2.0 * del[k]) / h[k];
    const double c3 = l / h[k], c2 = (del[k] - d[k]) / h[k] - l;
    const double dx = xm - xk[k];
    const double a = c0 + dx * (dx * (dx * c3 + c2) + c1);
    // The constant is -50π, so the phase is that of a 50-sample delay, which centres the response
    // on tap 50 of 101.
    const double theta = (xm * -157.07963267948966) * std::ldexp(1.0, -9);
    spec[m] = {a * std::cos(theta), a * std::sin(theta)};
  }
  // Conjugate symmetry makes the inverse transform real, which is why only real parts are read
  // below.
  for (std::size_t m = 1; m <= 511; ++m) spec[1024 - m] = std::conj(spec[m]);
  dsp::fft::FftPlanner planner;
  planner.plan_inverse(1024)->process(spec);
  std::vector<double> taps(kTaps);
  for (std::size_t i = 0; i < kTaps; ++i) {
    // Hamming window. The last weight is written out so that it equals the first one exactly,
    // whatever the rounding of cos(2π).
    const double w =
        i == 100 ? 0.08000000000000002 : std::cos((static_cast<double>(i) * 6.283185307179586) / 100.0) * -0.46 + 0.54;
    taps[i] = (spec[i].real() * std::ldexp(1.0, -10)) * w;
  }
  return taps;
}

Result<RansacResult> find_bad_by_ransac(std::span<const double> data, std::size_t n_channels,
                                        std::span<const interpolate::Position> positions, const RansacConfig& cfg,
                                        double srate) {
  if (!util::valid_rate(srate)) return fail(TavrinError::invalid_sampling_rate(srate));
  if ((n_channels == 0 && !data.empty()) || (n_channels != 0 && data.size() % n_channels != 0))
    return fail(TavrinError::dimension_mismatch(data.size(), n_channels));
  if (n_channels == 0) return fail(TavrinError::invalid_parameter("RANSAC needs at least one channel"));
  if (positions.size() != n_channels)
    return fail(TavrinError::invalid_parameter("positions length " + std::to_string(positions.size()) +
                                               " does not match n_channels " + std::to_string(n_channels)));
  if (!(cfg.sample_prop >= 0.0 && cfg.sample_prop <= 1.0))
    return fail(
        TavrinError::invalid_parameter("sample_prop must be in [0, 1], got " + util::format_float(cfg.sample_prop)));
  const std::size_t n = data.size() / n_channels;
  if (n == 0) return fail(TavrinError::invalid_parameter("RANSAC needs at least one sample per channel"));
  if (cfg.n_samples == 0) return fail(TavrinError::invalid_parameter("RANSAC needs n_samples >= 1"));
  std::vector<double> taps;
  const bool lowpass = srate > 100.0;
  if (lowpass) {
    auto t = filter_design(srate);
    if (!t) return fail(t.error());
    taps = std::move(*t);
    if (n <= kPad)
      return fail(TavrinError::invalid_parameter(
          fmt::format("RANSAC low-pass needs more than {} samples per channel, got {}", kPad, n)));
  }

  std::vector<double> work;
  if (cfg.do_detrend) {
    dsp::fir::FirConfig hp;
    hp.l_freq = 1.0;
    auto b = dsp::fir::design_fir(hp, srate);
    if (!b) return fail(b.error());
    auto f = dsp::fir::apply_fir(data, n_channels, *b);
    if (!f) return fail(f.error());
    work = std::move(*f);
  } else {
    work.assign(data.begin(), data.end());
  }

  std::vector<std::size_t> u_list;
  // Tested after the optional high-pass, so a channel that filtering leaves flat is dropped too.
  // Positions are then checked for the kept channels only.
  for (std::size_t c = 0; c < n_channels; ++c)
    if (usable(std::span<const double>(work).subspan(c * n, n))) u_list.push_back(c);
  for (std::size_t c : u_list)
    for (double v : positions[c])
      if (!std::isfinite(v))
        return fail(TavrinError::invalid_parameter(
            "Found NaN in channel positions. Did you supply a montage for the raw data?"));
  const std::size_t u = u_list.size();
  // Size of each random subset, taken from the usable channels and not from all of them. With
  // sample_prop 0.25, 18 usable channels give 4.5, which rounds to 4; 13 give 3.25, hence 3, and
  // are refused.
  const std::size_t k = util::saturating_count(round_even(cfg.sample_prop * static_cast<double>(u)));
  if (k <= 3)
    return fail(TavrinError::too_few_channels(fmt::format(
        "Too few channels in the original data to reliably perform RANSAC(minimum {} for a sample size of {}%).",
        util::saturating_i64(std::floor(4.0 / cfg.sample_prop)), util::saturating_i64(cfg.sample_prop * 100.0))));
  if (u < k + 1)
    return fail(
        TavrinError::too_few_channels(fmt::format("Too many noisy channels in the data to reliably perform RANSAC "
                                                  "(only {} good channels remaining, need at least {}).",
                                                  u, k + 1)));

  // From here on a row index a counts usable channels; u_list[a] gives the original channel
  // number.
  std::vector<double> dmat(u * n);
  tbb::parallel_for(std::size_t{0}, u, [&](std::size_t a) {
    const std::span<const double> row(work.data() + u_list[a] * n, n);
    const std::span<double> dst(dmat.data() + a * n, n);
    if (lowpass)
      filtfilt_fir(taps, row, dst);
    else
      std::copy(row.begin(), row.end(), dst.begin());
  });

  RansacResult res;
  res.n_channels = n_channels;
  const double frames = srate * cfg.corr_window_secs;
  const std::size_t win = util::saturating_count(frames);
  if (win != 0) {
    // Counts window starts strictly below n - frames, so a window ending exactly on the last
    // sample is not taken: 10000 samples with 1250-sample windows give q = 7 and 7 windows, while
    // 10001 samples give 8.
    const double q = (static_cast<double>(n) - frames) / frames;
    res.n_windows = q > 0.0 ? util::saturating_count(std::ceil(q)) : 0;
  }
  // Never read past the data, whatever the rounding of the window count.
  if (win != 0) res.n_windows = std::min(res.n_windows, n / win);
  // Stored window after window, n_channels values each. Channels set aside as unusable keep this
  // 1.0 and are not reported as bad.
  res.correlations.assign(res.n_windows * n_channels, 1.0);
  if (res.n_windows == 0) return res;

  rng::Mt19937 gen(cfg.seed);
  std::vector<std::size_t> candidates(u);
  std::iota(candidates.begin(), candidates.end(), std::size_t{0});
  std::vector<interpolate::Position> all_pos;
  for (std::size_t c : u_list) all_pos.push_back(positions[c]);
  std::vector<std::vector<std::size_t>> picks(cfg.n_samples);
  std::vector<Eigen::MatrixXd> mats(cfg.n_samples);
  // Drawing in one serial loop fixes the order in which the generator is used, so the subsets do
  // not depend on thread timing. In each matrix, rows are the usable channels and columns the
  // members of the subset.
  for (std::size_t dr = 0; dr < cfg.n_samples; ++dr) {
    picks[dr] = gen.random_subset(candidates, k);
    std::vector<interpolate::Position> from;
    for (std::size_t p : picks[dr]) from.push_back(all_pos[p]);
    auto m = interpolate::make_interpolation_matrix(from, all_pos);
    if (!m) return fail(m.error());
    mats[dr] = std::move(*m);
  }

  std::vector<std::vector<double>> corr(u);
  tbb::parallel_for(std::size_t{0}, u, [&](std::size_t a) {
    // Holds every subset's full-length prediction for one channel: 50 subsets of 100000 samples
    // take 40 MB for each channel being processed at the time.
    std::vector<double> pred(cfg.n_samples * n, 0.0), med(n), col(cfg.n_samples);
    for (std::size_t dr = 0; dr < cfg.n_samples; ++dr) {
      double* p = pred.data() + dr * n;
      for (std::size_t j = 0; j < picks[dr].size(); ++j) {
        const double wgt = mats[dr](static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(j));
        if (wgt == 0.0) continue;
        const double* src = dmat.data() + picks[dr][j] * n;
        for (std::size_t s = 0; s < n; ++s) p[s] += wgt * src[s];
      }
    }
    for (std::size_t s = 0; s < n; ++s) {
      // Gathered afresh for each sample, because median_of reorders col.
      for (std::size_t dr = 0; dr < cfg.n_samples; ++dr) col[dr] = pred[dr * n + s];
      med[s] = cfg.n_samples == 1 ? col[0] : median_of(col);
    }
    const double* x = dmat.data() + a * n;
    const double inv = 1.0 / static_cast<double>(win);
    const double dof = static_cast<double>(win) - 1.0;
    corr[a].resize(res.n_windows);
    for (std::size_t w = 0; w < res.n_windows; ++w) {
      const double* xs = x + w * win;
      const double* ys = med.data() + w * win;
      double sx = 0.0, sy = 0.0;
      for (std::size_t i = 0; i < win; ++i) sx += xs[i];
      for (std::size_t i = 0; i < win; ++i) sy += ys[i];
      const double mx = inv * sx, my = inv * sy;
      double sxy = 0.0, syy = 0.0, sxx = 0.0;
      for (std::size_t i = 0; i < win; ++i) sxy += (xs[i] - mx) * (ys[i] - my);
      for (std::size_t i = 0; i < win; ++i) syy += (ys[i] - my) * (ys[i] - my);
      for (std::size_t i = 0; i < win; ++i) sxx += (xs[i] - mx) * (xs[i] - mx);
      double r = (sxy / dof) / (std::sqrt(syy / dof) * std::sqrt(sxx / dof));
      // Rounding can push r slightly past ±1. A window where either signal is constant has zero
      // variance and can yield NaN, which is kept; the threshold comparison below is then false,
      // so it does not count as bad.
      if (!std::isnan(r)) r = std::clamp(r, -1.0, 1.0);
      corr[a][w] = r;
    }
  });

  for (std::size_t a = 0; a < u; ++a) {
    const std::size_t c = u_list[a];
    std::size_t count = 0;
    for (std::size_t w = 0; w < res.n_windows; ++w) {
      res.correlations[w * n_channels + c] = corr[a][w];
      if (corr[a][w] < cfg.corr_thresh) ++count;
    }
    const double frac = static_cast<double>(count) / static_cast<double>(res.n_windows);
    // The comparison is strict. With 7 windows and frac_bad 0.4, three poor windows (0.43) mark
    // the channel and two (0.29) do not.
    if (cfg.frac_bad < frac) res.bad_indices.push_back(c);
  }
  return res;
}

}  // namespace tavrin::bad_channels
