/*
 * Checks the per-row statistics, re-referencing and detrending, and the polynomial fit, on small
 * inputs whose results can be worked out by hand. Blocks are flat vectors with one channel after
 * another, and the channel count passed beside them decides where each row starts. The in-place
 * functions return a result that tells success from a bad shape or index, so the tests check both
 * that result and the changed data.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tavrin/dsp/stats.hpp"
#include "tavrin/poly/poly.hpp"

using namespace tavrin;
using namespace tavrin::dsp::stats;

TEST(Stats, PairwiseSumSplits) {
  std::vector<double> v(129);
  // These fractions round when added, so a different split shows in the last bits. The 129 values
  // must divide into 64 and 65.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / static_cast<double>(i + 3);
  EXPECT_EQ(pairwise_sum(v),
            pairwise_sum(std::span<const double>(v).first(64)) + pairwise_sum(std::span<const double>(v).subspan(64)));
  // Near 1e16 doubles are 2 apart, so adding 1 is lost in both large pairs. The expected sum is
  // therefore 4, not the exact 6, which fixes the order of addition.
  std::vector<double> eight = {1e16, 1, -1e16, 1, 1, 1, 1, 1};
  // Lanes: ((1e16 + 1) + (-1e16 + 1)) + ((1 + 1) + (1 + 1)).
  EXPECT_EQ(pairwise_sum(eight), ((1e16 + 1.0) + (-1e16 + 1.0)) + ((1.0 + 1.0) + (1.0 + 1.0)));
  EXPECT_EQ(pairwise_sum({}), 0.0);
}

TEST(Stats, MeanStdDemeanDetrend) {
  EXPECT_TRUE(std::isnan(mean(std::span<const double>())));
  // The divisor is n - 1, so one sample has no deviation; for 1 to 4 the squares add up to 5 and
  // are divided by 3.
  EXPECT_TRUE(std::isnan(std_dev(std::vector<double>{4.0})));
  EXPECT_EQ(std_dev(std::vector<double>{1, 2, 3, 4}), std::sqrt(5.0 / 3.0));
  auto m = mean(std::vector<double>{1, 2, 3, 10, 20, 30}, 2);
  EXPECT_EQ(*m, (std::vector<double>{2, 20}));
  // Five values cannot form 2 equal rows. Zero channels has its own error kind, while empty data
  // with 3 channels succeeds with no means.
  EXPECT_EQ(mean(std::vector<double>(5), 2).error().kind(), TavrinError::Kind::DimensionMismatch);
  EXPECT_EQ(mean(std::vector<double>(4), 0).error().kind(), TavrinError::Kind::InvalidChannelCount);
  EXPECT_TRUE(mean(std::span<const double>(), 3)->empty());

  std::vector<double> inf_row = {1, INFINITY, 3, 4, 5, 6};
  ASSERT_TRUE(demean(inf_row, 2));
  EXPECT_EQ(inf_row[0], 1.0);  // non-finite mean: row left alone
  // The second row {4, 5, 6} still loses its mean 5, so one bad row does not stop the others.
  EXPECT_EQ(inf_row[3], -1.0);

  std::vector<double> line = {1, 2, 3};
  ASSERT_TRUE(detrend(line, 1));
  for (double v : line) EXPECT_NEAR(v, 0.0, 1e-15);
  std::vector<double> single = {7.0};
  ASSERT_TRUE(detrend(single, 1));
  // One sample defines no slope, and it keeps its value instead of becoming 0.
  EXPECT_EQ(single[0], 7.0);

  // Rows in parallel (5 rows) give what each row gives alone.
  std::vector<double> block(5 * 40);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = std::sin(0.3 * static_cast<double>(i)) + 0.01 * static_cast<double>(i);
  auto par = block;
  ASSERT_TRUE(detrend(par, 5));
  for (std::size_t c = 0; c < 5; ++c) {
    std::vector<double> row(block.begin() + c * 40, block.begin() + (c + 1) * 40);
    ASSERT_TRUE(detrend(row, 1));
    EXPECT_TRUE(std::equal(row.begin(), row.end(), par.begin() + c * 40));
  }
}

TEST(Stats, Referencing) {
  const std::vector<double> x = {1, 2, 3, 10, 20, 30, 5, 5, 5};
  auto a = x;
  const std::size_t none[] = {0};
  // With no reference channels the call succeeds and changes nothing, yet the next check shows
  // that target indices are still validated.
  EXPECT_TRUE(apply_reference(a, 3, {}, std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(a, x);
  EXPECT_EQ(apply_reference(a, 3, {}, std::vector<std::size_t>{3}).error().to_string(),
            "Invalid parameter: reference channel index 3 is out of range for 3 channels");
  // Both lists hold a bad index; the reference list is reported first, so the text names 7 and not
  // 9.
  EXPECT_EQ(apply_reference(a, 3, std::vector<std::size_t>{0, 7}, std::vector<std::size_t>{9}).error().to_string(),
            "Invalid parameter: reference channel index 7 is out of range for 3 channels");
  // Reference to channel 1: that row becomes exactly zero.
  std::vector<std::size_t> all = {0, 1, 2};
  ASSERT_TRUE(apply_reference(a, 3, std::vector<std::size_t>{1}, all));
  EXPECT_EQ(a[3], 0.0);
  EXPECT_EQ(a[5], 0.0);
  // 1 - 10 = -9, using row 1 as it was before it was zeroed itself.
  EXPECT_EQ(a[0], -9.0);
  // [0, 0] averages row 0 with itself.
  auto b = x;
  ASSERT_TRUE(apply_reference(b, 3, std::vector<std::size_t>{0, 0}, std::vector<std::size_t>{2}));
  // Duplicates count twice in both sum and divisor: (1 + 1) / 2 = 1, and 5 - 1 = 4.
  EXPECT_EQ(b[6], 4.0);
  // Common average.
  auto c = x;
  ASSERT_TRUE(apply_reference(c, 3, all, all));
  for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(c[t] + c[3 + t] + c[6 + t], 0.0, 1e-12);
  (void)none;
}

TEST(Poly, FitAndEval) {
  const std::vector<double> x = {0, 1, 2, 3, 4};
  std::vector<double> y;
  for (double v : x) y.push_back(1 + 2 * v);
  auto c = poly::polyfit(x, y, 1, 5 * 0x1p-52);
  ASSERT_TRUE(c);
  EXPECT_NEAR((*c)[0], 1.0, 1e-12);
  EXPECT_NEAR((*c)[1], 2.0, 1e-12);
  // Degree 3 needs four points. A NaN in x or unequal lengths also make the fit fail.
  EXPECT_FALSE(poly::polyfit(std::vector<double>{0, 1, 2}, std::vector<double>{1, 2, 3}, 3, 1e-12));
  EXPECT_FALSE(poly::polyfit(std::vector<double>{0, NAN, 2}, std::vector<double>{1, 2, 3}, 1, 1e-12));
  EXPECT_FALSE(poly::polyfit(std::vector<double>{0, 1}, std::vector<double>{1, 2, 3}, 1, 1e-12));
  // Coefficients run from the constant upward: 1 + 2 * 2 + 3 * 4 = 17. No coefficients evaluate to
  // 0 at each point.
  EXPECT_EQ(poly::polyval(std::vector<double>{1, 2, 3}, std::vector<double>{2.0}), std::vector<double>{17.0});
  EXPECT_EQ(poly::polyval({}, std::vector<double>{2.0, 3.0}), (std::vector<double>{0.0, 0.0}));
}

TEST(Stats, PolyDetrend) {
  const std::size_t orders[] = {1, 6};
  // Window shorter than K + 1 = 7: only the mean goes.
  std::vector<double> short_w = {1, 2, 4, 8, 16, 32};
  ASSERT_TRUE(poly_detrend(short_w, 1, orders, 6));
  EXPECT_NEAR(pairwise_sum(short_w), 0.0, 1e-12);
  // The span 32 - 1 = 31 survives, which shows that a constant was subtracted and no line was
  // fitted.
  EXPECT_NEAR(short_w[5] - short_w[0], 31.0, 1e-12);
  // Constant windows are left alone, not zeroed.
  std::vector<double> five(20, 5.0);
  ASSERT_TRUE(poly_detrend(five, 1, orders, 10));
  EXPECT_EQ(five, std::vector<double>(20, 5.0));
  // A polynomial of degree 6 plus a line is removed completely.
  std::vector<double> p(40);
  for (std::size_t j = 0; j < 40; ++j) {
    // Maps samples 0 to 39 onto -1 to 1, which keeps the sixth power within 1.
    const double u = (2.0 / 39.0) * static_cast<double>(j) - 1.0;
    p[j] = 3 + u - 2 * std::pow(u, 6);
  }
  ASSERT_TRUE(poly_detrend(p, 1, orders, 40));
  for (double v : p) EXPECT_NEAR(v, 0.0, 1e-9);
  // Non-finite samples: patched with the finite mean, then the window mean removed; no fit.
  std::vector<double> bad = {1, NAN, 3, 4, 5, 6, 7, 8};
  // Eight samples would be enough for the 7 coefficients, so it is the NaN that rules out the fit.
  ASSERT_TRUE(poly_detrend(bad, 1, orders, 8));
  for (double v : bad) EXPECT_TRUE(std::isfinite(v));
  // Window 0 or no orders: untouched.
  std::vector<double> keep = {1, 2, 3};
  ASSERT_TRUE(poly_detrend(keep, 1, orders, 0));
  ASSERT_TRUE(poly_detrend(keep, 1, {}, 2));
  EXPECT_EQ(keep, (std::vector<double>{1, 2, 3}));
}
