/*
 * Tests the ICA code in three layers: fitting and applying a decomposition, the matrix and sorting
 * helpers, and the block kernels for products and tanh. mixed_sources supplies repeatable mixtures
 * for the fit tests, whose results go into pick_sources to rebuild the signal. Two ops, ica_fit
 * and infomax, are registered for the parity driver and write each result matrix to a file of its
 * own. Signals are stored channel after channel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "driver_ops.hpp"
#include "tavrin/ica.hpp"
#include "tavrin/ica/block.hpp"
#include "tavrin/rng/mt19937.hpp"

namespace ica = tavrin::ica;

namespace {

// Builds n_ch sources and mixes them with random weights; the same seed gives the same data. Even
// sources are sines of rising frequency, odd ones are logarithms of random draws.
std::vector<double> mixed_sources(std::size_t n_ch, std::size_t n_t, std::uint32_t seed) {
  tavrin::rng::Mt19937 g(seed);
  std::vector<double> src(n_ch * n_t);
  for (std::size_t c = 0; c < n_ch; ++c)
    for (std::size_t t = 0; t < n_t; ++t) {
      // Drawn for the sine channels too, so the position in the random stream depends on the sizes
      // alone. The 1e-12 below keeps the logarithm finite for a draw of 0.
      const double u = g.next_f64();
      src[c * n_t + t] =
          c % 2 == 0 ? std::sin(0.05 * (c + 1) * t) : std::log(u + 1e-12) + 1.0;  // sub- and super-gaussian
    }
  std::vector<double> x(n_ch * n_t, 0.0);
  for (std::size_t r = 0; r < n_ch; ++r)
    for (std::size_t c = 0; c < n_ch; ++c) {
      const double w = 0.3 + g.next_f64();
      for (std::size_t t = 0; t < n_t; ++t) x[r * n_t + t] += w * src[c * n_t + t];
    }
  return x;
}

// Fits x.f64 and saves every part of the model, then the sources and the signal rebuilt without
// component 0. A failed fit returns its text before anything is written.
const clean_test::RegisterOp ica_fit_op("ica_fit", [](const std::filesystem::path& dir, const clean_test::Params& p) {
  const auto x = clean_test::read_f64(dir / "x.f64");
  // std::vector<bool> packs its flags into bits and offers no array of bool, so the flags are kept
  // one per byte. The span made from them owns nothing, so this vector has to live until the fit
  // is done.
  std::vector<char> mask_store;
  std::optional<std::span<const bool>> mask;
  if (p.has("mask")) {
    const auto m = clean_test::read_f64(dir / "mask.f64");
    static_assert(sizeof(bool) == 1);
    mask_store.resize(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) mask_store[i] = m[i] != 0.0;
    mask = std::span<const bool>(reinterpret_cast<const bool*>(mask_store.data()), mask_store.size());
  }
  auto r = ica::fit(x, p.count("n_channels"), static_cast<std::uint32_t>(p.count("seed")), p.count("max_iter"), mask);
  if (!r) return r.error().to_string();
  auto vec = [](const Eigen::VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); };
  clean_test::write_f64(dir / "pre_whitener.f64", vec(r->pre_whitener));
  clean_test::write_f64(dir / "pca_mean.f64", vec(r->pca_mean));
  clean_test::write_f64(dir / "pca_components.f64", ica::to_row_major(r->pca_components));
  clean_test::write_f64(dir / "ev.f64", vec(r->pca_explained_variance));
  clean_test::write_f64(dir / "unmixing.f64", ica::to_row_major(r->unmixing_matrix));
  clean_test::write_f64(dir / "mixing.f64", ica::to_row_major(r->mixing_matrix));
  const Eigen::MatrixXd src = ica::transform(x, r->n_channels, x.size() / r->n_channels, r->pre_whitener, &r->pca_mean,
                                             r->pca_components, r->unmixing_matrix);
  clean_test::write_f64(dir / "sources.f64", ica::to_row_major(src));
  std::vector<std::size_t> exclude{0};
  clean_test::write_f64(
      dir / "applied.f64",
      ica::pick_sources(x, r->n_channels, x.size() / r->n_channels, r->pre_whitener, &r->pca_mean, r->pca_components,
                        r->unmixing_matrix, r->mixing_matrix, exclude, std::nullopt));
  clean_test::write_text(dir / "meta.txt", "n_components=" + std::to_string(r->n_components) +
                                               "\nn_iter=" + std::to_string(r->n_iter) +
                                               "\nn_samples=" + std::to_string(r->n_samples) + "\n");
  return std::string();
});

}  // namespace

// Twelve values over two channels make six samples, so a mask of three is refused, and a mask that
// selects a single sample is too little data.
TEST(IcaFit, ArgumentChecksInOrder) {
  std::vector<double> x(12, 1.0);
  EXPECT_EQ(ica::fit(x, 0, 97, 10).error(), tavrin::TavrinError::invalid_channel_count(0));
  EXPECT_EQ(ica::fit({}, 2, 97, 10).error(), tavrin::TavrinError::dimension_mismatch(0, 2));
  EXPECT_EQ(ica::fit(x, 5, 97, 10).error(), tavrin::TavrinError::dimension_mismatch(12, 5));
  bool mask_short[3] = {true, true, true};
  EXPECT_EQ(ica::fit(x, 2, 97, 10, std::span<const bool>(mask_short, 3)).error(),
            tavrin::TavrinError::dimension_mismatch(3, 6));
  bool mask_one[6] = {false, true, false, false, false, false};
  EXPECT_EQ(ica::fit(x, 2, 97, 10, std::span<const bool>(mask_one, 6)).error(),
            tavrin::TavrinError::insufficient_data(1, 2));
}

TEST(IcaFit, SingleComponentIsRefusedBeforeInfomax) {
  // One channel, and two channels that are copies of each other: one principal axis carries everything.
  std::vector<double> one(100), twins(200);
  // Fills both signals at once; the two halves of twins are its two identical channels. Dividing
  // the size by 100 below gives the channel count, 1 or 2.
  for (std::size_t t = 0; t < 100; ++t) one[t] = twins[t] = twins[100 + t] = std::sin(0.1 * t);
  for (const auto* x : {&one, &twins}) {
    auto r = ica::fit(*x, x->size() / 100, 97, 500);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tavrin::TavrinError::Kind::InvalidParameter);
  }
}

// With no iterations the unmixing holds only the scaling of the principal axes. The second half
// checks that a seed fixes the whole run, so the matrices are compared exactly.
TEST(IcaFit, ZeroIterationsGiveScaledIdentityAndRepeatable) {
  const auto x = mixed_sources(4, 3000, 5);
  auto r = ica::fit(x, 4, 97, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n_iter, 0u);
  EXPECT_EQ(r->n_components, 4u);
  EXPECT_EQ(r->n_samples, 3000u);
  // Unmixing is diag(1/sqrt(ev)) with rows permuted: one non-zero per row.
  for (Eigen::Index i = 0; i < 4; ++i) EXPECT_EQ((r->unmixing_matrix.row(i).array() != 0.0).count(), 1);
  auto a = ica::fit(x, 4, 11, 50), b = ica::fit(x, 4, 11, 50);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->unmixing_matrix, b->unmixing_matrix);
  EXPECT_EQ(a->n_iter, b->n_iter);
}

// The mask picks samples 0, 7, 14 and 21: four samples of six channels. No more than four axes can
// be found, which fixes the rows of the components and the number of variances. The model is then
// applied to all 40 samples.
TEST(IcaFit, FewerSamplesThanChannelsKeepsSampleCountAxes) {
  const auto x = mixed_sources(6, 40, 3);
  bool mask[40] = {};
  for (int i = 0; i < 4; ++i) mask[i * 7] = true;
  auto r = ica::fit(x, 6, 97, 20, std::span<const bool>(mask, 40));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n_samples, 4u);
  EXPECT_EQ(r->pca_components.rows(), 4);
  EXPECT_EQ(r->pca_explained_variance.size(), 4);
  const auto out = ica::pick_sources(x, 6, 40, r->pre_whitener, &r->pca_mean, r->pca_components, r->unmixing_matrix,
                                     r->mixing_matrix, {}, std::nullopt);
  EXPECT_EQ(out.size(), x.size());
}

// Excluding nothing must return the input, and excluding everything must leave only the constant
// part.
TEST(IcaApply, ExclusionsAndReconstruction) {
  const std::size_t nt = 2000;
  const auto x = mixed_sources(5, nt, 9);
  auto r = ica::fit(x, 5, 97, 100);
  ASSERT_TRUE(r);
  const std::size_t n = r->n_components;
  auto apply = [&](std::vector<std::size_t> ex) {
    return ica::pick_sources(x, 5, nt, r->pre_whitener, &r->pca_mean, r->pca_components, r->unmixing_matrix,
                             r->mixing_matrix, ex, std::nullopt);
  };
  const auto same = apply({});
  // The tolerance grows with the value, so large samples may differ by more than small ones.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(same[i], x[i], 1e-9 * (1 + std::fabs(x[i])));
  // Out-of-range and repeated indices change nothing beyond one exclusion of each valid index.
  EXPECT_EQ(apply({1, 1, n, n + 7}), apply({1}));
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  // With every source zeroed only the PCA mean is left, scaled back by the pre-whitener: one
  // constant per channel, tested at every 97th sample.
  const auto none = apply(all);
  for (std::size_t c = 0; c < 5; ++c)
    for (std::size_t t = 0; t < nt; t += 97) EXPECT_NEAR(none[c * nt + t], r->pca_mean[c] * r->pre_whitener[c], 1e-9);
}

TEST(IcaHelpers, ArgsortPinvAndMatrixReading) {
  const std::vector<double> v{3.0, 1.0, 3.0, NAN, 0.0};
  // NaN compares false with everything, so it keeps its place and the 0 behind it does not move
  // ahead. The order pinned here is therefore not a full sort: 1, 3, 3, NaN, 0.
  EXPECT_EQ(ica::argsort(v), (std::vector<std::size_t>{1, 0, 2, 3, 4}));
  const std::vector<double> w{2.0, 1.0, 2.0, 1.0};
  // Equal values keep their index order: the ones at 1 and 3, then the twos at 0 and 2.
  EXPECT_EQ(ica::argsort(w), (std::vector<std::size_t>{1, 3, 0, 2}));
  // Long inputs take another sort: the same order, ties by index, -0 equal to +0, across signs and
  // magnitudes.
  tavrin::rng::Mt19937 gen(7);
  std::vector<double> big(5000);
  for (std::size_t i = 0; i < big.size(); ++i) {
    const double u = gen.next_f64();
    // Every seventh value is a zero of alternating sign, and other multiples of five become small
    // whole numbers, so ties are frequent. The rest are scaled by powers of two from 2^-20 to
    // 2^19.
    big[i] = i % 7 == 0   ? (i % 2 ? -0.0 : 0.0)
             : i % 5 == 0 ? std::floor(u * 4.0) - 2.0
                          : (u - 0.5) * std::ldexp(1.0, static_cast<int>(i % 40) - 20);
  }
  std::vector<std::size_t> want(big.size());
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
  // A stable sort with plain "less than" is the reference: -0 is not less than +0, so both zeros
  // tie and stay in index order.
  std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) { return big[a] < big[b]; });
  EXPECT_EQ(ica::argsort(big), want);

  Eigen::MatrixXd a(3, 2);
  a << 1, 2, 3, 4, 5, 6;
  auto p = ica::pinv(a);
  ASSERT_TRUE(p);
  // The 3×2 matrix has full column rank, so its pseudo-inverse is a left inverse and the product
  // is the 2×2 identity.
  EXPECT_TRUE(((*p) * a).isApprox(Eigen::MatrixXd::Identity(2, 2), 1e-12));
  // A zero matrix has nothing to invert; its pseudo-inverse is zero, not infinite or NaN.
  auto z = ica::pinv(Eigen::MatrixXd::Zero(2, 2));
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->isZero());

  const std::vector<double> vals{1, 2, 3, 4, 5, 6};
  auto m = ica::matrix_from_row_major(vals, 2, 3, "unmixing");
  ASSERT_TRUE(m);
  // In row-major order row 1 of a 2×3 matrix starts at index 3, which holds 4.
  EXPECT_EQ((*m)(1, 0), 4.0);
  EXPECT_EQ(ica::to_row_major(*m), vals);
  EXPECT_EQ(ica::matrix_from_row_major(vals, 2, 2, "unmixing").error().to_string(),
            "Invalid parameter: ICA: unmixing expected 2×2 = 4 values, got 6");
}

namespace {
// Runs infomax alone on a row-major matrix with n columns; the number of rows follows from the
// file size. The result is a pair of matrix and iteration count.
const clean_test::RegisterOp infomax_op("infomax", [](const std::filesystem::path& dir, const clean_test::Params& p) {
  const auto zf = clean_test::read_f64(dir / "z.f64");
  auto z = ica::matrix_from_row_major(zf, zf.size() / p.count("n"), p.count("n"), "z");
  auto r = ica::infomax(*z, p.count("max_iter"), static_cast<std::uint32_t>(p.count("seed")));
  if (!r) return r.error().to_string();
  clean_test::write_f64(dir / "out.f64", ica::to_row_major(r->first));
  clean_test::write_text(dir / "meta.txt", "n_iter=" + std::to_string(r->second) + "\n");
  return std::string();
});
}  // namespace

// Floating-point addition depends on its order, so exact equality holds the kernel to one rule:
// add the products for q = 0 to k - 1, then the bias last.
TEST(IcaBlock, ProductsSumInIndexOrderForEveryWidth) {
  // Widths around the vector tiles (16, 4, scalar tail) and an odd row count.
  tavrin::rng::Mt19937 g(5);
  // 37 needs two tiles of 16, one of 4 and one scalar column; 7 needs one of 4 and three scalars.
  for (std::size_t n : {1u, 3u, 4u, 7u, 16u, 19u, 32u, 37u}) {
    const std::size_t rows = 9, k = 11;
    std::vector<double> a(rows * k), b(k * n), add(n), out(rows * n);
    for (double& v : a) v = g.next_f64() - 0.5;
    for (double& v : b) v = g.next_f64() - 0.5;
    for (double& v : add) v = g.next_f64();
    // Runs each width without and with a bias. The casts give both list elements the same type,
    // which the deduction of the list needs.
    for (const double* bias : {static_cast<const double*>(nullptr), static_cast<const double*>(add.data())}) {
      ica::block::multiply(a.data(), rows, k, b.data(), n, bias, out.data());
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < n; ++j) {
          double want = 0.0;
          for (std::size_t q = 0; q < k; ++q) want += a[r * k + q] * b[q * n + j];
          if (bias) want += bias[j];
          ASSERT_EQ(out[r * n + j], want) << n << " " << r << " " << j;
        }
    }
  }
  std::vector<double> t(6);
  const std::vector<double> m = {1, 2, 3, 4, 5, 6};
  ica::block::transpose(m.data(), 2, 3, t.data());
  // The 2×3 input has rows 1 2 3 and 4 5 6, so the 3×2 result reads 1 4, 2 5, 3 6.
  EXPECT_EQ(t, (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(IcaBlock, TanhWithinAFewUlps) {
  std::vector<double> x;
  for (double v = -30.0; v <= 30.0; v += 0.0137) x.push_back(v);
  // Adds both zeros, points on either side of 0.625 and 20, a tiny value, and huge and infinite
  // ones, where tanh is ±1.
  for (double v : {0.0, -0.0, 0.625, -0.625, std::nextafter(0.625, 0.0), 1e-300, 19.9, 20.0, 20.1, 700.0, -1e308,
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    x.push_back(v);
  x.push_back(std::nan(""));  // odd length: the tail runs too
  std::vector<double> y(x.size());
  ica::block::tanh(x.data(), x.size(), y.data());
  // Stops before the last element, the NaN, which is checked on its own below.
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    const double want = std::tanh(x[i]);
    // The bound is relative to the expected value, so for an input of zero it is 0 and the result
    // must be exact.
    EXPECT_LE(std::fabs(y[i] - want), 4 * std::numeric_limits<double>::epsilon() * std::fabs(want)) << x[i];
    // The bound cannot tell -0 from +0, so the sign is compared separately.
    EXPECT_EQ(std::signbit(y[i]), std::signbit(want)) << x[i];
  }
  EXPECT_TRUE(std::isnan(y.back()));
}
