/*
 * Checks the signal quality measure: its argument errors, the mapping of index values to classes
 * and labels, its treatment of unusable channels and the estimate of the line frequency. The
 * registered operation writes the per-channel results and the line frequency used to separate
 * files. Synthetic signals with a known mains tone serve as input where the frequency matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "driver_ops.hpp"
#include "line_signals.hpp"
#include "tavrin/quality.hpp"

namespace q = tavrin::quality;

namespace {

const clean_test::RegisterOp quality_op("quality", [](const std::filesystem::path& dir, const clean_test::Params& p) {
  const auto x = clean_test::read_f64(dir / "x.f64");
  std::optional<double> lf;
  if (p.has("line_freq")) lf = p.num("line_freq");
  auto r = q::get_quality(x, p.count("n_ch"), p.num("fs"), lf, p.num("scale"), 2'800'000.0, 250.0, 100.0);
  if (!r) return r.error().to_string();
  clean_test::write_f64(dir / "qi.f64", r->qi);
  clean_test::write_f64(dir / "offset.f64", r->offset);
  clean_test::write_f64(dir / "main.f64", r->main_noise);
  clean_test::write_f64(dir / "line.f64", r->line_noise);
  // The frequency is a single number for the whole recording, written as a one-element array so it
  // is read like the others.
  clean_test::write_f64(dir / "lf.f64", {r->line_freq});
  return std::string();
});

}  // namespace

TEST(Quality, ArgumentChecksInOrder) {
  std::vector<double> x(10, 1e-6);
  EXPECT_EQ(q::get_quality(x, 0, 250).error().to_string(), "Number of channels must be positive, got 0");
  EXPECT_EQ(q::get_quality(x, 1, 0).error().to_string(), "Invalid sampling rate: 0 (must be > 0)");
  EXPECT_EQ(q::get_quality(x, 3, 250).error().to_string(),
            "Invalid input dimensions: data length 10 is not divisible by 3 channels");
  // Ten values over ten channels divide evenly but leave one sample each, so the length check is
  // the one that fails.
  EXPECT_EQ(q::get_quality(x, 10, 250).error().to_string(), "Data segment too short: 1 samples, minimum required is 2");
  // The element type is deduced from the first entry, so only that one has to spell out std::pair.
  for (auto [v, text] : {std::pair{0.0, "0"}, {-1.0, "-1"}, {NAN, "NaN"}, {INFINITY, "inf"}})
    EXPECT_EQ(q::get_quality(x, 1, 250, v, 1e6, 2.8e6, 250, 100).error().to_string(),
              std::string("Invalid parameter: line_freq must be finite and positive, got ") + text);
}

TEST(Quality, ClassesAtTheBoundaries) {
  EXPECT_EQ(q::qi_class(0.5499999), 0);
  // The lower bound of a class belongs to it: 0.55 is already class 1 and 0.85 class 2. NaN and
  // minus infinity fall outside the scale and count as invalid rather than good.
  EXPECT_EQ(q::qi_class(0.55), 1);
  EXPECT_EQ(q::qi_class(0.85), 2);
  EXPECT_EQ(q::qi_class(NAN), 3);
  EXPECT_EQ(std::string(q::qi_label(-INFINITY)), "invalid");
  EXPECT_EQ(std::string(q::qi_label(0.1)), "good");
}

TEST(Quality, NonFiniteAndConstantChannels) {
  const std::size_t n = 1000;
  auto s = clean_test::make_line_signal(3, n, 250, 50.0, 1.0);
  for (double& v : s.noisy) v *= 20e-6;
  // This row is written after the scaling above, so its value stays 5e-6.
  for (std::size_t t = 0; t < n; ++t) s.noisy[2 * n + t] = 5e-6;  // constant: flat band below 2
  // One NaN must invalidate the whole of channel 1 while channels 0 and 2 still get finite
  // results.
  s.noisy[n + 10] = NAN;
  auto r = q::get_quality(s.noisy, 3, 250);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isnan(r->qi[1]) && std::isnan(r->offset[1]) && std::isnan(r->line_noise[1]));
  EXPECT_EQ(r->classes[1], 3);
  EXPECT_EQ(r->labels[1], "invalid");
  // A constant channel is measurable, so it gets the index 1.0 and the label bad, not invalid.
  EXPECT_EQ(r->qi[2], 1.0);
  EXPECT_EQ(r->labels[2], "bad");
  EXPECT_TRUE(std::isfinite(r->qi[0]));

  std::vector<double> all_nan(2 * n, NAN);
  auto z = q::get_quality(all_nan, 2, 250);
  ASSERT_TRUE(z);
  // With no usable channel to estimate from, the line frequency falls back to 50 and the call
  // still succeeds.
  EXPECT_EQ(z->line_freq, 50.0);
  EXPECT_EQ(z->classes, (std::vector<std::uint8_t>{3, 3}));
}

TEST(Quality, LineFrequencyEstimate) {
  for (double f : {50.0, 60.0}) {
    auto s = clean_test::make_line_signal(4, 2500, 250, f, 2.0);
    EXPECT_EQ(*q::estimate_line_noise_freq(s.noisy, 4, 250), f);
  }
  auto s = clean_test::make_line_signal(2, 1000, 100, 60.0, 2.0);
  EXPECT_EQ(*q::estimate_line_noise_freq(s.noisy, 2, 100), 50.0);  // neither candidate below fs/2
  // Empty data with a positive channel count gives the fallback of 50, unlike a channel count of
  // 0, which is an error below.
  EXPECT_EQ(*q::estimate_line_noise_freq({}, 3, 250), 50.0);
  std::vector<double> one{1.0, 2.0};
  // Two values over two channels leave one sample each, too little for an estimate, so 50 is
  // returned again.
  EXPECT_EQ(*q::estimate_line_noise_freq(one, 2, 250), 50.0);
  EXPECT_EQ(q::estimate_line_noise_freq(one, 0, 250).error().kind(), tavrin::TavrinError::Kind::InvalidChannelCount);
}
