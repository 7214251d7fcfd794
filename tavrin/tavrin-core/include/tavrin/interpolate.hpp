#pragma once
// Spherical-spline interpolation of EEG channels (stiffness 4, 50 Legendre terms, 1e-5 ridge).

#include <array>
#include <cstddef>
#include <span>

#include <Eigen/Dense>

#include "tavrin/error.hpp"

namespace tavrin::interpolate {

using Position = std::array<double, 3>;  // metres, head origin already removed

// n_targets × n_sources matrix: target row t = Σ_j M(t, j) · source row j.
Result<Eigen::MatrixXd> make_interpolation_matrix(std::span<const Position> sources, std::span<const Position> targets);

// Bytes make_interpolation_matrix holds at its peak: the (n_sources + 1)² system, its eigenvectors,
// the solver's work space and the pseudo-inverse, the target block and the result.
inline double interpolation_matrix_bytes(std::size_t n_sources, std::size_t n_targets) {
  const double s = static_cast<double>(n_sources) + 1.0, t = static_cast<double>(n_targets);
  return 8.0 * (5.0 * s * s + 3.0 * t * s);
}

// Replaces the rows listed in `bad` (channels × samples, row-major) from the other rows.
Status interpolate_bad_channels(std::span<double> data, std::size_t n_channels, std::span<const Position> positions,
                                std::span<const std::size_t> bad);

}  // namespace tavrin::interpolate
