/*
 * Pins the numbers that the Welch spectrum, the shared Hann windows, the band power and the dpss
 * tapers give, down to the last bit where the result must be repeatable. Fixed signals go through
 * welch_config, and band power is checked both on hand-made spectra and against welch_config
 * followed by bandpower_from_psd. Degenerate input is expected to give empty, zero or trivial
 * results, not errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include <tbb/global_control.h>

#include "tavrin/dsp/spectral.hpp"

using namespace tavrin::dsp::spectral;

namespace {
// A repeatable signal, neither constant nor a straight line, so detrending leaves something to
// compare.
std::vector<double> ramp(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = std::sin(0.37 * static_cast<double>(i)) + 0.001 * static_cast<double>(i % 17);
  return x;
}
}  // namespace

// A long row's segments are transformed on many threads; the sums are the one-thread sums exactly,
// also across a block boundary (more than 1024 segments) and for odd segment lengths.
TEST(Welch, SegmentsOnManyThreadsSumAsOnOne) {
  std::vector<double> x(300001);
  std::uint64_t r = 88172645463325252ull;
  for (auto& v : x) {
    // A xorshift generator, which needs a nonzero start or it would stay at 0. Shifting right by
    // 11 keeps 53 bits, so v falls in [-0.5, 0.5).
    r ^= r << 13, r ^= r >> 7, r ^= r << 17;
    v = static_cast<double>(r >> 11) * 0x1p-53 - 0.5;
  }
  // The second row steps by 255 - 31 = 224 samples and gives 1339 segments; the third steps by 256
  // and gives 1171. Both pass 1024.
  const WelchConfig configs[] = {
      {512, std::nullopt, WelchDetrend::Constant, WelchScaling::Density},
      {255, 31, WelchDetrend::Linear, WelchScaling::Spectrum},
      {256, 0, WelchDetrend::None, WelchScaling::Density},
  };
  for (const auto& cfg : configs) {
    SCOPED_TRACE(cfg.nperseg);
    std::vector<std::vector<double>> got;
    for (std::size_t threads : {1u, 8u}) {
      // The limit holds while g lives, that is for one pass of the loop.
      tbb::global_control g(tbb::global_control::max_allowed_parallelism, threads);
      got.push_back(welch_config(x, 250.0, cfg).second);
    }
    ASSERT_EQ(got[0].size(), cfg.nperseg / 2 + 1);
    // Floating-point addition depends on grouping, so equality holds only if the grouping of
    // segments does not follow the thread count.
    EXPECT_EQ(got[1], got[0]);
  }
}

TEST(Welch, BinsSegmentsAndClamping) {
  const auto x = ramp(1000);
  WelchConfig cfg;
  cfg.nperseg = 256;
  auto [f, p] = welch_config(x, 250.0, cfg);
  ASSERT_EQ(f.size(), 129u);
  // One-sided spectrum: 256 / 2 + 1 = 129 bins, 250 / 256 Hz apart, the last at half the sampling
  // rate.
  EXPECT_EQ(f[128], 125.0);
  EXPECT_EQ(f[1], 250.0 / 256.0);

  cfg.nperseg = 5000;  // clamped to the whole signal
  auto [f2, p2] = welch_config(x, 250.0, cfg);
  ASSERT_EQ(f2.size(), 501u);
  EXPECT_EQ(f2[1], 0.25);

  cfg.nperseg = 0;
  EXPECT_TRUE(welch_config(x, 250.0, cfg).first.empty());
  cfg.nperseg = 8;
  EXPECT_TRUE(welch_config({}, 250.0, cfg).second.empty());

  // noverlap at or past n behaves as n - 1.
  WelchConfig a, b;
  // An overlap of 64 would leave a step of 0; 63 gives a step of 1.
  a.nperseg = b.nperseg = 64;
  a.noverlap = 64;
  b.noverlap = 63;
  EXPECT_EQ(welch_config(x, 100.0, a).second, welch_config(x, 100.0, b).second);
}

TEST(Welch, DetrendScalingAndSingleBin) {
  const std::vector<double> three(300, 3.0);
  for (auto d : {WelchDetrend::Constant, WelchDetrend::Linear}) {
    WelchConfig cfg{100, std::nullopt, d, WelchScaling::Density};
    for (double v : welch_config(three, 250.0, cfg).second) EXPECT_EQ(v, 0.0);
  }
  // Unit sinusoid exactly on bin 8 of 64: spectrum scaling gives 0.5 there.
  std::vector<double> s(64);
  for (std::size_t i = 0; i < 64; ++i) s[i] = std::sin(2 * std::numbers::pi * 8 * static_cast<double>(i) / 64);
  WelchConfig spec{64, std::nullopt, WelchDetrend::None, WelchScaling::Spectrum};
  // A unit sine has a mean square of 0.5, and spectrum scaling divides out the window's gain.
  EXPECT_NEAR(welch_config(s, 64.0, spec).second[8], 0.5, 1e-12);

  WelchConfig one{1, std::nullopt, WelchDetrend::Constant, WelchScaling::Density};
  auto c = welch_config(std::vector<double>{1, 2, 3}, 10.0, one);
  ASSERT_EQ(c.second.size(), 1u);
  // Each one-sample segment is its own mean, so constant detrending leaves exactly 0. Without it
  // the mean square 14 / 3 is divided by the rate, and the single bin is not doubled.
  EXPECT_EQ(c.second[0], 0.0);
  one.detrend = WelchDetrend::None;
  auto m = welch_config(std::vector<double>{1, 2, 3}, 10.0, one);
  EXPECT_NEAR(m.second[0], (1.0 + 4.0 + 9.0) / 3.0 / 10.0, 1e-12);
}

TEST(Welch, IntoReusesScratchAndMatchesAllocatingForm) {
  const auto x = ramp(777);
  WelchScratch scratch;
  std::vector<double> f, p;
  WelchConfig cfg;
  cfg.nperseg = 101;  // odd: last bin doubled
  welch_config_into(x, 200.0, cfg, scratch, f, p);
  auto [f2, p2] = welch_config(x, 200.0, cfg);
  EXPECT_EQ(f, f2);
  EXPECT_EQ(p, p2);
  const auto* data = scratch.fft.data();
  welch_config_into(x, 200.0, cfg, scratch, f, p);
  // An unchanged address shows that the second call of the same size did not reallocate the
  // buffer.
  EXPECT_EQ(scratch.fft.data(), data);
  EXPECT_EQ(p, p2);
}

TEST(HannCache, OneEntryPerLengthAcrossThreads) {
  std::shared_ptr<const CachedHann> a, b;
  std::thread t1([&] { a = shared_hann_window(12345); });
  std::thread t2([&] { b = shared_hann_window(12345); });
  // Both joins must come before a and b are read, since the threads write them.
  t1.join();
  t2.join();
  EXPECT_EQ(a.get(), b.get());
  auto one = shared_hann_window(1);
  EXPECT_EQ((*one->window)[0], 1.0);
  EXPECT_EQ(one->sum_sq, 1.0);
  // Periodic: w[n/2] is exactly 1 for even n, and the window is not symmetric end to end.
  auto h = shared_hann_window(8);
  EXPECT_EQ((*h->window)[4], 1.0);
  EXPECT_EQ((*h->window)[0], 0.0);
  EXPECT_GT((*h->window)[7], 0.0);
}

TEST(BandPower, IntegralsAndDegenerateInputs) {
  const double y[] = {1, 2, 3}, xs[] = {0, 1, 2};
  // The areas are 1.5 + 2.5 = 4; spans of unequal length give 0.
  EXPECT_EQ(trapz(y, xs), 4.0);
  EXPECT_EQ(trapz(y, std::span<const double>(xs).first(2)), 0.0);
  EXPECT_EQ(bandpower(ramp(100), 0.0, 1, 40), 0.0);
  EXPECT_EQ(bandpower({}, 250.0, 1, 40), 0.0);
  const double f[] = {0, 1, 2, 3}, p[] = {4, 4, 4, 4};
  // Bins 1 and 2 enclose an area of 4, and the result is its square root.
  EXPECT_EQ(bandpower_from_psd(f, p, 1, 2), std::sqrt(4.0));  // edges included
  EXPECT_EQ(bandpower_from_psd(f, p, 0.5, 1.5), 0.0);         // one bin in band
  EXPECT_EQ(bandpower_from_psd(f, std::span<const double>(p).first(3), 0, 3), 0.0);
  const auto x = ramp(1000);
  auto [ff, pp] = welch_config(x, 250.0, WelchConfig{500, std::nullopt, WelchDetrend::Constant, WelchScaling::Density});
  EXPECT_EQ(bandpower(x, 250.0, 1, 40), bandpower_from_psd(ff, pp, 1, 40));
}

TEST(Dpss, ShapesSignsAndNorms) {
  for (std::size_t n : {0u, 1u}) {
    auto t = dpss(n, 2.0, 3);
    ASSERT_EQ(t.size(), 3u);
    for (const auto& v : t) EXPECT_EQ(v, std::vector<double>{1.0});
  }
  // A request for no tapers still gives one, and a request for 10 of length 4 is cut to 5.
  EXPECT_EQ(dpss(50, 2.0, 0).size(), 1u);
  auto four = dpss(4, 1.0, 10);
  ASSERT_EQ(four.size(), 5u);
  for (const auto& v : four) EXPECT_EQ(v.size(), 4u);

  const auto t = dpss(200, 4.0, 6);
  ASSERT_EQ(t.size(), 6u);
  double s0 = 0;
  for (double v : t[0]) s0 += v;
  EXPECT_GT(s0, 0.0);
  // Skips leading samples too close to 0 for their sign to mean much; here the limit is 1 / 201,
  // about 0.005, on the square.
  const double thresh = std::max(1.0 / 201.0, 1e-7);
  for (double v : t[1]) {
    if (v * v > thresh) {
      EXPECT_GT(v, 0.0);
      break;
    }
  }
  for (const auto& v : t) {
    double ss = 0;
    for (double x : v) ss += x * x;
    // The energy stays strictly below 1, so rescaling the tapers to unit norm would fail here.
    EXPECT_LT(ss, 1.0);
    EXPECT_GT(ss, 0.9);
  }
  EXPECT_EQ(dpss(200, 4.0, 6), t);  // no randomness
}
