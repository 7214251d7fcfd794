/*
 * Returns the absolute distance between two linearly interpolated quantiles of a non-empty span,
 * without a full sort. Just the order statistics that the interpolation reads, four at most, are
 * put in place, so the caller's values come back reordered.
 */
#include "tavrin/atar/threshold.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "tavrin/util/num.hpp"

namespace tavrin::atar::threshold {

double compute_ipr_in_place(std::span<double> g, double q_low, double q_high) {
  const std::size_t n = g.size();
  const double x = static_cast<double>(n - 1);
  const double p_low = q_low * x, p_high = q_high * x;
  const std::size_t lo = util::saturating_count(std::floor(p_low));
  const std::size_t hi = util::saturating_count(std::floor(p_high));
  const std::size_t lo1 = std::min(lo + 1, n - 1), hi1 = std::min(hi + 1, n - 1);
  std::array<std::size_t, 4> pos = {lo, lo1, hi, hi1};
  std::sort(pos.begin(), pos.end());
  std::size_t end = n;
  // Going from the highest position down, a selection needs to search only the prefix left by the
  // one before it. With 101 values and quantiles 0.1 and 0.9 the positions are taken as 91, 90,
  // 11, 10; repeated positions are skipped.
  for (auto it = pos.rbegin(); it != pos.rend(); ++it) {
    if (*it >= end) continue;
    const auto first = g.begin(), target = g.begin() + static_cast<std::ptrdiff_t>(*it);
    if (*it + 1 == end) {
      // The last place of the prefix holds its largest value: a scan, not a selection.
      std::iter_swap(std::max_element(first, target + 1), target);
    } else {
      std::nth_element(first, target, g.begin() + static_cast<std::ptrdiff_t>(end));
    }
    end = *it;
  }
  const double v_low = g[lo] + (p_low - static_cast<double>(lo)) * (g[lo1] - g[lo]);
  const double v_high = g[hi] + (p_high - static_cast<double>(hi)) * (g[hi1] - g[hi]);
  return std::fabs(v_high - v_low);
}

}  // namespace tavrin::atar::threshold
