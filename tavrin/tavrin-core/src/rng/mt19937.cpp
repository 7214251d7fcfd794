/*
 * Produces 32-bit Mersenne Twister words from a 624-word state and builds doubles and random
 * subsets on them. Seeding leaves index_ at 624, so the first draw regenerates the state. A double
 * uses two words and a subset pick one double, so an added or reordered call shifts later results.
 */
#include "tavrin/rng/mt19937.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::rng {

Mt19937::Mt19937(std::uint32_t seed) {
  mt_[0] = seed;
  for (std::uint32_t i = 1; i < 624; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
  index_ = 624;
}

void Mt19937::regenerate() {
  for (std::size_t i = 0; i < 624; ++i) {
    const std::uint32_t y = (mt_[i] & 0x80000000u) | (mt_[(i + 1) % 624] & 0x7fffffffu);
    // The update runs in place: from i = 227 on, (i + 397) % 624 reads words already renewed in
    // this pass.
    mt_[i] = mt_[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
  }
  index_ = 0;
}

std::uint32_t Mt19937::next_u32() {
  if (index_ >= 624) regenerate();
  std::uint32_t y = mt_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

double Mt19937::next_f64() {
  const std::uint32_t a = next_u32() >> 5;
  const std::uint32_t b = next_u32() >> 6;
  // The 27 and 26 bits join into one 53-bit integer, scaled to [0, 1).
  return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * (1.0 / 9007199254740992.0);
}

std::vector<std::size_t> Mt19937::random_subset(std::vector<std::size_t> candidates, std::size_t k) {
  std::vector<std::size_t> out;
  k = std::min(k, candidates.size());
  out.reserve(k);
  for (std::size_t pick = 0; pick < k; ++pick) {
    const std::size_t r = candidates.size();
    const double u = next_f64();
    // With r = 4 and u = 0.5, t = 2.5 rounds to 2 and gives index 1.
    const double t = (static_cast<double>(r) - 1.0) * u + 1.0;
    // nearbyint under the default rounding mode rounds halves to even.
    const double n = std::nearbyint(t);
    double pos = n - 1.0;
    if (pos < 0.0) pos = 0.0;
    if (pos > static_cast<double>(r - 1)) pos = static_cast<double>(r - 1);
    const auto idx = static_cast<std::size_t>(pos);
    out.push_back(candidates[idx]);
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(idx));
  }
  return out;
}

}  // namespace tavrin::rng
