/*
 * Takes power-line interference out of multichannel data. dss_line validates the input, then uses
 * boxcar_smooth to split the centred signal into an average over one line period and a remainder.
 * From the remainder it sums two channel covariances block by block, one of the signal as it is
 * and one after line_weights has picked out the bins near the harmonics. dss_rotation turns the
 * pair into spatial filters ordered by their share of line power, regress_out fits the leading
 * components to the remainder and subtracts the fit, and the smooth part is added back. Signal
 * matrices hold time in rows and channels in columns.
 */
#include "tavrin/zapline.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>

#include <fmt/format.h>

#include "tavrin/dsp/fft.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::zapline {

namespace {

Eigen::RowVectorXd column_means(const Eigen::MatrixXd& x) {
  Eigen::RowVectorXd m(x.cols());
  for (Eigen::Index c = 0; c < x.cols(); ++c) {
    double s = 0.0;
    for (Eigen::Index r = 0; r < x.rows(); ++r) s += x(r, c);
    m[c] = s / static_cast<double>(x.rows());
  }
  return m;
}

// The MatrixXd return type forces the difference to be evaluated here, while the temporary row of
// means still exists; an Eigen expression returned through auto would refer to it after its death.
Eigen::MatrixXd demean(const Eigen::MatrixXd& x) { return x.rowwise() - column_means(x); }

// Columns scaled to unit mean square; a zero column stays zero.
Eigen::MatrixXd normalise_columns(Eigen::MatrixXd x) {
  const double n = static_cast<double>(x.rows());
  for (Eigen::Index c = 0; c < x.cols(); ++c) {
    double s = 0.0;
    for (Eigen::Index r = 0; r < x.rows(); ++r) s += x(r, c) * x(r, c);
    // For a column {3, -3} the mean square is 9 and the factor 1/3, giving {1, -1}. A zero column
    // gives an infinite factor, which would turn its zeros into NaN, so the next line replaces it
    // by 0.
    double f = std::pow(s / n, -0.5);
    if (!std::isfinite(f)) f = 0.0;
    x.col(c) *= f;
  }
  return x;
}

// Gaussian bumps at ±j·fline over the signed bin frequencies of a length-bs transform. Each bump is
// worked out only over the bins within 40 sigma of its centre: further out exp(-0.5 u^2) is exactly
// 0, so the weights are those of every bin, at a cost set by the bins a bump reaches rather than by
// bins times harmonics (which a high rate made minutes long).
std::vector<double> line_weights(std::size_t bs, double srate, double fline, std::size_t n_harm) {
  constexpr double sigma = 0.4204225284540523;
  constexpr double reach = 40.0 * sigma;
  std::vector<double> hz(bs), fx(bs, 0.0), g(bs);
  // The first half of the bins holds zero and the positive frequencies, the rest the negative
  // ones. With bs = 5, half is 3 and the bins stand for 0, 1, 2, -2, -1 times df; with bs = 4 they
  // stand for 0, 1, -2, -1.
  const std::size_t half = (bs + 1) / 2;
  const double df = srate / static_cast<double>(bs);
  for (std::size_t k = 0; k < bs; ++k) {
    const double s = k >= half ? static_cast<double>(bs) : 0.0;
    hz[k] = df * (static_cast<double>(k) - s);
  }
  // Bins [lo, hi) of [first, last) whose frequency df * (k - shift) may lie within reach of c, with
  // two bins to spare for rounding.
  auto bins = [&](double c, std::size_t first, std::size_t last, double shift) {
    const double a = std::floor((c - reach) / df + shift) - 2.0, b = std::ceil((c + reach) / df + shift) + 3.0;
    // Limits are compared as doubles before the cast, since converting a negative or too large
    // double to size_t is undefined. A bump wholly outside the range gives two equal limits, hence
    // an empty loop.
    auto clampk = [&](double v) {
      if (!(v > static_cast<double>(first))) return first;
      if (!(v < static_cast<double>(last))) return last;
      return static_cast<std::size_t>(v);
    };
    return std::pair{clampk(a), clampk(b)};
  };
  // Adds one bump scaled so that its largest sampled value is 1, even when the centre falls
  // between two bins. A bump near zero can reach into both halves of the bin order, so two index
  // ranges are handled. Overlapping bumps add up, so a weight may exceed 1.
  auto add = [&](double centre, auto u_of) {
    const auto [p0, p1] = bins(centre, 0, half, 0.0);
    const auto [n0, n1] = bins(centre, half, bs, static_cast<double>(bs));
    double mx = 0.0;
    auto eval = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        const double u = u_of(hz[k]);
        g[k] = std::exp(-0.5 * u * u);
        if (g[k] > mx) mx = g[k];
      }
    };
    eval(p0, p1);
    eval(n0, n1);
    // With no bin in reach the maximum stays 0, and dividing by it would put NaN into the weights.
    if (!(mx > 0.0)) return;
    for (std::size_t k = p0; k < p1; ++k) fx[k] += g[k] / mx;
    for (std::size_t k = n0; k < n1; ++k) fx[k] += g[k] / mx;
  };
  // The spectrum of a real block carries each harmonic at a positive and a negative frequency, so
  // both get a bump.
  for (std::size_t j = 1; j <= n_harm; ++j) {
    const double f = fline * static_cast<double>(j);
    add(-f, [&](double h) { return (f + h) / sigma; });
    add(f, [&](double h) { return (h - f) / sigma; });
  }
  return fx;
}

}  // namespace

