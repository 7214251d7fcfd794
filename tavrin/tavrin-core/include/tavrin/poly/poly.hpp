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

// Horner's rule at every point, into out (cleared first).
void polyval(std::span<const double> coeffs, std::span<const double> x, std::vector<double>& out);
std::vector<double> polyval(std::span<const double> coeffs, std::span<const double> x);

}  // namespace tavrin::poly
