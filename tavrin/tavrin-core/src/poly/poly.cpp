/*
 * Fits a polynomial by least squares and evaluates one. polyfit builds a matrix of powers of x,
 * scales its columns to unit length and solves through a singular value decomposition, returning
 * no value for unusable input. Coefficients run from the constant term upwards, the order polyval
 * expects.
 */
#include "tavrin/poly/poly.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>

namespace tavrin::poly {

std::optional<std::vector<double>> polyfit(std::span<const double> x, std::span<const double> y, std::size_t order,
                                           double rcond) {
  const std::size_t n = x.size();
  // Needs at least order + 1 points; this also rules out empty input.
  if (!(order < n) || n != y.size()) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return std::nullopt;
  }
  const std::size_t cols = order + 1;
  Eigen::MatrixXd A(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(cols));
  for (std::size_t i = 0; i < n; ++i) {
    double p = 1.0;
    for (std::size_t q = 0; q <= order; ++q) {
      // Column 0 holds the highest power, which is why the solution is reversed at the end.
      A(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(order - q)) = p;
      p = x[i] * p;
    }
  }
  std::vector<double> s(cols);
  for (std::size_t j = 0; j < cols; ++j) {
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = A(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      ss += v * v;
    }
    s[j] = std::sqrt(ss);
    // A zero column cannot be normalised, for instance when every x is 0 and order is at least 1.
    if (s[j] == 0.0 || !std::isfinite(s[j])) return std::nullopt;
    A.col(static_cast<Eigen::Index>(j)) *= 1.0 / s[j];
  }
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const auto& sv = svd.singularValues();
  for (Eigen::Index k = 0; k < sv.size(); ++k) {
    if (!std::isfinite(sv(k))) return std::nullopt;
  }
  const auto& U = svd.matrixU();
  const auto& V = svd.matrixV();
  const double tau = rcond * (sv.size() > 0 ? sv(0) : 0.0);
  std::vector<double> c(static_cast<std::size_t>(sv.size()), 0.0);
  for (Eigen::Index k = 0; k < sv.size(); ++k) {
    // Directions whose singular value is at most rcond times the largest are left out, so
    // near-dependent columns do not blow up the solution.
    if (!(sv(k) > tau)) continue;
    double d = 0.0;
    for (std::size_t i = 0; i < n; ++i) d += U(static_cast<Eigen::Index>(i), k) * y[i];
    c[static_cast<std::size_t>(k)] = d / sv(k);
  }
  std::vector<double> w(cols);
  for (std::size_t j = 0; j < cols; ++j) {
    double acc = 0.0;
    for (std::size_t k = 0; k < c.size(); ++k)
      acc += V(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k)) * c[k];
    // Undoes the column scaling.
    w[j] = acc / s[j];
  }
  std::reverse(w.begin(), w.end());
  return w;
}

void polyval(std::span<const double> coeffs, std::span<const double> x, std::vector<double>& out) {
  out.clear();
  out.reserve(x.size());
  for (double v : x) {
    double acc = 0.0;
    // Horner's scheme from the highest power down: {1, 2, 3} at 2 gives 3, then 8, then 17.
    for (std::size_t i = coeffs.size(); i-- > 0;) acc = (v * acc) + coeffs[i];
    out.push_back(acc);
  }
}

std::vector<double> polyval(std::span<const double> coeffs, std::span<const double> x) {
  std::vector<double> out;
  polyval(coeffs, x, out);
  return out;
}

}  // namespace tavrin::poly