// Causal moving average over a period that need not be whole: the last tap carries the fraction. A
// period of 2.5 gives taps {1, 1, 0.5}, normalised to {0.4, 0.4, 0.2}. A period of 1 or less, or
// NaN, returns the input unchanged.
Eigen::MatrixXd boxcar_smooth(const Eigen::MatrixXd& x, double period) {
  if (!(period > 1.0)) return x;
  const std::size_t m = util::saturating_count(period);
  const double frac = period - static_cast<double>(m);
  std::vector<double> b(m + 1, 1.0);
  b[m] = frac;
  double sum = 0.0;
  for (double v : b) sum += v;
  for (double& v : b) v /= sum;
  Eigen::MatrixXd y(x.rows(), x.cols());
  for (Eigen::Index c = 0; c < x.cols(); ++c)
    for (Eigen::Index t = 0; t < x.rows(); ++t) {
      double acc = 0.0;
      // Early rows have fewer past samples than taps. The missing ones count as zero and the
      // weights are not rescaled, so with the taps above the first output is 0.4 times the first
      // input.
      const std::size_t lmax = std::min<std::size_t>(static_cast<std::size_t>(t), m);
      for (std::size_t l = 0; l <= lmax; ++l) acc += b[l] * x(t - static_cast<Eigen::Index>(l), c);
      y(t, c) = acc;
    }
  return y;
}

// Returns eigenvectors as columns with their eigenvalues, largest first, dropping those whose
// ratio to the largest is not above threshold. If the largest is not positive the ratio means
// nothing and all are kept, so a caller that divides by the eigenvalues has to check the first one
// itself.
std::pair<Eigen::MatrixXd, Eigen::VectorXd> covariance_pca(const Eigen::MatrixXd& c, double threshold) {
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(c);
  const Eigen::VectorXd& d = es.eigenvalues();
  std::vector<Eigen::Index> idx(static_cast<std::size_t>(d.size()));
  std::iota(idx.begin(), idx.end(), Eigen::Index{0});
  std::stable_sort(idx.begin(), idx.end(), [&](Eigen::Index a, Eigen::Index b) { return d[a] > d[b]; });
  std::vector<Eigen::Index> keep;
  const double dmax = idx.empty() ? 0.0 : d[idx.front()];
  for (Eigen::Index i : idx)
    if (!(dmax > 0.0) || threshold < d[i] / dmax) keep.push_back(i);
  Eigen::MatrixXd v(c.rows(), static_cast<Eigen::Index>(keep.size()));
  Eigen::VectorXd vals(static_cast<Eigen::Index>(keep.size()));
  for (std::size_t j = 0; j < keep.size(); ++j) {
    v.col(static_cast<Eigen::Index>(j)) = es.eigenvectors().col(keep[j]);
    vals[static_cast<Eigen::Index>(j)] = d[keep[j]];
  }
  return {v, vals};
}

