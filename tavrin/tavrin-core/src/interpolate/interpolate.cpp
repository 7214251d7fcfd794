/*
 * Replaces bad channels by a weighted sum of the good ones, with weights from spherical splines
 * over the sensor positions. `make_interpolation_matrix` projects positions onto the unit sphere,
 * evaluates the spline kernel between them and solves for a matrix with one row per target and one
 * column per source. `interpolate_bad_channels` checks its input, builds that matrix from good to
 * bad positions and overwrites the bad rows in place.
 */
#include "tavrin/interpolate.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace tavrin::interpolate {

namespace {

// Only the direction of a position counts. One at the origin has none and stays zero, which avoids
// a division by zero.
std::vector<Position> to_unit_sphere(std::span<const Position> pos) {
  std::vector<Position> out(pos.begin(), pos.end());
  for (Position& p : out) {
    const double s = (p[0] * p[0] + p[1] * p[1]) + p[2] * p[2];
    if (s > 0.0) {
      const double r = std::sqrt(s);
      p = {p[0] / r, p[1] / r, p[2] / r};
    }
  }
  return out;
}

// Equals the cosine of the angle only for unit vectors, hence the projection beforehand.
double cosine(const Position& a, const Position& b) { return ((a[0] * b[0]) + (a[1] * b[1])) + (a[2] * b[2]); }

// Series factors (2n + 1) / (n⁴(n + 1)⁴ · 4π), computed once; n = 1 gives 3 / (16 · 4π), about
// 0.0149. The steep fall with n lets the series stop at 50 terms.
struct SplineFactors {
  std::array<double, 51> f{};
  SplineFactors() {
    for (int n = 1; n <= 50; ++n) {
      const double dn = n, dn1 = n + 1;
      const double n4 = (dn * dn) * (dn * dn);
      const double n14 = (dn1 * dn1) * (dn1 * dn1);
      f[n] = ((dn + dn) + 1.0) / ((n4 * n14) * 12.566370614359172);
    }
  }
};

// Legendre series of the spline kernel, forward recurrence as in numpy's legval order of terms.
double spline_g(double c) {
  static const SplineFactors k;
  double p_prev = 1.0, p = c, sum = 0.0;
  for (int n = 1; n <= 50; ++n) {
    sum += p * k.f[n];
    const double dn = n;
    // (n + 1)·P(n+1) = (2n + 1)·c·P(n) - n·P(n-1). For c = 0.5 and n = 1 this is (0.75 - 1) / 2 =
    // -0.125.
    const double next = (p * (c * (dn + dn + 1.0)) - p_prev * dn) / (dn + 1.0);
    p_prev = p;
    p = next;
  }
  return sum;
}

}  // namespace

Result<Eigen::MatrixXd> make_interpolation_matrix(std::span<const Position> sources,
                                                  std::span<const Position> targets) {
  if (sources.empty() || targets.empty())
    return fail(TavrinError::invalid_parameter("interpolation needs at least one source and one target position"));
  const auto src = to_unit_sphere(sources);
  const auto tgt = to_unit_sphere(targets);
  const Eigen::Index ns = static_cast<Eigen::Index>(src.size());
  const Eigen::Index nt = static_cast<Eigen::Index>(tgt.size());

  // The extra row and column of ones add a constant term and force the spline coefficients to sum
  // to zero; the corner stays 0.
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(ns + 1, ns + 1);
  for (Eigen::Index i = 0; i < ns; ++i) {
    for (Eigen::Index j = 0; j < ns; ++j) c(i, j) = spline_g(cosine(src[i], src[j]));
    // A small diagonal term steadies the solve, at the price of fitting the sources closely rather
    // than exactly.
    c(i, i) += 1e-5;
    c(i, ns) = 1.0;
    c(ns, i) = 1.0;
  }
  Eigen::MatrixXd t(nt, ns + 1);
  for (Eigen::Index i = 0; i < nt; ++i) {
    for (Eigen::Index j = 0; j < ns; ++j) t(i, j) = spline_g(cosine(tgt[i], src[j]));
    t(i, ns) = 1.0;
  }

  // C is symmetric, so its singular values are |eigenvalues| and U, V are the eigenvectors up to
  // sign: the pseudo-inverse is V·diag(1/λ)·Vᵀ over the eigenvalues with |λ| above the cutoff.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(c);
  if (es.info() != Eigen::Success)
    return fail(TavrinError::invalid_parameter("interpolation pinv failed: eigendecomposition did not converge"));
  Eigen::VectorXd inv = es.eigenvalues();
  for (Eigen::Index i = 0; i < inv.size(); ++i) inv[i] = std::fabs(inv[i]) > 1e-15 ? 1.0 / inv[i] : 0.0;
  const Eigen::MatrixXd c_pinv = es.eigenvectors() * inv.asDiagonal() * es.eigenvectors().transpose();
  // The right-hand side ends in the 0 of the sum constraint, so the last column of the inverse
  // would contribute nothing and is dropped.
  return Eigen::MatrixXd(t * c_pinv.leftCols(ns));
}

