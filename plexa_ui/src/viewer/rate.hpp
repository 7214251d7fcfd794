#pragma once
// The rate a stream is cut, placed and filtered at: what its stamps show against what it claims, and
// the recordings whose rates cannot be shown at all.
#include "state/app_state.hpp"

#include "tavrin/error.hpp"
#include "tavrin/io/models.hpp"

#include <cstddef>
#include <optional>

namespace plexa::viewer::windowing {

// The loaded recording, or the error of its first device whose rate cannot be shown
// (util::sampling_rate_problem); a rate of 0 means the source gives none, and the window is then cut by time.
tavrin::Result<tavrin::io::models::DeviceMap> refuse_unusable_rates(
    tavrin::Result<tavrin::io::models::DeviceMap> loaded);

// The rate a stream's window is cut, placed and filtered at: its claimed rate, unless the stamps
// before `end_index` run more than kRateTolerance away from it; then the rate they show (to three
// significant digits, so it does not move with their jitter), and `claimed` keeps the claim.
inline constexpr double kRateTolerance = 0.05;
struct StreamRate {
  double rate = 0.0;
  std::optional<double> claimed;
};
StreamRate effective_rate(const state::SignalBuffer& buf, std::size_t end_index);
// The rate shown by stamps (NaN, backwards and gap steps left out), or none from fewer than 16 steps.
std::optional<double> stamp_rate(const state::SampleColumn& times, std::size_t end_index, double claimed);

}  // namespace plexa::viewer::windowing
