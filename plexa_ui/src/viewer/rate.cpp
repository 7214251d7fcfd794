/*
 * Compares the rate a stream claims with the one shown by its stamps before a given index, and
 * turns away loaded recordings with an unusable rate. effective_rate calls stamp_rate and keeps
 * the claim unless the two differ by more than the tolerance.
 */
#include "viewer/rate.hpp"

#include "util/sampling_rate.hpp"
#include "viewer/signal/dsp.hpp"

#include <algorithm>
#include <cmath>

namespace plexa::viewer::windowing {

std::optional<double> stamp_rate(const state::SampleColumn& ts, std::size_t end_index, double claimed) {
  constexpr std::size_t kSteps = 2048;
  end_index = std::min(end_index, ts.size());
  // One stamp more than kSteps, since n steps need n + 1 stamps.
  const std::size_t from = end_index > kSteps + 1 ? end_index - kSteps - 1 : 0;
  std::size_t steps = 0;
  double span = 0.0;
  for (std::size_t i = from + 1; i < end_index; ++i) {
    const double dt = ts[i] - ts[i - 1];
    // Equal stamps (a block stamped once) count as steps of no length.
    if (!(dt >= 0.0) || signal::is_time_gap(dt, claimed)) continue;
    ++steps;
    span += dt;
  }
  if (steps < 16 || !(span > 0.0)) return std::nullopt;
  const double r = static_cast<double>(steps) / span;
  if (!std::isfinite(r)) return std::nullopt;
  // Three significant digits: 1234 gives a unit of 10 and so 1230.
  const double unit = std::pow(10.0, std::floor(std::log10(r)) - 2.0);
  return std::round(r / unit) * unit;
}

StreamRate effective_rate(const state::SignalBuffer& buf, std::size_t end_index) {
  StreamRate out{buf.sampling_rate, std::nullopt};
  if (!(buf.sampling_rate > 0.0)) return out;
  const auto shown = stamp_rate(buf.timestamps, end_index, buf.sampling_rate);
  // With a claim of 250 the margin is 12.5, so 240 keeps the claim and 200 replaces it.
  if (!shown || std::abs(*shown - buf.sampling_rate) <= kRateTolerance * buf.sampling_rate) return out;
  out.rate = std::min(*shown, util::kMaxSamplingRate);
  out.claimed = buf.sampling_rate;
  return out;
}

tavrin::Result<tavrin::io::models::DeviceMap> refuse_unusable_rates(
    tavrin::Result<tavrin::io::models::DeviceMap> loaded) {
  // A failed load passes through with its own error.
  if (!loaded) return loaded;
  for (const auto& [id, dev] : *loaded) {
    if (auto problem = util::sampling_rate_problem(dev.srate))
      return tavrin::fail(tavrin::TavrinError::invalid_parameter("stream " + id + ": " + *problem));
  }
  return loaded;
}

}  // namespace plexa::viewer::windowing
