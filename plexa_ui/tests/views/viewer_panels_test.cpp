// The viewer's spectrum, impedance and motion panels and the spectrum column of the section layout.
#include "support/headless_imgui.hpp"
#include "support/test_env.hpp"
#include "ui/views/viewer/panels/impedance.hpp"
#include "ui/views/viewer/panels/motion.hpp"
#include "ui/views/viewer/panels/spectrum.hpp"
#include "ui/views/viewer/sections/sections.hpp"
#include "viewer/signal/pipeline.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <sys/wait.h>

namespace plexa::ui::views::viewer {
namespace {

// ---------------------------------------------------------------- spectrum against SciPy

std::string python(const std::string& script, const std::vector<std::string>& args) {
  static int n = 0;
  auto file = test::temp_home() / ("panels_" + std::to_string(n++) + ".py");
  std::ofstream(file) << script;
  std::string cmd = "/usr/bin/python3 '" + file.string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  std::size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  return out;
}

void write_f64(const std::filesystem::path& p, const std::vector<double>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 8));
}

std::vector<double> read_f64(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<double> v(bytes.size() / 8);
  std::memcpy(v.data(), bytes.data(), v.size() * 8);
  return v;
}

// The chunking written out once more in Python, SciPy's Welch per chunk, the median and dB.
constexpr const char* kWelchRef = R"PY(
import sys, numpy as np
from scipy.signal import welch
src, fs, scale, dst = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
x = np.fromfile(src, dtype='<f8') * scale
m = len(x)
n = int(np.floor(fs + 0.5))
target = 64 if n <= 1 else min(max(1 << (n - 1).bit_length(), 64), 1024)
nperseg = min(m, target)
c = min(m, 3 * nperseg)
starts = list(range(0, m - c + 1, nperseg)) or [0]
ps = []
for s in starts:
    f, p = welch(x[s:s + c], fs, nperseg=nperseg, detrend='constant', scaling='density')
    ps.append(p)
med = np.median(np.array(ps), axis=0)
db = 10 * np.log10(np.maximum(med, 1e-30))
np.concatenate([[len(starts)], f, db]).astype('<f8').tofile(dst)
)PY";

struct WelchCase {
  double fs;
  double seconds;
  std::string unit;
  double scale;  // to µV
  std::size_t nperseg;
  std::size_t chunks;
};

std::vector<double> test_signal(double fs, std::size_t n, double amp, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / fs;
    x[i] = amp * (3.0 * std::sin(2 * std::numbers::pi * fs * 0.1 * t) + noise(rng) + 2.0);
  }
  return x;
}

// The scale factor in text the way Python reads it back.
std::string fmt_scale(double s) {
  std::ostringstream o;
  o.precision(17);
  o << s;
  return o.str();
}

TEST(ViewerSpectrum, MedianOfChunkWelchMatchesScipy) {
  const WelchCase cases[] = {
      {250, 10, "microvolts", 1.0, 256, 7},  // starts 0 ... 1536: 1792 + 768 passes the end
      {1000, 10, "uV", 1.0, 1024, 7},
      {100, 10, "V", 1e6, 128, 5},
      {10, 30, "mV", 1e3, 64, 2},  // an even count averages the middle two
  };
  for (const auto& c : cases) {
    const auto n = static_cast<std::size_t>(c.fs * c.seconds);
    plexa::viewer::ChannelTrace a{"A", c.unit, test_signal(c.fs, n, 20.0 / c.scale, 1), {}, {}};
    plexa::viewer::ChannelTrace b{"B", c.unit, test_signal(c.fs, n, 5.0 / c.scale, 2), {}, {}};
    auto ch = panels::spectrum::psd_chunking(c.fs, n);
    EXPECT_EQ(ch.nperseg, c.nperseg) << c.fs;
    EXPECT_EQ(ch.starts.size(), c.chunks) << c.fs;
    std::vector<plexa::viewer::ChannelTrace> traces{a, b};
    auto res = panels::spectrum::compute_exg_psd(traces, c.fs);
    ASSERT_EQ(res.size(), 2u);
    for (std::size_t t = 0; t < 2; ++t) {
      auto in = test::temp_home() / "welch_in.f64", out = test::temp_home() / "welch_out.f64";
      write_f64(in, traces[t].samples);
      python(kWelchRef, {in.string(), std::to_string(c.fs), fmt_scale(c.scale), out.string()});
      auto ref = read_f64(out);
      const std::size_t bins = c.nperseg / 2 + 1;
      ASSERT_EQ(ref.size(), 1 + 2 * bins) << c.fs;
      EXPECT_EQ(static_cast<std::size_t>(ref[0]), c.chunks);
      ASSERT_EQ(res[t].freqs.size(), bins);
      for (std::size_t k = 0; k < bins; ++k) {
        EXPECT_NEAR(res[t].freqs[k], ref[1 + k], 1e-9) << c.fs << " bin " << k;
        EXPECT_NEAR(res[t].power[k], ref[1 + bins + k], 1e-7) << c.fs << " " << c.unit << " bin " << k;
      }
    }
  }
}

