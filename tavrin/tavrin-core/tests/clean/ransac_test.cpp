/*
 * Checks bad channel detection by RANSAC, in which channels are predicted from random subsets of
 * the others and correlated with the prediction. Recordings are simulated as smooth fields over
 * real electrode positions, so good channels can be predicted from their neighbours while planted
 * bad ones cannot. The tests cover argument errors, the minimum channel count, the low-pass
 * design, window counting, unusable channels and equal results at two thread limits. A registered
 * operation also exports the filter taps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include <tbb/global_control.h>

#include "tavrin/bad_channels.hpp"
#include "tavrin/interpolate/montage.hpp"
#include "tavrin/rng/mt19937.hpp"

namespace bc = tavrin::bad_channels;
using tavrin::interpolate::Position;

namespace {

// The order gives channel indices their meaning: make_recording takes the first n_ch names, so
// n_ch may be at most 32. Indices 7 and 21, planted as bad below, are FC5 and P3.
const char* const kNames[] = {"Fp1", "Fp2", "F7", "F3",  "Fz",  "F4",  "F8",  "FC5", "FC1", "FC2", "FC6",
                              "T7",  "C3",  "Cz", "C4",  "T8",  "CP5", "CP1", "CP2", "CP6", "P7",  "P3",
                              "Pz",  "P4",  "P8", "PO3", "PO4", "O1",  "Oz",  "O2",  "AF3", "AF4"};

struct Recording {
  std::vector<double> data;
  std::vector<Position> pos;
  std::size_t n_ch, n;
};

// Smooth scalp fields of a few sources plus small sensor noise; `bad` rows become independent noise.
Recording make_recording(std::size_t n_ch, std::size_t n, double srate, std::vector<std::size_t> bad,
                         std::uint32_t seed = 3) {
  tavrin::rng::Mt19937 g(seed);
  Recording r{std::vector<double>(n_ch * n, 0.0), {}, n_ch, n};
  for (std::size_t c = 0; c < n_ch; ++c)
    r.pos.push_back(*tavrin::interpolate::montage::standard_1020_position(kNames[c]));
  const double dirs[4][3] = {{0, 1, 0.3}, {1, 0, 0.5}, {-1, -0.5, 0.4}, {0, -1, 0.2}};
  const double freqs[4] = {6.0, 10.0, 17.0, 23.0};
  for (int s = 0; s < 4; ++s) {
    const double norm = std::sqrt(dirs[s][0] * dirs[s][0] + dirs[s][1] * dirs[s][1] + dirs[s][2] * dirs[s][2]);
    for (std::size_t c = 0; c < n_ch; ++c) {
      const auto& p = r.pos[c];
      // Dividing by the length of the position leaves only its direction, so electrodes at
      // different radii are treated alike. A position at the origin would divide by zero here.
      const double pn = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      const double cosang = (p[0] * dirs[s][0] + p[1] * dirs[s][1] + p[2] * dirs[s][2]) / (pn * norm);
      // The gain falls smoothly with the angle from the source, from exp(2), about 7.4, to
      // exp(-2), about 0.14. Nearby electrodes therefore record similar mixtures, which is what
      // makes them predictable.
      const double gain = std::exp(2.0 * cosang);
      for (std::size_t t = 0; t < n; ++t)
        r.data[c * n + t] +=
            10e-6 * gain * std::sin(2 * M_PI * freqs[s] * t / srate + 0.7 * s + 0.1 * std::sin(0.001 * t));
    }
  }
  for (std::size_t c = 0; c < n_ch; ++c) {
    const bool is_bad = std::find(bad.begin(), bad.end(), c) != bad.end();
    for (std::size_t t = 0; t < n; ++t) {
      // The draw happens for bad channels too, so the choice of bad channels does not shift the
      // noise of the others.
      const double noise = (g.next_f64() - 0.5) * 1e-6;
      // Assignment instead of addition discards the source signal. For draws in [0, 1) the factor
      // 60 turns noise of ±0.5e-6 into ±30e-6, similar in size to the sources, so the channel does
      // not stand out by being weak.
      if (is_bad)
        r.data[c * n + t] = 60.0 * noise;
      else
        r.data[c * n + t] += noise;
    }
  }
  return r;
}

}  // namespace

TEST(Ransac, ArgumentChecks) {
  std::vector<Position> pos(4, Position{0.05, 0.0, 0.05});
  // Rows of 400 samples are longer than the 303 refused further down, so the cases before that one
  // fail for their own reason.
  std::vector<double> x(4 * 400, 1.0);
  bc::RansacConfig cfg;
  EXPECT_EQ(bc::find_bad_by_ransac(x, 4, pos, cfg, NAN).error().kind(), tavrin::TavrinError::Kind::InvalidSamplingRate);
  // The data holds 4 * 400 = 1600 values, so a channel count of 0 is reported as a dimension
  // mismatch. With empty data, as two lines below, the error is an invalid parameter instead.
  EXPECT_EQ(bc::find_bad_by_ransac(x, 0, pos, cfg, 250).error(), tavrin::TavrinError::dimension_mismatch(1600, 0));
  EXPECT_EQ(bc::find_bad_by_ransac(x, 3, pos, cfg, 250).error(), tavrin::TavrinError::dimension_mismatch(1600, 3));
  EXPECT_EQ(bc::find_bad_by_ransac({}, 0, {}, cfg, 250).error().kind(), tavrin::TavrinError::Kind::InvalidParameter);
  EXPECT_EQ(bc::find_bad_by_ransac(x, 4, std::span(pos).first(3), cfg, 250).error().to_string(),
            "Invalid parameter: positions length 3 does not match n_channels 4");
  // Working on a copy keeps cfg at its defaults for the later cases, so a case differs from them
  // in one field.
  auto bad_prop = cfg;
  bad_prop.sample_prop = 1.5;
  EXPECT_EQ(bc::find_bad_by_ransac(x, 4, pos, bad_prop, 250).error().to_string(),
            "Invalid parameter: sample_prop must be in [0, 1], got 1.5");
  EXPECT_EQ(bc::find_bad_by_ransac({}, 4, pos, cfg, 250).error().kind(), tavrin::TavrinError::Kind::InvalidParameter);
  auto no_draws = cfg;
  no_draws.n_samples = 0;
  EXPECT_EQ(bc::find_bad_by_ransac(x, 4, pos, no_draws, 250).error().kind(),
            tavrin::TavrinError::Kind::InvalidParameter);
  // Rows of 303 samples cannot take the odd extension of the low-pass; at 100 Hz there is no low-pass.
  std::vector<double> short_rows(4 * 303, 1.0);
  EXPECT_EQ(bc::find_bad_by_ransac(short_rows, 4, pos, cfg, 250).error().kind(),
            tavrin::TavrinError::Kind::InvalidParameter);
  // Rates whose 90/100 Hz knots collapse would give NaN taps and "nothing bad".
  for (double rate : {100.05, 95000.0})
    EXPECT_EQ(bc::filter_design(rate).error().kind(), tavrin::TavrinError::Kind::InvalidParameter) << rate;
  EXPECT_EQ(bc::find_bad_by_ransac(x, 4, pos, cfg, 100.05).error().kind(), tavrin::TavrinError::Kind::InvalidParameter);
}

TEST(Ransac, TooFewChannelMessages) {
  struct Case {
    std::size_t n_ch;
    double prop;
    std::string msg;
  };
  // The 16 in the first message is 4 / 0.25. With a proportion of 0 no finite minimum exists, and
  // the text carries the largest signed 64-bit integer. With a proportion of 1 the sample would
  // use all 16 channels and leave none to predict, hence the 17.
  const std::vector<Case> cases = {
      {10, 0.25,
       "Too few channels in the original data to reliably perform RANSAC(minimum 16 for a sample size of 25%)."},
      {16, 0.0,
       "Too few channels in the original data to reliably perform RANSAC(minimum 9223372036854775807 for a sample size "
       "of 0%)."},
      {16, 1.0,
       "Too many noisy channels in the data to reliably perform RANSAC (only 16 good channels remaining, need at least "
       "17)."},
  };
  for (const auto& c : cases) {
    auto r = make_recording(c.n_ch, 2000, 250, {});
    bc::RansacConfig cfg;
    cfg.sample_prop = c.prop;
    auto res = bc::find_bad_by_ransac(r.data, r.n_ch, r.pos, cfg, 250);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), tavrin::TavrinError::Kind::TooFewChannels);
    EXPECT_EQ(res.error().to_string(), c.msg);
  }
  auto r14 = make_recording(14, 2000, 250, {});  // 3.5 rounds to 4: allowed
  EXPECT_TRUE(bc::find_bad_by_ransac(r14.data, 14, r14.pos, bc::RansacConfig{}, 250));
}

TEST(Ransac, LowPassDesignPassesBelow90AndStopsAbove100) {
  auto taps = bc::filter_design(500.0);
  ASSERT_TRUE(taps);
  ASSERT_EQ(taps->size(), 101u);
  auto gain = [&](double f) {
    std::complex<double> h = 0;
    // Sums the taps against a complex exponential, which gives the filter's response at f for a
    // rate of 500 Hz.
    for (std::size_t i = 0; i < taps->size(); ++i) h += (*taps)[i] * std::polar(1.0, -2 * M_PI * f * i / 500.0);
    return std::abs(h);
  };
  EXPECT_NEAR(gain(0), 1.0, 1e-3);
  EXPECT_NEAR(gain(40), 1.0, 3e-2);
  EXPECT_LT(gain(130), 1e-2);
  // The 101 taps mirror around index 50, so comparing i with 100 - i for the first 50 covers the
  // pairs; the middle tap has no partner.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_NEAR((*taps)[i], (*taps)[100 - i], 1e-12);  // linear phase
}

TEST(Ransac, WindowCountsAndUnusableChannels) {
  const double srate = 100;  // no low-pass
  bc::RansacConfig cfg;
  cfg.do_detrend = false;
  cfg.corr_window_secs = 1.0;
  // 100 samples at 100 Hz equal one window of 1 s, yet no window is expected: one that ends
  // exactly at the end of the data is not counted. For the same reason 200 samples give one
  // window, not two. Having no windows is a success with empty results, not an error.
  auto exact = make_recording(20, 100, srate, {});
  auto r0 = bc::find_bad_by_ransac(exact.data, 20, exact.pos, cfg, srate);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->n_windows, 0u);
  EXPECT_TRUE(r0->correlations.empty() && r0->bad_indices.empty());
  auto one = make_recording(20, 200, srate, {});
  auto r1 = bc::find_bad_by_ransac(one.data, 20, one.pos, cfg, srate);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->n_windows, 1u);

  auto rec = make_recording(20, 1000, srate, {});
  for (std::size_t t = 0; t < 1000; ++t) rec.data[3 * 1000 + t] = 2e-6;  // flat
  // A single NaN sample is enough to make channel 5 unusable.
  rec.data[5 * 1000 + 17] = NAN;
  rec.pos[3] = {NAN, 0, 0};  // only usable channels' positions are checked
  auto r = bc::find_bad_by_ransac(rec.data, 20, rec.pos, cfg, srate);
  ASSERT_TRUE(r);
  // Correlations are stored window by window, so channel c of window w is at w * 20 + c. Unusable
  // channels are given 1.0, which keeps them from looking badly predicted.
  for (std::size_t w = 0; w < r->n_windows; ++w) {
    EXPECT_EQ(r->correlations[w * 20 + 3], 1.0);
    EXPECT_EQ(r->correlations[w * 20 + 5], 1.0);
  }
  // Channel 4 has usable data, so its NaN position is an error, whereas the one on flat channel 3
  // was ignored.
  rec.pos[4] = {NAN, 0, 0};
  EXPECT_EQ(bc::find_bad_by_ransac(rec.data, 20, rec.pos, cfg, srate).error().to_string(),
            "Invalid parameter: Found NaN in channel positions. Did you supply a montage for the raw data?");
}

TEST(Ransac, FindsPlantedBadChannelsOnOneAndEightThreads) {
  const double srate = 250;
  // 250 * 30 samples are 30 s of data.
  auto rec = make_recording(32, 250 * 30, srate, {7, 21});
  bc::RansacConfig cfg;
  std::vector<bc::RansacResult> runs;
  for (int threads : {1, 8}) {
    // Scoped to one pass of the loop, so the first limit is lifted before the next one is set.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    auto r = bc::find_bad_by_ransac(rec.data, 32, rec.pos, cfg, srate);
    ASSERT_TRUE(r) << r.error().to_string();
    runs.push_back(std::move(*r));
  }
  EXPECT_EQ(runs[0].bad_indices, (std::vector<std::size_t>{7, 21}));
  EXPECT_EQ(runs[0].bad_indices, runs[1].bad_indices);
  // Exact equality means neither the random draws nor the sums may depend on how the work is split
  // between threads.
  EXPECT_EQ(runs[0].correlations, runs[1].correlations);
  // The loop below indexes correlations by c alone, so it looks at window 0 and not at the later
  // ones.
  EXPECT_EQ(runs[0].n_windows, 5u);
  // Clean channels correlate well with their prediction.
  for (std::size_t c = 0; c < 32; ++c)
    if (c != 7 && c != 21) { EXPECT_GT(runs[0].correlations[c], 0.9) << c; }
}

#include "driver_ops.hpp"
namespace {
const clean_test::RegisterOp taps_op("ransac_taps", [](const std::filesystem::path& dir, const clean_test::Params& p) {
  // A rate the design refuses yields the error text and no out.f64.
  auto t = bc::filter_design(p.num("srate"));
  if (!t) return t.error().to_string();
  clean_test::write_f64(dir / "out.f64", *t);
  return std::string();
});
}  // namespace
