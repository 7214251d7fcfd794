/*
 * Decomposes a multichannel recording into independent components and rebuilds it without chosen
 * ones. `fit` scales and centres the kept samples, whitens them through an SVD, hands the whitened
 * scores to `infomax`, then folds the whitening into the unmixing matrix and inverts that with
 * `pinv`. `transform` and `pick_sources` apply the fitted matrices to data, and must get the same
 * scale, mean and PCA rows that the fit produced. Recordings are flat arrays with one channel
 * after another, while the Infomax works on matrices with one sample per row. Randomness comes
 * from one seeded generator, so the order of its draws is part of the result.
 */
#include "tavrin/ica.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tavrin/ica/block.hpp"
#include "tavrin/rng/mt19937.hpp"
#include "tavrin/util/num.hpp"

namespace tavrin::ica {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
constexpr double kSvdTolerance = 1.1102230246251565e-15;
constexpr double kEps = 2.220446049250313e-16;

Eigen::MatrixXd identity(Eigen::Index n) { return Eigen::MatrixXd::Identity(n, n); }

// Excess kurtosis of each column of a row-major block, each column summed in row order.
void sign_kurtosis(const double* act, std::size_t rows, std::size_t n, std::vector<double>& acc,
                   Eigen::VectorXd& kurt) {
  // Two passes: means first, then powers of the deviations. A column 1, -1, 1, -1 has m2 = 1 and
  // m4 = 1, giving 1 - 3 = -2. A constant column has m2 = 0 and reports 0 instead of 0/0. `rows`
  // must not be zero.
  const double inv = 1.0 / static_cast<double>(rows);
  // One buffer holds the means, squares and fourth powers back to back; `assign` clears it and
  // reuses its capacity between calls.
  acc.assign(3 * n, 0.0);
  double* mu = acc.data();
  double* s2 = mu + n;
  double* s4 = s2 + n;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < n; ++j) mu[j] += act[r * n + j];
  for (std::size_t j = 0; j < n; ++j) mu[j] *= inv;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < n; ++j) {
      const double d = act[r * n + j] - mu[j];
      const double d2 = d * d;
      s2[j] += d2;
      s4[j] += d2 * d2;
    }
  for (std::size_t j = 0; j < n; ++j) {
    const double m2 = s2[j] * inv, m4 = s4[j] * inv;
    kurt[static_cast<Eigen::Index>(j)] = m2 == 0.0 ? 0.0 : m4 / (m2 * m2) - 3.0;
  }
}

// The order of a comparison sort with ties broken by index, by a stable LSD radix sort of keys that
// order as the values do (-0 and +0 one key, as they compare equal); no NaN. Each shuffle of the
// Infomax sorts its draws: a comparison sort of them cost as much as a tenth of the fit.
std::vector<std::size_t> radix_argsort(std::span<const double> v) {
  // 74 / 11 gives 6 passes of 11 bits; the last one sees just the 9 bits left above bit 55.
  constexpr unsigned kBits = 11, kPasses = (64 + kBits - 1) / kBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  const std::size_t n = v.size();
  std::vector<std::uint64_t> key(n), key2(n);
  std::vector<std::size_t> idx(n), idx2(n);
  std::vector<std::size_t> count(kPasses * kBuckets, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i] == 0.0 ? 0.0 : v[i];
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    // Negative values have all their bits flipped, so a larger magnitude sorts lower; the others
    // get the top bit set, which puts them above every negative. -2.0 becomes 0x3FFF…, -1.0
    // becomes 0x400F… and 1.0 becomes 0xBFF0…, in the order of the values.
    key[i] = (b >> 63) ? ~b : b | (std::uint64_t{1} << 63);
    idx[i] = i;
    // The digit counts do not depend on the order of the keys, so one read of the input fills the
    // histograms of all passes.
    for (unsigned p = 0; p < kPasses; ++p) ++count[p * kBuckets + ((key[i] >> (p * kBits)) & (kBuckets - 1))];
  }
  for (unsigned p = 0; p < kPasses; ++p) {
    std::size_t* c = &count[p * kBuckets];
    if (*std::max_element(c, c + kBuckets) == n) continue;  // one digit for all: the order stays
    std::size_t at = 0;
    // Turns counts into start offsets: counts 2, 0, 3 become 0, 2, 2. `exchange` must store the
    // running offset before the old count is added to it.
    for (std::size_t d = 0; d < kBuckets; ++d) at += std::exchange(c[d], at);
    // Walking the input forwards keeps equal digits in their earlier order. Every later pass
    // relies on this stability, and so does the tie-break by index.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t to = c[(key[i] >> (p * kBits)) & (kBuckets - 1)]++;
      key2[to] = key[i];
      idx2[to] = idx[i];
    }
    key.swap(key2);
    idx.swap(idx2);
  }
  return idx;
}

}  // namespace

