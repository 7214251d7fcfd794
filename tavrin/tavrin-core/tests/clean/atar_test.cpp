/*
 * Tests the ATAR artifact removal from its settings up to whole recordings, and registers an
 * "atar" op for the parity driver. The unit tests pin error texts, window values and percentile
 * ranges. The signal tests build a background with blink-like bumps through make_blinky, run
 * run_atar on it, and measure with peak_in and a correlation how much of the bumps is gone and how
 * much of the background is left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <tbb/global_control.h>

#include "driver_ops.hpp"
#include "line_signals.hpp"
#include "tavrin/atar.hpp"
#include "tavrin/atar/threshold.hpp"

namespace atar = tavrin::atar;

namespace {

// Constructing this object during static initialisation enters the op in the registry, so the
// driver test finds it by name. On failure the error text is returned and out.f64 is not written.
const clean_test::RegisterOp atar_op("atar", [](const std::filesystem::path& dir, const clean_test::Params& p) {
  const auto x = clean_test::read_f64(dir / "x.f64");
  atar::AtarArgs a;
  const std::string mode = p.str("mode"), wv = p.str("wavelet");
  a.opt_mode = mode;
  a.wavelet = wv;
  a.winsize = p.count("winsize");
  a.beta = p.num("beta");
  a.k1 = p.num("k1");
  a.k2 = p.num("k2");
  a.hp_cutoff = std::nullopt;
  // Without this key the default level limit of AtarArgs stays in force.
  if (p.has("max_level")) a.max_level = p.count("max_level");
  auto r = atar::atar_fixed(x, p.count("n_ch"), a);
  if (!r) return r.error().to_string();
  clean_test::write_f64(dir / "out.f64", *r);
  return std::string();
});

// Background EEG (µV) with blink-like bumps of known size at known places.
struct Blinky {
  // Samples are stored channel after channel. Each blink is a half-open range [first, second) of
  // sample positions that holds for all channels.
  std::vector<double> clean, dirty;
  std::vector<std::pair<std::size_t, std::size_t>> blinks;
};

// Adds half-sine bumps 100 samples long, weaker by a tenth of blink_uv with each further channel.
// For n = 2500 they start at 500, 1333 and 2166; a next one at 2999 would not fit.
Blinky make_blinky(std::size_t n_ch, std::size_t n, double fs, double blink_uv) {
  auto s = clean_test::make_line_signal(n_ch, n, fs, 50.0, 0.0, 11);
  Blinky b{std::vector<double>(n_ch * n), {}, {}};
  for (std::size_t i = 0; i < s.clean.size(); ++i) b.clean[i] = 8.0 * s.clean[i];
  b.dirty = b.clean;
  for (std::size_t start = n / 5; start + 100 < n; start += n / 3) {
    b.blinks.emplace_back(start, start + 100);
    for (std::size_t c = 0; c < n_ch; ++c)
      for (std::size_t t = 0; t < 100; ++t)
        b.dirty[c * n + start + t] += blink_uv * std::sin(M_PI * t / 100.0) * (1.0 - 0.1 * c);
  }
  return b;
}

// Largest absolute value in [lo, hi) of the channel that starts at off; an empty range gives 0.
double peak_in(const std::vector<double>& x, std::size_t off, std::size_t lo, std::size_t hi) {
  double m = 0;
  for (std::size_t t = lo; t < hi; ++t) m = std::max(m, std::fabs(x[off + t]));
  return m;
}

}  // namespace

// Each row spoils the default settings and expects the first rule that fails. A winsize of 0 also
// breaks the step_size rule, so its text shows that winsize is tested first.
TEST(Atar, ValidateInOrder) {
  struct Case {
    void (*edit)(atar::AtarConfig&);
    const char* text;
  };
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // Case.
  const std::vector<Case> cases = {
      {[](atar::AtarConfig& c) { c.winsize = 0; }, "winsize must be > 0"},
      {[](atar::AtarConfig& c) { c.winsize = 1, c.step_size = 0; }, "step_size must be > 0 and <= winsize"},
      {[](atar::AtarConfig& c) { c.step_size = 129; }, "step_size must be > 0 and <= winsize"},
      {[](atar::AtarConfig& c) { c.k1 = 100; }, "k1 must be < k2"},
      {[](atar::AtarConfig& c) {
         c.ipr = {75, 25};
       },
       "ipr.0 must be < ipr.1"},
      {[](atar::AtarConfig& c) { c.max_level = 0; }, "max_level must be >= 1"},
      {[](atar::AtarConfig& c) { c.bf = 1.0; }, "bf must be a finite value > 1"},
      {[](atar::AtarConfig& c) { c.bf = NAN; }, "bf must be a finite value > 1"},
      {[](atar::AtarConfig& c) { c.gf = 1.0; }, "gf must be a finite value in (0, 1)"},
  };
  for (const auto& c : cases) {
    atar::AtarConfig cfg;
    c.edit(cfg);
    EXPECT_EQ(cfg.validate().error().to_string(), std::string("Invalid parameter: ") + c.text);
  }
  atar::AtarConfig nan_k;
  nan_k.k1 = NAN;  // the order tests let NaN through
  EXPECT_TRUE(nan_k.validate());
}

// Names of modes parse in upper and mixed case, and an unknown name is quoted back in the error.
TEST(Atar, ModesWindowAndIpr) {
  EXPECT_EQ(*atar::parse_mode("LIN_ATTEN"), atar::AtarMode::LinAtten);
  EXPECT_EQ(*atar::parse_mode("Elim"), atar::AtarMode::Elim);
  EXPECT_EQ(atar::parse_mode("Hard").error().to_string(), "Invalid parameter: Invalid opt_mode: Hard");

  // Lengths 0 and 1 are special cases: the formula checked below would give 0.54 - 0.46 = 0.08 for
  // a single point, not 1.
  EXPECT_TRUE(atar::hamming_window_cached(0)->empty());
  EXPECT_EQ(*atar::hamming_window_cached(1), std::vector<double>{1.0});
  const auto w = atar::hamming_window_cached(8);
  EXPECT_EQ(w, atar::hamming_window_cached(8));  // shared, not rebuilt
  // The cosine is divided by the length 8, not by 7, so the window is periodic: it starts at 0.08,
  // reaches 1 at index 4 and does not return to 0.08 at the end.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR((*w)[i], 0.54 - 0.46 * std::cos(2 * M_PI * i / 8), 1e-15);
  atar::AtarConfig empty_window;
  empty_window.winsize = 0;
  EXPECT_EQ(atar::AtarPlan(empty_window).window_sum, 0.0);
  // 0.0 and -0.0 compare equal, so the sign of the empty sum needs a check of its own.
  EXPECT_TRUE(std::signbit(atar::AtarPlan(empty_window).window_sum));

  std::vector<double> v{4, 1, 3, 2};
  // Sorted, the values are 1 to 4. The quartiles interpolate to 1.75 and 3.25, and their distance
  // is 1.5.
  EXPECT_DOUBLE_EQ(atar::threshold::compute_ipr_in_place(v, 0.25, 0.75), 1.5);
  std::vector<double> big(101);
  // 37 and 101 share no factor, so this is a shuffled 0 to 100. The 10th and 90th percentiles are
  // 10 and 90.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>((i * 37) % 101);
  EXPECT_DOUBLE_EQ(atar::threshold::compute_ipr_in_place(big, 0.1, 0.9), 80.0);
}

// Zero channels is an error even without data, while no data for two channels is an empty result.
// The infinity sits in the third channel, so the check has to cover every row.
TEST(Atar, BlockChecks) {
  atar::AtarPlan plan{atar::AtarConfig{}};
  EXPECT_EQ(atar::run_atar(plan, {}, 0).error(), tavrin::TavrinError::invalid_channel_count(0));
  EXPECT_TRUE(atar::run_atar(plan, {}, 2)->empty());
  std::vector<double> ten(10, 1.0);
  EXPECT_EQ(atar::run_atar(plan, ten, 3).error(), tavrin::TavrinError::dimension_mismatch(10, 3));
  std::vector<double> x(3 * 300, 1.0);
  x[2 * 300 + 5] = INFINITY;
  EXPECT_EQ(atar::run_atar(plan, x, 3).error().to_string(),
            "Invalid parameter: input contains non-finite values (NaN or +/-inf)");
  // winsize 0 copies; winsize 1 fails at the row (no validation on the adaptive path).
  std::vector<double> y(2 * 50, 2.0);
  EXPECT_EQ(*atar::atar_adaptive(y, 2, 250, "soft", 0, std::nullopt), y);
  EXPECT_EQ(atar::atar_adaptive(y, 2, 250, "soft", 1, std::nullopt).error().to_string(),
            "Invalid parameter: step_size must be > 0");
  for (double fs : {INFINITY, NAN})
    EXPECT_EQ(atar::atar_adaptive(y, 2, fs, "soft", std::nullopt, std::nullopt).error().kind(),
              tavrin::TavrinError::Kind::InvalidSamplingRate);
  // fs 0 keeps the default window; the thresholds still come from the data.
  EXPECT_TRUE(atar::atar_adaptive(y, 2, 0.0, "elim", std::nullopt, std::nullopt));
}

// Checks both sides of the trade-off in all three modes: bumps must shrink, and the background
// must survive.
TEST(Atar, RemovesBlinksAndKeepsCleanSignal) {
  const double fs = 250;
  const std::size_t n = 2500, n_ch = 4;
  auto b = make_blinky(n_ch, n, fs, 400.0);
  for (auto mode : {atar::AtarMode::Elim, atar::AtarMode::Soft, atar::AtarMode::LinAtten}) {
    atar::AtarConfig cfg;
    cfg.mode = mode;
    cfg.k2 = 100.0;
    auto r = atar::run_atar(atar::AtarPlan(cfg), b.dirty, n_ch);
    ASSERT_TRUE(r);
    for (std::size_t c = 0; c < n_ch; ++c) {
      for (auto [lo, hi] : b.blinks) {
        // The 400 µV bump is cut to well under a third of its size.
        EXPECT_LT(peak_in(*r, c * n, lo, hi), 0.33 * peak_in(b.dirty, c * n, lo, hi)) << int(mode) << " " << c;
      }
      // Away from the blinks the cleaned trace follows the clean one.
      const std::size_t lo = 0, hi = b.blinks.front().first - 150;
      // The stretch ends 150 samples before the first blink. The default window is at most 128
      // long, since a step_size of 129 is refused above, so no window that covers the blink
      // reaches into it.
      EXPECT_GT(clean_test::correlation(r->data() + c * n + lo, b.clean.data() + c * n + lo, hi - lo), 0.95);
    }
  }
  // Without artifacts nothing crosses the threshold and the overlap-add gives the input back.
  atar::AtarConfig cfg;
  cfg.mode = atar::AtarMode::Elim;
  auto same = atar::run_atar(atar::AtarPlan(cfg), b.clean, n_ch);
  ASSERT_TRUE(same);
  // Compares the first channel only, leaving out 200 samples at either end.
  for (std::size_t i = 200; i < n - 200; ++i) EXPECT_NEAR((*same)[i], b.clean[i], 1e-6 * 30);
}

// The outputs must be equal to the last bit, so a sum whose order depended on thread scheduling
// would fail.
TEST(Atar, SameResultOnOneAndEightThreads) {
  auto b = make_blinky(9, 1500, 250, 300.0);
  atar::AtarPlan plan{atar::AtarConfig{}};
  std::vector<std::vector<double>> outs;
  for (int t : {1, 8}) {
    // The limit lasts as long as this object, so each pass of the loop sets its own.
    tbb::global_control g(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(t));
    outs.push_back(*atar::run_atar(plan, b.dirty, 9));
  }
  EXPECT_EQ(outs[0], outs[1]);
}
