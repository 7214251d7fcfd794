#pragma once
// CleanLine: multitaper fit and removal of line sinusoids over overlapping windows, and the
// line-noise pipeline that chains ZapLine, CleanLine and the IIR notch.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "tavrin/error.hpp"

namespace tavrin::cleanline {

// data: n_ch × n_times row-major.
Result<std::vector<double>> notch_spectrum_fit(std::span<const double> data, std::size_t n_ch, double srate,
                                               double line_freq, double notch_width);

// An absent or non-positive/non-finite line_freq is estimated from the data.
Result<std::vector<double>> remove_line_noise(std::span<const double> data, std::size_t n_ch, double srate,
                                              std::optional<double> line_freq, std::size_t nremove, double win_size,
                                              double notch_width);

}  // namespace tavrin::cleanline
