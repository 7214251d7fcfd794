/*
 * Checks the viewer toolbar at three depths: the plain functions behind it, the toolbar drawn
 * alone in headless ImGui frames, and the toolbar inside a whole page over a real state. Two of
 * the function tests take their expected values from a Python script, so /usr/bin/python3 must run
 * and one of them needs PyWavelets. In the frame tests the toolbar reports each item's rectangle
 * to a probe, which fills one map shared by both fixtures. A frame clears that map before drawing,
 * so a test draws first, then looks an item up by name, clicks its centre and reads the changed
 * members or state.
 */
#include "state/state.hpp"
#include "support/headless_imgui.hpp"
#include "support/temp_dir.hpp"
#include "ui/views/viewer/viewer.hpp"
#include "ui/views/viewer/toolbar/atar_menu.hpp"
#include "ui/views/viewer/toolbar/controls.hpp"
#include "ui/views/viewer/toolbar/filter_controls.hpp"
#include "ui/views/viewer/toolbar/menus.hpp"
#include "ui/views/viewer/widgets/numeric_entry.hpp"
#include "ui/views/viewer/toolbar/toolbar.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace plexa::ui::views::viewer::toolbar {
namespace {

using filter::BandpassLimits;

// Runs a Python script with /usr/bin/python3 and returns its standard output.
std::string python(const std::string& script, const std::string& arg) {
  // mkstemp fills in the end of the template inside this string, so path names the real file
  // afterwards. The descriptor is only needed to create it; the script is written through a
  // stream.
  std::string path = plexa::test::temp_template("toolbar_ref_");
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  {
    std::ofstream f(path);
    f << script;
  }
  ::close(fd);
  // The argument goes through a second file, which the scripts open as sys.argv[1], so the quotes
  // and spaces of its JSON never meet the shell.
  std::string arg_path = path + ".json";
  {
    std::ofstream f(arg_path);
    f << arg;
  }
  std::string cmd = "/usr/bin/python3 " + path + " " + arg_path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  // If popen fails, rc becomes -1 and the check below fails the test, just as a script that exits
  // with an error does. Whatever was read up to then is shown with the failure.
  int rc = p ? pclose(p) : -1;
  std::remove(path.c_str());
  std::remove(arg_path.c_str());
  EXPECT_EQ(rc, 0) << out;
  return out;
}

std::string name(Item i) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when Item gains one. Until it is added, the new item reads as a question mark in the joined
  // row.
  switch (i) {
    case Item::CaptionExg: return "EXG";
    case Item::Tab: return "tab";
    case Item::Space: return "_";
    case Item::CaptionTime: return "TIME";
    case Item::WindowMenu: return "window";
    case Item::Latest: return "Latest";
    case Item::CaptionImpedance: return "impedance";
    case Item::Filter: return "FILTER";
    case Item::LowCutoff: return "low";
    case Item::HighCutoff: return "high";
    case Item::Notch: return "notch";
    case Item::Mains50: return "50";
    case Item::Mains60: return "60";
    case Item::AutoClean: return "Auto-clean";
    case Item::AtarMenu: return "atar";
    case Item::Contact: return "Contact";
    case Item::Normalization: return "norm";
    case Item::CaptionDisplay: return "DISPLAY";
    case Item::Sensitivity: return "sens";
    case Item::Scale: return "scale";
    case Item::Sweep: return "sweep";
    case Item::Psd: return "PSD";
    case Item::Imu: return "IMU";
  }
  return "?";
}

// Turns a plan into one line, so a wrong control or a wrong order shows at a glance in a failure.
// The tab number of a chip is lost here, which is why the plan test checks it separately.
std::string joined(const std::vector<PlanItem>& items) {
  std::string s;
  for (const auto& i : items) s += fmt::format("{}{}", s.empty() ? "" : " ", name(i.item));
  return s;
}

