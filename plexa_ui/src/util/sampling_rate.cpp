/*
 * Checks a rate against the accepted range and words the refusal with the offending number.
 */
#include "util/sampling_rate.hpp"

#include <charconv>
#include <cmath>

namespace plexa::util {
namespace {

std::string rate_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation spells out small values in full: -1e-300 takes 303 characters, so a short
  // buffer would not do.
  char buf[400];
  auto r = std::abs(v) < 1e15 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                              : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<std::string> sampling_rate_problem(double srate) {
  if (std::isfinite(srate) && srate >= 0.0 && srate <= kMaxSamplingRate) return std::nullopt;
  return "sampling rate " + rate_text(srate) + " Hz is not one a source delivers (0 to " + rate_text(kMaxSamplingRate) +
         " Hz)";
}

}  // namespace plexa::util
