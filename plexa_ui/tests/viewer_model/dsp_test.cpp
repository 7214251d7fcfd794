// Display helpers: the filter design's sections, ATAR with reflected edges, unit factors, the
// linear quantile (against numpy.quantile) and the sweep's rotation and padding.
#include "python_ref.hpp"
#include "viewer/signal/dsp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

using namespace plexa::viewer;
using namespace plexa::viewer::signal;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(CausalTemplate, Sections) {
  // Seven sections are six for the band and one for the notch. The notch stands last, so back()
  // below reads it.
  auto f = build_causal_template(std::pair{1.0, 40.0}, true, 250.0, 50.0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sections.size(), 7u);
  EXPECT_EQ(f->filter_type, tavrin::filter::FilterType::BandPass);
  const auto& n = f->sections.back();
  // In the notch formula alpha is sin(w0) / (2 * Q), so the divisor 60 means Q = 30. Here w0 is
  // 0.4 pi, alpha about 0.01585 and b0 about 0.9844.
  const double w0 = 50.0 * 2.0 * M_PI / 250.0, alpha = std::sin(w0) / 60.0;
  EXPECT_DOUBLE_EQ(n.b0, 1.0 / (1.0 + alpha));
  EXPECT_DOUBLE_EQ(n.b1, -2.0 * std::cos(w0) / (1.0 + alpha));
  EXPECT_EQ(n.b1, n.a1);
  EXPECT_EQ(n.b0, n.b2);
  EXPECT_DOUBLE_EQ(n.a2, (1.0 - alpha) / (1.0 + alpha));
  EXPECT_EQ(build_causal_template(std::pair{1.0, 40.0}, false, 250.0, 50.0)->sections.size(), 6u);
  // Half the rate is 125 Hz, so an upper edge of 200 Hz refuses the whole design although the
  // notch alone would be valid. A lower edge of 0 does the same.
  EXPECT_FALSE(build_causal_template(std::pair{1.0, 200.0}, true, 250.0, 50.0));
  EXPECT_FALSE(build_causal_template(std::pair{0.0, 40.0}, true, 250.0, 50.0));
  EXPECT_EQ(build_causal_template(std::nullopt, true, 250.0, 50.0)->sections.size(), 1u);
  // A notch at exactly half the rate is already refused.
  EXPECT_FALSE(build_causal_template(std::nullopt, true, 250.0, 125.0));
  EXPECT_FALSE(build_causal_template(std::nullopt, true, 250.0, 0.0));
  EXPECT_FALSE(build_causal_template(std::nullopt, false, 250.0, 50.0));
}

TEST(AtarEdgePadded, ReflectsAndAligns) {
  AtarParams p;
  auto cfg = p.config(64.0, 0.5, 1.0);  // window 192 samples
  ASSERT_TRUE(cfg);
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  std::vector<double> x(300);
  for (auto& v : x) v = g(rng);
  x[150] = 40.0;  // a spike to remove
  auto out = atar_edge_padded(x, *cfg);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), x.size());
  // The same through the library on a hand-built reflection.
  std::size_t pad = cfg->winsize / 2;
  std::vector<double> padded;
  // The mirror leaves out the edge sample itself: with pad 96 the left part runs from x[96] to
  // x[1] and the right part from x[298] down to x[203], 492 samples in all.
  for (std::size_t i = pad; i >= 1; --i) padded.push_back(x[i]);
  padded.insert(padded.end(), x.begin(), x.end());
  for (std::size_t i = 0; i < pad; ++i) padded.push_back(x[x.size() - 2 - i]);
  auto whole = tavrin::atar::run_atar(tavrin::atar::AtarPlan(*cfg), padded, 1);
  ASSERT_TRUE(whole);
  // Equality is exact, so both ways must run on the same padded samples and cut at the same
  // offset.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ((*out)[i], (*whole)[pad + i]) << i;
  EXPECT_LT(std::abs((*out)[150]), 40.0);

  EXPECT_EQ(atar_edge_padded({}, *cfg)->size(), 0u);
  std::vector<double> one = {2.0};
  auto single = atar_edge_padded(one, *cfg);  // pad 0
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 1u);
  std::vector<double> bad = x;
  bad[3] = kNaN;
  EXPECT_FALSE(atar_edge_padded(bad, *cfg));
}

TEST(UnitScale, Table) {
  struct Case {
    const char* unit;
    double want;
  };
  // The unit counts as a whole, after trimming and without regard to case: "mv2" is not taken for
  // mV. Text that matches no unit keeps the factor 1.
  for (auto c :
       {Case{"uV", 1e-6}, Case{"UV", 1e-6}, Case{" microvolts ", 1e-6}, Case{"mV", 1e-3}, Case{"MilliVolt", 1e-3},
        Case{"V", 1.0}, Case{"a.u.", 1.0}, Case{"\u00b5V", 1.0}, Case{"", 1.0}, Case{"mv2", 1.0}})
    EXPECT_EQ(unit_scale(c.unit), c.want) << c.unit;
}