TEST(ViewerToolbarPlan, WhichControlsAppearInWhichOrder) {
  const std::string tail = "norm _ DISPLAY sens scale sweep PSD";
  const std::string filters = "FILTER low high notch 50 60";
  struct Case {
    // As the rows bear out, the values are the tab count, impedance mode, the development flag,
    // the active tab's index, whether there are contact vectors, and whether there is motion data.
    PlanInputs in;
    std::string want;
  } cases[] = {
      // One tab: no caption, no chips; the row starts with TIME.
      {{1, false, false, 0, false, false}, "TIME window Latest _ " + filters + " " + tail},
      {{2, false, false, 0, false, true}, "EXG tab tab _ TIME window Latest _ " + filters + " " + tail + " IMU"},
      // Impedance mode ends after its caption.
      {{3, true, true, 0, true, true}, "EXG tab tab tab _ TIME window Latest _ impedance"},
      // fNIRS: no notch and no auto-clean, but Contact with the development flag.
      {{1, false, true, 4, true, false}, "TIME window Latest _ FILTER low high Contact " + tail},
      {{1, false, true, 0, true, false}, "TIME window Latest _ " + filters + " Auto-clean atar Contact " + tail},
      // Auto-clean is for EEG only; Contact needs contact vectors.
      {{1, false, true, 1, false, false}, "TIME window Latest _ " + filters + " " + tail},
      // Without the development flag neither appears.
      {{1, false, false, 0, true, false}, "TIME window Latest _ " + filters + " " + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(plan(c.in)), c.want) << c.want;
  auto p = plan({3, false, false, 0, false, false});
  // The caption is item 0, so the three chips are items 1 to 3 and carry the tab indices 0 to 2.
  EXPECT_EQ(p[1].tab, 0u);
  EXPECT_EQ(p[3].tab, 2u);
}

TEST(ViewerToolbarLabels, Texts) {
  EXPECT_EQ(labels::window_text(10), "10s window");
  EXPECT_EQ(labels::window_text(12.7), "12s window");
  // Text and key both cut the fraction, so 12.7 gives 12 in each and a change within the same
  // second needs no new label. NaN and negative values must map to 0, since C++ leaves their
  // conversion to an unsigned integer undefined.
  EXPECT_EQ(labels::window_key(12.7), 12u);
  EXPECT_EQ(labels::window_key(NAN), 0u);
  EXPECT_EQ(labels::window_key(-3), 0u);
  EXPECT_EQ(labels::low_text(1.0, 1), "Low 1.0 Hz");
  EXPECT_EQ(labels::low_text(0.01, 2), "Low 0.01 Hz");
  EXPECT_EQ(labels::high_text(0.2, 2), "High 0.20 Hz");
  EXPECT_EQ(labels::high_text(40, 1), "High 40.0 Hz");
  // Halves go away from zero here: 59.5 reads 60 and -0.5 reads -1. That differs from
  // format_fixed, which turns 2.5 into 2.
  std::pair<double, const char*> notch[] = {
      {50, "Notch 50 Hz"}, {55, "Notch 55 Hz"}, {59.5, "Notch 60 Hz"}, {50.49, "Notch 50 Hz"}, {-0.5, "Notch -1 Hz"}};
  for (auto [v, want] : notch) EXPECT_EQ(labels::notch_text(v), want) << v;
  EXPECT_EQ(labels::sensitivity_text(0), "Sens 0.00");
  EXPECT_EQ(labels::scale_text(1), "Scale 1.00");
  EXPECT_EQ(labels::scale_text(1.05), "Scale 1.05");
}

// The cutoff and notch labels give what the display filter applies at the stream's rate, and say so
// when the rate allows no band.
TEST(ViewerToolbarLabels, FilterTextsShowWhatTheRateAllows) {
  // Half of 1 or 2 samples per second is 0.5 or 1.0 Hz, which leaves no room above the 1 Hz low
  // cutoff. At 60 the Nyquist frequency is 30 Hz, so the stored 40 reads 29.5 and the stored 50
  // reads 29. At 250 all three values fit and stay as stored.
  struct Case {
    double srate;
    const char *low, *high, *notch;
  } cases[] = {
      {1.0, "Band above rate", "Nyquist 0.5 Hz", "Notch above rate"},
      {2.0, "Band above rate", "Nyquist 1.0 Hz", "Notch above rate"},
      {60.0, "Low 1.0 Hz", "High 29.5 Hz", "Notch 29 Hz"},  // both moved below Nyquist
      {250.0, "Low 1.0 Hz", "High 40.0 Hz", "Notch 50 Hz"},
      {0.0, "Low 1.0 Hz", "High 40.0 Hz", "Notch 50 Hz"},  // no rate known: as stored
  };
  plexa::viewer::ModalityProfile p;
  p.filter_low = 1.0;
  p.filter_high = 40.0;
  p.notch_freq = 50.0;
  for (bool on : {true, false}) {
    p.filter_enabled = p.notch_enabled = on;  // the labels tell what switching on applies
    for (const auto& k : cases) {
      SCOPED_TRACE(k.srate);
      const auto t = labels::filter_texts(p, "EEG", k.srate, 1);
      EXPECT_EQ(t.low, k.low);
      EXPECT_EQ(t.high, k.high);
      EXPECT_EQ(t.notch, k.notch);
    }
  }
}

TEST(ViewerToolbarLabels, CacheRebuildsOnlyWhenTheKeyChanges) {
  plexa::viewer::CachedLabel l;
  // Counts runs of the text builder, because the returned text is the same whether it came from
  // the cache or was built again.
  int builds = 0;
  auto scale = [&](double v) {
    return labels::refresh(l, labels::bits(v), [&] {
      ++builds;
      return labels::scale_text(v);
    });
  };
  EXPECT_EQ(scale(1.0), "Scale 1.00");
  EXPECT_EQ(scale(1.0), "Scale 1.00");
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(scale(1.05), "Scale 1.05");
  EXPECT_EQ(scale(1.05), "Scale 1.05");
  EXPECT_EQ(builds, 2);
  // An empty text is rebuilt even under its key.
  l.text.clear();
  EXPECT_EQ(scale(1.05), "Scale 1.05");
  EXPECT_EQ(builds, 3);
  // A fresh cache (key 0) still builds for a value whose key is 0.
  plexa::viewer::CachedLabel w;
  EXPECT_EQ(labels::refresh(w, labels::window_key(0.5), [] { return labels::window_text(0.5); }), "0s window");
  // The same cutoff on EEG and fNIRS: the key carries the decimals, so the label is rebuilt.
  EXPECT_NE(labels::cutoff_key(0.5, 1), labels::cutoff_key(0.5, 2));
  EXPECT_NE(labels::cutoff_key(0.5, 1), labels::cutoff_key(0.6, 1));
  plexa::viewer::AtarParams a;
  plexa::viewer::AtarParams b = a;
  // Equal settings must share a key, or the label would be rebuilt on every frame. A changed
  // setting must change it, or the old text would stay on screen.
  EXPECT_EQ(labels::atar_key(a), labels::atar_key(b));
  b.beta = 0.1;
  EXPECT_NE(labels::atar_key(a), labels::atar_key(b));
}

TEST(ViewerToolbarFilter, LimitsPerTab) {
  struct Case {
    std::size_t tab;
    BandpassLimits want;
    double low_step;
  } cases[] = {{0, {0.3, 0.1, 200, 1, 1}, 0.1}, {1, {0.1, 0.1, 50, 0.1, 1}, 0.1},    {2, {0.3, 0.1, 200, 1, 1}, 0.1},
               {3, {0.3, 0.1, 200, 1, 1}, 0.1}, {4, {0.01, 0.01, 2, 0.01, 2}, 0.01}, {9, {0.3, 0.1, 200, 1, 1}, 0.1}};
  // Index 9 lies past the known tabs 0 to 4 and gets the same limits as tab 0.
  for (const auto& c : cases) {
    EXPECT_EQ(filter::bandpass_limits(c.tab), c.want) << c.tab;
    EXPECT_EQ(filter::low_step(c.tab), c.low_step) << c.tab;
  }
  // Tab names match by exact case, so fnirs is an unknown name and falls back to index 0, as the
  // empty name does.
  std::pair<const char*, std::size_t> tabs[] = {{"EEG", 0},   {"EOG", 1},   {"EMG", 2}, {"ECG", 3},
                                                {"fNIRS", 4}, {"fnirs", 0}, {"", 0}};
  for (auto [t, want] : tabs) EXPECT_EQ(tab_index(t), want) << t;
}

// Presets come back as pointers; comparing their labels makes a failure print readable values
// instead of addresses.
std::vector<std::string> preset_labels(const std::vector<const filter::Preset*>& v) {
  std::vector<std::string> out;
  for (const auto* p : v) out.push_back(p->label);
  return out;
}

TEST(ViewerToolbarFilter, RangesAndOfferedPresets) {
  struct Case {
    std::size_t tab;
    double low, high;
    std::pair<double, double> low_range, high_range;
    std::vector<std::string> low_presets, high_presets;
  } cases[] = {
      // The low cutoff can only be 0.3, and no low preset lies in [0.3, 0.3].
      {0, 1.0, 0.35, {0.3, 0.3}, {1.1, 200}, {}, {"15", "20", "30", "40", "50", "100"}},
      {0, 1.0, 40, {0.3, 39.9}, {1.1, 200}, {"0.5", "1", "2", "4"}, {"15", "20", "30", "40", "50", "100"}},
      {4, 0.01, 0.2, {0.01, 0.19}, {0.02, 2.0}, {"0.01", "0.05", "0.1"}, {"0.1", "0.2", "0.5", "1"}},
      {1,
       0.1,
       15,
       {0.1, 14.9},
       {0.2, 50},
       {"0.1", "0.5", "1", "2", "4"},
       {"0.2", "0.5", "1", "15", "20", "30", "40", "50"}},
      // A low cutoff above the top: the high range shrinks to the single top value.
      {1, 60, 15, {0.1, 14.9}, {50, 50}, {"0.1", "0.5", "1", "2", "4"}, {"50"}},
  };
  // The low range runs from the tab's floor to the high cutoff less the gap, the high range from
  // the low cutoff plus the gap to the tab's top. For tab 0 with cutoffs 1 and 40 that is 0.3 to
  // 39.9 and 1.1 to 200. Where the ends would cross, the range shrinks to one value: a high cutoff
  // of 0.35 leaves 0.25 as the upper end, below the floor, so both ends become 0.3.
  for (const auto& c : cases) {
    auto l = filter::bandpass_limits(c.tab);
    auto lr = filter::low_range(l, c.high);
    auto hr = filter::high_range(l, c.low);
    EXPECT_NEAR(lr.first, c.low_range.first, 1e-12) << c.tab << " " << c.high;
    EXPECT_NEAR(lr.second, c.low_range.second, 1e-12) << c.tab << " " << c.high;
    EXPECT_NEAR(hr.first, c.high_range.first, 1e-12) << c.tab << " " << c.low;
    EXPECT_NEAR(hr.second, c.high_range.second, 1e-12) << c.tab << " " << c.low;
    EXPECT_LE(lr.first, lr.second);
    EXPECT_LE(hr.first, hr.second);
    // Presets that lie exactly on an end of the range are offered too, such as 50 in the range
    // from 50 to 50.
    EXPECT_EQ(preset_labels(filter::offered(filter::kLowPresets, lr)), c.low_presets) << c.tab << " " << c.high;
    EXPECT_EQ(preset_labels(filter::offered(filter::kHighPresets, hr)), c.high_presets) << c.tab << " " << c.low;
  }
  // The EOG high slider steps by 0.1 and never leaves its range.
  EXPECT_NEAR(filter::snap(12.34, 0.1, {0.2, 50}), 12.3, 1e-9);
  // A value outside the range lands on its nearest end. In the next line a step of 0 means no
  // rounding, so 7.77 comes back unchanged.
  EXPECT_EQ(filter::snap(80, 0.1, {0.2, 50}), 50);
  EXPECT_EQ(filter::snap(7.77, 0, {0.2, 50}), 7.77);
}

TEST(ViewerNumericEntry, ParsingAgreesWithPythonFloat) {
  // Python sees the text as the entry does: trimmed, commas as points.
  const std::vector<std::string> texts = {
      "1,5",
      " 2.5 ",
      "1e0",
      "inf",
      "NaN",
      "-inf",
      "Infinity",
      "-0",
      "+3",
      ".5",
      "5.",
      "1e",
      "e5",
      "0x10",
      "",
      "  ",
      "1.2.3",
      "--1",
      "+-1",
      "1e-400",
      "1e400",
      "12.7",
      "0",
      "\t-7.25e-3\n",
      "1E+2",
      "1 2",
      "0.1",
      "1,000",
      "3.",
      "-.5e1",
      "00012",
      "1e+",
      "5e-324",
      "1797693134862315700000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "00"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "00"
      "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"};
  // Finite values travel as hexadecimal floats, so no digit is lost on the way and the comparison
  // can be exact. Infinities, NaN and text that Python refuses all become null. So 1e400, which
  // overflows to infinity, must be refused, while 1e-400 underflows to 0 and must be accepted.
  const std::string script = R"(
import json, math, sys
out = []
for t in json.load(open(sys.argv[1])):
    t = t.strip().replace(',', '.')
    try:
        v = float(t)
        out.append(v.hex() if math.isfinite(v) else None)
    except ValueError:
        out.append(None)
print(json.dumps(out))
)";
  auto want = nlohmann::json::parse(python(script, nlohmann::json(texts).dump()));
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Infinite limits switch the range check off in effect, so a refusal here comes from the
    // parsing.
    auto got = widgets::acceptable_entry(texts[i], -INFINITY, INFINITY);
    if (want[i].is_null()) {
      // The message is built only when the check fails, which is when got holds a value, so the
      // dereference does not meet an empty optional.
      EXPECT_FALSE(got.has_value()) << "'" << texts[i] << "' -> " << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "'" << texts[i] << "'";
    // strtod reads the hexadecimal form back to exactly the same double.
    double ref = std::strtod(want[i].get<std::string>().c_str(), nullptr);  // from float.hex()
    // The sign is compared on its own because -0.0 equals 0.0, and the text -0 must keep its sign.
    EXPECT_EQ(std::signbit(*got), std::signbit(ref)) << texts[i];
    EXPECT_EQ(*got, ref) << texts[i];
  }
  // Python's own literal forms are not numbers of the entry.
  for (const char* t : {"1_0", "\xD9\xA1", "1j"}) EXPECT_FALSE(widgets::parse_entry_number(t).has_value()) << t;
}

