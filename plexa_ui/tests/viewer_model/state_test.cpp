// Viewer state defaults, the active profile, ATAR parameter clamping, configuration, summary and
// hashing, and the toggle queue.
#include "viewer/detached.hpp"
#include "viewer/types.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace plexa::viewer;

namespace {
// NaN fails every ordered comparison, so a plain min/max clamp would let it through; the cases
// below check how such values are replaced.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// The page keeps its settings in the shell's type-erased temporary storage, which copies.
static_assert(std::is_copy_constructible_v<ViewerSettings>);

TEST(ViewerSettingsTest, Defaults) {
  ViewerSettings s;
  EXPECT_EQ(s.prefs.window_sec, 10.0);
  EXPECT_EQ(s.prefs.scale, 1.0);
  EXPECT_EQ(s.prefs.psd_width_ratio, 0.28f);
  EXPECT_EQ(s.prefs.dynamics, DynamicsMode::Stable);
  EXPECT_FALSE(s.prefs.show_imu);
  ASSERT_EQ(s.prefs.marker_presets.size(), 4u);
  EXPECT_EQ(s.prefs.marker_presets[0], (MarkerPreset{"Marker", "M", std::nullopt}));
  EXPECT_EQ(s.prefs.marker_presets[3], (MarkerPreset{"Marker 4", "V", std::nullopt}));
  EXPECT_EQ(s.runtime.active_tab, "EEG");
  EXPECT_TRUE(s.runtime.selected_stream.empty());
  EXPECT_EQ(s.snapshot.snapshot_dir, default_snapshot_dir());
  // Comparing the addresses of two calls shows that the function hands out one stored object and
  // does not build a new path on each call.
  EXPECT_EQ(&default_snapshot_dir(), &default_snapshot_dir());
  const auto& p = s.prefs.profiles;
  struct Row {
    const ModalityProfile* p;
    double lo, hi;
    bool notch;
  };
  // Each row holds the band and notch switch that differ between profiles; the remaining
  // expectations in the body apply equally to all five.
  for (auto r : {Row{&p.eeg, 1.0, 40.0, true}, Row{&p.eog, 0.1, 15.0, false}, Row{&p.emg, 20.0, 100.0, true},
                 Row{&p.ecg, 0.5, 40.0, true}, Row{&p.fnirs, 0.01, 0.2, false}}) {
    EXPECT_EQ(r.p->filter_low, r.lo);
    EXPECT_EQ(r.p->filter_high, r.hi);
    EXPECT_EQ(r.p->notch_enabled, r.notch);
    EXPECT_EQ(r.p->notch_freq, 50.0);
    EXPECT_TRUE(r.p->filter_enabled);
    EXPECT_TRUE(r.p->gate_by_contact);
    EXPECT_FALSE(r.p->atar_enabled);
    EXPECT_EQ(r.p->atar, AtarParams{});
  }
  EXPECT_EQ(s.prefs.trace_style.single_color, (Rgb{42, 130, 116}));
  EXPECT_STREQ(to_string(NormalizationMode::Common), "Common");
}

// The tab name must match exactly. "EOG" selects the EOG profile (1.5), while "Eog", "XYZ" and the
// empty string all fall back to the EEG one (0.5).
TEST(ViewerSettingsTest, ActiveProfileByTabAndTestSignal) {
  ViewerSettings s;
  s.prefs.profiles.eog.sensitivity = 1.5;
  s.prefs.profiles.eeg.sensitivity = 0.5;
  for (auto [tab, sens] :
       std::vector<std::pair<std::string, double>>{{"EOG", 1.5}, {"Eog", 0.5}, {"XYZ", 0.5}, {"", 0.5}, {"EEG", 0.5}}) {
    s.runtime.active_tab = tab;
    EXPECT_EQ(s.active_profile().sensitivity, sens) << tab;
  }
  s.runtime.active_tab = "EOG";
  s.prefs.profiles.eog.filter_enabled = true;
  s.prefs.profiles.eog.atar_enabled = true;
  // With the test signal shown, active_profile() returns a copy whose filter, notch, ATAR and
  // contact gate are off but whose sensitivity is kept. The stored profile must stay untouched, or
  // the user's settings would be lost once the test signal ends.
  s.runtime.shows_test_signal = true;
  ModalityProfile p = s.active_profile();
  EXPECT_FALSE(p.filter_enabled || p.notch_enabled || p.atar_enabled || p.gate_by_contact);
  EXPECT_EQ(p.sensitivity, 1.5);
  EXPECT_TRUE(s.prefs.profiles.eog.filter_enabled);
  EXPECT_TRUE(s.prefs.profiles.eog.atar_enabled);
  EXPECT_TRUE(s.prefs.profiles.eog.gate_by_contact);
}

TEST(AtarParamsTest, Clamping) {
  struct Case {
    const char* what;
    AtarParams in;
    AtarParams want;
  };
  // Builds default parameters and changes only what the callback sets, so a row states just the
  // fields it is about and the rest must come out of clamped() unchanged.
  auto with = [](auto f) {
    AtarParams p;
    f(p);
    return p;
  };
  // Finite values out of range move to the nearest bound (k2_ratio 0.5 becomes 1.1), while NaN and
  // infinities go back to the field's default (beta NaN becomes 0.6), not to a bound.
  std::vector<Case> cases = {
      {"beta NaN", with([](AtarParams& p) { p.beta = kNaN; }), with([](AtarParams& p) { p.beta = 0.6; })},
      {"k2 low", with([](AtarParams& p) { p.k2_ratio = 0.5; }), with([](AtarParams& p) { p.k2_ratio = 1.1; })},
      {"window high", with([](AtarParams& p) { p.window_sec = 10; }), with([](AtarParams& p) { p.window_sec = 6.0; })},
      {"ipr both high", with([](AtarParams& p) {
         // The low percentile is limited first, 120 to 99, and the high one must then lie at least
         // 1 above it, so 80 becomes 100. Clamping them in the other order would break that gap.
         p.ipr_low = 120;
         p.ipr_high = 80;
       }),
       with([](AtarParams& p) {
         p.ipr_low = 99;
         p.ipr_high = 100;
       })},
      {"ipr high inf", with([](AtarParams& p) {
         // Infinity is not read as "very high": it falls back to the default 75, which is below
         // the low value of 90 and is therefore raised to 90 + 1 = 91.
         p.ipr_low = 90;
         p.ipr_high = kInf;
       }),
       with([](AtarParams& p) {
         p.ipr_low = 90;
         p.ipr_high = 91;
       })},
      {"ipr high below low", with([](AtarParams& p) { p.ipr_high = 10; }),
       with([](AtarParams& p) { p.ipr_high = 26; })},
      {"ipr high NaN, low default", with([](AtarParams& p) { p.ipr_high = kNaN; }), AtarParams{}},
      {"max_level 0", with([](AtarParams& p) { p.max_level = 0; }), with([](AtarParams& p) { p.max_level = 1; })},
      {"max_level 9", with([](AtarParams& p) { p.max_level = 9; }), with([](AtarParams& p) { p.max_level = 9; })},
      {"gf 1", with([](AtarParams& p) { p.gf = 1.0; }), with([](AtarParams& p) { p.gf = 0.95; })},
      {"bf -inf", with([](AtarParams& p) { p.bf = -kInf; }), AtarParams{}},
      {"control_c high", with([](AtarParams& p) { p.control_c = 5000; }),
       with([](AtarParams& p) { p.control_c = 1000; })},
      {"k1 low", with([](AtarParams& p) { p.k1_scale = 0.0; }), with([](AtarParams& p) { p.k1_scale = 0.25; })},
  };
  // A max_level of 9 passes through here unchanged because the limit that depends on the window
  // length is applied later, in config().
  for (const auto& c : cases) EXPECT_EQ(c.in.clamped(), c.want) << c.what;
}

TEST(AtarParamsTest, Config) {
  AtarParams p;
  auto c = p.config(250.0, 10.0, 20.0);
  ASSERT_TRUE(c);
  // The default window of 3 s at 250 Hz gives 750 samples, and the step is half of that, 375.
  EXPECT_EQ(c->winsize, 750u);
  EXPECT_EQ(c->step_size, 375u);
  EXPECT_FALSE(c->max_level);
  EXPECT_EQ(c->ipr, (std::pair{25.0, 75.0}));
  EXPECT_EQ(c->beta, 0.6);
  p.max_level = 10;
  // A requested depth of 10 is cut to what the window can carry. The result agrees with the usual
  // wavelet limit for db3's six-tap filter: floor(log2(750 / 5)) = 7.
  EXPECT_EQ(p.config(250.0, 10.0, 20.0)->max_level, 7u);
  p.max_level = 4;
  EXPECT_EQ(p.config(250.0, 10.0, 20.0)->max_level, 4u);
  p.max_level = 0;
  EXPECT_EQ(p.config(250.0, 10.0, 20.0)->max_level, 1u);
  AtarParams q;
  // At 0.5 Hz the 3 s window is only 1.5 samples long; the result is 2, with a step of 1, so the
  // step never reaches zero here.
  auto tiny = q.config(0.5, 1.0, 2.0);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->winsize, 2u);
  EXPECT_EQ(tiny->step_size, 1u);
  // Equal second and third arguments give no configuration, but a NaN among them does give one. A
  // guard rewritten as "not a < b" would refuse the NaN too and change this.
  EXPECT_FALSE(q.config(250.0, 5.0, 5.0));
  EXPECT_TRUE(q.config(250.0, kNaN, 5.0));
  // A negative rate ends at the minimum window of 2, and a huge one saturates at the largest
  // size_t. Converting such doubles directly to an integer would be undefined behaviour.
  EXPECT_EQ(q.config(-3.0, 1.0, 2.0)->winsize, 2u);
  EXPECT_EQ(q.config(1e300, 1.0, 2.0)->winsize, std::numeric_limits<std::size_t>::max());
}

