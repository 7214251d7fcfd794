#pragma once
// Inter-percentile range by partial selection (NumPy "linear" percentiles).

#include <span>

namespace tavrin::atar::threshold {

// |P(q_high) − P(q_low)| of at least two values; q as fractions in [0, 1]. Reorders the values.
double compute_ipr_in_place(std::span<double> values, double q_low, double q_high);

}  // namespace tavrin::atar::threshold