TEST(ViewerNumericEntry, RangeAndHint) {
  // A value outside the range is refused, not moved to the nearest end. Both ends belong to the
  // range, as the next line shows for 2.
  EXPECT_FALSE(widgets::acceptable_entry(" 2.5 ", 0, 2));
  EXPECT_EQ(widgets::acceptable_entry("2", 0, 2), 2.0);
  EXPECT_FALSE(widgets::acceptable_entry("0", 1, 30));
  EXPECT_EQ(widgets::acceptable_entry("1e0", 0.1, 3), 1.0);
  // The literal is split after the escape because a hexadecimal escape takes in every hex digit
  // that follows, so the 3 of 3.00 would become part of it. The hint below is split for the same
  // habit of the language.
  EXPECT_EQ(widgets::range_hint(0.1, 3, 2),
            "0.10\xE2\x80\x93"
            "3.00");
  EXPECT_EQ(widgets::range_hint(1, 30, 0),
            "1\xE2\x80\x93"
            "30");
  EXPECT_EQ(widgets::format_fixed(0.1, 2), "0.10");
  EXPECT_EQ(widgets::format_fixed(2.5, 0), "2");  // rounds half to even as printf does
  // The fraction is cut first and the result is then held within 1 to 30: 12.7 gives 12, 0.4 gives
  // 0 and so 1, and 31 gives 30. NaN gives 1, so a whole number comes out for it too.
  struct Case {
    double in, want;
  } windows[] = {{12.7, 12}, {0.4, 1}, {31, 30}, {-2, 1}, {NAN, 1}, {30, 30}};
  for (auto c : windows) EXPECT_EQ(menus::whole_window(c.in), c.want) << c.in;
}