TEST(AtarParamsTest, SummaryAndHash) {
  AtarParams p;
  EXPECT_EQ(p.summary(), "Soft \u00b7 \u03b2 0.60 \u00b7 db3 \u00b7 auto");
  p.beta = 0.456;
  p.max_level = 4;
  EXPECT_EQ(p.summary(), "Soft \u00b7 \u03b2 0.46 \u00b7 db3 \u00b7 d4");
  // The summary shows clamped values, so a stored beta of 5.0 reads 1.00 and, further down, a
  // stored level of 0 reads d1.
  p.beta = 5.0;
  EXPECT_EQ(p.summary(), "Soft \u00b7 \u03b2 1.00 \u00b7 db3 \u00b7 d4");
  p.mode = AtarMode::LinAtten;
  p.wavelet = *tavrin::wavelet::Wavelet::from_name("sym4");
  p.max_level = 0;
  EXPECT_EQ(p.summary(), "LinAtten \u00b7 \u03b2 1.00 \u00b7 sym4 \u00b7 d1");

  // A fresh hasher per call makes two keys comparable: they depend only on what hash_into() feeds
  // in.
  auto key = [](const AtarParams& a) {
    SipHasher13 h;
    a.hash_into(h);
    return h.finish();
  };
  AtarParams a, b;
  // An absent level means automatic depth and must not hash or compare like a stored 0, which
  // clamps to a depth of 1.
  b.max_level = 0;
  EXPECT_NE(a, b);
  EXPECT_NE(key(a), key(b));
  EXPECT_EQ(key(a), key(AtarParams{}));
  // Hashing reads the stored values: two sets with the same clamped form still differ.
  AtarParams c;
  c.beta = 7.0;
  AtarParams d;
  d.beta = 1.0;
  EXPECT_EQ(c.clamped(), d.clamped());
  EXPECT_NE(key(c), key(d));
  // Byte layout: mode name, 0xFF, nine floats, wavelet index, absent level.
  SipHasher13 manual;
  manual.write_str("Soft");
  // The order of these writes is part of the key. Reordering fields in hash_into(), or adding one,
  // changes every key and fails this check.
  for (double v : {0.6, 1.0, 2.0, 3.0, 25.0, 75.0, 100.0, 2.0, 0.8}) manual.write_f64(v);
  manual.write_u64(34);
  manual.write_u64(0);
  EXPECT_EQ(manual.finish(), key(a));
  AtarParams n;
  // Equality compares the stored doubles, so a set holding NaN is unequal even to itself.
  n.beta = kNaN;
  EXPECT_NE(n, n);
}

TEST(ToggleQueueTest, TogglesInOrder) {
  std::vector<std::string> open = {"a"};
  ToggleQueue q;
  // Pushes are not merged: starting from {a}, b opens, b closes again, a closes and c opens, which
  // leaves only c.
  toggle_queue::push(q, "b");
  toggle_queue::push(q, "b");
  toggle_queue::push(q, "a");
  toggle_queue::push(q, "c");
  toggle_queue::apply(q, open);
  EXPECT_EQ(open, (std::vector<std::string>{"c"}));
}
