/*
 * Checks FIR design and zero-phase filtering through tap counts, measured gains and exact error
 * texts. The design tests turn a config and a sampling rate into taps, then evaluate their
 * frequency response directly, so no filtering is needed to judge them. The filtering test uses
 * small hand-made taps for argument checks and a designed band-pass for multi-row input. Refusals
 * are compared word for word, so rewording a library message breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "tavrin/dsp/fir.hpp"

using namespace tavrin;
using namespace tavrin::dsp::fir;

namespace {
// Sums the taps against a complex exponential at f Hz and takes the magnitude, which drops the
// delay of the symmetric taps. fs must be the rate the taps were designed for.
double gain_at(const std::vector<double>& h, double f, double fs) {
  std::complex<double> acc = 0.0;
  for (std::size_t i = 0; i < h.size(); ++i)
    acc += h[i] * std::polar(1.0, -2 * std::numbers::pi * f / fs * static_cast<double>(i));
  return std::abs(acc);
}
// Maps success to "ok", so a config that unexpectedly designs shows up as a text mismatch.
std::string text(const Result<std::vector<double>>& r) { return r ? "ok" : r.error().to_string(); }
}  // namespace

TEST(FirDesign, BandPassExample) {
  auto h = design_fir(FirConfig{1.0, 40.0, {}, {}, {}}, 250.0);
  ASSERT_TRUE(h) << h.error().to_string();
  // 3.3 divided by the 1 Hz lower transition gives 3.3 s, or 825 samples at 250 Hz.
  ASSERT_EQ(h->size(), 825u);
  double sum = 0;
  for (std::size_t i = 0; i < h->size(); ++i) {
    sum += (*h)[i];
    EXPECT_NEAR((*h)[i], (*h)[h->size() - 1 - i], 1e-15);
  }
  // The tap sum is the gain at 0 Hz, which a band-pass must reject.
  EXPECT_NEAR(sum, 0.0, 1e-12);
  // 0.5 and 45 Hz are the midpoints of the 0 to 1 and 40 to 50 Hz transitions, hence half gain.
  EXPECT_NEAR(gain_at(*h, 0.5, 250), 0.5, 5e-3);  // MNE gives 0.4968
  EXPECT_NEAR(gain_at(*h, 45, 250), 0.5, 5e-3);
  for (double f : {2.0, 10.0, 40.0}) EXPECT_NEAR(gain_at(*h, f, 250), 1.0, 0.01);
}

TEST(FirDesign, EdgesLengthsAndRefusals) {
  // l_freq = 0 is no high-pass; no edges at all is the single tap 1.
  EXPECT_EQ(*design_fir(FirConfig{0.0, 40.0, {}, {}, {}}, 250), *design_fir(FirConfig{{}, 40.0, {}, {}, {}}, 250));
  EXPECT_EQ(*design_fir(FirConfig{}, 250), std::vector<double>{1.0});
  // An even length is raised to the next odd one, so a middle tap exists.
  EXPECT_EQ(design_fir(FirConfig{1.0, 40.0, {}, {}, 1000}, 250)->size(), 1001u);
  // The limit applies to the requested length before it is made odd: kMaxTaps passes and yields
  // one more, while asking for kMaxTaps + 1 is refused.
  EXPECT_EQ(*filter_length(kMaxTaps, true, false, 250, 1, 1), kMaxTaps + 1);
  EXPECT_EQ(filter_length(kMaxTaps + 1, true, false, 250, 1, 1).error().to_string(),
            "Invalid parameter: filter_length 67108865 exceeds the 67108864-tap limit");
  EXPECT_EQ(filter_length(0, true, false, 250, 1, 1).error().to_string(),
            "Invalid parameter: filter_length must be positive");
  EXPECT_EQ(filter_length({}, true, false, 1e9, 1e-6, 1).error().to_string(),
            "Invalid parameter: transition bandwidth 0.000001 Hz needs more than 67108864 taps at 1000000000 Hz; "
            "pass an explicit filter_length");
  // Stop edge exactly at Nyquist: no (ny, 0) point, still a valid low-pass.
  EXPECT_TRUE(design_fir(FirConfig{{}, 120.0, {}, {}, {}}, 250));

  struct Case {
    FirConfig cfg;
    double srate;
    std::string want;
  };
  // An l_freq above h_freq selects a band-stop. Cutoffs are transition midpoints relative to
  // Nyquist: h_freq -5 with width 2 gives -4 / 125 = -0.032. In the last case the slopes cross,
  // since 48 + 4 = 52 lies above 52 - 2 = 50.
  const Case cases[] = {
      {FirConfig{}, 0.0, "Invalid sampling rate: 0 (must be > 0)"},
      {FirConfig{}, NAN, "Invalid sampling rate: NaN (must be > 0)"},
      {FirConfig{{}, 125.0, {}, {}, {}}, 250,
       "Invalid parameter: lowpass frequency 125 must be less than Nyquist (125)"},
      {FirConfig{-1.0, {}, {}, {}, {}}, 250, "Invalid parameter: highpass frequency -1 must be greater than zero"},
      {FirConfig{1.0, {}, 2.0, {}, {}}, 250,
       "Invalid parameter: lower stop frequency -1 is negative; raise l_freq or reduce l_trans_bandwidth"},
      {FirConfig{1.0, {}, -2.0, {}, {}}, 250, "Invalid parameter: l_trans_bandwidth must be positive, got -2"},
      {FirConfig{1.0, 40.0, {}, 0.0, {}}, 250, "Invalid parameter: h_trans_bandwidth must be positive, got 0"},
      {FirConfig{1.0, 100.0, {}, 30.0, {}}, 250,
       "Invalid parameter: effective band-stop frequency 130 is above Nyquist (125); reduce h_trans_bandwidth"},
      {FirConfig{52.0, 48.0, {}, {}, {}}, 250,
       "Invalid parameter: band-stop stop bands are not sufficiently separated; widen the gap between h_freq and "
       "l_freq or reduce the transition bandwidths"},
      {FirConfig{1.0, 40.0, {}, {}, 101}, 250,
       "Invalid parameter: filter length 101 is too short for the requested transition band, which needs 825 samples"},
      {FirConfig{{}, -5.0, {}, 2.0, {}}, 250,
       "Invalid parameter: firwin cutoff -0.032 must lie strictly between 0 and Nyquist"},
      {FirConfig{52.0, 48.0, 2.0, 4.0, {}}, 250,
       "Invalid parameter: FIR control frequencies must be strictly increasing"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(design_fir(c.cfg, c.srate)), c.want);
  // Narrow band-stop with explicit widths designs.
  auto bs = design_fir(FirConfig{52.0, 48.0, 2.0, 2.0, {}}, 250);
  ASSERT_TRUE(bs) << bs.error().to_string();
  // Both slopes reach zero at 50 Hz (48 + 2 and 52 - 2), so the stop band is a single point.
  EXPECT_NEAR(gain_at(*bs, 50, 250), 0.0, 0.05);
  EXPECT_NEAR(gain_at(*bs, 10, 250), 1.0, 0.01);
}

TEST(FirApply, ChecksAndRows) {
  const std::vector<double> taps3 = {0.25, 0.5, 0.25};
  // Two taps are invalid as well, so this pins the channel check as the first one.
  EXPECT_EQ(apply_fir(std::vector<double>(4), 0, std::vector<double>(2)).error().kind(),
            TavrinError::Kind::InvalidChannelCount);
  // The tap count is checked before the shape, as the empty block would otherwise report a
  // dimension mismatch.
  EXPECT_EQ(apply_fir({}, 1, std::vector<double>(2)).error().to_string(),
            "Invalid parameter: zero-phase FIR needs an odd, non-empty tap count, got 2");
  EXPECT_EQ(apply_fir({}, 1, std::vector<double>{}).error().kind(), TavrinError::Kind::InvalidParameter);
  EXPECT_EQ(apply_fir({}, 1, taps3).error().kind(), TavrinError::Kind::DimensionMismatch);
  EXPECT_EQ(apply_fir(std::vector<double>(5), 2, taps3).error().kind(), TavrinError::Kind::DimensionMismatch);
  EXPECT_EQ(*apply_fir(std::vector<double>{1, -2}, 1, std::vector<double>{3.0}), (std::vector<double>{3, -6}));

  auto h = *design_fir(FirConfig{1.0, 30.0, {}, {}, {}}, 250);
  const std::size_t n = 5, L = 700;
  std::vector<double> block(n * L);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = std::sin(0.05 * static_cast<double>(i)) + static_cast<double>(i % 13) * 0.1;
  auto all = apply_fir(block, n, h);
  ASSERT_TRUE(all);
  // Rows must match a one-row call bit for bit, so filtering may not depend on neighbouring rows.
  for (std::size_t c = 0; c < n; ++c) {
    auto one = apply_fir(std::span<const double>(block).subspan(c * L, L), 1, h);
    for (std::size_t i = 0; i < L; ++i) ASSERT_EQ((*one)[i], (*all)[c * L + i]);
  }
  // A single sample has no padding; a row shorter than the taps still filters.
  EXPECT_NEAR((*apply_fir(std::vector<double>{2.0}, 1, taps3))[0], 1.0, 1e-15);
  // The output keeps the row's 10 samples, without the tail of a full convolution.
  EXPECT_EQ(apply_fir(std::vector<double>(10, 1.0), 1, h)->size(), 10u);
}