// `data` holds one channel after another. Validation comes before the first write, so a returned
// error leaves the data untouched. Empty data still have their positions count checked.
Status interpolate_bad_channels(std::span<double> data, std::size_t n_channels, std::span<const Position> positions,
                                std::span<const std::size_t> bad) {
  if (n_channels == 0) return fail(TavrinError::invalid_channel_count(0));
  auto positions_error = [&] {
    return fail(TavrinError::invalid_parameter("positions length " + std::to_string(positions.size()) +
                                               " does not match n_channels " + std::to_string(n_channels)));
  };
  if (data.empty()) {
    if (positions.size() != n_channels) return positions_error();
    return {};
  }
  if (data.size() % n_channels != 0) return fail(TavrinError::dimension_mismatch(data.size(), n_channels));
  if (positions.size() != n_channels) return positions_error();
  if (bad.empty()) return {};
  for (std::size_t b : bad)
    if (b >= n_channels)
      return fail(TavrinError::invalid_parameter("bad channel index " + std::to_string(b) + " out of range for " +
                                                 std::to_string(n_channels) + " channels"));
  std::vector<bool> is_bad(n_channels, false);
  for (std::size_t b : bad) is_bad[b] = true;
  std::vector<std::size_t> good;
  for (std::size_t c = 0; c < n_channels; ++c)
    if (!is_bad[c]) good.push_back(c);
  if (good.empty()) return fail(TavrinError::invalid_parameter("cannot interpolate: no good channels remain"));

  std::vector<Position> from, to;
  // Column j of the matrix belongs to `good[j]` and row l to `bad[l]`; the loops below rely on
  // that. With 4 channels and channel 2 bad, `good` is 0, 1, 3 and the matrix is 1×3. An index
  // listed twice just gets the same row twice.
  for (std::size_t g : good) from.push_back(positions[g]);
  for (std::size_t b : bad) to.push_back(positions[b]);
  auto m = make_interpolation_matrix(from, to);
  if (!m) return fail(m.error());

  // Bad rows are computed in full before any is written, since good rows are read throughout.
  const std::size_t n = data.size() / n_channels;
  std::vector<double> y(bad.size() * n, 0.0);
  // Tasks split the time axis, so each writes its own stretch of `y` and no locking is needed.
  // Each sample adds the sources in the same order however the range is split.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t l = 0; l < bad.size(); ++l) {
      double* out = y.data() + l * n;
      for (std::size_t j = 0; j < good.size(); ++j) {
        const double w = (*m)(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(j));
        const double* src = data.data() + good[j] * n;
        for (std::size_t t = r.begin(); t < r.end(); ++t) out[t] += w * src[t];
      }
    }
  });
  for (std::size_t l = 0; l < bad.size(); ++l)
    std::copy(y.begin() + static_cast<std::ptrdiff_t>(l * n), y.begin() + static_cast<std::ptrdiff_t>((l + 1) * n),
              data.begin() + static_cast<std::ptrdiff_t>(bad[l] * n));
  return {};
}

}  // namespace tavrin::interpolate
