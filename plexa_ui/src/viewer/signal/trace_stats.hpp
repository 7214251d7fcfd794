#pragma once
// Statistics of a trace's values for peak-to-peak and scaling: extremes and finite counts in one
// pass, kept per block across live frames, and the scaling quantiles drawn from them.
#include "viewer/signal/types.hpp"

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace plexa::viewer::signal {

// One pass over a trace's values: the extremes ignoring NaN (peak-to-peak) and the extremes and
// count of the finite values (normalization), in the comparison order of the separate passes.
struct TraceStats {
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  double finite_lo = std::numeric_limits<double>::infinity(), finite_hi = -std::numeric_limits<double>::infinity();
  std::size_t finite = 0;
};

TraceStats trace_stats(std::span<const double> v);
// The figures of the running rows' trace c, from figures of whole blocks kept across frames.
TraceStats row_stats(CausalBandpassRuntime& rt, std::size_t c);
// A per-thread list the figures of one frame are kept in.
std::vector<TraceStats>& scratch_stats();
// `quantile_linear` at level q, using the pass's extremes where it would return them.
double quantile_from(std::span<const double> v, const TraceStats& st, double q, std::vector<double>& scratch);

}  // namespace plexa::viewer::signal
