/*
 * Checks wavelet lookup by name and the packet tree that splits a signal into leaves and joins
 * them again. A WaveletPacket holds its tree between calls: decompose fills nodes, leaves and
 * storage, a caller may edit leaf coefficients in place, and reconstruct then builds the signal
 * from them. Reconstruct therefore needs an earlier decompose and an output buffer of the original
 * length.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tavrin/wavelet/wavelet.hpp"

using namespace tavrin;
using namespace tavrin::wavelet;

TEST(Wavelet, Lookup) {
  // Lookup ignores case, and name() gives back the lower-case spelling.
  auto a = Wavelet::from_name("DB3"), b = Wavelet::from_name("Db3");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->index(), 34u);
  EXPECT_EQ(a->name(), "db3");
  EXPECT_EQ(Wavelet::at(0).name(), "bior1.1");
  struct Len {
    const char* name;
    std::size_t f;
  };
  for (auto [name, f] : {Len{"haar", 2}, Len{"db3", 6}, Len{"db8", 16}, Len{"coif5", 30}, Len{"dmey", 62},
                         Len{"bior6.8", 18}, Len{"rbio3.9", 20}, Len{"sym20", 40}}) {
    // dbN has 2N coefficients and coifN has 6N, so db8 gives 16 and coif5 gives 30.
    EXPECT_EQ(Wavelet::from_name(name)->filter_len(), f) << name;
  }
  EXPECT_EQ(Wavelet::from_name("DB39").error().to_string(),
            "Invalid parameter: unknown wavelet 'DB39'; expected a pywt discrete wavelet name (e.g. db3, db4, sym4, "
            "coif1, bior2.2, rbio3.5, dmey, haar)");
  const auto db3 = *Wavelet::from_name("db3");
  // The level is the floor of log2(n / (f - 1)): 1000 / 5 = 200 lies between 2^7 and 2^8, so 7.
  // Below 5 samples the ratio is under 1 and the level is 0.
  EXPECT_EQ(dwt_max_level(1000, db3), 7u);
  EXPECT_EQ(dwt_max_level(4, db3), 0u);
  EXPECT_EQ(dwt_max_level(128, db3), 4u);
  EXPECT_EQ(dwt_max_level(0, db3), 0u);
}

TEST(WaveletPacket, TreeShapes) {
  WaveletPacket p(*Wavelet::from_name("haar"));
  std::vector<double> x(10);
  for (std::size_t i = 0; i < 10; ++i) x[i] = static_cast<double>(i * i % 7);
  ASSERT_TRUE(p.decompose(x, 2));
  // Two full levels make 1 + 2 + 4 = 7 nodes, stored level by level. Lengths halve rounding up,
  // from 10 to 5 to 3.
  ASSERT_EQ(p.nodes.size(), 7u);
  EXPECT_EQ(p.nodes[0].len, 10u);
  EXPECT_EQ(p.nodes[1].len, 5u);
  EXPECT_EQ(p.nodes[2].len, 5u);
  for (int k = 3; k < 7; ++k) EXPECT_EQ(p.nodes[k].len, 3u);
  EXPECT_EQ(p.leaves, (std::vector<std::size_t>{3, 4, 5, 6}));
  EXPECT_EQ(p.get_coefficients_at_level(0), x);
  EXPECT_TRUE(p.get_coefficients_at_level(3).empty());
  std::vector<double> wrong(9);
  EXPECT_EQ(p.reconstruct(wrong).error().debug_string(), TavrinError::dimension_mismatch(9, 10).debug_string());

  WaveletPacket q(*Wavelet::from_name("db3"));
  const std::vector<double> five = {1, -2, 3, 0.5, 4};
  ASSERT_TRUE(q.decompose(five, 3));
  // Five samples are too few for one db3 split, so the root stays the only leaf and comes back bit
  // for bit.
  EXPECT_EQ(q.leaves, std::vector<std::size_t>{0});
  std::vector<double> back(5);
  ASSERT_TRUE(q.reconstruct(back));
  EXPECT_EQ(back, five);
}

TEST(WaveletPacket, RoundTripEveryFamilyAndLeafEdits) {
  // The odd length does not halve evenly, so the reconstruction has to find its way back to
  // exactly 301 samples.
  std::vector<double> x(301);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = std::sin(0.1 * static_cast<double>(i)) + 0.01 * static_cast<double>(i % 11);
  for (const char* name : {"haar", "db1", "db4", "db10", "sym5", "coif3", "bior2.4", "rbio3.3", "bior1.1"}) {
    WaveletPacket p(*Wavelet::from_name(name));
    ASSERT_TRUE(p.decompose(x, 4));
    std::vector<double> y(x.size());
    ASSERT_TRUE(p.reconstruct(y));
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-10) << name << " " << i;
  }
  // Zeroing every leaf zeroes the reconstruction; reuse of the packet keeps its buffers.
  WaveletPacket p(*Wavelet::from_name("db2"));
  ASSERT_TRUE(p.decompose(x, 3));
  for (auto k : p.leaves)
    std::fill_n(p.storage.begin() + static_cast<std::ptrdiff_t>(p.nodes[k].offset), p.nodes[k].len, 0.0);
  // Starts at 1 so that the zeros checked below must have been written by reconstruct.
  std::vector<double> y(x.size(), 1.0);
  ASSERT_TRUE(p.reconstruct(y));
  for (double v : y) EXPECT_EQ(v, 0.0);
  const auto* before = p.storage.data();
  ASSERT_TRUE(p.decompose(x, 3));
  EXPECT_EQ(p.storage.data(), before);
}

TEST(WaveletPacket, AbsurdDepthRefusedBeforeAllocation) {
  WaveletPacket p(*Wavelet::from_name("db3"));
  std::vector<double> x(64, 1.0);
  ASSERT_TRUE(p.decompose(x, 2));
  const auto nodes = p.nodes.size();
  // 20 is the deepest level accepted. A full tree of depth L has 2^(L + 1) - 1 nodes, which at 64
  // no longer fits in 64 bits.
  for (std::size_t level : {21u, 63u, 64u, 1000u}) {
    auto r = p.decompose(x, level);
    ASSERT_FALSE(r) << level;
    EXPECT_EQ(r.error().kind(), TavrinError::Kind::InvalidParameter);
  }
  EXPECT_EQ(p.nodes.size(), nodes);  // untouched
  EXPECT_EQ(p.max_level, 2u);
  EXPECT_TRUE(p.decompose(x, 20));  // deeper than the data allows: simply no further nodes
  EXPECT_EQ(p.get_coefficients_at_level(20).size(), 0u);
}