// Whitens by c0, then diagonalises c1 in that space, so columns are ranked by line power relative
// to total power, not by absolute power. With c0 = diag(100, 1) and c1 = diag(2, 0.5) the whitened
// c1 is diag(0.02, 0.5), and the second channel comes first although its line power is smaller.
Result<Eigen::MatrixXd> dss_rotation(const Eigen::MatrixXd& c0, const Eigen::MatrixXd& c1) {
  auto [v0, d0] = covariance_pca(c0, 1e-9);
  // A baseline without any positive variance (all rows constant) would whiten by 1/sqrt(0) and
  // return NaN everywhere; it is the rank-zero case.
  if (v0.cols() == 0 || !(d0[0] > 0.0))
    return fail(TavrinError::invalid_parameter("ZapLine: baseline covariance is rank zero"));
  Eigen::MatrixXd w = v0;
  // Every kept eigenvalue is above 1e-9 times a maximum just checked to be positive, so no root is
  // taken of zero or a negative number.
  for (Eigen::Index j = 0; j < w.cols(); ++j) w.col(j) /= std::sqrt(d0[j]);
  const Eigen::MatrixXd c2 = (w.transpose() * c1) * w;
  auto [v2, d2] = covariance_pca(c2, 1e-9);
  if (v2.cols() == 0) return fail(TavrinError::invalid_parameter("ZapLine: line-band covariance keeps no component"));
  Eigen::MatrixXd todss = w * v2;
  // The diagonal of m is each component's power under c0; dividing by its root brings that power
  // to 1.
  const Eigen::MatrixXd m = (todss.transpose() * c0) * todss;
  for (Eigen::Index j = 0; j < todss.cols(); ++j)
    if (m(j, j) > 0.0) todss.col(j) /= std::sqrt(m(j, j));
  return todss;
}

// Fits the columns of r to every channel of x by regression and subtracts the fit. The components
// are first replaced by their scaled principal axes, so near-duplicates (relative eigenvalue up to
// 1e-6) drop out before the covariance is inverted.
Eigen::MatrixXd regress_out(const Eigen::MatrixXd& x, const Eigen::MatrixXd& r) {
  const double n = static_cast<double>(x.rows());
  const Eigen::MatrixXd xd = demean(x);
  const Eigen::MatrixXd rn = normalise_columns(demean(r));
  auto [v, d] = covariance_pca(rn.transpose() * rn, 1e-6);
  const Eigen::MatrixXd zn = normalise_columns(rn * v);
  const Eigen::MatrixXd crr = (zn.transpose() * zn) / (n - 1.0);
  const Eigen::MatrixXd cxr = (xd.transpose() * zn) / n;
  auto [v2, d2] = covariance_pca(crr, 1e-12);
  // These three steps multiply the cross-covariance by the inverse of crr, built from its kept
  // eigenpairs: rotate, divide by the eigenvalues, rotate back.
  Eigen::MatrixXd t = v2.transpose() * cxr.transpose();
  for (Eigen::Index i = 0; i < t.rows(); ++i) t.row(i) *= 1.0 / d2[i];
  const Eigen::MatrixXd g = v2 * t;
  return demean(xd - zn * g);
}

