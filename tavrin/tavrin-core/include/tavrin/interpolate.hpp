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

// Replaces the rows listed in `bad` (channels × samples, row-major) from the other rows.
Status interpolate_bad_channels(std::span<double> data, std::size_t n_channels, std::span<const Position> positions,
                                std::span<const std::size_t> bad);

}  // namespace tavrin::interpolate
