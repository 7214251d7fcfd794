/*
 * Exercises the removal of power-line noise from multichannel data, from its argument checks to
 * its result on synthetic signals. The data is one flat block with all samples of channel 0 first,
 * then channel 1, so sample t of channel c sits at c * n + t. dss_line is driven end to end, while
 * the smoothing, regression and eigenvalue steps are also called alone on small matrices (rows are
 * samples, columns are channels) whose answers can be worked out by hand. Error texts are compared
 * in full, so rewording a message in the library means changing it here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "line_signals.hpp"
#include "tavrin/zapline.hpp"

namespace zap = tavrin::zapline;

TEST(ZapLine, ArgumentChecksInOrder) {
  struct Case {
    std::size_t n_ch, len, blocksize;
    double srate, fline;
    std::string error;
  };
  // The row with rate -1 also has a line frequency outside (0, fs/2), so it passes only if the
  // rate is checked first. In the last row a blocksize of 10 is enough for 2 channels, but 2
  // values over 2 channels leave 1 sample each, so the block is cut to 1 and refused by the second
  // blocksize message.
  const std::vector<Case> cases = {
      {0, 0, 10, 250, 50, "Number of channels must be positive, got 0"},
      {1, 10, 10, -1, 50, "Invalid sampling rate: -1 (must be > 0)"},
      {1, 10, 10, 250, 125, "Invalid parameter: line frequency 125 must be in (0, fs/2)"},
      {1, 10, 10, 250, NAN, "Invalid parameter: line frequency NaN must be in (0, fs/2)"},
      {3, 10, 10, 250, 50, "Invalid input dimensions: data length 10 is not divisible by 3 channels"},
      {2, 20, 0, 250, 50, "Invalid parameter: ZapLine blocksize 0 must be >= n_channels 2"},
      {2, 2, 10, 250, 50,
       "Invalid parameter: ZapLine blocksize 10 is cut to the 1 samples of the data, fewer than n_channels 2"},
  };
  for (const auto& c : cases) {
    std::vector<double> x(c.len, 1.0);
    auto r = zap::dss_line(x, c.n_ch, 4, c.blocksize, c.srate, c.fline);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  std::vector<double> x(50);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7 * i);
  EXPECT_TRUE(zap::dss_line(x, 1, 1, 0, 250, 50));  // bs = 1 with one channel is accepted
  // 124.9 lies just inside the open range (0, 125) and is accepted, where 125 itself is refused
  // above.
  EXPECT_TRUE(zap::dss_line(x, 1, 1, 124.9, 250, 124.9));
}

TEST(ZapLine, BoxcarKernelOverOnePeriod) {
  Eigen::MatrixXd x = Eigen::MatrixXd::Zero(8, 1);
  x(0, 0) = 1.0;
  // One 50 Hz period at 250 Hz is 5 samples, so the impulse at t = 0 spreads as 1/5 over outputs 0
  // to 4 and is gone at 5. The window looks backwards only.
  const Eigen::MatrixXd y = zap::boxcar_smooth(x, 250.0 / 50.0);
  for (int t = 0; t < 5; ++t) EXPECT_DOUBLE_EQ(y(t, 0), 0.2);
  EXPECT_EQ(y(5, 0), 0.0);
  // A period of one sample makes the kernel a single 1, so the data must come back bit for bit.
  EXPECT_EQ(zap::boxcar_smooth(x, 1.0), x);
  const Eigen::MatrixXd z = zap::boxcar_smooth(x, 2.5);  // kernel 1, 1, 0.5 over 2.5
  // The impulse is two samples old here and meets the fractional weight: 0.5 / 2.5 = 0.2, against
  // 1 / 2.5 = 0.4 for the two full weights.
  EXPECT_DOUBLE_EQ(z(2, 0), 0.2);
}

TEST(ZapLine, RemovesLinePowerByMoreThan20dBAndKeepsTheRest) {
  const double srate = 250;
  auto s = clean_test::make_line_signal(16, 25000, srate, 50.0);
  // 25000 samples with blocks of 10000: two blocks enter the covariances, the tail is still cleaned.
  auto r = zap::dss_line(s.noisy, 16, 1, 10000, srate, 50.0);
  ASSERT_TRUE(r);
  const double before = clean_test::mean_line_power(s.noisy, 16, srate, 50.0);
  const double after = clean_test::mean_line_power(*r, 16, srate, 50.0);
  // 20 dB is a factor of 100 in power.
  EXPECT_GT(10 * std::log10(before / after), 20.0);
  // Two full blocks of 10000 end at sample 20000. The last 5000 samples have no part in the
  // covariances, so they show whether the projection found on the blocks is applied to the whole
  // recording. Only channel 0 is measured here.
  const std::size_t n = s.n_times, tail = 20000;
  const double after_tail = clean_test::tone_power(r->data() + tail, n - tail, srate, 50.0);
  const double before_tail = clean_test::tone_power(s.noisy.data() + tail, n - tail, srate, 50.0);
  EXPECT_GT(10 * std::log10(before_tail / after_tail), 20.0);
  // Low line power alone could also come from wiping out the signal, so each channel must still
  // follow its clean version.
  for (std::size_t c = 0; c < 16; ++c)
    EXPECT_GT(clean_test::correlation(r->data() + c * n, s.clean.data() + c * n, n), 0.97) << c;
}

// nremove is clamped to 1 ... the component count: callers rely on the default 4 with fewer channels.
TEST(ZapLine, RemovingMoreComponentsThanExistRemovesThemAll) {
  auto s = clean_test::make_line_signal(4, 3000, 250, 60.0);
  auto four = zap::dss_line(s.noisy, 4, 4, 1000, 250, 60.0);
  auto zero = zap::dss_line(s.noisy, 4, 0, 1000, 250, 60.0);
  auto one = zap::dss_line(s.noisy, 4, 1, 1000, 250, 60.0);
  ASSERT_TRUE(four && zero && one);
  EXPECT_EQ(*zero, *one);
  // Guards the comparisons below: if removing four components gave the same output as removing
  // one, equality with *four would prove nothing about the upper clamp.
  EXPECT_NE(*four, *one);
  for (std::size_t nremove : {std::size_t{5}, std::size_t{99}, std::size_t{1} << 40}) {
    auto r = zap::dss_line(s.noisy, 4, nremove, 1000, 250, 60.0);
    ASSERT_TRUE(r) << nremove << ": " << r.error().to_string();
    EXPECT_EQ(*r, *four) << nremove;
  }
  // One to three channels with the default nremove 4.
  for (std::size_t ch : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    // Channels are stored one after another, so the first ch * 3000 values are exactly the first
    // ch channels.
    const std::span<const double> part(s.noisy.data(), ch * 3000);
    auto r = zap::dss_line(part, ch, 4, 1000, 250, 60.0);
    ASSERT_TRUE(r) << ch << ": " << r.error().to_string();
    EXPECT_EQ(*r, *zap::dss_line(part, ch, ch, 1000, 250, 60.0)) << ch;
  }
}

TEST(ZapLine, RegressOutRemovesTheRegressorSpanOnly) {
  const Eigen::Index n = 400;
  Eigen::MatrixXd r(n, 2), noise(n, 3);
  for (Eigen::Index t = 0; t < n; ++t) {
    r(t, 0) = std::sin(0.3 * t), r(t, 1) = std::cos(0.17 * t) + 0.2;
    for (Eigen::Index c = 0; c < 3; ++c) noise(t, c) = std::sin(1.3 * t * (c + 1) + c) * std::cos(0.011 * t * t);
  }
  Eigen::MatrixXd beta(2, 3);
  beta << 1.0, -2.0, 0.5, 3.0, 0.0, -1.0;
  const Eigen::MatrixXd x = r * beta + noise;
  const Eigen::MatrixXd y = zap::regress_out(x, r);
  // The regression divides its two covariances by n − 1 and n, so it removes (n − 1)/n of the
  // projection: a signal inside the regressor span shrinks to 1/n of its size.
  const Eigen::MatrixXd pure = r * beta;
  const Eigen::MatrixXd left = zap::regress_out(pure, r);
  // regress_out returns columns with zero mean, so the reference size is taken after centring too.
  // With n = 400 the expected remainder is 1/400 of it, checked to within 1 percent.
  const double pure_norm = (pure.rowwise() - pure.colwise().mean()).norm();
  EXPECT_NEAR(left.norm(), pure_norm / static_cast<double>(n), 0.01 * pure_norm / static_cast<double>(n));
  EXPECT_LT(y.colwise().mean().cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT(y.norm(), 1.05 * noise.norm());
}

TEST(ZapLine, CovariancePcaOrdersAndThresholds) {
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(3, 3);
  // The largest value is deliberately not first, so the descending order of d has to come from
  // sorting.
  c.diagonal() << 1e-12, 5.0, 2.0;
  auto [v, d] = zap::covariance_pca(c, 1e-9);
  ASSERT_EQ(d.size(), 2);  // 1e-12 / 5 is below the threshold
  EXPECT_EQ(d[0], 5.0);
  EXPECT_EQ(d[1], 2.0);
  // An eigenvector's sign is arbitrary, hence the absolute value. Row 1 is the channel that holds
  // the variance 5.
  EXPECT_NEAR(std::fabs(v(1, 0)), 1.0, 1e-15);
  auto [v0, d0] = zap::covariance_pca(Eigen::MatrixXd::Zero(2, 2), 1e-9);
  EXPECT_EQ(d0.size(), 2);  // dmax ≤ 0 keeps everything
  // covariance_pca passes zero eigenvalues through when all are zero, so the refusal has to come
  // from dss_rotation.
  EXPECT_EQ(zap::dss_rotation(Eigen::MatrixXd::Zero(2, 2), Eigen::MatrixXd::Zero(2, 2)).error().to_string(),
            "Invalid parameter: ZapLine: baseline covariance is rank zero");
  // All-constant channels: the same error rather than NaN everywhere.
  std::vector<double> flat(2 * 100, 3.0);
  EXPECT_EQ(zap::dss_line(flat, 2, 1, 50, 250, 50).error().to_string(),
            "Invalid parameter: ZapLine: baseline covariance is rank zero");
}

// One bad sample anywhere is reported as such, not as a rank-zero covariance.
TEST(ZapLine, NonFiniteSamplesHaveTheirOwnError) {
  auto s = clean_test::make_line_signal(4, 2000, 250, 50.0);
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // The positions are the very first sample, the last sample of the last channel, and sample 777
    // of channel 2, which lies in the second block of 500.
    for (std::size_t at : {std::size_t{0}, std::size_t{4 * 2000 - 1}, std::size_t{2 * 2000 + 777}}) {
      std::vector<double> x = s.noisy;
      x[at] = bad;
      auto r = zap::dss_line(x, 4, 1, 500, 250, 50.0);
      ASSERT_FALSE(r) << bad << " at " << at;
      EXPECT_EQ(r.error().to_string(), "Invalid parameter: ZapLine: input contains non-finite values (NaN or +/-inf)");
    }
  }
}
