/*
 * Tests the recursive filters: design by FilterBuilder, single sections, streaming and
 * forward-backward use on one or many channels, and the exponential smoothers and notch built
 * beside them. Designs are checked against worked coefficients and through their frequency
 * response, computed here directly from the sections. Running filters are mostly checked against
 * each other with exact equality, since chunked, framed, grouped and one-row-at-a-time paths have
 * to give the same bits. A built filter carries its delay state with it, so the tests keep it as a
 * prototype and run copies. Refusals are compared by their full text or their kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "tavrin/dsp/filters.hpp"
#include "tavrin/filter/filter.hpp"

using namespace tavrin;
using namespace tavrin::filter;

namespace {

// Gain of the cascade at w radians per sample: the product of the section transfer functions at z
// = e^(iw), with numerator and denominator multiplied by z² and a0 taken as 1. At w = 0 a section
// reduces to (b0 + b1 + b2) / (1 + a1 + a2); the order 2 low-pass below gives 0.26982 / 0.26982 =
// 1.
std::complex<double> response(const OnlineFilter& f, double w) {
  const std::complex<double> z = std::polar(1.0, w);
  std::complex<double> h = 1.0;
  for (const auto& s : f.sections) h *= (s.b0 * z * z + s.b1 * z + s.b2) / (z * z + s.a1 * z + s.a2);
  return h;
}

// Repeatable pseudo-random samples from -1.0 to 0.999 in steps of 0.001. The unsigned arithmetic
// wraps by definition, and the shift drops the low bits, which repeat quickly in this kind of
// generator. Different seeds give channels different data, so mixed-up rows would show.
std::vector<double> noise(std::size_t n, unsigned seed = 1) {
  std::vector<double> x(n);
  unsigned s = seed;
  for (auto& v : x) {
    s = s * 1103515245u + 12345u;
    v = static_cast<double>((s >> 8) % 2000) / 1000.0 - 1.0;
  }
  return x;
}

std::string err_text(const TavrinError& e) { return e.to_string(); }

}  // namespace

TEST(FilterBuilder, WorkedCoefficients) {
  auto lp2 = FilterBuilder(FilterType::LowPass, 2, 100.0, 10.0).build();
  ASSERT_TRUE(lp2);
  ASSERT_EQ(lp2->sections.size(), 1u);
  const auto& s = lp2->sections[0];
  EXPECT_NEAR(s.b0, 0.06745527, 1e-8);
  EXPECT_NEAR(s.b1, 0.1349105, 1e-7);
  EXPECT_NEAR(s.b2, 0.06745527, 1e-8);
  EXPECT_NEAR(s.a1, -1.142981, 1e-6);
  EXPECT_NEAR(s.a2, 0.4128016, 1e-7);

  // An odd order puts a first-order section in front, marked by b2 = a2 = 0. It also carries the
  // gain of the whole cascade, which is why the second section has the plain numerator 1, 2, ...
  // At zero frequency the two give about 0.1632 and 6.128, whose product is 1.
  auto lp3 = FilterBuilder(FilterType::LowPass, 3, 250.0, 40.0).build();
  ASSERT_TRUE(lp3);
  ASSERT_EQ(lp3->sections.size(), 2u);
  const auto& f = lp3->sections[0];
  EXPECT_NEAR(f.b0, 0.05789038, 1e-8);
  EXPECT_NEAR(f.b1, 0.05789038, 1e-8);
  EXPECT_EQ(f.b2, 0.0);
  EXPECT_NEAR(f.a1, -0.2905269, 1e-7);
  EXPECT_EQ(f.a2, 0.0);
  const auto& q = lp3->sections[1];
  EXPECT_NEAR(q.b0, 1.0, 1e-12);
  EXPECT_NEAR(q.b1, 2.0, 1e-12);
  EXPECT_NEAR(q.a1, -0.7535373, 1e-7);
  EXPECT_NEAR(q.a2, 0.4063076, 1e-7);
}

TEST(FilterBuilder, UnitGainAtReferenceAngleAndBandStopZeros) {
  const double fs = 250.0, pi = std::numbers::pi;
  struct Case {
    FilterType t;
    std::uint64_t order;
    double lo, hi;
  };
  // The last two are odd and wide or near Nyquist: two real poles that sort apart, yet each section
  // keeps a conjugate pair of zeros on the unit circle.
  const Case cases[] = {
      {FilterType::LowPass, 1, 30, 0},    {FilterType::LowPass, 5, 30, 0},   {FilterType::HighPass, 4, 1, 0},
      {FilterType::HighPass, 3, 0.5, 0},  {FilterType::BandPass, 4, 1, 40},  {FilterType::BandPass, 3, 8, 12},
      {FilterType::BandStop, 2, 48, 52},  {FilterType::BandStop, 5, 45, 55}, {FilterType::BandStop, 3, 120, 124.9},
      {FilterType::BandStop, 5, 10, 100},
  };
  for (const auto& c : cases) {
    FilterBuilder b(c.t, c.order, fs, c.lo);
    if (c.t == FilterType::BandPass || c.t == FilterType::BandStop) b.cutoff_high(c.hi);
    auto f = b.build();
    ASSERT_TRUE(f) << f.error().to_string();
    // The angle where the gain must be 1: zero frequency for low-pass and band-stop, Nyquist for
    // high-pass. For band-pass it is the geometric mean of the edges taken after the tangent
    // warping of the bilinear transform; 8 to 12 Hz at 250 Hz gives 0.2464 rad, or about 9.80 Hz.
    double w0 = 0.0;
    if (c.t == FilterType::HighPass) w0 = pi;
    if (c.t == FilterType::BandPass) w0 = 2 * std::atan(std::sqrt(std::tan(c.lo * pi / fs) * std::tan(c.hi * pi / fs)));
    EXPECT_NEAR(std::abs(response(*f, w0)), 1.0, 1e-12) << debug_string(c.t) << c.order;
    // Counts the first-order sections. Band kinds have twice as many poles as their order, so
    // their poles always pair up and only an odd low-pass or high-pass has one left over.
    std::size_t first_order = 0;
    for (const auto& s : f->sections) first_order += (s.b2 == 0.0 && s.a2 == 0.0);
    const bool odd_lh = (c.t == FilterType::LowPass || c.t == FilterType::HighPass) && c.order % 2 == 1;
    EXPECT_EQ(first_order, odd_lh ? 1u : 0u);
    if (c.t == FilterType::BandStop) {
      const double wc = 2 * std::atan(std::sqrt(std::tan(c.lo * pi / fs) * std::tan(c.hi * pi / fs)));
      for (const auto& s : f->sections) {
        // A pair of zeros at e^(±i·wc) multiplies out to z² - 2·cos(wc)·z + 1, which fixes both
        // ratios whatever gain the section carries.
        EXPECT_NEAR(s.b1 / s.b0, -2 * std::cos(wc), 1e-9);
        EXPECT_NEAR(s.b2 / s.b0, 1.0, 1e-9);
      }
    }
  }
}

TEST(FilterBuilder, Refusals) {
  const double inf = INFINITY, nan = NAN;
  struct Case {
    FilterBuilder b;
    std::string text;
  };
  // The constructor arguments are kind, order, rate, low edge, high edge. Rows with two faults pin
  // down which check comes first: order 0 at rate 0 reports the order. The last row shows that a
  // low-pass with a high edge still has its two edges compared when the strict flag is off.
  const Case cases[] = {
      {FilterBuilder(FilterType::BandPass, 2, 250, 1.0),
       "Invalid parameter: BandPass filter requires both cutoff_low and cutoff_high"},
      {FilterBuilder(FilterType::BandStop, 2, 250, {}, 3.0),
       "Invalid parameter: BandStop filter requires both cutoff_low and cutoff_high"},
      {FilterBuilder(FilterType::LowPass, 0, 0, 10.0), "Invalid parameter: Order must be > 0"},
      // Above the limit, refused by the order before the rate is looked at and before anything is sized by it.
      {FilterBuilder(FilterType::LowPass, 65, 0, 10.0),
       "Invalid parameter: order 65 must be <= 64: a higher order cannot be designed accurately"},
      {FilterBuilder(FilterType::BandPass, UINT64_MAX, 250, 8.0, 12.0),
       "Invalid parameter: order 18446744073709551615 must be <= 64: a higher order cannot be designed accurately"},
      {FilterBuilder(FilterType::LowPass, 2, 0, 10.0), "Invalid sampling rate: 0 (must be > 0)"},
      {FilterBuilder(FilterType::LowPass, 2, -250, 10.0), "Invalid sampling rate: -250 (must be > 0)"},
      {FilterBuilder(FilterType::LowPass, 2, inf, 10.0), "Invalid sampling rate: inf (must be > 0)"},
      {FilterBuilder(FilterType::LowPass, 2, nan, 10.0), "Invalid sampling rate: NaN (must be > 0)"},
      {FilterBuilder(FilterType::LowPass, 2, 250, 125.0), "Invalid parameter: cutoff_low 125 must be in (0, 125)"},
      {FilterBuilder(FilterType::HighPass, 2, 250, 0.0), "Invalid parameter: cutoff_low 0 must be in (0, 125)"},
      {FilterBuilder(FilterType::HighPass, 2, 250, -1.0), "Invalid parameter: cutoff_low -1 must be in (0, 125)"},
      {FilterBuilder(FilterType::HighPass, 2, 250, nan), "Invalid parameter: cutoff_low NaN must be in (0, 125)"},
      {FilterBuilder(FilterType::BandPass, 2, 250, 1.0, inf), "Invalid parameter: cutoff_high inf must be in (0, 125)"},
      {FilterBuilder(FilterType::BandPass, 2, 250, 10.0, 10.0),
       "Invalid parameter: cutoff_low 10 must be < cutoff_high 10"},
      {FilterBuilder(FilterType::LowPass, 2, 250, 1.0, 0.5),
       "Invalid parameter: cutoff_low 1 must be < cutoff_high 0.5"},
  };
  for (const auto& c : cases) {
    // The flag is false so that a high edge on a low-pass gets past the strict refusal and reaches
    // the comparison of the edges.
    auto r = detail::build(c.b, false);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(err_text(r.error()), c.text);
  }
  EXPECT_EQ(detail::build(FilterBuilder().filter_type(FilterType::LowPass).order(2).fs(250), false).error().kind(),
            TavrinError::Kind::InvalidParameter);
}

// Orders the cascade cannot run in double precision for the band are refused, not returned.
TEST(FilterBuilder, HighOrdersOnlyWhereTheCascadeStaysAccurate) {
  auto wide = FilterBuilder(FilterType::LowPass, 64, 250, 40.0).build();
  ASSERT_TRUE(wide) << wide.error().to_string();
  // A low-pass of order 64 pairs its 64 poles into 32 sections, while the band-pass below has 128
  // poles and so 64 sections.
  EXPECT_EQ(wide->sections.size(), 32u);
  auto narrow = FilterBuilder(FilterType::BandPass, 64, 250, 0.1, 0.3).build();
  ASSERT_FALSE(narrow);
  // Only the fixed start of the message is compared, because a measured error figure follows it.
  EXPECT_TRUE(err_text(narrow.error())
                  .starts_with("Invalid parameter: order 64 with cutoffs 0.1 and 0.3 Hz at fs 250 Hz cannot be run "
                               "accurately: its 64 sections lose accuracy to rounding (relative error "))
      << err_text(narrow.error());
  // A cutoff so near 0 that a pole rounds onto the unit circle.
  auto edge = FilterBuilder(FilterType::HighPass, 2, 250, 1e-15).build();
  ASSERT_FALSE(edge);
  EXPECT_EQ(err_text(edge.error()),
            "Invalid parameter: order 2 with cutoff 0.000000000000001 Hz at fs 250 Hz cannot be run accurately: a "
            "section has a pole on or outside the unit circle; use a lower order or cutoffs further apart and from 0 "
            "and fs/2");
  // What every user of the library designs stays accepted, the desktop's display chain included.
  for (double hz : {0.01, 0.1, 0.5, 1.0, 40.0, 100.0, 124.0}) {
    EXPECT_TRUE(FilterBuilder(FilterType::HighPass, 4, 250, hz).build()) << hz;
    EXPECT_TRUE(FilterBuilder(FilterType::LowPass, 8, 250, hz).build()) << hz;
  }
}

TEST(FilterBuilder, CutoffHighOnSingleEdgeKinds) {
  // The module build designs the 1 Hz low-pass; the desktop build refuses cutoff_high outright.
  const FilterBuilder b(FilterType::LowPass, 2, 250, 1.0, 40.0);
  auto lax = detail::build(b, false);
  auto plain = FilterBuilder(FilterType::LowPass, 2, 250, 1.0).build();
  ASSERT_TRUE(lax && plain);
  // Exact equality: the ignored high edge must not influence the design at all.
  EXPECT_EQ(lax->sections[0].b0, plain->sections[0].b0);
  auto strict = detail::build(b, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().to_string(),
            "Invalid parameter: LowPass filter does not accept cutoff_high; use cutoff() or cutoff_low() only");
  // The high edge is also below the low one here, so the strict refusal has to come before the
  // edges are compared.
  EXPECT_EQ(detail::build(FilterBuilder(FilterType::HighPass, 2, 250, 1.0, 0.5), true).error().to_string(),
            "Invalid parameter: HighPass filter does not accept cutoff_high; use cutoff() or cutoff_low() only");
}

TEST(Biquad, Make) {
  // Both faults are present, a NaN and a tiny a0, and the finiteness check has to win.
  EXPECT_EQ(Biquad::make(NAN, 0, 0, 1e-16, 0, 0).error().to_string(),
            "Invalid parameter: Biquad coefficients must all be finite");
  EXPECT_EQ(Biquad::make(1, 0, 0, 1e-16, 0, 0).error().to_string(),
            "Invalid parameter: Biquad denominator a0 is too close to zero");
  // The arguments are b0, b1, b2, a0, a1, a2, and all are divided by a0 = 2: 4 becomes 2, 1
  // becomes 0.5 and 3 becomes 1.5.
  auto b = Biquad::make(2, 4, 6, 2, 1, 3);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->b0, 1.0);
  EXPECT_EQ(b->b1, 2.0);
  EXPECT_EQ(b->b2, 3.0);
  EXPECT_EQ(b->a1, 0.5);
  EXPECT_EQ(b->a2, 1.5);
}

TEST(OnlineFilter, StreamingAndZeroPhase) {
  auto f = FilterBuilder(FilterType::BandPass, 3, 250, 1.0, 40.0).build();
  ASSERT_TRUE(f);
  const auto x = noise(100);
  auto one = x;
  auto g = *f;
  g.process(one);
  auto two = x;
  auto h = *f;
  // The second half continues from the state the first half left behind, so the split must not
  // change a single bit.
  h.process(std::span<double>(two).first(50));
  h.process(std::span<double>(two).subspan(50));
  EXPECT_EQ(one, two);
  auto k = *f;
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(k.process_one(x[i]), one[i]);
  // filtfilt leaves the state reset.
  h.filtfilt(two);
  for (const auto& s : h.sections) EXPECT_TRUE(s.z1 == 0.0 && s.z2 == 0.0);

  // Empty: nothing, not even the state.
  auto e = *f;
  // Gives the filter a non-zero state first; otherwise a reset by the empty call would go
  // unnoticed.
  e.process_one(1.0);
  const auto before = e.sections[0].z1;
  e.filtfilt(std::span<double>());
  EXPECT_EQ(e.sections[0].z1, before);

  // 1..3 samples: one causal pass from zero state.
  for (std::size_t n = 1; n <= 3; ++n) {
    std::vector<double> a(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n)), b = a;
    auto p = *f, q = *f;
    // Leaves old state in p. The result can equal that of the fresh q only if filtfilt clears the
    // state before its single pass.
    p.process_one(5.0);
    p.filtfilt(a);
    q.process(b);
    EXPECT_EQ(a, b);
  }
}

TEST(OnlineFilter, ConstantSurvivesLowPassAndVanishesUnderHighPass) {
  auto lp = FilterBuilder(FilterType::LowPass, 4, 250, 30.0).build();
  std::vector<double> c(300, 3.5);
  // A forward-backward pass that started from zero state would show a transient at both ends, so
  // keeping 3.5 to 1e-12 over the whole row also tests how the edges are started.
  lp->filtfilt(c);
  for (double v : c) EXPECT_NEAR(v, 3.5, 1e-12);
  // 600 values over 2 channels make two rows of 300.
  auto hp = dsp::filters::highpass_zero_phase(std::vector<double>(600, 2.0), 2, 0.5, 250);
  ASSERT_TRUE(hp);
  for (double v : *hp) EXPECT_NEAR(v, 0.0, 1e-12);
  // Rows of 3 samples are too short for two passes, yet the cutoff is still checked here.
  // highpass_filtfilt, tested at the end, returns such rows before looking at it.
  EXPECT_EQ(dsp::filters::highpass_zero_phase(std::vector<double>(6, 2.0), 2, 125, 250).error().to_string(),
            "Invalid parameter: cutoff_low 125 must be in (0, 125)");
}

TEST(MultiChannelFilter, Batches) {
  auto f = FilterBuilder(FilterType::BandPass, 2, 250, 1.0, 40.0).build();
  ASSERT_TRUE(f);
  MultiChannelFilter a(*f, 5), b(*f, 5);
  std::vector<std::vector<double>> ra, rb;
  // Channel 2 is left empty while the others have 400 samples, so a batch has to cope with rows of
  // unequal length.
  for (unsigned c = 0; c < 5; ++c) ra.push_back(noise(c == 2 ? 0 : 400, c + 1));
  rb = ra;
  ASSERT_TRUE(a.process_batch(ra));
  ASSERT_TRUE(b.process_batch_seq(rb));
  EXPECT_EQ(ra, rb);
  for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(a.states[c].state, b.states[c].state);
  // A band-pass of order 2 has two sections, hence two state pairs. The empty row must leave them
  // at zero.
  EXPECT_EQ(a.states[2].state, (std::vector<std::pair<double, double>>(2, {0.0, 0.0})));

  // Channel 0 alone through OnlineFilter gives the same numbers.
  auto single = *f;
  auto r0 = noise(400, 1);
  single.process(r0);
  EXPECT_EQ(r0, ra[0]);

  // Wrong row count: refused, nothing changed.
  auto saved = a.states;
  std::vector<std::vector<double>> three(3, std::vector<double>(10, 1.0));
  MultiChannelFilter four(*f, 4);
  EXPECT_EQ(four.process_batch(three).error().to_string(),
            "Invalid parameter: Input channel count 3 != filter count 4");
  EXPECT_EQ(four.filtfilt_batch(three).error().to_string(),
            "Invalid parameter: Input channel count 3 != filter count 4");

  // Frames equal a batch.
  MultiChannelFilter fr(*f, 2), bt(*f, 2);
  std::vector<std::vector<double>> rows = {noise(20, 3), noise(20, 4)};
  std::vector<std::vector<double>> want = rows;
  ASSERT_TRUE(bt.process_batch_seq(want));
  for (std::size_t k = 0; k < 20; ++k) {
    // A frame is one sample from each channel. State carries over between frames, so 20 frames
    // must reproduce the batch exactly.
    double in[2] = {rows[0][k], rows[1][k]}, out[2];
    ASSERT_TRUE(fr.process_frame(in, out));
    EXPECT_EQ(out[0], want[0][k]);
    EXPECT_EQ(out[1], want[1][k]);
  }
  double three_in[3] = {1, 2, 3}, three_out[3];
  EXPECT_EQ(fr.process_frame(three_in, three_out).error().to_string(),
            "Invalid parameter: frame/out length 3/3 must equal filter count 2");

  // Reset equals fresh.
  fr.reset();
  MultiChannelFilter fresh(*f, 2);
  auto x1 = rows, x2 = rows;
  ASSERT_TRUE(fr.process_batch(x1));
  ASSERT_TRUE(fresh.process_batch(x2));
  EXPECT_EQ(x1, x2);

  // Zero channels.
  MultiChannelFilter none(*f, 0);
  std::vector<std::vector<double>> empty;
  EXPECT_TRUE(none.process_batch(empty));
  EXPECT_TRUE(none.process_frame({}, {}));
}

TEST(MultiChannelFilter, FiltfiltMatchesOnlineFilterAndParallelMatchesSequential) {
  auto f = FilterBuilder(FilterType::HighPass, 3, 250, 0.5).build();
  const std::size_t n = 6, L = 333;
  // Flat block with one row of L samples per channel, laid end to end as filtfilt_channels
  // expects.
  std::vector<double> block;
  for (unsigned c = 0; c < n; ++c) {
    auto r = noise(L, c + 10);
    block.insert(block.end(), r.begin(), r.end());
  }
  auto par = dsp::filters::filtfilt_channels(block, n, *f);
  ASSERT_TRUE(par);
  for (std::size_t c = 0; c < n; ++c) {
    std::vector<double> row(block.begin() + c * L, block.begin() + (c + 1) * L);
    auto g = *f;
    g.filtfilt(row);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), par->begin() + c * L)) << c;
    // The same row as a one-channel call, where there are no neighbouring rows to be grouped with.
    auto seq = dsp::filters::filtfilt_channels(std::span<const double>(block).subspan(c * L, L), 1, *f);
    EXPECT_TRUE(std::equal(seq->begin(), seq->end(), par->begin() + c * L));
  }
  // Groups of four rows run side by side; unequal or very short rows in a group fall back to
  // one row at a time. Every row must still equal its own one-signal filtfilt.
  for (auto lens : {std::vector<std::size_t>{50, 50, 50, 3, 50, 50, 50, 50, 7}, std::vector<std::size_t>{4, 4, 4, 4},
                    std::vector<std::size_t>{5000, 5000, 5000, 4999, 0}}) {
    MultiChannelFilter mc(*f, lens.size());
    std::vector<std::vector<double>> rows, want;
    for (std::size_t i = 0; i < lens.size(); ++i) rows.push_back(noise(lens[i], 40 + static_cast<unsigned>(i)));
    want = rows;
    // The expected rows come from the single-signal filter, each on a new copy so that no state
    // passes from row to row.
    for (auto& r : want) {
      auto g = *f;
      g.filtfilt(r);
    }
    ASSERT_TRUE(mc.filtfilt_batch(rows));
    EXPECT_EQ(rows, want);
    // As with the single filter, the batch must leave zero state behind, on the grouped path as
    // well as on the fallback.
    for (const auto& stt : mc.states) {
      for (const auto& p : stt.state) EXPECT_TRUE(p.first == 0.0 && p.second == 0.0);
    }
  }
  auto bp = FilterBuilder(FilterType::BandPass, 6, 250, 1.0, 40.0).build();  // 6 sections
  // Four equal rows form one full group, here with six sections where the high-pass above has two.
  MultiChannelFilter six(*bp, 4);
  std::vector<std::vector<double>> r6 = {noise(3000, 1), noise(3000, 2), noise(3000, 3), noise(3000, 4)}, w6 = r6;
  for (auto& r : w6) {
    auto g = *bp;
    g.filtfilt(r);
  }
  ASSERT_TRUE(six.filtfilt_batch(r6));
  EXPECT_EQ(r6, w6);
  // 7 values cannot be split into 2 equal rows.
  EXPECT_EQ(dsp::filters::filtfilt_channels(std::vector<double>(7), 2, *f).error().kind(),
            TavrinError::Kind::DimensionMismatch);
  EXPECT_TRUE(dsp::filters::filtfilt_channels({}, 2, *f)->empty());
  // Zero channels is refused even for empty data, while empty data with a valid channel count
  // gives an empty result.
  EXPECT_EQ(dsp::filters::filtfilt_channels({}, 0, *f).error().kind(), TavrinError::Kind::InvalidChannelCount);
}

TEST(ExponentialFilters, Recursions) {
  using namespace dsp::filters;
  const std::vector<double> x = {1, 4, -2, 8, 3};
  // With alpha 1 the average is the current sample itself, so ema returns its input and ewmd, the
  // distance from that average, is exactly 0.
  EXPECT_EQ(*ema(x, 1.0), x);
  const auto d = *ewmd(x, 1.0);
  for (double v : d) EXPECT_EQ(v, 0.0);
  // For constant input both the deviation and the variance are 0. The 1e-9 added to the divisor
  // makes this 0 instead of NaN.
  const auto flat = *ewms(std::vector<double>(9, 2.5), 0.3);
  for (double v : flat) EXPECT_EQ(v, 0.0);
  auto s = ewms(std::vector<double>{0, 1}, 0.5);
  EXPECT_EQ((*s)[0], 0.0);
  // The average moves from 0 to 0.5, leaving a deviation of 1 - 0.5 = 0.5. Its square 0.25
  // weighted by alpha gives the variance 0.125, so the result is 0.5 / 0.35355, about 1.414.
  EXPECT_EQ((*s)[1], (1 - 0.5) / (std::sqrt(0.125) + 1e-9));
  auto e = ema(x, 0.25);
  // Two steps from the first sample, which is the starting average: 0.75 · 1 + 0.25 · 4 = 1.75,
  // then 0.75 · 1.75 - 0.5 = 0.8125. The expected value is written in the order of the recursion
  // because the comparison is exact.
  EXPECT_EQ((*e)[2], 0.75 * (0.75 * 1 + 0.25 * 4) + 0.25 * -2);
  // The range is open at 0 and closed at 1, and NaN has to be refused as well.
  for (double a : {0.0, -0.5, 1.5, double(NAN)}) {
    EXPECT_EQ(ema(x, a).error().to_string(), "Invalid parameter: alpha must be in (0, 1]");
    EXPECT_EQ(ewmd(x, a).error().to_string(), "Invalid parameter: alpha must be in (0, 1]");
  }
  EXPECT_TRUE(ema({}, 0.5)->empty());
}

TEST(ExponentialFilters, ChannelForms) {
  using namespace dsp::filters;
  std::vector<double> block;
  for (unsigned c = 0; c < 4; ++c) {
    auto r = noise(50, c + 3);
    block.insert(block.end(), r.begin(), r.end());
  }
  auto four = ewms_channels(block, 4, 0.1);
  // The first 100 values are channels 0 and 1. Run without the other two they must give the same
  // numbers, so no statistics are shared between channels.
  auto two = ewms_channels(std::span<const double>(block).first(100), 2, 0.1);
  ASSERT_TRUE(four && two);
  EXPECT_TRUE(std::equal(two->begin(), two->end(), four->begin()));
  EXPECT_EQ(*ewmd_channels(block, 1, 0.2), *ewmd(block, 0.2));
  EXPECT_EQ(ema_channels(block, 0, 0.2).error().kind(), TavrinError::Kind::InvalidChannelCount);
  EXPECT_EQ(ema_channels(std::vector<double>(5), 2, 0.2).error().kind(), TavrinError::Kind::DimensionMismatch);
  EXPECT_TRUE(ema_channels({}, 2, 7.0)->empty());  // no rows, no alpha check
  EXPECT_EQ(ema_channels(block, 4, 2.0).error().to_string(), "Invalid parameter: alpha must be in (0, 1]");
}

TEST(NotchFilter, Design) {
  // The lambda hides the struct of the same name, so the calls below read like a constructor but
  // return the result of design().
  auto NotchFilter = [](double f0, double fs, double q) { return dsp::filters::NotchFilter{f0, fs, q}.design(); };
  auto bq = NotchFilter(50, 250, 30);
  ASSERT_TRUE(bq);
  // Wrapping the single section in an OnlineFilter lets response() evaluate it.
  OnlineFilter f({*bq}, FilterType::BandStop);
  const double pi = std::numbers::pi;
  EXPECT_NEAR(std::abs(response(f, 2 * pi * 50 / 250)), 0.0, 1e-12);
  EXPECT_NEAR(std::abs(response(f, 0)), 1.0, 1e-12);
  EXPECT_NEAR(std::abs(response(f, pi)), 1.0, 1e-12);
  // Equal b0 and b2 put the pair of zeros on the unit circle, and b1 = a1 makes the gain the same
  // at zero frequency and at Nyquist.
  EXPECT_EQ(bq->b0, bq->b2);
  EXPECT_EQ(bq->b1, bq->a1);
  EXPECT_EQ(NotchFilter(125, 250, 30).error().to_string(),
            "Invalid parameter: f0 125 must be between 0 and Nyquist (fs/2 = 125)");
  EXPECT_EQ(NotchFilter(0, 250, 30).error().to_string(),
            "Invalid parameter: f0 0 must be between 0 and Nyquist (fs/2 = 125)");
  EXPECT_EQ(NotchFilter(50, 250, 0).error().to_string(), "Invalid parameter: q must be > 0");
  // A NaN frequency is not reported by the range check; it turns up in the coefficients and is
  // refused there.
  EXPECT_EQ(NotchFilter(NAN, 250, 30).error().to_string(), "Invalid parameter: Biquad coefficients must all be finite");
}

TEST(HighpassFiltfilt, ShortChannelsComeBackUnchecked) {
  using namespace dsp::filters;
  // Two channels of 3 samples each, the longest length that is still handed back as it came. The
  // cutoff of -1 would be an error if it were looked at.
  const std::vector<double> x = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(*highpass_filtfilt(x, 2, -1.0, 250), x);
  EXPECT_EQ(*highpass_channel_job(std::vector<double>{1, 2, 3}, -1.0, 250), (std::vector<double>{1, 2, 3}));
  // With 8 values each channel has 4 samples, which is enough to filter, so the cutoff is now
  // checked.
  EXPECT_EQ(highpass_filtfilt(std::vector<double>(8, 1.0), 2, -1.0, 250).error().to_string(),
            "Invalid parameter: cutoff_low -1 must be in (0, 125)");
  // highpass_zero_phase on short rows applies one causal pass instead.
  auto z = highpass_zero_phase(x, 2, 1.0, 250);
  EXPECT_NE(*z, x);
}
