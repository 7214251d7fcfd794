/*
 * Checks mains removal at two levels: the spectrum-fit notch by itself, and the pipeline that
 * estimates the line frequency when none is given and chooses its stages from the input. The
 * signals are synthetic, so the interference-free data is known and the output can be compared
 * with it. Attenuation is measured as the ratio of line power before and after, in decibels. The
 * thread test asks for identical output at two parallelism limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include <tbb/global_control.h>

#include "driver_ops.hpp"
#include "line_signals.hpp"
#include "tavrin/cleanline.hpp"
#include "tavrin/quality.hpp"

namespace cl = tavrin::cleanline;

namespace {

const clean_test::RegisterOp fit_op("spectrum_fit", [](const std::filesystem::path& dir, const clean_test::Params& p) {
  const auto x = clean_test::read_f64(dir / "x.f64");
  auto r = cl::notch_spectrum_fit(x, p.count("n_ch"), p.num("srate"), p.num("freq"), p.num("notch_width"));
  if (!r) return r.error().to_string();
  clean_test::write_f64(dir / "out.f64", *r);
  return std::string();
});

}  // namespace

TEST(CleanLine, ArgumentChecksInOrder) {
  struct Case {
    std::size_t n_ch, len;
    double srate, freq;
    std::string error;
  };
  // A frequency of 125 is exactly half of 250, so the upper bound itself is refused. One value in
  // one channel divides evenly, passes the dimension check and so reaches the minimum-length
  // check.
  const std::vector<Case> cases = {
      {0, 0, 250, 50, "Number of channels must be positive, got 0"},
      {1, 10, INFINITY, 50, "Invalid sampling rate: inf (must be > 0)"},
      {1, 10, 250, 125, "Invalid parameter: line frequency 125 must be in (0, fs/2)"},
      {1, 10, 250, -50, "Invalid parameter: line frequency -50 must be in (0, fs/2)"},
      {2, 11, 250, 50, "Invalid input dimensions: data length 11 is not divisible by 2 channels"},
      {1, 1, 250, 50, "Data segment too short: 1 samples, minimum required is 2"},
  };
  for (const auto& c : cases) {
    std::vector<double> x(c.len, 1.0);
    auto r = cl::notch_spectrum_fit(x, c.n_ch, c.srate, c.freq, 0.2);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(CleanLine, OverlapWeightsReconstructCleanDataAndRemoveTheLine) {
  // 61.2 s at 250 Hz: a longer last segment with its own tapers.
  for (std::size_t n : {15000u, 15300u}) {
    auto s = clean_test::make_line_signal(2, n, 250, 50.0, 5.0);
    // Without line content (notch far from any power) the output is the input up to the weights.
    auto same = cl::notch_spectrum_fit(s.clean, 2, 250, 110.0, 0.0);
    ASSERT_TRUE(same);
    // A stride of 37 samples the output throughout while keeping the number of assertions low:
    // 30000 values give 811 checks.
    for (std::size_t i = 0; i < s.clean.size(); i += 37) EXPECT_NEAR((*same)[i], s.clean[i], 0.02) << n << " " << i;
    auto r = cl::notch_spectrum_fit(s.noisy, 2, 250, 50.0, 0.2);
    ASSERT_TRUE(r);
    const double before = clean_test::mean_line_power(s.noisy, 2, 250, 50.0);
    const double after = clean_test::mean_line_power(*r, 2, 250, 50.0);
    // More than 20 dB means the line power must fall by a factor above 100.
    EXPECT_GT(10 * std::log10(before / after), 20.0) << n;
  }
}

TEST(CleanLine, SameResultOnOneAndEightThreads) {
  // Overlapping windows of several channels, the last one longer with its own tapers.
  auto s = clean_test::make_line_signal(5, 15300, 250, 50.0, 5.0);
  std::vector<std::vector<double>> outs;
  for (int t : {1, 8}) {
    // The limit holds only while this object lives. Declaring it inside the loop ends the limit of
    // 1 before the limit of 8 is set.
    tbb::global_control g(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(t));
    outs.push_back(*cl::notch_spectrum_fit(s.noisy, 5, 250, 50.0, 0.3));
  }
  // Exact equality means the sums over overlapping windows may not depend on the order in which
  // threads finish.
  EXPECT_EQ(outs[0], outs[1]);
}

TEST(LineNoisePipeline, StagesAndErrors) {
  auto s = clean_test::make_line_signal(12, 5000, 250, 60.0, 5.0);
  // Estimated frequency (absent or negative line_freq) is 60 here.
  auto est = tavrin::quality::estimate_line_noise_freq(s.noisy, 12, 250);
  ASSERT_TRUE(est);
  EXPECT_EQ(*est, 60.0);
  auto a = cl::remove_line_noise(s.noisy, 12, 250, std::nullopt, 4, 10.0, 0.2);
  auto b = cl::remove_line_noise(s.noisy, 12, 250, -1.0, 4, 10.0, 0.2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_GT(
      10 * std::log10(clean_test::mean_line_power(s.noisy, 12, 250, 60) / clean_test::mean_line_power(*a, 12, 250, 60)),
      20.0);
  // ZapLine stage with win_size 0: its block-size error.
  EXPECT_EQ(cl::remove_line_noise(s.noisy, 12, 250, 60.0, 4, 0.0, 0.2).error().to_string(),
            "Invalid parameter: ZapLine blocksize 0 must be >= n_channels 12");
  // Nine channels: CleanLine only, so win_size does not matter.
  const std::span<const double> nine(s.noisy.data(), 9 * 5000);
  EXPECT_TRUE(cl::remove_line_noise(nine, 9, 250, 60.0, 4, 0.0, 0.2));
  // At 100 Hz the Nyquist limit is 50, so a line frequency of 60 must be refused.
  auto big = clean_test::make_line_signal(2, 2000, 100, 60.0);
  auto r = cl::remove_line_noise(big.noisy, 2, 100, 60.0, 4, 10.0, 0.2);
  EXPECT_EQ(r.error().to_string(), "Invalid parameter: line frequency 60 must be below Nyquist (50)");
  std::vector<double> hi(2 * 4000, 0.0);
  // The rate is deliberately not a whole number. The chained assignment puts the same sine into
  // both channels, the second starting at index 4000.
  for (std::size_t t = 0; t < 4000; ++t) hi[t] = hi[4000 + t] = std::sin(2 * M_PI * 50 * t / 1000.5);
  auto iir = cl::remove_line_noise(hi, 2, 1000.5, 50.0, 4, 10.0, 0.2);
  ASSERT_TRUE(iir);
  // A factor of 1e-3 in power is a drop of at least 30 dB.
  EXPECT_LT(clean_test::mean_line_power(*iir, 2, 1000.5, 50.0),
            1e-3 * clean_test::mean_line_power(hi, 2, 1000.5, 50.0));
}