TEST(ViewerAtarMenu, AutomaticDepthMatchesPyWavelets) {
  // The names come from the wavelet library itself, so a wavelet added there is compared without a
  // change here. PyWavelets must know each name, or the script exits with an error.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < tavrin::wavelet::kWaveletCount; ++i) {
    names.emplace_back(tavrin::wavelet::Wavelet::at(i).name());
  }
  const std::vector<int> ns = {2, 3, 5, 9, 10, 17, 29, 30, 31, 100, 250, 750, 1000, 1023, 1024, 1500};
  // Returns one row per wavelet and one column per length, which is how the loops below index it.
  // The script passes the decomposition filter's length, since the depth depends on both that and
  // the number of samples.
  const std::string script = R"(
import json, sys, pywt
a = json.load(open(sys.argv[1]))
print(json.dumps([[pywt.dwt_max_level(n, pywt.Wavelet(w).dec_len) for n in a['ns']] for w in a['names']]))
)";
  auto want = nlohmann::json::parse(python(script, nlohmann::json{{"names", names}, {"ns", ns}}.dump()));
  ASSERT_EQ(want.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    plexa::viewer::AtarParams p;
    p.wavelet = tavrin::wavelet::Wavelet::at(i);
    p.window_sec = 1.0;
    for (std::size_t j = 0; j < ns.size(); ++j) {
      // n samples: a 1 s window at n Hz.
      auto got = atar_menu::automatic_depth(p, ns[j]);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want[i][j].get<std::size_t>()) << names[i] << " n=" << ns[j];
    }
  }
}

TEST(ViewerAtarMenu, SamplesDepthAndWaveletChoice) {
  // PyWavelets defines the depth as the whole part of log2(n / (filter length - 1)). The defaults
  // give 750 samples at 250 Hz, a 3 s window. With haar, of length 2, log2(750) is about 9.6, so
  // 9; with db8, of length 16, log2(50) is about 5.6, so 5.
  plexa::viewer::AtarParams p;
  EXPECT_EQ(atar_menu::window_samples(p, 250), 750u);
  EXPECT_EQ(atar_menu::automatic_depth(p, 250), 7u);
  // Without a usable rate the depth is unknown, which is kept apart from a known depth of 0
  // further down.
  EXPECT_EQ(atar_menu::automatic_depth(p, 0), std::nullopt);
  EXPECT_EQ(atar_menu::automatic_depth(p, NAN), std::nullopt);
  atar_menu::choose_wavelet(p, "haar");
  EXPECT_EQ(p.wavelet.name(), "haar");
  EXPECT_EQ(atar_menu::automatic_depth(p, 250), 9u);
  atar_menu::choose_wavelet(p, "db8");
  EXPECT_EQ(atar_menu::automatic_depth(p, 250), 5u);
  // A name the library does not know leaves the chosen wavelet as it was.
  atar_menu::choose_wavelet(p, "nosuch");
  EXPECT_EQ(p.wavelet.name(), "db8");
  // The window is clamped first: 20 s counts as 6 s.
  p.window_sec = 20;
  EXPECT_EQ(atar_menu::window_samples(p, 250), 1500u);
  p.window_sec = 1;
  EXPECT_EQ(atar_menu::window_samples(p, 1.5), 2u);

  atar_menu::choose_wavelet(p, "coif5");
  // Ten samples are fewer than coif5's filter of length 30 needs for even one level, so the
  // automatic depth is 0. A fixed depth still has to be at least 1, and the cap follows so that
  // the choice has a valid value.
  auto automatic = atar_menu::automatic_depth(p, 10);
  EXPECT_EQ(automatic, 0u);
  atar_menu::choose_fixed(p, automatic);
  EXPECT_EQ(p.max_level, 1u);
  EXPECT_EQ(atar_menu::depth_cap(automatic), 1u);

  plexa::viewer::AtarParams q;
  // Switching from automatic to fixed starts at 3 levels when the automatic depth is larger, here
  // 7, and also when it is unknown, as r shows.
  atar_menu::choose_fixed(q, 7);
  EXPECT_EQ(q.max_level, 3u);
  q.max_level = 5;
  atar_menu::choose_fixed(q, 7);  // already fixed: unchanged
  EXPECT_EQ(q.max_level, 5u);
  plexa::viewer::AtarParams r;
  atar_menu::choose_fixed(r, std::nullopt);
  EXPECT_EQ(r.max_level, 3u);
  EXPECT_EQ(atar_menu::depth_cap(std::nullopt), 12u);
}

