#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tavrin/rng/mt19937.hpp"

using tavrin::rng::Mt19937;

TEST(Mt19937, ReferenceStreams) {
  struct Case {
    std::uint32_t seed;
    std::vector<std::uint32_t> first;
  };
  const Case cases[] = {
      {5489, {3499211612u}},
      {1337, {1125387415u, 2407456957u, 681542492u}},
  };
  for (const auto& c : cases) {
    Mt19937 g(c.seed);
    for (auto want : c.first) EXPECT_EQ(g.next_u32(), want) << "seed " << c.seed;
  }
}

TEST(Mt19937, SeedZeroDoubleMatchesRandomState) {
  Mt19937 g(0);
  EXPECT_EQ(g.next_f64(), 0.5488135039273248);
}

TEST(Mt19937, BlockRegeneratesEvery624Words) {
  // Words 625 onward come from regenerated blocks; the standard engine is the reference, and its
  // 10000th word after the default seed is fixed by the C++ standard.
  for (std::uint32_t seed : {5489u, 42u, 0xFFFFFFFFu}) {
    Mt19937 g(seed);
    std::mt19937 want(seed);
    for (int i = 1; i <= 3 * 624 + 1; ++i) ASSERT_EQ(g.next_u32(), want()) << "seed " << seed << ", word " << i;
  }
  Mt19937 g(5489);
  std::uint32_t w = 0;
  for (int i = 0; i < 10000; ++i) w = g.next_u32();
  EXPECT_EQ(w, 4123659995u);
}

TEST(Mt19937, RandomSubset) {
  Mt19937 g(7);
  EXPECT_EQ(g.random_subset({9}, 1), std::vector<std::size_t>{9});
  auto perm = g.random_subset({0, 1, 2, 3, 4, 5}, 6);
  std::sort(perm.begin(), perm.end());
  EXPECT_EQ(perm, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  // One double (two words) per pick.
  Mt19937 h(7), k(7);
  (void)h.random_subset({0, 1, 2, 3}, 3);
  for (int i = 0; i < 6; ++i) (void)k.next_u32();
  EXPECT_EQ(h.next_u32(), k.next_u32());
}