TEST(QuantileLinear, MatchesNumpyOverFiniteSamples) {
  std::vector<double> scratch;
  std::vector<double> a = {3, kNaN, 1, 2};
  // The finite samples sort to 1, 2, 3, so 0.25 falls at position 0.25 * 2 = 0.5 and reads 1.5.
  // Fractions outside 0 to 1 are clamped, and input with nothing finite gives 0.
  EXPECT_EQ(quantile_linear(a, scratch, 0.5), 2.0);
  EXPECT_EQ(quantile_linear(a, scratch, 0.25), 1.5);
  EXPECT_EQ(quantile_linear(a, scratch, -1), 1.0);
  EXPECT_EQ(quantile_linear(a, scratch, 2), 3.0);
  EXPECT_EQ(quantile_linear(std::vector<double>{kNaN}, scratch, 0.5), 0.0);
  EXPECT_EQ(quantile_linear(std::vector<double>{}, scratch, 0.5), 0.0);

  std::mt19937 rng(11);
  std::normal_distribution<double> g(0.0, 30.0);
  std::vector<std::vector<double>> sets;
  for (std::size_t n : {1u, 2u, 5u, 100u, 1001u, 5000u}) {
    std::vector<double> v(n);
    for (auto& x : v) x = g(rng);
    // Only sets of five or more get bad values, so each set keeps finite samples. In the set of
    // five, three are left, two of them equal.
    if (n > 4) {
      v[1] = kNaN;
      v[3] = std::numeric_limits<double>::infinity();
      v[2] = v[0];  // ties
    }
    sets.push_back(v);
  }
  // The script repeats this list. Its output is read by position, so both lists must keep the same
  // values in the same order.
  const std::vector<double> qs = {0.0, 0.01, 0.1, 0.2, 0.25, 0.49, 0.5, 0.51, 0.8, 0.9, 0.99, 1.0};
  auto dir = plexa::test::temp_home() / "quantile";
  std::filesystem::create_directories(dir);
  // Each file is named by its set's index, and the script counts the directory's entries to know
  // how many to read, so nothing else may lie there.
  for (std::size_t i = 0; i < sets.size(); ++i) plexa::test::write_f64(dir / std::to_string(i), sets[i]);
  std::string script = R"PY(
import numpy as np, os, sys
d = sys.argv[1]
qs = [0.0, 0.01, 0.1, 0.2, 0.25, 0.49, 0.5, 0.51, 0.8, 0.9, 0.99, 1.0]
for i in range(len(os.listdir(d))):
    x = np.fromfile(os.path.join(d, str(i)), dtype="<f8")
    x = x[np.isfinite(x)]
    print(" ".join(repr(float(np.quantile(x, q, method="linear"))) for q in qs))
)PY";
  std::istringstream out(plexa::test::run_python(script, {dir.string()}));
  for (std::size_t i = 0; i < sets.size(); ++i) {
    for (double q : qs) {
      double want = 0;
      out >> want;
      double got = quantile_linear(sets[i], scratch, q);
      EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::abs(want))) << "set " << i << " q " << q;
    }
  }
}

TEST(Sweep, RotateAndPad) {
  std::vector<ChannelTrace> t(3);
  t[0].samples = {1, 2, 3, 4, 5};
  t[0].contact = std::vector<double>{9, 8};
  t[2].samples = {1, 2};
  // The shift wraps at each trace's own length: 7 moves five samples by 2 and two samples by 1.
  // The empty trace must survive a length of zero, and contact values stay unrotated.
  rotate_traces_right(t, 7);
  EXPECT_EQ(t[0].samples, (std::vector<double>{4, 5, 1, 2, 3}));
  EXPECT_EQ(*t[0].contact, (std::vector<double>{9, 8}));
  EXPECT_TRUE(t[1].samples.empty());
  EXPECT_EQ(t[2].samples, (std::vector<double>{2, 1}));
  rotate_traces_right(t, 0);
  EXPECT_EQ(t[0].samples, (std::vector<double>{4, 5, 1, 2, 3}));
  std::vector<double> s = {1, 2};
  // The second argument is the number of NaNs put in front, not a target length: 2 samples become
  // 5.
  left_pad_nan(s, 3);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_TRUE(std::isnan(s[0]) && std::isnan(s[1]) && std::isnan(s[2]));
  EXPECT_EQ(s[3], 1);
  EXPECT_EQ(s[4], 2);
  left_pad_nan(s, 0);
  EXPECT_EQ(s.size(), 5u);
}