// Returns the indices that put `v` in ascending order, the lower index first among equal values.
// The three paths differ in speed and in NaN handling, but the two for NaN-free input give the
// same order, so the switch at 1024 values does not change a result.
std::vector<std::size_t> argsort(std::span<const double> v) {
  std::vector<std::size_t> idx(v.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  // NaN compares false both ways, so a stable sort keeps index order for those pairs; with NaN
  // present the order is not a strict weak ordering, hence the insertion fallback.
  const bool has_nan = std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
  if (!has_nan && v.size() >= 1024) return radix_argsort(v);
  if (!has_nan) {
    // Ties broken by index make this a strict total order: any sort gives the stable result.
    // Values sorted beside their indices: no indirect loads in the comparisons.
    std::vector<std::pair<double, std::size_t>> keyed(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) keyed[i] = {v[i], i};
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    for (std::size_t i = 0; i < v.size(); ++i) idx[i] = keyed[i].second;
    return idx;
  }
  // An entry moves left only while it is strictly smaller than its neighbour, so a NaN acts as a
  // wall: {3, NaN, 1} keeps the order 0, 1, 2.
  for (std::size_t i = 1; i < idx.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && v[idx[j]] < v[idx[j - 1]]) {
      std::swap(idx[j], idx[j - 1]);
      --j;
    }
  }
  return idx;
}

// Fixes the sign that an SVD leaves open: the entry of largest magnitude in each column of `u`
// becomes positive, the first such row deciding a tie. The matching row of `vt` is negated too,
// which leaves the product of the factors unchanged.
void svd_flip(Eigen::MatrixXd& u, Eigen::MatrixXd& vt) {
  for (Eigen::Index j = 0; j < u.cols(); ++j) {
    Eigen::Index row = 0;
    double best = 0.0;
    for (Eigen::Index r = 0; r < u.rows(); ++r) {
      const double a = std::fabs(u(r, j));
      if (a > best) {
        best = a;
        row = r;
      }
    }
    if (u.rows() > 0 && u(row, j) < 0.0) {
      u.col(j) = -u.col(j);
      if (j < vt.rows()) vt.row(j) = -vt.row(j);
    }
  }
}

// Mean of each channel over the kept sample indices, in units of `scale`. Samples are divided
// before summing, just as `fit` divides them before subtracting this mean. `kept` must not be
// empty, since its size is the divisor; `fit` makes sure of at least two.
std::vector<double> masked_row_mean(std::span<const double> data, std::size_t n_channels,
                                    std::span<const std::size_t> kept, double scale) {
  const std::size_t t = data.size() / n_channels;
  std::vector<double> out(n_channels, 0.0);
  for (std::size_t c = 0; c < n_channels; ++c) {
    double sum = 0.0;
    for (std::size_t k : kept) sum += data[c * t + k] / scale;
    out[c] = sum / static_cast<double>(kept.size());
  }
  return out;
}