TEST(ViewerSpectrum, ChunkingEdges) {
  struct Case {
    double fs;
    std::size_t m, nperseg, chunk;
    std::vector<std::size_t> starts;
  } cases[] = {
      {250, 2500, 256, 768, {0, 256, 512, 768, 1024, 1280, 1536}},
      {4000, 40000, 1024, 3072, {}},                      // capped at 1024
      {250, 8, 8, 8, {0}},                                // 8 samples: one chunk of nperseg 8
      {250, 300, 256, 300, {0}},                          // a short window is one chunk of itself
      {0.4, 100, 64, 100, {0}},                           // rate rounds to 0: 64
      {250.5, 2000, 256, 768, {0, 256, 512, 768, 1024}},  // 251 -> 256
  };
  for (const auto& c : cases) {
    auto ch = panels::spectrum::psd_chunking(c.fs, c.m);
    EXPECT_EQ(ch.nperseg, c.nperseg) << c.fs << " " << c.m;
    EXPECT_EQ(ch.chunk, c.chunk) << c.fs << " " << c.m;
    if (!c.starts.empty()) { EXPECT_EQ(ch.starts, c.starts) << c.fs; }
  }
  EXPECT_EQ(panels::spectrum::psd_chunking(250, 7).nperseg, 0u);
  std::vector<plexa::viewer::ChannelTrace> seven{{"A", "uV", std::vector<double>(7, 1.0), {}, {}}};
  EXPECT_TRUE(panels::spectrum::compute_exg_psd(seven, 250).empty());
  EXPECT_TRUE(panels::spectrum::compute_exg_psd(seven, 0).empty());
  // The shortest trace decides the segment length.
  std::vector<plexa::viewer::ChannelTrace> mixed{{"A", "uV", test_signal(250, 2500, 1, 3), {}, {}},
                                                 {"B", "uV", test_signal(250, 100, 1, 4), {}, {}}};
  auto r = panels::spectrum::compute_exg_psd(mixed, 250);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].freqs.size(), 51u);
}

TEST(ViewerSpectrum, SettingsFollowTheProfile) {
  plexa::viewer::ModalityProfile p;
  auto s = panels::spectrum::psd_settings(p, "EEG", false, 250);
  EXPECT_EQ(s.f_lo, 1.0);
  EXPECT_EQ(s.f_hi, 40.0);
  ASSERT_TRUE(s.band && s.notch);
  EXPECT_EQ(*s.notch, 50.0);
  EXPECT_FALSE(s.atar);
  p.filter_enabled = false;
  s = panels::spectrum::psd_settings(p, "EEG", false, 250);
  EXPECT_FALSE(s.band);
  EXPECT_EQ(s.f_lo, 0.0);
  EXPECT_DOUBLE_EQ(s.f_hi, 118.75);
  EXPECT_DOUBLE_EQ(panels::spectrum::psd_settings(p, "EEG", false, 1).f_hi, 1.0);
  EXPECT_FALSE(panels::spectrum::psd_settings(p, "EEG", false, 100).notch);  // 50 is not below Nyquist
  p.atar_enabled = true;
  EXPECT_TRUE(panels::spectrum::psd_settings(p, "EEG", true, 250).atar);
  EXPECT_FALSE(panels::spectrum::psd_settings(p, "EEG", false, 250).atar);
  EXPECT_FALSE(panels::spectrum::psd_settings(p, "EMG", true, 250).atar);
}

TEST(ViewerSpectrum, KeyChangesWithEveryInputAndTheEndOnlyWhenPaused) {
  const std::pair<double, double> band{1, 40};
  const auto base = panels::spectrum::exg_psd_cache_key(8, 250, band, 50.0, std::nullopt, 100, std::nullopt);
  EXPECT_EQ(base, panels::spectrum::exg_psd_cache_key(8, 250, band, 50.0, std::nullopt, 100, std::nullopt));
  const std::uint64_t others[] = {
      panels::spectrum::exg_psd_cache_key(7, 250, band, 50.0, std::nullopt, 100, std::nullopt),
      panels::spectrum::exg_psd_cache_key(8, 500, band, 50.0, std::nullopt, 100, std::nullopt),
      panels::spectrum::exg_psd_cache_key(8, 250, std::nullopt, 50.0, std::nullopt, 100, std::nullopt),
      panels::spectrum::exg_psd_cache_key(8, 250, std::pair{1.0, 41.0}, 50.0, std::nullopt, 100, std::nullopt),
      panels::spectrum::exg_psd_cache_key(8, 250, band, std::nullopt, std::nullopt, 100, std::nullopt),
      panels::spectrum::exg_psd_cache_key(8, 250, band, 60.0, std::nullopt, 100, std::nullopt),
      panels::spectrum::exg_psd_cache_key(8, 250, band, 50.0, plexa::viewer::AtarParams{}, 100, std::nullopt),
      panels::spectrum::exg_psd_cache_key(8, 250, band, 50.0, std::nullopt, 101, std::nullopt),
      panels::spectrum::exg_psd_cache_key(8, 250, band, 50.0, std::nullopt, 100, 12.5),
  };
  for (auto k : others) EXPECT_NE(k, base);
  plexa::viewer::AtarParams b;
  b.beta = 0.5;
  EXPECT_NE(panels::spectrum::exg_psd_cache_key(8, 250, band, 50.0, plexa::viewer::AtarParams{}, 100, std::nullopt),
            panels::spectrum::exg_psd_cache_key(8, 250, band, 50.0, b, 100, std::nullopt));
}