// data holds one channel after another, and the result has the same layout and size. The checks
// run from cheap to costly, and the later arithmetic relies on them: n_ch and fline are divisors.
Result<std::vector<double>> dss_line(std::span<const double> data, std::size_t n_ch, std::size_t nremove,
                                     std::size_t blocksize, double srate, double fline) {
  if (n_ch == 0) return fail(TavrinError::invalid_channel_count(0));
  if (!util::valid_rate(srate)) return fail(TavrinError::invalid_sampling_rate(srate));
  if (!(std::isfinite(fline) && fline > 0.0) || fline >= srate * 0.5)
    return fail(TavrinError::invalid_parameter(
        fmt::format("line frequency {} must be in (0, fs/2)", util::format_float(fline))));
  if (data.empty() || data.size() % n_ch != 0) return fail(TavrinError::dimension_mismatch(data.size(), n_ch));
  const std::size_t n_times = data.size() / n_ch;
  const std::size_t bs = std::clamp<std::size_t>(blocksize, 1, n_times);
  // The two messages tell the caller which limit was hit. For 10 channels, blocksize 8 is too
  // small itself, while blocksize 100 on 6 samples is cut to 6 by the data.
  if (bs < n_ch) {
    if (blocksize < n_ch)
      return fail(TavrinError::invalid_parameter(
          fmt::format("ZapLine blocksize {} must be >= n_channels {}", blocksize, n_ch)));
    return fail(TavrinError::invalid_parameter(
        fmt::format("ZapLine blocksize {} is cut to the {} samples of the data, fewer than n_channels {}", blocksize,
                    n_times, n_ch)));
  }
  // The smoothing kernel and the harmonics grow with srate / fline: past the data's length there is not
  // one line period to work with, and a rate of 2^31 would cost minutes and then all memory.
  if (const double period = srate / fline; !(period <= static_cast<double>(n_times)))
    return fail(TavrinError::invalid_parameter(
        fmt::format("srate {} with line frequency {} gives a line period of {} samples, more than the {} samples of "
                    "the data",
                    util::format_float(srate), util::format_float(fline), util::format_float(period), n_times)));
  // One NaN or infinity spreads through every covariance; say so rather than fail on the rank.
  if (!std::all_of(data.begin(), data.end(), [](double v) { return std::isfinite(v); }))
    return fail(TavrinError::invalid_parameter("ZapLine: input contains non-finite values (NaN or +/-inf)"));

  const auto nt = static_cast<Eigen::Index>(n_times);
  const auto nc = static_cast<Eigen::Index>(n_ch);
  // The channel means leave the signal here and are not added back to the result.
  const Eigen::MatrixXd xd = demean(Eigen::Map<const Eigen::MatrixXd>(data.data(), nt, nc));
  const Eigen::MatrixXd xf = boxcar_smooth(xd, srate / fline);
  const Eigen::MatrixXd xn = xd - xf;
  // Counts the whole multiples of the line frequency up to half the rate: 1000 Hz with a 60 Hz
  // line gives 500 / 60 = 8.33, so 8.
  const std::size_t n_harm = std::max<std::size_t>(util::saturating_count((srate * 0.5) / fline), 1);

  Eigen::MatrixXd c0 = Eigen::MatrixXd::Zero(nc, nc), c1 = Eigen::MatrixXd::Zero(nc, nc);
  dsp::fft::FftPlanner planner;
  std::vector<std::complex<double>> buf(bs);
  const auto bsi = static_cast<Eigen::Index>(bs);
  Eigen::MatrixXd f(bsi, nc);
  // Every block has the same length, hence the same weights.
  const std::vector<double> fx = n_times / bs > 0 ? line_weights(bs, srate, fline, n_harm) : std::vector<double>{};
  // Only whole blocks feed the covariances. With 1000 samples and blocks of 300 the last 100 do
  // not shape the filters, yet they are still filtered below.
  for (std::size_t i = 0; i < n_times / bs; ++i) {
    const auto blk = xn.middleRows(static_cast<Eigen::Index>(i * bs), bsi);
    // The sums are not divided by a sample count. A factor common to c0 and c1 cancels in the
    // whitening, and a constant factor on c1 alone leaves the order of the components unchanged.
    c0.noalias() += blk.transpose() * blk;
    const auto fwd = planner.plan_forward(bs);
    const auto inv = planner.plan_inverse(bs);
    for (Eigen::Index c = 0; c < nc; ++c) {
      for (Eigen::Index k = 0; k < bsi; ++k) buf[static_cast<std::size_t>(k)] = {blk(k, c), 0.0};
      fwd->process(buf);
      for (std::size_t k = 0; k < bs; ++k) buf[k] = {buf[k].real() * fx[k], buf[k].imag() * fx[k]};
      inv->process(buf);
      for (Eigen::Index k = 0; k < bsi; ++k)
        f(k, c) = (2.0 / static_cast<double>(bs)) * buf[static_cast<std::size_t>(k)].real();
    }
    c1.noalias() += f.transpose() * f;
  }
  auto todss = dss_rotation(c0, c1);
  if (!todss) return fail(todss.error());
  // At least one component is removed, even for nremove 0, and never more than the rotation kept.
  // Taking the minimum with n_ch first keeps a huge nremove from overflowing the signed index.
  const Eigen::Index h =
      std::clamp<Eigen::Index>(static_cast<Eigen::Index>(std::min<std::size_t>(nremove, n_ch)), 1, todss->cols());
  const Eigen::MatrixXd p = xn * todss->leftCols(h);
  const Eigen::MatrixXd result = xf + regress_out(xn, p);
  // Eigen stores columns contiguously by default, so a straight copy gives channel after channel
  // again.
  return std::vector<double>(result.data(), result.data() + result.size());
}

}  // namespace tavrin::zapline