// ---- Headless frames of the toolbar alone.

struct Probed {
  // Corners of an item on screen, as the toolbar reported them in the latest frame.
  float x0, y0, x1, y1;
  ImVec2 centre() const { return ImVec2((x0 + x1) / 2, (y0 + y1) / 2); }
};
// A static map, because the probe callbacks capture nothing and both fixtures read from it. It
// outlives each test, so what it holds is only meaningful after a frame of the current one.
std::map<std::string, Probed>& probed() {
  static std::map<std::string, Probed> m;
  return m;
}

// Builds just what these tests need of a window: one short, flat trace per tab, the rate, and
// optionally one motion channel, which is what makes the IMU chip appear.
std::shared_ptr<plexa::viewer::WindowData> make_window(std::vector<std::string> tabs, bool motion, double srate = 250) {
  auto w = std::make_shared<plexa::viewer::WindowData>();
  for (auto& t : tabs) {
    plexa::viewer::ChannelTrace c;
    c.label = "C3";
    c.samples.assign(10, 0.0);
    w->tabs.emplace_back(t, std::vector<plexa::viewer::ChannelTrace>{c});
  }
  if (motion) w->motion.push_back(plexa::viewer::ChannelTrace{"accel_x", "g", {}, {}, {}});
  w->srate = srate;
  return w;
}

// Holds the toolbar's inputs and outputs as members: a test sets them, draws frames and reads back
// what the clicks changed. The ImGui context is the first member, so it exists before the others
// are built and is destroyed after them. The probe is global, so the destructor clears it and
// later tests do not go on recording.
class ToolbarFrames : public ::testing::Test {
 protected:
  explicit ToolbarFrames(ImVec2 display = ImVec2(1600, 700)) : imgui_(display) {
    item_probe() = [](const std::string& n, float a, float b, float c, float d) { probed()[n] = {a, b, c, d}; };
    ImGuiIO& io = ImGui::GetIO();
    // ImGui looks keys up in KeysDown through this map, and the tests press keys by their GLFW
    // codes. Without the entries a press of Enter or Escape would go unnoticed.
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    window = make_window({"EEG", "EOG"}, true);
  }
  ~ToolbarFrames() override { item_probe() = nullptr; }

  // Draws one frame with the given mouse state. The default position lies outside the display, so
  // nothing is hovered.
  void frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    // ImGui asserts that the time step is positive.
    io.DeltaTime = 1.f / 60.f;
    // Items are recorded anew in each frame, so a lookup tells what this frame drew and not what
    // an earlier one did.
    probed().clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
    // ImGui adds the vertical spacing after an item; at 0 it stays out of the height measured
    // below.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImGui::BeginChild("##toolbar", ImVec2(0, 300), false, ImGuiWindowFlags_NoScrollbar);
    // The name is copied before drawing because a chip click changes active_tab inside render. The
    // edited profile must go back to the tab it was read from: on a click from EEG to EOG, using
    // the new name would overwrite EOG's profile with EEG's.
    const std::string tab = active_tab;
    plexa::viewer::ModalityProfile copy = profiles.for_tab(tab);
    float top = ImGui::GetCursorScreenPos().y;
    auto ti = tab_index(tab);
    render({colors, window.get(), timeline_end, development, test_signal, ti, filter::bandpass_limits(ti),
            contact_available, true, active_tab, window_sec, follow_live, paused_view_end, plot_epoch, dynamics,
            show_motion, labels, copy, shell.temp()});
    height = ImGui::GetCursorScreenPos().y - top;
    profiles.for_tab(tab) = copy;
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
  }

  // Captions are recorded under their visible text, chips under their ImGui id, and entries inside
  // menus under names such as entry:scale or filter_low:0.5.
  bool drawn(const std::string& n) const { return probed().contains(n); }

  // Needs a frame drawn beforehand that shows the item, and returns false without drawing when it
  // is missing. Hovering, pressing and releasing take a frame each, as ImGui compares the button
  // between frames; one more frame shows the result, such as an opened menu. True means only that
  // the item was there to click, even if it is disabled.
  bool click(const std::string& n) {
    auto it = probed().find(n);
    if (it == probed().end()) return false;
    // Copied out now, since the first frame below clears the map and leaves the iterator dangling.
    ImVec2 c = it->second.centre();
    frame(c, false);
    frame(c, true);
    frame(c, false);
    frame(c, false);
    return true;
  }

  // Queues the characters for the next frame, where the active text field takes them, so the field
  // must have been clicked first. Each byte is sent as one character, so the text must be ASCII.
  void type(const std::string& text) {
    for (char ch : text) ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(ch));
    frame();
  }
  // The key goes down for one frame and up for the next. ImGui sees a press only in the change, so
  // a key left down would hide a second press.
  void enter() {
    ImGui::GetIO().KeysDown[GLFW_KEY_ENTER] = true;
    frame();
    ImGui::GetIO().KeysDown[GLFW_KEY_ENTER] = false;
    frame();
  }

  test::HeadlessImGui imgui_;
  platform::Shell shell;
  ViewerColors colors = ViewerColors::from_theme(theme::Theme::dark_theme());
  std::shared_ptr<plexa::viewer::WindowData> window;
  // Differs from paused_view_end, so a test can see when the newest time was copied there.
  double timeline_end = 123.5;
  bool development = false;
  bool test_signal = false;
  bool contact_available = false;
  std::string active_tab = "EEG";
  double window_sec = 10;
  bool follow_live = true;
  double paused_view_end = 7;
  std::uint64_t plot_epoch = 0;
  plexa::viewer::DynamicsMode dynamics = plexa::viewer::DynamicsMode::Stable;
  bool show_motion = false;
  plexa::viewer::ToolbarLabels labels;
  plexa::viewer::ModalityProfiles profiles;
  float height = 0;
};

