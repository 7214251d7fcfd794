// The accuracy guard of the filter design. This file is also built with -mlong-double-64 (the width
// long double has on arm64 macOS and MSVC), together with the design itself: every verdict below
// must come out the same there.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "tavrin/filter/filter.hpp"

using namespace tavrin::filter;

namespace {

#ifdef TAVRIN_LONG_DOUBLE_64
static_assert(LDBL_MANT_DIG == DBL_MANT_DIG, "this variant must have a long double no wider than double");
#endif

struct Design {
  FilterType kind;
  std::uint64_t order;
  double lo, hi;  // hi 0: a single-edge kind
  bool accepted;
};

FilterBuilder builder(const Design& d) {
  FilterBuilder b(d.kind, d.order, 250.0, d.lo);
  if (d.hi > 0.0) b.cutoff_high(d.hi);
  return b;
}

// White noise through the sections in double, against the same sections in long double.
double long_double_error(const std::vector<Biquad>& sections, std::size_t len) {
  struct State {
    long double z1 = 0, z2 = 0;
  };
  std::vector<Biquad> d(sections);
  std::vector<State> e(sections.size());
  double err = 0.0, peak = 0.0;
  std::uint64_t lcg = 12345;
  for (std::size_t i = 0; i < len; ++i) {
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    const double x = static_cast<double>(lcg >> 11) * 0x1.0p-52 - 1.0;
    double y = x;
    for (Biquad& s : d) y = s.step(y);
    long double v = x;
    for (std::size_t k = 0; k < sections.size(); ++k) {
      const Biquad& c = sections[k];
      const long double out = v * c.b0 + e[k].z1;
      e[k].z1 = e[k].z2 + (v * c.b1 - out * c.a1);
      e[k].z2 = v * c.b2 - out * c.a2;
      v = out;
    }
    err = std::max(err, static_cast<double>(std::fabs(static_cast<long double>(y) - v)));
    peak = std::max(peak, static_cast<double>(std::fabs(v)));
  }
  return err / peak;
}

}  // namespace

// Accepted where the cascade stays within 1e-9 of its exact output, refused where it does not, with
// SciPy's own sections as the yardstick: narrow bands that SciPy runs within 1e-9 are accepted up to
// order 64, and the two designs a long double as wide as double once let through are refused.
TEST(FilterGuard, VerdictsOnDesigns) {
  using enum FilterType;
  const Design cases[] = {
      {LowPass, 64, 40.0, 0, true},
      {LowPass, 8, 0.01, 0, true},
      {HighPass, 4, 0.01, 0, true},
      {HighPass, 64, 0.5, 0, true},
      {BandPass, 4, 1.0, 40.0, true},
      // Narrow bands SciPy runs within 1e-9 (its sections: 1e-12 to 7e-11).
      {BandPass, 45, 8.0, 12.0, true},
      {BandPass, 64, 8.0, 12.0, true},
      {BandPass, 64, 49.9, 50.1, true},
      {BandStop, 34, 48.0, 52.0, true},
      {BandStop, 64, 48.0, 52.0, true},
      {BandStop, 64, 49.9, 50.1, true},
      // Where SciPy's sections stray by 4e-7 and more.
      {BandPass, 64, 0.1, 0.3, false},
      {BandPass, 64, 124.0, 124.9, false},
      {BandStop, 40, 0.2, 1.0, false},
      // A 60 Hz unit sine came out of these at 1.6e19 and 1.3e10 where long double was double.
      {BandStop, 44, 120.0, 124.9, false},
      {BandStop, 29, 1.0, 100.0, false},
  };
  for (const Design& d : cases) {
    SCOPED_TRACE(debug_string(d.kind) + " order " + std::to_string(d.order) + " " + std::to_string(d.lo) + "-" +
                 std::to_string(d.hi));
    auto f = builder(d).build();
    EXPECT_EQ(static_cast<bool>(f), d.accepted) << (f ? "accepted" : f.error().to_string());
    if (!f) {
      EXPECT_NE(f.error().to_string().find("cannot be run accurately"), std::string::npos) << f.error().to_string();
    }
  }
}

// The measure itself: exact arithmetic scores 0, and what it reports is what a wider reference
// measures too (where this build has one).
TEST(FilterGuard, MeasuresTheRoundingOfTheCascade) {
  // Every step exact in double: a gain of 0.5 and a pure delay.
  const std::vector<Biquad> exact = {{0.5, 0.0, 0.0, 0.0, 0.0, 0, 0}, {0.0, 1.0, 0.0, 0.0, 0.0, 0, 0}};
  EXPECT_EQ(detail::cascade_rounding_error(exact, 4096), 0.0);
  EXPECT_TRUE(detail::check_accuracy(exact));

  const auto sections = [](FilterType t, std::uint64_t order, double lo, double hi) {
    auto f = FilterBuilder(t, order, 250.0, lo, hi).build();
    return f ? f->sections : std::vector<Biquad>{};
  };
  const auto near = sections(FilterType::BandPass, 20, 8.0, 12.0);
  ASSERT_FALSE(near.empty());
  const double dd = detail::cascade_rounding_error(near, 20000);
  EXPECT_GT(dd, 0.0);
  EXPECT_LE(dd, detail::kAccuracy);
  if constexpr (LDBL_MANT_DIG > DBL_MANT_DIG + 8) {
    // Another probe, the same size of error: within a factor of 3 of the long double measure.
    const double ld = long_double_error(near, 20000);
    EXPECT_GT(dd, ld / 3) << ld;
    EXPECT_LT(dd, ld * 3) << ld;
  }
  // A section on the unit circle is refused whatever the probe says.
  const std::vector<Biquad> marginal = {{1.0, 0.0, 0.0, 0.0, 1.0, 0, 0}};
  auto verdict = detail::check_accuracy(marginal);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().to_string(), "Invalid parameter: a section has a pole on or outside the unit circle");
}
