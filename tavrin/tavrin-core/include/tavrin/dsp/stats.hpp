#pragma once
// Per-row statistics, referencing and detrending of channel-major blocks. Every block operation
// checks the shape first (0 channels, then a length not divisible by the channel count); an empty
// block gives an empty result. Rows run in parallel above 3.

#include <cstddef>
#include <span>
#include <vector>

#include "tavrin/error.hpp"

namespace tavrin::dsp::stats {

// NumPy's pairwise summation (blocks of 128, eight lanes).
double pairwise_sum(std::span<const double> values);

Result<std::vector<double>> mean(std::span<const double> block, std::size_t n_channels);
Result<std::vector<double>> std_dev(std::span<const double> block, std::size_t n_channels);
// One-dimensional forms: NaN for an empty input (mean) or fewer than 2 samples (std_dev).
double mean(std::span<const double> x);
double std_dev(std::span<const double> x);

Status demean(std::span<double> block, std::size_t n_channels);
Status detrend(std::span<double> block, std::size_t n_channels);

// From every ref_to row subtract the per-sample mean of the ref_from rows (MNE custom reference).
Status apply_reference(std::span<double> block, std::size_t n_channels, std::span<const std::size_t> ref_from,
                       std::span<const std::size_t> ref_to);

// Windowed polynomial detrending, windows of window_size samples, orders fitted in list order.
Status poly_detrend(std::span<double> block, std::size_t n_channels, std::span<const std::size_t> orders,
                    std::size_t window_size);

}  // namespace tavrin::dsp::stats