TEST_F(ToolbarFrames, TabChipsSwitchAndBumpTheEpochEvenWhenSelected) {
  frame();
  ASSERT_TRUE(drawn("EXG"));
  ASSERT_TRUE(click("##tab_EOG"));
  EXPECT_EQ(active_tab, "EOG");
  EXPECT_EQ(plot_epoch, 1u);
  ASSERT_TRUE(click("##tab_EOG"));
  EXPECT_EQ(active_tab, "EOG");
  EXPECT_EQ(plot_epoch, 2u);
  // The EOG profile is now the one edited.
  ASSERT_TRUE(click("##filter"));
  // Switching tabs also switches which profile the chips edit, so the click must leave EEG's
  // band-pass on.
  EXPECT_FALSE(profiles.eog.filter_enabled);
  EXPECT_TRUE(profiles.eeg.filter_enabled);
  window = make_window({"EEG"}, true);
  frame();
  EXPECT_FALSE(drawn("EXG"));
  EXPECT_FALSE(drawn("##tab_EEG"));
}

TEST_F(ToolbarFrames, LatestCopiesTheNewestTimeOnlyWhenSwitchedOn) {
  frame();
  // Live view starts switched on, so the first click turns it off and must leave the paused end at
  // 7. The second turns it on and copies 123.5.
  ASSERT_TRUE(click("##latest"));
  EXPECT_FALSE(follow_live);
  EXPECT_EQ(paused_view_end, 7);
  ASSERT_TRUE(click("##latest"));
  EXPECT_TRUE(follow_live);
  EXPECT_EQ(paused_view_end, 123.5);
}

TEST_F(ToolbarFrames, PanelAndModeChipsToggle) {
  // Each chip is clicked once, so the expected values are what one step away from the starting
  // ones gives, such as Stable to Flow.
  frame();
  ASSERT_TRUE(click("##psd"));
  EXPECT_TRUE(profiles.eeg.show_psd);
  ASSERT_TRUE(click("##imu"));
  EXPECT_TRUE(show_motion);
  ASSERT_TRUE(click("##sweep"));
  EXPECT_EQ(dynamics, plexa::viewer::DynamicsMode::Flow);
  ASSERT_TRUE(click("##norm"));
  EXPECT_EQ(profiles.eeg.normalization, plexa::viewer::NormalizationMode::Common);
  ASSERT_TRUE(click("##notch"));
  EXPECT_FALSE(profiles.eeg.notch_enabled);
  // Without motion channels the IMU chip goes; show_motion keeps its value.
  window = make_window({"EEG", "EOG"}, false);
  frame();
  EXPECT_FALSE(drawn("##imu"));
  EXPECT_TRUE(show_motion);
}

TEST_F(ToolbarFrames, TestSignalDisablesTheSwitchesAndTheirMenus) {
  development = true;
  contact_available = true;
  test_signal = true;
  frame();
  // Disabled chips are still drawn, so click finds them and returns true. Whether they acted shows
  // only in the profile, which must keep its starting values.
  for (const char* sw : {"##filter", "##notch", "##autoclean", "##contact", "##mains60"}) {
    ASSERT_TRUE(click(sw)) << sw;
  }
  EXPECT_TRUE(profiles.eeg.filter_enabled);
  EXPECT_TRUE(profiles.eeg.notch_enabled);
  EXPECT_FALSE(profiles.eeg.atar_enabled);
  EXPECT_TRUE(profiles.eeg.gate_by_contact);
  EXPECT_EQ(profiles.eeg.notch_freq, 50);
  // The cutoff menu must stay shut as well, which shows in its entry field not being drawn.
  ASSERT_TRUE(click("##low_cutoff"));
  EXPECT_FALSE(drawn("entry:filter_low"));
  // Without the test signal the same clicks act.
  test_signal = false;
  frame();
  ASSERT_TRUE(click("##mains60"));
  EXPECT_EQ(profiles.eeg.notch_freq, 60);
  ASSERT_TRUE(click("##filter"));
  EXPECT_FALSE(profiles.eeg.filter_enabled);
  ASSERT_TRUE(click("##low_cutoff"));  // disabled with the band-pass off
  EXPECT_FALSE(drawn("entry:filter_low"));
}

TEST_F(ToolbarFrames, LowCutoffPresetSetsTheValueAndClosesTheMenu) {
  frame();
  ASSERT_TRUE(click("##low_cutoff"));
  ASSERT_TRUE(drawn("entry:filter_low"));
  EXPECT_FALSE(drawn("filter_low:0.1"));  // below EEG's 0.3
  ASSERT_TRUE(click("filter_low:0.5"));
  EXPECT_EQ(profiles.eeg.filter_low, 0.5);
  EXPECT_FALSE(drawn("entry:filter_low"));
  // The frame that click adds after the release has already refreshed the cached label.
  EXPECT_EQ(labels.low_cutoff.text, "Low 0.5 Hz");
}

