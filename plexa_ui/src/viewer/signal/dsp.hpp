#pragma once
// The display's stateless numerics: the display filter design, ATAR with reflected edges, the
// prediction that extends a run, time gaps, unit factors, a linear quantile, and the Stable sweep's rotation and padding.
#include "viewer/window_types.hpp"

#include "tavrin/atar.hpp"
#include "tavrin/filter/filter.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::viewer::signal {

// 4th-order high-pass at low and 8th-order low-pass at high (when a band is given), then a Q 30
// notch at notch_freq when enabled and below Nyquist. None when a design fails or nothing is left.
std::optional<tavrin::filter::OnlineFilter> build_causal_template(std::optional<std::pair<double, double>> band,
                                                                  bool notch_enabled, double srate, double notch_freq);

// ATAR over a copy reflected by half a window at both ends; the result is aligned with the input.
std::optional<std::vector<double>> atar_edge_padded(std::span<const double> samples,
                                                    const tavrin::atar::AtarConfig& config);

// Appends `count` samples to `x` continuing its last `fit` samples by a Burg autoregressive model
// (stable by construction). False, with `x` unchanged, when there are too few samples to fit or the
// continuation is not finite.
bool extend_by_prediction(std::vector<double>& x, std::size_t fit, std::size_t count);

// A step between two time stamps that is a gap in the stream (more than ten sample periods and a
// quarter second): lines break there and filters start anew after it.
bool is_time_gap(double step, double srate);
// The indices i of `times` with a gap between times[i - 1] and times[i], ascending.
std::vector<std::size_t> time_breaks(std::span<const double> times, double srate);

// Factor from the unit to volts: micro 1e-6, milli 1e-3, anything else 1.
double unit_scale(std::string_view unit);

// Linear-interpolation quantile of the finite samples (0 when there is none).
double quantile_linear(std::span<const double> samples, std::vector<double>& scratch, double q);

// Rotates every trace's samples right by n modulo its length.
void rotate_traces_right(std::vector<ChannelTrace>& traces, std::size_t n);
// Prepends n quiet NaNs.
void left_pad_nan(std::vector<double>& samples, std::size_t n);

}  // namespace plexa::viewer::signal