plexa::viewer::PsdResult flat(double db, std::size_t n = 4) {
  plexa::viewer::PsdResult r;
  for (std::size_t i = 0; i < n; ++i) {
    r.freqs.push_back(static_cast<double>(i * 10));
    r.power.push_back(db);
  }
  return r;
}

TEST(ViewerSpectrum, BlendsOnlySuccessiveLiveWindowsOfTheSameSettings) {
  plexa::viewer::PsdCacheEntry e;
  panels::spectrum::store_psd(e, {flat(10)}, 1, 77, true);
  EXPECT_EQ(e.results[0].power[0], 10.0);
  EXPECT_TRUE(e.blend);
  // Next live window, new samples only: 25 % of the new power.
  panels::spectrum::store_psd(e, {flat(20)}, 2, 77, true);
  const double want = 10 * std::log10(0.25 * 100 + 0.75 * 10);
  EXPECT_NEAR(e.results[0].power[0], want, 1e-12);
  EXPECT_EQ(e.results[0].freqs[1], 10.0);
  EXPECT_EQ(e.key, 2u);
  // A changed band, notch, ATAR or trace count (another blend key): replaced.
  panels::spectrum::store_psd(e, {flat(30)}, 3, 78, true);
  EXPECT_EQ(e.results[0].power[0], 30.0);
  // Paused: the spectrum of the shown window, and the next computation replaces it too.
  panels::spectrum::store_psd(e, {flat(40)}, 4, 79, false);
  EXPECT_EQ(e.results[0].power[0], 40.0);
  EXPECT_FALSE(e.blend);
  panels::spectrum::store_psd(e, {flat(50)}, 5, 79, false);
  EXPECT_EQ(e.results[0].power[0], 50.0);
  panels::spectrum::store_psd(e, {flat(60)}, 6, 78, true);  // back to live
  EXPECT_EQ(e.results[0].power[0], 60.0);
  // A different shape is never blended.
  panels::spectrum::store_psd(e, {flat(70, 5)}, 7, 78, true);
  EXPECT_EQ(e.results[0].power.size(), 5u);
  EXPECT_EQ(e.results[0].power[0], 70.0);
  panels::spectrum::store_psd(e, {flat(70), flat(70)}, 8, 78, true);
  EXPECT_EQ(e.results.size(), 2u);
}

TEST(ViewerSpectrum, TargetRangeAndShownRange) {
  // Flat spectra get a 24 dB range centred on the data.
  auto r = panels::spectrum::psd_target_range({flat(10), flat(12)}, {}, 0, 100);
  EXPECT_DOUBLE_EQ(r[0], -1.0);
  EXPECT_DOUBLE_EQ(r[1], 23.0);
  // Nothing in range, or everything gated: the default.
  EXPECT_EQ(panels::spectrum::psd_target_range({flat(10)}, {}, 200, 300), (std::array<double, 2>{-30, 60}));
  EXPECT_EQ(panels::spectrum::psd_target_range({flat(10)}, {1}, 0, 100), (std::array<double, 2>{-30, 60}));
  // A gated trace is left out; one beyond the end of the flags counts.
  plexa::viewer::PsdResult wide;
  for (int i = 0; i <= 100; ++i) {
    wide.freqs.push_back(i);
    wide.power.push_back(i);
  }
  r = panels::spectrum::psd_target_range({flat(500), wide}, {1}, 0, 100);
  EXPECT_DOUBLE_EQ(r[0], 2 - 4.0);   // index round(100 * 0.02) = 2
  EXPECT_DOUBLE_EQ(r[1], 98 + 4.0);  // index 98
  wide.power[50] = NAN;
  r = panels::spectrum::psd_target_range({wide}, {}, 0.5, 100);  // 99 finite values in range, 1 ... 100
  EXPECT_DOUBLE_EQ(r[0], 3 - 4.0);                               // index round(98 * 0.02) = 2 -> 3
  plexa::viewer::PsdCacheEntry e;
  e.target_range = {0, 100};
  panels::spectrum::advance_shown_range(e);
  EXPECT_EQ(e.shown_range, (std::array<double, 2>{0, 100}));
  e.target_range = {100, 200};
  panels::spectrum::advance_shown_range(e);
  EXPECT_DOUBLE_EQ(e.shown_range[0], 15);
  EXPECT_DOUBLE_EQ(e.shown_range[1], 115);
}