// Pseudo-inverse as a sum of v·uᵀ/σ over the singular values that are large enough.
Result<Eigen::MatrixXd> pinv(const Eigen::MatrixXd& a) {
  Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::ColPivHouseholderQRPreconditioner> svd;
  svd.setThreshold(kSvdTolerance);
  svd.compute(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (!svd.computeU()) return fail(TavrinError::invalid_parameter("ICA pinv: SVD failed (U)"));
  if (!svd.computeV()) return fail(TavrinError::invalid_parameter("ICA pinv: SVD failed (Vt)"));
  const Eigen::VectorXd& sig = svd.singularValues();
  double largest = 0.0;
  for (Eigen::Index i = 0; i < sig.size(); ++i)
    if (!std::isnan(sig[i]) && sig[i] > largest) largest = sig[i];
  // The cutoff grows with the matrix: 20×20 with a largest value of 1 gives 20 · 2.2e-16, about
  // 4.4e-15. Smaller values would blow up as 1/σ, so their directions are left out. A zero matrix
  // has cutoff 0 and, as the comparison is strict, yields zeros.
  const double threshold = static_cast<double>(std::max(a.rows(), a.cols())) * kEps * largest;
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(a.cols(), a.rows());
  for (Eigen::Index k = 0; k < sig.size(); ++k)
    if (sig[k] > threshold) out.noalias() += (1.0 / sig[k]) * svd.matrixV().col(k) * svd.matrixU().col(k).transpose();
  return out;
}

// Extended Infomax on whitened data with one sample per row. Each pass shuffles the samples,
// updates the weights block by block, and then compares the weights with those of the previous
// pass to adapt the rate or stop. Returns the unmixing matrix with one component per row and the
// step count. Needs at least two columns, as log(1) = 0 would make the rate infinite; `fit` checks
// this.
Result<std::pair<Eigen::MatrixXd, std::size_t>> infomax(const Eigen::MatrixXd& z_in, std::size_t max_iter,
                                                        std::uint32_t seed) {
  const Eigen::Index n_rows = z_in.rows();
  const Eigen::Index n = z_in.cols();
  if (max_iter == 0) return std::pair{identity(n), std::size_t{0}};

  const RowMatrix z = z_in;  // row gathers of shuffled samples are contiguous
  const std::size_t nn = static_cast<std::size_t>(n_rows);
  const std::size_t block =
      std::max<std::size_t>(util::saturating_count(std::floor(std::sqrt(static_cast<double>(nn) / 3.0))), 1);
  const std::size_t nblock = nn / block;
  // The +1 lets the loop reach the last full block. With 30050 samples the block is 100, there are
  // 300 blocks and `lastt` is 29901, so t ends at 29900. The 50 samples left over sit out that
  // pass; the next shuffle picks others.
  const std::size_t lastt = nblock == 0 ? 0 : (nblock - 1) * block + 1;
  const std::size_t kurt_size = std::min<std::size_t>(nn, 6000);

  // The rate falls as components are added: n = 20 gives 0.01 / log(400), about 0.0017.
  double l_rate = 0.01 / std::log(static_cast<double>(n) * static_cast<double>(n));
  Eigen::MatrixXd weights = identity(n);
  const Eigen::MatrixXd start = weights;
  Eigen::MatrixXd old_weights = start;
  Eigen::VectorXd init_signs = Eigen::VectorXd::Ones(n);
  // One component starts with sign -1 and the rest with +1; these hold until the first kurtosis
  // estimate replaces them.
  init_signs[0] = -1.0;
  Eigen::VectorXd signs = init_signs;
  Eigen::VectorXd old_signs = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd old_kurt = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd kurt(n);
  Eigen::MatrixXd old_delta = Eigen::MatrixXd::Zero(n, n);
  double old_change = 0.0;
  double ext_blocks = 1.0;
  std::size_t blockno = 0, signcount = 0, count_small_angle = 0, step = 0;
  std::size_t limit = max_iter;

  // The shuffles and the kurtosis rows share this generator. Adding, dropping or moving a draw
  // changes each later shuffle and so the fit for a given seed.
  rng::Mt19937 gen(seed);
  std::vector<double> draws(nn);
  // Row-major working blocks, allocated once: the update runs some 100 000 times per fit.
  const std::size_t nc = static_cast<std::size_t>(n);
  RowMatrix w = weights;
  std::vector<double> u(block * nc), ut(block * nc), y(block * nc), ys(block * nc);
  std::vector<double> m(nc * nc), wm(nc * nc), bias_v(nc, 0.0), act(kurt_size * nc), acc;
  std::vector<std::size_t> kurt_rows(kurt_size);
  const double fb = static_cast<double>(block);

  while (step < limit) {
    for (double& d : draws) d = gen.next_f64();
    // Sorting uniform draws and keeping the indices gives a random permutation of the samples.
    const std::vector<std::size_t> order = argsort(draws);
    bool blowup = false;
    for (std::size_t t = 0; t < lastt; t += block) {
      // The shuffled rows are read where they are: a gather of them cost a tenth of the fit.
      ica::block::multiply_picked(z.data(), order.data() + t, block, nc, w.data(), nc, bias_v.data(), u.data());
      ica::block::tanh(u.data(), u.size(), y.data());
      // M = bI − Uᵀ(Y·diag(signs) + U): one product instead of two.
      for (std::size_t r = 0; r < block; ++r)
        for (std::size_t j = 0; j < nc; ++j)
          ys[r * nc + j] = y[r * nc + j] * signs[static_cast<Eigen::Index>(j)] + u[r * nc + j];
      ica::block::transpose(u.data(), block, nc, ut.data());
      ica::block::multiply(ut.data(), nc, block, ys.data(), nc, nullptr, m.data());
      // Completes M: the product is negated, then the block size goes on the diagonal, one unit of
      // identity per sample in the block.
      for (std::size_t i = 0; i < nc * nc; ++i) m[i] = -m[i];
      for (std::size_t i = 0; i < nc; ++i) m[i * nc + i] += fb;
      // The step is W += rate · W·M. The product goes to a separate buffer because W is both its
      // factor and the target of the update.
      ica::block::multiply(w.data(), nc, nc, m.data(), nc, nullptr, wm.data());
      double big = 0.0;
      double* wd = w.data();
      for (std::size_t i = 0; i < nc * nc; ++i) {
        wd[i] += l_rate * wm[i];
        const double a = std::fabs(wd[i]);
        if (a > big) big = a;
      }
      // The bias uses the Y computed before this weight update and takes effect in the next block.
      for (std::size_t j = 0; j < nc; ++j) {
        double sum = 0.0;
        for (std::size_t r = 0; r < block; ++r) sum += y[r * nc + j];
        bias_v[j] -= (l_rate * 2.0) * sum;
      }
      // Weights this large mean the iteration diverges; the pass is abandoned and the branch after
      // it restarts with a lower rate.
      if (big > 1e8) {
        blowup = true;
        break;
      }
      ++blockno;
      const auto every = util::saturating_count(ext_blocks);
      if (ext_blocks > 0.0 && every != 0 && blockno % every == 0) {
        std::size_t rows = nn;
        // Above 6000 samples the kurtosis is estimated from 6000 randomly picked rows, which
        // bounds its cost. Picks are independent, so a row may occur twice.
        if (kurt_size < nn) {
          for (std::size_t r = 0; r < kurt_size; ++r) {
            const double pick = std::floor(gen.next_f64() * static_cast<double>(nn - 1));
            kurt_rows[r] = util::saturating_count(pick);
          }
          rows = kurt_size;
          ica::block::multiply_picked(z.data(), kurt_rows.data(), rows, nc, w.data(), nc, nullptr, act.data());
        } else {
          act.resize(nn * nc);
          ica::block::multiply(z.data(), nn, nc, w.data(), nc, nullptr, act.data());
        }
        sign_kurtosis(act.data(), rows, nc, acc, kurt);
        // Smooths the estimate over time: starting from 0, two estimates of 2.0 give 1.0 and then
        // 1.5. A single noisy estimate is thus less likely to flip a sign.
        old_kurt = 0.5 * old_kurt + 0.5 * kurt;
        bool same = true;
        for (Eigen::Index j = 0; j < n; ++j) {
          // The offset tips near-Gaussian components to +1: a kurtosis of -0.01 gives +1, while
          // -0.05 gives -1.
          const double v = old_kurt[j] + 0.02;
          signs[j] = v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
          if (signs[j] != old_signs[j]) same = false;
        }
        signcount = same ? signcount + 1 : 0;
        old_signs = signs;
        // After 25 estimates in a row with unchanged signs the interval between estimates doubles,
        // 1, 2, 4 and so on, since settled signs need fewer checks.
        if (signcount >= 25) {
          ext_blocks = std::trunc(ext_blocks * 2.0);
          signcount = 0;
        }
      }
    }
    weights = w;

    if (!blowup) {
      const Eigen::MatrixXd delta = weights - old_weights;
      double change = 0.0;
      for (Eigen::Index i = 0; i < delta.size(); ++i) change += delta.data()[i] * delta.data()[i];
      ++step;
      double angle = 0.0;
      // The angle needs an earlier step to compare with. `old_delta` is stored on the first step
      // and after each turn of more than 60 degrees, so it may be many passes old. The clamp keeps
      // rounding from pushing the cosine outside the domain of `acos`.
      if (step > 2) {
        double dot = 0.0;
        for (Eigen::Index i = 0; i < delta.size(); ++i) dot += delta.data()[i] * old_delta.data()[i];
        angle = std::acos(std::clamp(dot / std::sqrt(change * old_change), -1.0, 1.0)) * 57.29577951308232;
      }
      old_weights = weights;
      // A sharp turn means the weights are overshooting, so the rate shrinks by a tenth and this
      // step becomes the new reference direction.
      if (angle > 60.0) {
        l_rate *= 0.9;
        old_delta = delta;
        old_change = change;
        count_small_angle = 0;
      } else {
        if (step == 1) {
          old_delta = delta;
          old_change = change;
        }
        // The 21st pass in a row without a sharp turn ends the loop, by pulling the limit down to
        // the current step.
        if (++count_small_angle > 20) limit = step;
      }
      // A negligible change also ends the loop, here by raising `step` to the limit, so the
      // returned count is then the limit. A very large change halves the rate instead.
      if (step > 2 && change < 1e-12)
        step = limit;
      else if (change > 10000.0)
        l_rate *= 0.5;
    } else {
      // Restart from the identity with a rate one tenth lower; the step count starts over as well,
      // so abandoned passes do not use up `max_iter`. The floor on the rate bounds the restarts:
      // from 0.0017 it takes some 158 of them to fall to 1e-10.
      weights = start;
      old_weights = start;
      old_delta.setZero();
      w = start;
      std::fill(bias_v.begin(), bias_v.end(), 0.0);
      signs = init_signs;
      old_signs.setZero();
      l_rate *= 0.9;
      if (!(l_rate > 1e-10))
        return fail(
            TavrinError::invalid_parameter("Error in Infomax ICA: unmixing_matrix matrix might not be invertible!"));
      step = 0;
      ext_blocks = 1.0;
      blockno = 1;
    }
  }
  // The loop multiplies samples in rows by W from the right; the transpose is what acts from the
  // left on samples in columns, as `transform` does.
  return std::pair{Eigen::MatrixXd(weights.transpose()), step};
}

// Fits the decomposition on the samples where `sample_mask` is true, or on all of them without a
// mask. Bad shapes, non-finite values, fewer than two kept samples and fewer than two usable
// components are returned as errors. The resulting components are sorted by the variance they
// explain, largest first.
Result<IcaResult> fit(std::span<const double> data, std::size_t n_channels, std::uint32_t seed, std::size_t max_iter,
                      std::optional<std::span<const bool>> sample_mask) {
  if (n_channels == 0) return fail(TavrinError::invalid_channel_count(0));
  if (data.empty() || data.size() % n_channels != 0)
    return fail(TavrinError::dimension_mismatch(data.size(), n_channels));
  const std::size_t t_total = data.size() / n_channels;
  if (sample_mask && sample_mask->size() != t_total)
    return fail(TavrinError::dimension_mismatch(sample_mask->size(), t_total));
  // One NaN would spread through the whitening into every component.
  for (std::size_t i = 0; i < data.size(); ++i)
    if (!std::isfinite(data[i]))
      return fail(TavrinError::invalid_parameter(fmt::format(
          "ICA: x holds a non-finite value ({}) at channel {}, sample {}", data[i], i / t_total, i % t_total)));
  std::vector<std::size_t> kept;
  kept.reserve(t_total);
  for (std::size_t t = 0; t < t_total; ++t)
    if (!sample_mask || (*sample_mask)[t]) kept.push_back(t);
  const std::size_t nk = kept.size();
  if (nk < 2) return fail(TavrinError::insufficient_data(nk, 2));

  // One scale for the whole recording, as a single channel type would get.
  const double count = static_cast<double>(n_channels) * static_cast<double>(nk);
  double sum = 0.0;
  for (std::size_t k : kept)
    for (std::size_t c = 0; c < n_channels; ++c) sum += data[c * t_total + k];
  const double mean = sum / count;
  double ss = 0.0;
  for (std::size_t k : kept)
    for (std::size_t c = 0; c < n_channels; ++c) {
      const double d = data[c * t_total + k] - mean;
      ss += d * d;
    }
  const double var = ss / count;
  // Constant data have no spread; a scale of 1 avoids dividing by zero.
  const double s = var > 0.0 ? std::sqrt(var) : 1.0;

  const std::vector<double> mu = masked_row_mean(data, n_channels, kept, s);
  const auto nc = static_cast<Eigen::Index>(n_channels);
  const auto nki = static_cast<Eigen::Index>(nk);
  Eigen::MatrixXd x(nki, nc);
  for (std::size_t c = 0; c < n_channels; ++c)
    for (std::size_t a = 0; a < nk; ++a)
      x(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(c)) = data[c * t_total + kept[a]] / s - mu[c];

  Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::ColPivHouseholderQRPreconditioner> svd;
  svd.setThreshold(kSvdTolerance);
  svd.compute(x, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (!svd.computeU()) return fail(TavrinError::invalid_parameter("ICA: SVD failed (U)"));
  if (!svd.computeV()) return fail(TavrinError::invalid_parameter("ICA: SVD failed (Vt)"));
  Eigen::MatrixXd u = svd.matrixU();
  Eigen::MatrixXd vt = svd.matrixV().transpose();
  Eigen::VectorXd sigma = svd.singularValues();
  const Eigen::Index k = sigma.size();

  // The component count and `leftCols` below rely on descending singular values. The factors are
  // rearranged together, and only if the order really changes.
  std::vector<std::size_t> axis(static_cast<std::size_t>(k));
  std::iota(axis.begin(), axis.end(), std::size_t{0});
  std::stable_sort(axis.begin(), axis.end(), [&](std::size_t a, std::size_t b) {
    return sigma[static_cast<Eigen::Index>(a)] > sigma[static_cast<Eigen::Index>(b)];
  });
  if (!std::is_sorted(axis.begin(), axis.end())) {
    Eigen::MatrixXd u2 = u, vt2 = vt;
    Eigen::VectorXd s2 = sigma;
    for (Eigen::Index i = 0; i < k; ++i) {
      const auto src = static_cast<Eigen::Index>(axis[static_cast<std::size_t>(i)]);
      u2.col(i) = u.col(src);
      vt2.row(i) = vt.row(src);
      s2[i] = sigma[src];
    }
    u = std::move(u2);
    vt = std::move(vt2);
    sigma = std::move(s2);
  }
  svd_flip(u, vt);

  const double dof = static_cast<double>(nk - 1);
  Eigen::VectorXd ev(k);
  // The squared singular values of centred data over nk - 1 are the variances along the principal
  // axes.
  for (Eigen::Index i = 0; i < k; ++i) ev[i] = sigma[i] * sigma[i] / dof;

  double total = 0.0;
  for (Eigen::Index i = 0; i < k; ++i) total += ev[i];
  Eigen::Index n = k;
  if (total > 0.0) {
    std::vector<double> cum(static_cast<std::size_t>(k));
    double c = 0.0;
    for (Eigen::Index j = 0; j < k; ++j) {
      c = j == 0 ? ev[0] / total : c + ev[j] / total;
      cum[static_cast<std::size_t>(j)] = c;
    }
    // Dividing by the last sum makes the final ratio exactly 1 despite rounding. Components are
    // kept until the share passes 0.999999: shares 0.9, 0.0999995 and 0.0000005 accumulate to 0.9,
    // 0.9999995 and 1, so one lies below and n = 2. Directions with almost no variance would
    // otherwise be amplified by the whitening.
    const double last = cum.back();
    Eigen::Index below = 0;
    for (double v : cum)
      if (v / last <= 0.999999) ++below;
    n = std::min(below + 1, k);
  }
  // A single component cannot be separated; the Infomax rate would not even be finite.
  if (n < 2)
    return fail(TavrinError::invalid_parameter(
        fmt::format("ICA needs at least 2 components, the data give {}", static_cast<std::size_t>(n))));

  // The columns of U have unit length, so this factor gives each a sample variance of 1, as
  // whitened input needs.
  const Eigen::MatrixXd z = u.leftCols(n) * std::sqrt(dof);
  auto im = infomax(z, max_iter, seed);
  if (!im) return fail(im.error());
  Eigen::MatrixXd unmixing = std::move(im->first);
  // Builds the whitening into the matrix: divided by the standard deviation of each axis, it
  // applies directly to PCA scores. An axis with zero variance is divided by 1.
  for (Eigen::Index j = 0; j < n; ++j) {
    const double norm = ev[j] == 0.0 ? 1.0 : std::sqrt(ev[j]);
    unmixing.col(j) /= norm;
  }
  auto mixing = pinv(unmixing);
  if (!mixing) return fail(mixing.error());

  IcaResult res;
  res.pre_whitener = Eigen::VectorXd::Constant(nc, s);
  res.pca_mean = Eigen::Map<const Eigen::VectorXd>(mu.data(), nc);
  res.pca_components = std::move(vt);
  res.pca_explained_variance = std::move(ev);

  // Sources cover every sample, masked ones too, so those samples affect the order of the
  // components though not their weights.
  const Eigen::MatrixXd sources =
      transform(data, n_channels, t_total, res.pre_whitener, &res.pca_mean, res.pca_components, unmixing);
  std::vector<double> var_c(static_cast<std::size_t>(n));
  const double denom = static_cast<double>(n) * static_cast<double>(t_total) - 1.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    double a2 = 0.0, s2 = 0.0;
    for (Eigen::Index r = 0; r < n; ++r) a2 += (*mixing)(r, i) * (*mixing)(r, i);
    for (Eigen::Index t = 0; t < sources.cols(); ++t) s2 += sources(i, t) * sources(i, t);
    // Power of the source times the squared length of its mixing column, a product that does not
    // change if the source is rescaled. A source with 10 and a column with 4 give 40 and rank
    // above 30 and 1. The common divisor does not affect the order.
    var_c[static_cast<std::size_t>(i)] = a2 * s2 / denom;
  }
  std::vector<std::size_t> p = argsort(var_c);
  // Reversing the ascending order puts the largest first, and among equal variances the higher
  // index first.
  std::reverse(p.begin(), p.end());
  res.unmixing_matrix.resize(n, n);
  res.mixing_matrix.resize(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto src = static_cast<Eigen::Index>(p[static_cast<std::size_t>(i)]);
    // Rows of the unmixing and columns of the mixing matrix move by the same permutation, so the
    // two still invert each other.
    res.unmixing_matrix.row(i) = unmixing.row(src);
    res.mixing_matrix.col(i) = mixing->col(src);
  }
  res.n_channels = n_channels;
  res.n_components = static_cast<std::size_t>(n);
  res.n_iter = im->second;
  res.n_samples = nk;
  return res;
}

namespace {
// Y[c, t] = x[c, t] / s[c] − mu[c], as a channels × T matrix.
Eigen::MatrixXd centred(std::span<const double> data, std::size_t n_channels, std::size_t n_times,
                        const Eigen::VectorXd& s, const Eigen::VectorXd* mu) {
  const auto nc = static_cast<Eigen::Index>(n_channels);
  const auto nt = static_cast<Eigen::Index>(n_times);
  Eigen::MatrixXd y(nc, nt);
  const Eigen::Map<const RowMatrix> x(data.data(), nc, nt);
  for (Eigen::Index c = 0; c < nc; ++c) {
    if (mu)
      y.row(c) = (x.row(c).array() / s[c] - (*mu)[c]).matrix();
    else
      y.row(c) = x.row(c) / s[c];
  }
  return y;
}
}  // namespace

// Returns the sources, one row per component. The small matrices are multiplied first, so the long
// recording goes through a single product. `p` needs at least as many rows as `w`; further rows
// are ignored.
Eigen::MatrixXd transform(std::span<const double> data, std::size_t n_channels, std::size_t n_times,
                          const Eigen::VectorXd& s, const Eigen::VectorXd* mu, const Eigen::MatrixXd& p,
                          const Eigen::MatrixXd& w) {
  const Eigen::MatrixXd g = w * p.topRows(w.rows());
  return g * centred(data, n_channels, n_times, s, mu);
}

// Rebuilds the recording without the excluded components. PCA axes from n up to r lie outside the
// ICA and pass through unchanged by way of the identity blocks; axes beyond r are dropped. r must
// be at least n and at most the rows of `p`. With n = 15, r = 20 and component 2 excluded, 19
// terms remain.
std::vector<double> pick_sources(std::span<const double> data, std::size_t n_channels, std::size_t n_times,
                                 const Eigen::VectorXd& s, const Eigen::VectorXd* mu, const Eigen::MatrixXd& p,
                                 const Eigen::MatrixXd& w, const Eigen::MatrixXd& a,
                                 std::span<const std::size_t> exclude, std::optional<std::size_t> n_pca) {
  const Eigen::Index n = w.rows();
  const Eigen::Index r = n_pca ? static_cast<Eigen::Index>(*n_pca) : p.rows();
  const Eigen::MatrixXd pr = p.topRows(r);
  Eigen::MatrixXd wr = identity(r), ar = identity(r);
  wr.topLeftCorner(n, n) = w;
  ar.topLeftCorner(n, n) = a;
  const Eigen::MatrixXd g = wr * pr;
  const Eigen::MatrixXd h = pr.transpose() * ar;
  std::vector<bool> excluded(static_cast<std::size_t>(n), false);
  // Indices from n upwards are ignored, so the PCA axes outside the ICA cannot be excluded here;
  // repeated indices do no harm.
  for (std::size_t e : exclude)
    if (e < static_cast<std::size_t>(n)) excluded[e] = true;
  std::vector<Eigen::Index> kept;
  for (Eigen::Index i = 0; i < r; ++i)
    if (i >= n || !excluded[static_cast<std::size_t>(i)]) kept.push_back(i);
  const auto nc = static_cast<Eigen::Index>(n_channels);
  // Unmixing, selection and mixing collapse into one channels × channels matrix, applied to the
  // data once.
  Eigen::MatrixXd f = Eigen::MatrixXd::Zero(nc, nc);
  for (Eigen::Index i : kept) f.noalias() += h.col(i) * g.row(i);
  const Eigen::MatrixXd z = f * centred(data, n_channels, n_times, s, mu);
  std::vector<double> out(n_channels * n_times);
  // Undoes `centred` in reverse order: the mean is in scaled units, so it is added before
  // multiplying by the scale.
  for (Eigen::Index c = 0; c < nc; ++c)
    for (Eigen::Index t = 0; t < z.cols(); ++t)
      out[static_cast<std::size_t>(c) * n_times + static_cast<std::size_t>(t)] =
          mu ? (z(c, t) + (*mu)[c]) * s[c] : z(c, t) * s[c];
  return out;
}

// Eigen stores the matrix by columns: [[1, 2], [3, 4]] lies in memory as 1, 3, 2, 4 and comes out
// as 1, 2, 3, 4.
std::vector<double> to_row_major(const Eigen::MatrixXd& m) {
  std::vector<double> out(static_cast<std::size_t>(m.size()));
  Eigen::Map<RowMatrix>(out.data(), m.rows(), m.cols()) = m;
  return out;
}

// Inverse of `to_row_major`; the result owns its values. The product is checked for overflow, as a
// wrapped one could match the length by chance. `name` serves the error text.
Result<Eigen::MatrixXd> matrix_from_row_major(std::span<const double> values, std::size_t rows, std::size_t cols,
                                              std::string_view name) {
  std::size_t total = 0;
  if (!util::checked_mul(rows, cols, total) || values.size() != total)
    return fail(TavrinError::invalid_parameter(
        fmt::format("ICA: {} expected {}×{} = {} values, got {}", name, rows, cols, rows * cols, values.size())));
  return Eigen::MatrixXd(
      Eigen::Map<const RowMatrix>(values.data(), static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols)));
}

}  // namespace tavrin::ica
