#pragma once
// RANSAC bad-channel detection: channels poorly predicted from random subsets of the others.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/interpolate.hpp"

namespace tavrin::bad_channels {

struct RansacConfig {
  std::size_t n_samples = 50;
  double sample_prop = 0.25;
  double corr_thresh = 0.75;
  double frac_bad = 0.4;
  double corr_window_secs = 5.0;
  std::uint32_t seed = 1337;
  bool channel_wise = true;  // carried for callers; the result does not depend on it
  bool do_detrend = true;
};

struct RansacResult {
  std::vector<std::size_t> bad_indices;
  std::vector<double> correlations;  // n_windows × n_channels, row-major; 1.0 for unusable channels
  std::size_t n_windows = 0;
  std::size_t n_channels = 0;
};

// data: n_channels × samples row-major, volts; one position per channel.
Result<RansacResult> find_bad_by_ransac(std::span<const double> data, std::size_t n_channels,
                                        std::span<const interpolate::Position> positions, const RansacConfig& config,
                                        double srate);

// 101 taps of the 90 Hz pass / 100 Hz stop low-pass. Rates whose frequency knots collapse are refused.
Result<std::vector<double>> filter_design(double srate);

}  // namespace tavrin::bad_channels
