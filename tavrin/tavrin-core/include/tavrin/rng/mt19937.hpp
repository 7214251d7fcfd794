#pragma once
// The library's one source of randomness: 32-bit Mersenne Twister, streams identical to NumPy's
// legacy RandomState seeded with an integer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::rng {

class Mt19937 {
 public:
  explicit Mt19937(std::uint32_t seed);

  std::uint32_t next_u32();
  // 53 random bits in [0, 1); consumes two words.
  double next_f64();
  // k distinct candidates in draw order, one next_f64 per pick (rounded float scaling, no
  // rejection loop). k is clamped to the number of candidates.
  std::vector<std::size_t> random_subset(std::vector<std::size_t> candidates, std::size_t k);

 private:
  void regenerate();

  std::array<std::uint32_t, 624> mt_{};
  std::size_t index_ = 624;
};

}  // namespace tavrin::rng
