/*
 * Checks the IIR notch filter through its argument errors, the frequency response of its band-stop
 * design and the filtering of whole recordings. The design is tested separately by evaluating its
 * second-order sections on the unit circle. The registered operation runs the filter on data read
 * from files and returns the error text when it fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <optional>
#include <vector>

#include "driver_ops.hpp"
#include "tavrin/mne_notch.hpp"

namespace notch = tavrin::mne_notch;

namespace {

const clean_test::RegisterOp notch_op("notch_iir", [](const std::filesystem::path& dir, const clean_test::Params& p) {
  const auto x = clean_test::read_f64(dir / "x.f64");
  std::optional<double> width;
  // A missing parameter leaves the optional empty, which makes the library choose the width
  // itself; passing 0 would instead ask for a width of zero.
  if (p.has("notch_width")) width = p.num("notch_width");
  auto r = notch::notch_filter_iir(x, p.count("n_ch"), p.num("srate"), p.num("freq"), width, p.num("trans"));
  if (!r) return r.error().to_string();
  clean_test::write_f64(dir / "out.f64", *r);
  return std::string();
});

struct ErrCase {
  double srate, freq;
  std::optional<double> width;
  double trans;
  std::size_t n_ch, len;
  std::string error;
};

}  // namespace

TEST(MneNotch, ArgumentChecksInOrder) {
  // An absent width becomes freq / 200, and the edges lie at freq ± (width / 2 + trans / 2). For
  // 0.4 Hz the width is 0.002 and the lower edge 0.4 - 0.001 - 0.5 = -0.101; for 50 Hz the width
  // is 0.25 and the upper edge 50 + 0.125 + 0.5 = 50.625. In the last row width and transition are
  // both 0, so both edges fall on 50 / 500 = 0.1 and the band is empty.
  const std::vector<ErrCase> cases = {
      {1000, 50, {}, 1, 0, 0, "Number of channels must be positive, got 0"},
      {0, 50, {}, 1, 1, 10, "Invalid sampling rate: 0 (must be > 0)"},
      {NAN, 50, {}, 1, 1, 10, "Invalid sampling rate: NaN (must be > 0)"},
      {1000, 50, {}, 1, 3, 10, "Invalid input dimensions: data length 10 is not divisible by 3 channels"},
      {1000, 50, {}, 1, 1, 0, "Invalid input dimensions: data length 0 is not divisible by 1 channels"},
      {1000, 0, {}, 1, 1, 10, "Invalid parameter: notch frequency 0 must be positive"},
      {1000, 50, -1.0, 1, 1, 10, "Invalid parameter: notch_width -1 must be >= 0"},
      {1000, 50, NAN, 1, 1, 10, "Invalid parameter: notch_width NaN must be >= 0"},
      {1000,
       0.4,
       {},
       1,
       1,
       10,
       "Invalid parameter: notch lower edge -0.10099999999999998 must be > 0 (freq=0.4, width=0.002, trans=1)"},
      {100, 50, {}, 1, 1, 10, "Invalid parameter: notch upper edge 50.625 must be < Nyquist (50)"},
      // A negative or non-finite transition band is refused by its name, before any edge is computed.
      {1000, 50, 0.5, -1, 1, 10, "Invalid parameter: trans_bandwidth -1 must be finite and >= 0"},
      {1000, 50, 0.5, NAN, 1, 10, "Invalid parameter: trans_bandwidth NaN must be finite and >= 0"},
      {1000, 50, 0.0, 0.0, 1, 10, "Invalid parameter: notch band edges must satisfy 0 < 0.1 < 0.1 < 1 (normalised)"},
  };
  for (const auto& c : cases) {
    std::vector<double> x(c.len, 1.0);
    auto r = notch::notch_filter_iir(x, c.n_ch, c.srate, c.freq, c.width, c.trans);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  std::vector<double> x(10, 1.0);
  // Zero width alone is accepted, because the transition of 1 still separates the edges: 49.5 and
  // 50.5.
  EXPECT_TRUE(notch::notch_filter_iir(x, 1, 1000, 50, 0.0, 1.0));
}

TEST(MneNotch, DesignHasUnitGainAwayFromTheNotchAndZerosOnTheCircle) {
  const double srate = 1000, nyq = 500;
  // These are the edges for 50 Hz with the default width and a transition of 1, divided by Nyquist
  // as the design expects: 0.09875 and 0.10125.
  auto sos = notch::design_bandstop(49.375 / nyq, 50.625 / nyq);
  ASSERT_TRUE(sos);
  ASSERT_EQ(sos->size(), 4u);
  auto response = [&](double f) {
    const std::complex<double> z = std::polar(1.0, 2 * M_PI * f / srate);
    std::complex<double> h = 1.0;
    // The sections are cascaded, so their responses multiply. A section holds b0, b1, b2, a1, a2
    // with a0 = 1 implied. For a conjugate pole pair a2 is the squared pole radius, which is why
    // the last loop compares index 4 to order the sections.
    for (const auto& s : *sos) h *= (s[0] + s[1] / z + s[2] / (z * z)) / (1.0 + s[3] / z + s[4] / (z * z));
    return std::abs(h);
  };
  EXPECT_NEAR(response(0), 1.0, 1e-9);
  EXPECT_NEAR(response(499.999999), 1.0, 1e-6);
  EXPECT_LT(response(50.0), 1e-6);
  // Poles approach the unit circle from section 0 to section 3.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_LE((*sos)[i - 1][4], (*sos)[i][4]);
}

TEST(MneNotch, SequentialAndParallelRowsAgreeAndOneSampleWorks) {
  const std::size_t n = 3000;
  std::vector<double> x4(4 * n);
  for (std::size_t c = 0; c < 4; ++c)
    for (std::size_t t = 0; t < n; ++t)
      x4[c * n + t] = std::sin(2 * M_PI * 50 * t / 1000.0) + 0.1 * c * std::cos(0.01 * t);
  auto r4 = notch::notch_filter_iir(x4, 4, 1000, 50, std::nullopt, 1.0);
  // In row-major data the first 3 * n values are the first three channels, so both calls filter
  // the same rows.
  auto r3 = notch::notch_filter_iir(std::span<const double>(x4).first(3 * n), 3, 1000, 50, std::nullopt, 1.0);
  ASSERT_TRUE(r4 && r3);
  // Exact equality: a row's output may not depend on how many rows are filtered with it. ASSERT
  // stops at the first mismatch instead of printing up to 9000.
  for (std::size_t i = 0; i < 3 * n; ++i) ASSERT_EQ((*r4)[i], (*r3)[i]);
  std::vector<double> one{2.5};
  auto r1 = notch::notch_filter_iir(one, 1, 1000, 50, std::nullopt, 1.0);
  ASSERT_TRUE(r1);
  EXPECT_TRUE(std::isfinite((*r1)[0]));
}