TEST_F(ToolbarFrames, ScaleEntryCommitsACommaDecimalOnEnter) {
  frame();
  ASSERT_TRUE(click("##scale"));
  ASSERT_TRUE(click("entry:scale"));
  // Select all and overwrite.
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = true;
  // The fixture maps only Enter and Escape, so Ctrl+A would not reach the text field without this
  // entry.
  io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
  io.KeysDown[GLFW_KEY_A] = true;
  frame();
  io.KeysDown[GLFW_KEY_A] = false;
  io.KeyCtrl = false;
  frame();
  // The comma is read as a decimal point, so this is stored as 1.5 and not refused.
  type("1,5");
  EXPECT_EQ(profiles.eeg.scale, 1.0);  // nothing is stored while typing
  enter();
  EXPECT_EQ(profiles.eeg.scale, 1.5);
  frame();
  EXPECT_EQ(labels.scale.text, "Scale 1.50");
}

// An edit of the scale entry ends by Enter, a click elsewhere or Escape; only Escape drops it.
TEST_F(ToolbarFrames, ScaleEntryCommitsOnEnterOrClickAwayAndEscapeDropsTheEdit) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
  // Presses and releases a key over two frames. For Ctrl+A the caller sets KeyCtrl around the
  // call, so it is held for both.
  auto key = [&](int k) {
    io.KeysDown[k] = true;
    frame();
    io.KeysDown[k] = false;
    frame();
  };
  struct Case {
    const char* name;
    std::function<void()> end_edit;
    double stored;
  };
  const Case cases[] = {
      {"enter", [&] { key(GLFW_KEY_ENTER); }, 2.5},
      {"click elsewhere",
       [&] {
         // Moves, presses and releases at a point inside the toolbar's 300-point area but far
         // below its single row of 40, so no chip takes the click.
         frame(ImVec2(5, 290), false);
         frame(ImVec2(5, 290), true);
         frame(ImVec2(5, 290), false);
       },
       2.5},
      {"escape", [&] { key(GLFW_KEY_ESCAPE); }, 1.0},
  };
  for (const auto& c : cases) {
    // Each case starts from the same value, so a 2.5 stored by the case before cannot pass for
    // this one's result.
    profiles.eeg.scale = 1.0;
    frame();
    // The case before may have left the menu open, so the chip is clicked only when the entry is
    // not on screen.
    if (!drawn("entry:scale")) { ASSERT_TRUE(click("##scale")) << c.name; }
    ASSERT_TRUE(click("entry:scale")) << c.name;
    io.KeyCtrl = true;
    key(GLFW_KEY_A);
    io.KeyCtrl = false;
    type("2.5");
    EXPECT_EQ(profiles.eeg.scale, 1.0) << c.name;
    c.end_edit();
    frame();
    EXPECT_EQ(profiles.eeg.scale, c.stored) << c.name;
    // Nothing is left over for a later frame to commit.
    frame();
    frame();
    EXPECT_EQ(profiles.eeg.scale, c.stored) << c.name;
  }
}

TEST_F(ToolbarFrames, RefusedSensitivityIsDroppedAndWindowEntryStoresWholeSeconds) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
  auto select_all = [&] {
    io.KeyCtrl = true;
    io.KeysDown[GLFW_KEY_A] = true;
    frame();
    io.KeysDown[GLFW_KEY_A] = false;
    io.KeyCtrl = false;
    frame();
  };
  frame();
  ASSERT_TRUE(click("##sensitivity"));
  ASSERT_TRUE(click("entry:sensitivity"));
  select_all();
  type(" 2.5 ");
  frame();
  enter();
  // The refused entry leaves the stored value alone; it is not moved to the nearest allowed one.
  EXPECT_EQ(profiles.eeg.sensitivity, 0.0);

  // Escape closes the menu.
  io.KeysDown[GLFW_KEY_ESCAPE] = true;
  frame();
  io.KeysDown[GLFW_KEY_ESCAPE] = false;
  frame();
  EXPECT_FALSE(drawn("entry:sensitivity"));
  ASSERT_TRUE(click("##window"));
  ASSERT_TRUE(click("entry:window_sec"));
  select_all();
  type("12.7");
  enter();
  // The entry is cut to whole seconds, not rounded to 13, and one committed change bumps the plot
  // epoch exactly once.
  EXPECT_EQ(window_sec, 12);
  EXPECT_EQ(plot_epoch, 1u);
  frame();
  EXPECT_EQ(labels.window.text, "12s window");
}

TEST_F(ToolbarFrames, AtarMenuPicksWaveletDepthAndResets) {
  development = true;
  frame();
  EXPECT_TRUE(drawn("##autoclean"));
  ASSERT_TRUE(click("##atar"));
  EXPECT_FALSE(drawn("##wavelet_haar"));  // the menu needs auto-clean on
  ASSERT_TRUE(click("##autoclean"));
  EXPECT_TRUE(profiles.eeg.atar_enabled);
  ASSERT_TRUE(click("##atar"));
  ASSERT_TRUE(drawn("##wavelet_haar"));
  // The starting wavelet gets no separate entry for the current choice, while bior1.1 at the end
  // of this test does.
  EXPECT_FALSE(drawn("##wavelet_current"));
  ASSERT_TRUE(click("##wavelet_haar"));
  EXPECT_EQ(profiles.eeg.atar.wavelet.name(), "haar");
  ASSERT_TRUE(click("##depth_fixed"));
  // With haar the 3 s window at 250 Hz allows 9 levels, so the fixed depth starts at 3.
  EXPECT_EQ(profiles.eeg.atar.max_level, 3u);
  ASSERT_TRUE(click("##mode_Elim"));
  EXPECT_EQ(profiles.eeg.atar.mode, tavrin::atar::AtarMode::Elim);
  ASSERT_TRUE(click("atar:reset"));
  // Compares the whole struct, so a wavelet, depth or mode left over from the clicks above would
  // fail here.
  EXPECT_EQ(profiles.eeg.atar, plexa::viewer::AtarParams{});
  frame();
  EXPECT_EQ(labels.auto_clean.text, plexa::viewer::AtarParams{}.summary());
  // A wavelet chosen elsewhere is shown first, selected.
  profiles.eeg.atar.wavelet = *tavrin::wavelet::Wavelet::from_name("bior1.1");
  frame();
  EXPECT_TRUE(drawn("##wavelet_current"));
}

