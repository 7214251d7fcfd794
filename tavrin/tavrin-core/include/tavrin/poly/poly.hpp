#pragma once
// Least-squares polynomial fit (NumPy polyfit's scaled-Vandermonde SVD solution) and evaluation.
// Coefficients are ascending: coefficient i multiplies x^i.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::poly {

// order + 1 coefficients, or none when no fit can be made (too few points, lengths differ,
// non-finite data, a degenerate column, a failed decomposition).
std::optional<std::vector<double>> polyfit(std::span<const double> x, std::span<const double> y, std::size_t order,
                                           double rcond);

// Bytes polyfit holds at its peak for n points: the design matrix, its thin decomposition and the
// solution's work space.
inline double polyfit_bytes(std::size_t n, std::size_t order) {
  const double rows = static_cast<double>(n), cols = static_cast<double>(order) + 1.0;
  return 8.0 * (3.0 * rows * cols + 2.0 * cols * cols);
}

// Horner's rule at every point, into out (cleared first).
void polyval(std::span<const double> coeffs, std::span<const double> x, std::vector<double>& out);
std::vector<double> polyval(std::span<const double> coeffs, std::span<const double> x);

}  // namespace tavrin::poly