TEST(ViewerSpectrum, GatedWhereTheContactVectorAveragesBelowHalf) {
  std::vector<plexa::viewer::ChannelTrace> t(4);
  t[0].contact = std::vector<double>{0, 0, 1};
  t[1].contact = std::vector<double>{0, 1};  // exactly 0.5: not gated
  t[2].contact = std::vector<double>{};
  EXPECT_EQ(plexa::viewer::signal::gated_traces(t, true), (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(plexa::viewer::signal::gated_traces(t, false), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// ---------------------------------------------------------------- impedance

TEST(ViewerImpedance, ClassesStatusAndLegend) {
  struct Case {
    double v;
    int cls;
    const char* status;
  } cases[] = {{0, 0, "Shorted"},  {-0.0, 0, "Shorted"},     {-3, 1, "Good"},        {5, 1, "Good"},
               {199.9, 1, "Good"}, {200, 2, "Check"},        {399.9, 2, "Check"},    {400, 3, "Poor"},
               {600, 3, "Poor"},   {600.4, 4, "No contact"}, {NAN, 4, "No contact"}, {INFINITY, 4, "No contact"}};
  for (const auto& c : cases) {
    EXPECT_EQ(panels::impedance_class(c.v), c.cls) << c.v;
    EXPECT_STREQ(panels::impedance_status(panels::impedance_class(c.v)), c.status) << c.v;
  }
  EXPECT_EQ(panels::impedance_color(0), theme::Color32::rgb(220, 60, 60));
  EXPECT_EQ(panels::impedance_color(1), theme::Color32::rgb(0, 128, 0));
  EXPECT_EQ(panels::impedance_color(2), theme::Color32::rgb(216, 170, 0));
  EXPECT_EQ(panels::impedance_color(4), theme::Color32::rgb(20, 20, 20));
  auto legend = panels::impedance_legend_texts();
  EXPECT_EQ(legend, (std::array<std::string, 5>{"0 Shorted", "<200 Good", "<400 Check",
                                                "\u2264"
                                                "600 Poor",
                                                ">600 No contact"}));
}

// The fixed class colours stay as they are; on every theme each one reads at 3:1 or better, against
// the surface it is drawn on or against the backing it is given there (the WCAG figures of white
// on black and of equal colours as the anchors).
TEST(ViewerImpedance, ClassColoursReadOnEveryTheme) {
  EXPECT_NEAR(panels::contrast_ratio(theme::Color32::white(), theme::Color32::rgb(0, 0, 0)), 21.0, 1e-9);
  EXPECT_NEAR(panels::contrast_ratio(theme::Color32::rgb(0, 128, 0), theme::Color32::rgb(0, 128, 0)), 1.0, 1e-12);
  EXPECT_NEAR(panels::contrast_ratio(theme::Color32::rgb(0, 128, 0), theme::Color32::white()), 5.13, 0.01);
  std::size_t backed = 0;
  for (const theme::Theme& theme : {theme::Theme::dark_theme(), theme::Theme::light()}) {
    const ViewerColors c = ViewerColors::from_theme(theme);
    for (theme::Color32 surface : {c.card, c.dimmed_surface}) {
      for (int cls = 0; cls < 5; ++cls) {
        const theme::Color32 fg = panels::impedance_color(cls);
        const auto back = panels::legible_backing(fg, surface);
        const double ratio = panels::contrast_ratio(fg, back ? *back : surface);
        EXPECT_GE(ratio, 3.0) << "class " << cls;
        if (back)
          ++backed;
        else
          EXPECT_GE(panels::contrast_ratio(fg, surface), 3.0);
      }
    }
  }
  EXPECT_GT(backed, 0u);  // "No contact" on the dark theme at least
}

TEST(ViewerImpedance, AllShortedBanner) {
  using V = std::vector<plexa::viewer::ImpedanceChannel>;
  struct Case {
    V ch;
    bool want;
  } cases[] = {
      {V{}, false},
      {V{{std::nullopt, "a"}, {std::nullopt, "b"}}, false},
      {V{{0.0, "a"}, {0.0, "b"}, {std::nullopt, "c"}}, true},
      {V{{0.0, "a"}, {5.0, "b"}}, false},
      {V{{0.0, "a"}, {NAN, "b"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(panels::all_shorted(c.ch), c.want) << c.ch.size();
}

TEST(ViewerImpedance, SplitAndPlacement) {
  struct Case {
    float a, map, list;
  } cases[] = {{200, 132, 68}, {100, 120, 0}, {2000, 1640, 360}, {0, 120, 0}};
  for (const auto& c : cases) {
    auto s = panels::impedance_split(c.a);
    EXPECT_FLOAT_EQ(s.map, c.map) << c.a;
    EXPECT_FLOAT_EQ(s.list, c.list) << c.a;
  }
  const auto& pos = plexa::viewer::impedance::channel_positions();
  ASSERT_TRUE(pos.contains("CZ"));
  auto cz = panels::electrode_place(pos, "  cz ", 0, 3);
  EXPECT_TRUE(cz.placed);
  EXPECT_EQ(cz.point, pos.at("CZ"));
  // Unplaced channels sit on the 0.82 circle at the angle of their list index.
  const double deg[] = {-90, -18, 54, 126, 198};
  for (std::size_t i = 0; i < 5; ++i) {
    auto p = panels::electrode_place(pos, "X" + std::to_string(i), i, 5);
    EXPECT_FALSE(p.placed);
    EXPECT_NEAR(p.point[0], 0.82 * std::cos(deg[i] * std::numbers::pi / 180), 1e-6) << i;
    EXPECT_NEAR(p.point[1], 0.82 * std::sin(deg[i] * std::numbers::pi / 180), 1e-6) << i;
  }
  plexa::viewer::impedance::HeadTemplate t;
  t.min_x = t.max_x = 0;  // a degenerate drawing still gets a scale of at least 0.9
  t.min_y = -1;
  t.max_y = 1;
  auto f = panels::fit_head(t, 10, 10, 5, 5);
  EXPECT_FLOAT_EQ(f.scale, 0.9f);
  auto g = panels::fit_head(plexa::viewer::impedance::HeadTemplate{}, 212, 112, 100, 50);  // bounds -1 ... 1
  EXPECT_FLOAT_EQ(g.scale, 0.9f * 50);
  EXPECT_FLOAT_EQ(g.to_screen({0, 1}).y, 50 - 45);  // y grows upwards in head coordinates
}

// ---------------------------------------------------------------- motion

TEST(ViewerMotion, UnitRules) {
  using R = panels::motion::UnitRule;
  struct Case {
    const char* unit;
    R rule;
  } cases[] = {
      {"level", R::Level},
      {"Level", R::Fitted},
      {" level", R::Fitted},
      {"g", R::Gravity},
      {"\u00B1g", R::Gravity},
      {"\u00B1\u00B1G0", R::Gravity},
      {"g\u2080", R::Gravity},
      {" M/S\u00B2 ", R::MetresPerSecond2},
      {"m/s^2", R::MetresPerSecond2},
      {"m/s2", R::MetresPerSecond2},
      {"MPS2", R::MetresPerSecond2},
      {"deg/s", R::DegreesPerSecond},
      {"DPS", R::DegreesPerSecond},
      {"\u00B0/s", R::DegreesPerSecond},
      {"", R::Fitted},
      {"uV", R::Fitted},
      {"gg", R::Fitted},
  };
  for (const auto& c : cases) EXPECT_EQ(panels::motion::unit_rule(c.unit), c.rule) << c.unit;
}

TEST(ViewerMotion, NormalisationByUnit) {
  struct Case {
    const char* unit;
    std::vector<double> in, want;
  } cases[] = {
      {"level", {0, 0, 0}, {-0.5, -0.5, -0.5}},
      {"level", {0, 5, 0}, {-0.5, 0.5, -0.5}},
      {"level", {0, 0.5}, {-0.5, 0.0}},  // divisor at least 1
      {"g", {1.5, 0.5}, {1, -1}},
      {"m/s2", {10, 0}, {1, -1}},
      {"dps", {300, 100}, {1, -1}},
      {"V", {3, 3, 3}, {0, 0, 0}},  // divisor max(0, 0.15, 1e-6)
      {"V", {2, 4, NAN}, {-0.5, 0.5, NAN}},
      {"V", {0, 0}, {0, 0}},
  };
  std::vector<double> scratch;
  for (const auto& c : cases) {
    plexa::viewer::ChannelTrace t{"x", c.unit, c.in, {}, {}};
    panels::motion::normalize_motion(t, scratch);
    ASSERT_EQ(t.samples.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(t.samples[i]));
      } else {
        EXPECT_NEAR(t.samples[i], c.want[i], 1e-12) << c.unit << " " << i;
      }
    }
  }
}

plexa::viewer::WindowData motion_window(std::size_t n) {
  plexa::viewer::WindowData w;
  for (std::size_t i = 0; i < n; ++i) w.times.push_back(100 + 0.01 * static_cast<double>(i));
  w.end = w.times.back();
  w.srate = 100;
  plexa::viewer::ChannelTrace ax{"ACC_X", "g", {}, {}, {}}, dig{"DIN", "level", {}, {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    ax.samples.push_back(i % 2 ? 1.5 : 0.5);
    dig.samples.push_back(i < n / 2 ? 0 : 1);
  }
  w.motion = {ax, dig, plexa::viewer::ChannelTrace{"EMPTY", "g", {}, {}, {}}};
  return w;
}

TEST(ViewerMotion, PreparationStacksScalesRotatesAndIsCached) {
  plexa::viewer::WindowData w = motion_window(4);
  plexa::viewer::MotionCache cache;
  std::vector<double> scratch;
  ASSERT_TRUE(panels::motion::prepare_motion(cache, w, "dev", 2.0, plexa::viewer::DynamicsMode::Flow, 0, 0, scratch));
  ASSERT_EQ(cache.traces.size(), 3u);
  // The first channel on top: offset 2; ±0.5 g at scale 2 spans ±2 rows.
  EXPECT_EQ(cache.traces[0].samples, (std::vector<double>{0, 4, 0, 4}));
  EXPECT_EQ(cache.traces[1].samples, (std::vector<double>{0, 0, 2, 2}));
  EXPECT_TRUE(cache.traces[2].samples.empty());
  // Same key: nothing is touched.
  cache.traces[0].samples[0] = 99;
  EXPECT_FALSE(panels::motion::prepare_motion(cache, w, "dev", 2.0, plexa::viewer::DynamicsMode::Flow, 0, 0, scratch));
  EXPECT_EQ(cache.traces[0].samples[0], 99);
  // Scale 0 or below: gain 0.05. Stable: rotated right by the sweep, then padded.
  ASSERT_TRUE(panels::motion::prepare_motion(cache, w, "dev", 0.0, plexa::viewer::DynamicsMode::Stable, 1, 2, scratch));
  const auto& s = cache.traces[1].samples;
  ASSERT_EQ(s.size(), 6u);
  EXPECT_TRUE(std::isnan(s[0]) && std::isnan(s[1]));
  EXPECT_DOUBLE_EQ(s[2], 1 + 0.05 * 0.5);
  EXPECT_DOUBLE_EQ(s[3], 1 - 0.05 * 0.5);
  // Any input of the key prepares anew.
  const std::uint64_t k =
      panels::motion::motion_cache_key("dev", 1, 1, 3, 4, plexa::viewer::DynamicsMode::Stable, 0, 0);
  EXPECT_NE(k, panels::motion::motion_cache_key("dev2", 1, 1, 3, 4, plexa::viewer::DynamicsMode::Stable, 0, 0));
  EXPECT_NE(k, panels::motion::motion_cache_key("dev", 2, 1, 3, 4, plexa::viewer::DynamicsMode::Stable, 0, 0));
  EXPECT_NE(k, panels::motion::motion_cache_key("dev", 1, 2, 3, 4, plexa::viewer::DynamicsMode::Stable, 0, 0));
  EXPECT_NE(k, panels::motion::motion_cache_key("dev", 1, 1, 2, 4, plexa::viewer::DynamicsMode::Stable, 0, 0));
  EXPECT_NE(k, panels::motion::motion_cache_key("dev", 1, 1, 3, 5, plexa::viewer::DynamicsMode::Stable, 0, 0));
  EXPECT_NE(k, panels::motion::motion_cache_key("dev", 1, 1, 3, 4, plexa::viewer::DynamicsMode::Flow, 0, 0));
  EXPECT_NE(k, panels::motion::motion_cache_key("dev", 1, 1, 3, 4, plexa::viewer::DynamicsMode::Stable, 1, 0));
  EXPECT_NE(k, panels::motion::motion_cache_key("dev", 1, 1, 3, 4, plexa::viewer::DynamicsMode::Stable, 0, 1));
}

// ---------------------------------------------------------------- section layout

// A row shows a channel name whole or not at all: the size the row heights give, capped by what the
// row's clip holds, never below a legible size; the contact dot shrinks to fit and then goes.
TEST(ViewerLayout, RowLabelsFitTheirRows) {
  struct Case {
    float row, part;
    float name, dot;
  } cases[] = {
      {50.0f, 13.0f, 13.0f, 7.0f},  // eight channels in 400
      {12.5f, 9.0f, 9.0f, 4.75f},   // 24 in 300
      {10.0f, 9.0f, 8.0f, 3.5f},    // the clip holds 8
      {8.4f, 9.0f, 0.0f, 2.7f},     // 64 in a 1280 x 800 window: no name, a small dot
      {4.0f, 9.0f, 0.0f, 0.0f},     // 128 in 512
      {0.0f, 9.0f, 0.0f, 0.0f},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.row);
    const auto f = sections::layout::fit_row_label(k.row, k.part);
    EXPECT_FLOAT_EQ(f.name_size, k.name);
    EXPECT_NEAR(f.dot_radius, k.dot, 1e-5);
    EXPECT_LE(f.name_size, std::max(k.row - 2.0f, 0.0f));
    EXPECT_LE(2.0f * f.dot_radius, std::max(k.row - 2.0f, 0.0f));
    EXPECT_TRUE(f.name_size == 0.0f || f.name_size >= sections::layout::kMinNameSize);
  }
}

// Rows too small for their names show every k-th one at a legible size, with room around it, as an
// axis labels its ticks; rows that hold their names show each.
TEST(ViewerLayout, DenseRowsNameEveryKthRow) {
  struct Case {
    float row;
    std::size_t stride;
  } cases[] = {
      {50.0f, 1}, {10.0f, 1},  // the row holds its name
      {9.9f, 2},               // just below: every second
      {8.4f, 2},               // 64 in a 1280 x 800 window
      {5.2f, 3},               // 64 in a 1024 x 600 window
      {4.0f, 3},  {3.9f, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.row);
    const std::size_t stride = sections::layout::name_stride(k.row, 9.0f);
    EXPECT_EQ(stride, k.stride);
    if (stride > 1) { EXPECT_GE(static_cast<float>(stride) * k.row, sections::layout::kStrideNameSize + 3.0f); }
  }
}

// A marker label that would overprint the label before it in its lane is left out; other lanes and
// labels clear of it are not affected.
TEST(ViewerLayout, OverlappingMarkerLabelsAreLeftOut) {
  using Box = sections::layout::LabelBox;
  struct Case {
    const char* what;
    std::vector<Box> boxes;
    std::vector<bool> shown;
  } cases[] = {
      {"apart", {{0, 40, 0}, {50, 90, 0}}, {true, true}},
      {"overlapping, one lane", {{0, 40, 0}, {30, 70, 0}}, {true, false}},
      {"overlapping, two lanes", {{0, 40, 0}, {30, 70, 1}}, {true, true}},
      {"closer than the gap", {{0, 40, 0}, {42, 80, 0}}, {true, false}},
      // The third clears the first; the second, left out, does not count.
      {"past a left-out label", {{0, 40, 0}, {30, 70, 0}, {50, 90, 0}}, {true, false, true}},
      {"sweep order", {{100, 140, 2}, {0, 40, 2}, {120, 160, 2}}, {true, true, false}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(sections::layout::shown_labels(k.boxes), k.shown);
  }
  // The band holds the three lanes once the window has markers, never more than a quarter of the scope.
  plexa::viewer::WindowData w;
  EXPECT_EQ(sections::layout::marker_band(&w, 400), 0.0f);
  w.markers.push_back({"m", 1.0});
  EXPECT_GE(sections::layout::marker_band(&w, 400), 3 * sections::layout::kMarkerLanePitch);
  EXPECT_LE(sections::layout::marker_band(&w, 100), 25.0f);
}

TEST(ViewerLayout, SpectrumColumnAndMotionWidth) {
  struct Case {
    float w;
    bool psd;
    float ratio;
    bool avail, show;
    float motion;
    float want_psd, want_gap, want_motion_w;
    bool spans;
  } cases[] = {
      {1000, false, 0.9f, true, true, 110, 0, 0, 1000, false},  // no spectra: no column
      {1000, true, 0.25f, false, false, 0, 219.5f, 4, 1000, false},
      {1000, true, 0.25f, true, true, 110, 219.5f, 4, 776.5f, true},
      {1000, true, 0.25f, true, true, 0, 219.5f, 4, 1000, false},  // no room for the panel
      {400, true, 0.15f, true, true, 110, 80, 4, 316, true},       // at least 80 wide
      {200, true, 0.92f, true, true, 110, 80, 4, 142, true},       // the panel never below 142
      {130, true, 0.5f, true, true, 110, 0, 0, 130, false},        // 8 px of plots: no column
  };
  for (const auto& c : cases) {
    auto r = sections::layout::psd_columns(c.w, c.psd, c.ratio, c.avail, c.show, c.motion);
    EXPECT_FLOAT_EQ(r.psd, c.want_psd) << c.w;
    EXPECT_FLOAT_EQ(r.gap, c.want_gap) << c.w;
    EXPECT_FLOAT_EQ(r.motion_width, c.want_motion_w) << c.w;
    EXPECT_EQ(r.spans, c.spans) << c.w;
  }
  EXPECT_FLOAT_EQ(sections::layout::dragged_psd_ratio(0.3f, -10000, 800), 0.92f);
  EXPECT_FLOAT_EQ(sections::layout::dragged_psd_ratio(0.3f, 10000, 800), 0.15f);
  EXPECT_FLOAT_EQ(sections::layout::dragged_psd_ratio(0.3f, -80, 800), 0.4f);
  EXPECT_FLOAT_EQ(sections::layout::dragged_psd_ratio(0.3f, -0.5f, 0), 0.8f);  // base floored at 1
}

// ---------------------------------------------------------------- headless frames

// One stream of EEG (or impedance) and motion channels, run through the pipeline and drawn by
// render_sections in a headless frame.
class PanelFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    plexa::viewer::WindowData w;
    const std::size_t n = 2500;
    for (std::size_t i = 0; i < n; ++i) w.times.push_back(1000 + static_cast<double>(i) / 250);
    w.end = w.times.back();
    w.srate = 250;
    w.total_samples = n;
    std::vector<plexa::viewer::ChannelTrace> eeg;
    for (const char* name : {"Fp1", "Cz", "O2"}) eeg.push_back({name, "uV", test_signal(250, n, 10, 7), {}, {}});
    w.tabs.emplace_back("EEG", eeg);
    for (const char* name : {"ACC_X", "ACC_Y", "GYR_Z"})
      w.motion.push_back({name, "g", test_signal(250, n, 0.1, 9), {}, {}});
    window_ = std::make_shared<plexa::viewer::WindowData>(std::move(w));
    vs_.settings.runtime.selected_stream = "dev1";
    vs_.settings.prefs.profiles.eeg.show_psd = true;
    vs_.settings.prefs.show_imu = true;
  }

  // Runs one frame; returns the size of every child window whose name holds `part`.
  void frame() {
    test::window_frame("page", ImGui::GetIO().DisplaySize, [&] { draw_sections(); });
  }

  void draw_sections() {
    auto& s = vs_.settings;
    plexa::viewer::signal::PipelineInput in{window_,
                                            s.runtime.selected_stream,
                                            s.runtime.active_tab,
                                            s.active_profile(),
                                            s.prefs,
                                            vs_.rt.follow_live,
                                            false,
                                            0.0};
    const plexa::viewer::signal::PreparedTraces* p =
        plexa::viewer::signal::run_pipeline(in, s.runtime, s.caches, s.scratch);
    sections::layout::SectionContext ctx;
    ctx.traces = window_->tab("EEG");
    ctx.prepared = p;
    ctx.styles = plexa::viewer::trace_style::resolve_trace_styles(s.prefs.trace_style,
                                                                  plexa::viewer::Rgba{128, 128, 128, 255}, p->traces);
    ctx.colors = ViewerColors::from_theme(theme::Theme::dark_theme());
    ctx.window = window_;
    ctx.sweep_offset = p->sweep_rotation;
    ctx.pad_samples = p->nan_prefix;
    bool open = false;
    sections::render_sections(ctx, vs_, open, shell_);
  }

  // The child window drawn this frame whose own name is `id` (ImGui names it "<parent>/<id>_<hex>").
  static ImGuiWindow* child(const char* id) {
    for (ImGuiWindow* w : GImGui->Windows) {
      std::string_view name(w->Name);
      auto slash = name.rfind('/');
      std::string_view own = slash == std::string_view::npos ? name : name.substr(slash + 1);
      if (w->Active && own.size() == std::strlen(id) + 9 && own.starts_with(id) && own[std::strlen(id)] == '_')
        return w;
    }
    return nullptr;
  }
  static ImVec2 child_size(const char* id) {
    ImGuiWindow* w = child(id);
    return w ? w->Size : ImVec2(-1, -1);
  }

  test::HeadlessImGui imgui_{ImVec2(1400, 900)};
  platform::Shell shell_;
  ViewerState vs_;
  std::shared_ptr<plexa::viewer::WindowData> window_;
};

TEST_F(PanelFrames, SpectrumColumnSpansScopeAndMotionPanel) {
  frame();
  frame();  // the chrome heights settle
  auto& e = vs_.settings.caches.psd["dev1"];
  ASSERT_EQ(e.results.size(), 3u);
  EXPECT_EQ(e.results[0].freqs.size(), 129u);
  EXPECT_TRUE(e.shown_range_set);
  const ImVec2 scope = child_size("##scope"), motion = child_size("##motion"), column = child_size("##psd_column");
  EXPECT_FLOAT_EQ(motion.y, 110);
  EXPECT_FLOAT_EQ(column.y, scope.y + motion.y);
  // The page window's padding narrows the area; ImGui rounds child sizes down.
  const float W = 1400 - 2 * ImGui::GetStyle().WindowPadding.x;
  const float p = std::max((W - 122) * vs_.settings.prefs.psd_width_ratio, 80.0f);
  EXPECT_NEAR(column.x, p, 1.0);
  EXPECT_NEAR(motion.x, W - p - 4, 1.0);
  // The one spectrum panel sits in the column, not in the scope.
  ImGuiWindow* psd = child("##exg_psd");
  ASSERT_NE(psd, nullptr);
  EXPECT_EQ(psd->ParentWindow, child("##psd_column"));
  EXPECT_EQ(vs_.settings.caches.motion.traces.size(), 3u);
  // A steady window reuses the spectra and the motion traces.
  const auto key = e.key;
  vs_.settings.caches.motion.traces[0].samples[0] = 42;
  frame();
  EXPECT_EQ(vs_.settings.caches.psd["dev1"].key, key);
  EXPECT_EQ(vs_.settings.caches.motion.traces[0].samples[0], 42);
}

// The column's splitter when the motion panel is shown, else the divider inside the scope.
class SplitterDrag : public PanelFrames, public ::testing::WithParamInterface<bool> {};

TEST_P(SplitterDrag, StopsAtTheRatioLimits) {
  vs_.settings.prefs.show_imu = GetParam();
  frame();
  frame();
  ImGuiWindow* col = child(GetParam() ? "##psd_column" : "##exg_psd");
  ASSERT_NE(col, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(col->Pos.x - 2, col->Pos.y + 40);
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MousePos.x -= 60;  // a drag to the left widens the column
  frame();
  const float W = 1400 - 2 * ImGui::GetStyle().WindowPadding.x;
  EXPECT_NEAR(vs_.settings.prefs.psd_width_ratio, 0.28f + 60 / (W - 122), 1e-4);
  io.MousePos.x -= 5000;
  frame();
  EXPECT_FLOAT_EQ(vs_.settings.prefs.psd_width_ratio, 0.92f);
  io.MousePos.x += 20000;
  frame();
  EXPECT_FLOAT_EQ(vs_.settings.prefs.psd_width_ratio, 0.15f);
  io.MouseDown[0] = false;
  frame();
}
INSTANTIATE_TEST_SUITE_P(ColumnOrScope, SplitterDrag, ::testing::Bool());

TEST_F(PanelFrames, WithoutMotionTheScopeHoldsTheSpectra) {
  vs_.settings.prefs.show_imu = false;
  frame();
  frame();
  EXPECT_EQ(child_size("##motion").x, -1);
  EXPECT_EQ(child_size("##psd_column").x, -1);
  EXPECT_GT(child_size("##exg_psd").x, 79);
  EXPECT_EQ(vs_.settings.caches.psd["dev1"].results.size(), 3u);
  vs_.settings.prefs.profiles.eeg.show_psd = false;
  vs_.settings.caches.psd.clear();
  frame();
  EXPECT_EQ(child_size("##exg_psd").x, -1);
  EXPECT_TRUE(vs_.settings.caches.psd.empty());
}

TEST_F(PanelFrames, PausedViewShowsTheSpectrumOfTheShownWindow) {
  frame();
  vs_.rt.follow_live = false;
  frame();
  const auto paused = vs_.settings.caches.psd["dev1"];
  EXPECT_FALSE(paused.blend);
  // The paused spectrum is the window's own, not a blend with the live one.
  const auto& spectrum = vs_.settings.caches.prepared.prepared->spectrum;
  ASSERT_TRUE(spectrum);
  auto want = panels::spectrum::compute_exg_psd(*spectrum, 250);
  ASSERT_EQ(want.size(), paused.results.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i].power, paused.results[i].power);
}

TEST_F(PanelFrames, ImpedanceModeDrawsTheImpedanceScopeAndNoMotionPanel) {
  auto w = std::make_shared<plexa::viewer::WindowData>(*window_);
  w->has_impedance = true;
  w->impedance = {{0.0, "Fp1"}, {150.0, "Cz"}, {std::nullopt, "X9"}};
  window_ = w;
  frame();
  frame();
  EXPECT_GT(child_size("##impedance_scope").x, 0);
  EXPECT_GT(child_size("##imp_list").x, 0);
  EXPECT_EQ(child_size("##imp_banner").x, -1);  // 150 kΩ is measured and not shorted
  EXPECT_EQ(child_size("##motion").x, -1);
  w->impedance = {{0.0, "Fp1"}, {std::nullopt, "X9"}};
  frame();
  EXPECT_GT(child_size("##imp_banner").x, 0);
}

}  // namespace
}  // namespace plexa::ui::views::viewer