TEST_F(ToolbarFrames, ImpedanceModeEndsAfterItsCaption) {
  auto w = make_window({"EEG", "EOG"}, true);
  // This flag alone puts the toolbar into impedance mode, although the window has tabs and motion
  // data as before.
  w->has_impedance = true;
  window = w;
  frame();
  EXPECT_TRUE(drawn("Raw impedance topography"));
  EXPECT_FALSE(drawn("##filter"));
  EXPECT_FALSE(drawn("##psd"));
}

// The same fixture on a display 420 points wide, too narrow for the whole row.
class NarrowToolbarFrames : public ToolbarFrames {
 protected:
  NarrowToolbarFrames() : ToolbarFrames(ImVec2(420, 700)) {}
};

TEST_F(NarrowToolbarFrames, TheRowWrapsAndItsHeightGrows) {
  frame();
  frame();
  ASSERT_TRUE(drawn("TIME"));
  ASSERT_TRUE(drawn("##psd"));
  // The chip must start below the bottom of the first caption, so it stands on a later line. The
  // height must pass 70, where a single line takes 40.
  EXPECT_GT(probed()["##psd"].y0, probed()["TIME"].y1);
  EXPECT_GT(height, 70);
  // Every item must end 12 points before the right edge; half a point is allowed for rounding.
  for (const auto& [n, r] : probed()) EXPECT_LE(r.x1, 420 - 12 + 0.5f) << n;
  // A caption is centred on its line of chips.
  const auto& t = probed()["TIME"];
  const auto& w = probed()["##window"];
  EXPECT_NEAR((t.y0 + t.y1) / 2, (w.y0 + w.y1) / 2, 1.0f);
}

TEST_F(ToolbarFrames, OneLineFitsTheDefaultHeight) {
  frame();
  frame();
  EXPECT_FLOAT_EQ(height, 40);
}

// The toolbar inside whole page frames: a chip click edits the stored profile of the active tab.
class ToolbarPageFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    item_probe() = [](const std::string& n, float a, float b, float c, float d) { probed()[n] = {a, b, c, d}; };
    backend_.state = state::make_state();
    // Only the sending ends are kept, as these tests read the state and not the commands.
    backend_.ui_tx = state::channel<state::UiCommand>().first;
    backend_.chat_tx = state::channel<state::ChatCommand>().first;
    auto w = state::write_state(backend_.state);
    state::SignalBuffer b;
    b.channel_names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"C3", "C4"});
    b.channel_types = std::make_shared<const std::vector<std::string>>(2, "EEG");
    b.channel_units = std::make_shared<const std::vector<std::string>>(2, "microvolts");
    b.sampling_rate = 250;
    b.samples.resize(2);
    // Ten seconds at 250 samples per second, stamped from 1000 to 1009.996. The second channel is
    // the same sine moved by one radian, so the two differ.
    for (int i = 0; i < 2500; ++i) {
      b.timestamps.push_back(1000 + i / 250.0);
      for (int c = 0; c < 2; ++c) b.samples[c].push_back(20 * std::sin(0.1 * i + c));
    }
    b.total_samples = 2500;
    b.revision = 1;
    w->live.signal_buffers["dev1"] = std::move(b);
  }
  void TearDown() override { item_probe() = nullptr; }

  // Draws the whole page once. Theme, palette and route are made anew each time, while page_ and
  // backend_ last across frames, so a click spread over several frames still counts as one.
  void frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
    probed().clear();
    test::page_frame("page", ImGui::GetIO().DisplaySize, mouse, down, [&] {
      theme::Theme theme = theme::Theme::dark_theme();
      theme::Palette pal = theme::Palette::from_theme(theme);
      sidebar::Route route = sidebar::Route::View;
      FrameContext ctx{shell_, theme, pal, backend_, route};
      show(ctx, page_);
    });
  }

  // Draws frames until the page's view state holds exactly this line, because a change may take
  // several frames to show up there. It gives up after 30 seconds and returns false. The lines are
  // copied, so the search does not run on state that a later frame may change.
  bool wait_line(const std::string& want) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      frame();
      auto l = state::read_state(backend_.state)->view_state;
      if (std::find(l.begin(), l.end(), want) != l.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  test::HeadlessImGui imgui_;
  platform::Shell shell_;
  backend::Backend backend_;
  PageState page_;
};

TEST_F(ToolbarPageFrames, FilterChipTurnsTheStoredBandPassOff) {
  // Waiting for this line also makes sure that the page has drawn its toolbar, so the chips can be
  // looked up below.
  ASSERT_TRUE(
      wait_line("filter: 1.00\xE2\x80\x93"
                "40.00 Hz \xC2\xB7 notch: 50 Hz"));
  ASSERT_TRUE(probed().contains("##filter"));
  // The toolbar sits below the header, inside the page.
  EXPECT_GT(probed()["##filter"].y0, 56);
  ImVec2 c = probed()["##filter"].centre();
  frame(c);
  frame(c, true);
  frame(c);
  // Only the band-pass part may change; the notch must still read 50 Hz until its own chip is
  // clicked.
  EXPECT_TRUE(wait_line("filter: off \xC2\xB7 notch: 50 Hz"));
  // Looked up again, since every frame in between has rebuilt the map and the row may have moved.
  c = probed()["##mains60"].centre();
  frame(c);
  frame(c, true);
  frame(c);
  EXPECT_TRUE(wait_line("filter: off \xC2\xB7 notch: 60 Hz"));
}

}  // namespace
}  // namespace plexa::ui::views::viewer::toolbar
