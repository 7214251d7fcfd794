/*
 * Pins the viewer page from its pure helpers up to whole rendered frames. The early tests call
 * key, marker, layout and text functions with tables of inputs. The fetch and envelope tests have
 * Python write a database or compute a reference, then compare sample by sample. The frame tests
 * draw through a headless ImGui context, feed keys, clicks or wheel input, and read the result
 * from cached state, published lines, sent commands or draw data. Rectangles reported through the
 * item probe go into one static map, so tests that use it clear it before the frames they measure
 * and reset the hook at the end.
 */
#include "state/state.hpp"
#include "support/headless_imgui.hpp"
#include "support/test_env.hpp"
#include "ui/components/item_probe.hpp"
#include "viewer/window.hpp"
#include "viewer/fetch.hpp"
#include "ui/views/viewer/keys.hpp"
#include "ui/views/viewer/markers.hpp"
#include "ui/views/viewer/modals.hpp"
#include "ui/views/viewer/sections/layout.hpp"
#include "ui/views/viewer/sections/readout.hpp"
#include "ui/views/viewer/sections/sections.hpp"
#include "viewer/signal/pipeline.hpp"
#include "ui/views/viewer/viewer.hpp"
#include "ui/views/viewer/view_state.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace plexa::ui::views::viewer {
namespace {

using namespace std::chrono_literals;
namespace item_probe = ui::components::item_probe;
namespace fetch = plexa::viewer::fetch;

// Item name to {left, top, right, bottom} in screen points, filled by the probe hooks below. The
// map is static because those hooks capture nothing and outlive the frame that calls them. Entries
// stay until cleared, so a lookup without a clear can find a rectangle from an earlier frame or
// test.
std::map<std::string, std::array<float, 4>>& probed_rects() {
  static std::map<std::string, std::array<float, 4>> m;
  return m;
}

// Order of precedence: a listed current choice, then a listed preferred one, then the first key.
// With no keys the answer is empty, even when a current choice was given, so a caller has to
// handle an empty stream name.
TEST(ViewerSource, ChoiceKeepsCurrentThenPreferredThenFirst) {
  struct Case {
    std::string current;
    std::optional<std::string> preferred;
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {"", std::nullopt, {"a", "b"}, "a"},
      {"", "b", {"a", "b"}, "b"},
      {"a", "b", {"a", "b"}, "a"},              // the current choice stays once listed
      {"gone", std::nullopt, {"a", "b"}, "a"},  // a vanished stream falls back to the first
      {"", "c", {"a", "b"}, "a"},               // preferred not listed yet
      {"a", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch::choose_stream(c.current, c.preferred, c.keys), c.want) << c.current;
}

// Two stages are kept apart. sanitize_stored_profile edits the profile in place with limits that
// depend only on the tab, and rate_corrected returns a copy limited by the sampling rate. In the
// 100 Hz row the stored cut-off stays 200 while the copy gets 49.5, just under half the rate.
// Writing that 49.5 back would lose the user's setting for faster streams.
TEST(ViewerProfile, StoredCorrectionsAreRateIndependentAndRateOnesStayOnTheCopy) {
  struct Case {
    std::string tab;
    double low, high, notch, srate;
    // The low cut-off has a floor for each tab in the table: 0.3 for EEG, 0.01 for fNIRS, 0.1 for
    // EOG. A NaN ends at the floor too, which a plain less-than comparison would miss.
    double want_low, want_high_stored, want_high_copy, want_notch_copy;
  } cases[] = {
      {"EEG", 0.1, 40, 50, 250, 0.3, 40, 40, 50},        {"EEG", NAN, 40, 50, 250, 0.3, 40, 40, 50},
      {"EEG", 5, 2, 50, 250, 5, 5.1, 5.1, 50},            // high not above low: low + width
      {"EEG", 1, 200, 60, 100, 1, 200, 49.5, 49},         // slow stream: only the copy is clamped
      {"fNIRS", 0.001, 0.2, 50, 10, 0.01, 0.2, 0.2, 50},  // fNIRS notch is left alone
      {"EOG", 0.05, 15, 50, 250, 0.1, 15, 15, 50},
  };
  for (const auto& c : cases) {
    plexa::viewer::ModalityProfile p;
    p.filter_low = c.low;
    p.filter_high = c.high;
    p.notch_freq = c.notch;
    // Sensitivity and scale both start outside their accepted range, so every row also shows them
    // pulled back: 7 comes down to 2 and 0.01 goes up to 0.1.
    p.sensitivity = 7;
    p.scale = 0.01;
    fetch::sanitize_stored_profile(p, c.tab);
    EXPECT_DOUBLE_EQ(p.filter_low, c.want_low) << c.tab << " " << c.low;
    EXPECT_NEAR(p.filter_high, c.want_high_stored, 1e-12) << c.tab << " " << c.high;
    // The stored notch stays as given in every row, including 60 Hz on a 100 Hz stream; only the
    // copy below gets 49.
    EXPECT_EQ(p.notch_freq, c.notch);
    EXPECT_EQ(p.sensitivity, 2.0);
    EXPECT_EQ(p.scale, 0.1);
    // Works on the already sanitized profile, so its high cut-off is above the low one before the
    // rate limit applies. In the second-to-last fNIRS case the 50 Hz notch survives a 10 Hz rate,
    // so the notch limit depends on the tab as well.
    auto w = fetch::rate_corrected(p, c.tab, c.srate);
    EXPECT_NEAR(w.filter_high, c.want_high_copy, 1e-12) << c.tab;
    EXPECT_NEAR(w.notch_freq, c.want_notch_copy, 1e-12) << c.tab;
  }
}

// Two absent requests count as equal, while an absent one differs from any present one. A notch
// that goes from unset to 50 is a difference, and so is a band edge that moves from 40 to 41.
TEST(ViewerFetch, HistoryRequestsCompareAbsentAndNotchOnlyWhenSet) {
  plexa::viewer::CleanRequest a{std::nullopt, plexa::viewer::AtarParams{}, 1, 40};
  plexa::viewer::CleanRequest b = a;
  EXPECT_TRUE(fetch::same_request(std::nullopt, std::nullopt));
  EXPECT_FALSE(fetch::same_request(a, std::nullopt));
  EXPECT_TRUE(fetch::same_request(a, b));
  b.notch = 50;
  EXPECT_FALSE(fetch::same_request(a, b));
  b = a;
  b.band_high = 41;
  EXPECT_FALSE(fetch::same_request(a, b));
}

// Space is applied before the arrows, and the arrows then see the new mode. Pausing starts from
// the newest time, not from the stale stored end: with 50 stored and 100 newest, Space plus Left
// gives 100 - 10 = 90. Resuming also sets the end to 100, and the arrow in the same frame is
// dropped.
TEST(ViewerKeys, SpaceAndArrows) {
  struct Case {
    bool follow;
    double end;
    // The initializers read space, left, right. Left and Right in one frame are both applied, so
    // 60 goes to 50 and back to 60.
    keys::Presses p;
    bool want_follow;
    double want_end;
  } cases[] = {
      {true, 50, {true, false, false}, false, 100},  // pause at the newest time
      {false, 60, {true, false, false}, true, 100},  // resume
      {true, 50, {true, true, false}, false, 90},    // pause and step back in one frame
      {false, 60, {false, true, false}, false, 50},
      {false, 15, {false, true, false}, false, 10},  // not below min_view_end
      {false, 95, {false, false, true}, false, 100},
      {false, 60, {false, true, true}, false, 60},   // left then right
      {true, 100, {false, true, false}, true, 100},  // arrows do nothing while following
      {false, 60, {true, true, false}, true, 100},   // resuming ignores the arrows
  };
  for (const auto& c : cases) {
    ScreenRuntime rt;
    rt.follow_live = c.follow;
    rt.paused_view_end = c.end;
    // A window of 10 over a history from 0 to 100 allows ends from 10 to 100. A step from 15 would
    // reach 5 and stops at 10; a step from 95 would reach 105 and stops at 100.
    keys::navigate(rt, c.p, 10, 0, 100);
    EXPECT_EQ(rt.follow_live, c.want_follow) << c.end;
    EXPECT_DOUBLE_EQ(rt.paused_view_end, c.want_end) << c.end;
  }
  ScreenRuntime rt;
  rt.follow_live = false;
  rt.paused_view_end = 5;
  // Here one window after the start would be 10, past the newest time 5. The upper limit has to
  // win, or the view would end after the data.
  keys::navigate(rt, {false, true, false}, 10, 0, 5);  // less than one window of history
  EXPECT_DOUBLE_EQ(rt.paused_view_end, 5);
}

// A binding is the first ASCII letter or digit of the text, in upper case, so "ctrl+k" gives C and
// "#1" gives 1. Text without one gives an empty binding; the two bytes of an accented letter do
// not count as letters.
TEST(ViewerMarkers, BindingsAndNextKey) {
  std::pair<const char*, const char*> cases[] = {{" m ", "M"}, {"ctrl+k", "C"}, {"#1", "1"}, {"\xC3\xA9", ""},
                                                 {"", ""},     {"-", ""},       {" 7", "7"}, {"ab", "A"}};
  for (auto [in, want] : cases) EXPECT_EQ(markers::sanitize_binding(in), want) << in;

  // The default list has four presets, so the first added one is numbered 5. Its key is the next
  // one no preset holds: C, then X once C is taken.
  auto presets = plexa::viewer::default_marker_presets();
  markers::add_preset(presets);
  EXPECT_EQ(presets.back().text, "Marker 5");
  EXPECT_EQ(presets.back().key, "C");
  markers::add_preset(presets);
  EXPECT_EQ(presets.back().key, "X");

  presets = plexa::viewer::default_marker_presets();
  // Moving the third preset to C frees its own key B, which comes earlier in the search order than
  // any unused letter and is handed out again.
  presets[2].key = "C";
  EXPECT_EQ(markers::next_free_key(presets), "B");
  // With nothing taken the search begins at N, not at M.
  EXPECT_EQ(markers::next_free_key({}), "N");
  std::vector<plexa::viewer::MarkerPreset> full{{"m", "M", std::nullopt}};
  for (const char* k : {"N", "B", "V", "C", "X", "Z", "F", "G", "H", "J", "K", "L", "P",
                        "R", "T", "Y", "U", "I", "O", "A", "S", "D", "E", "W", "Q"}) {
    // M and the 25 letters of the loop use up the alphabet. The result is then an empty key;
    // digits are valid bindings but are not handed out on their own.
    full.push_back({"x", k, std::nullopt});
  }
  EXPECT_EQ(markers::next_free_key(full), "");

  std::vector<plexa::viewer::MarkerPreset> raw{{"first", "q", std::nullopt}, {"two", " n", std::nullopt}};
  // The first preset's q gives way to M although it is a plain letter, so normalizing is more than
  // cleaning up the text. The second comes out as N, which is both its own letter and the second
  // default key.
  markers::normalize_presets(raw);
  EXPECT_EQ(raw[0].key, "M");
  EXPECT_EQ(raw[1].key, "N");
  std::vector<plexa::viewer::MarkerPreset> none;
  // An empty list is replaced by the four defaults, so normalizing leaves at least something to
  // press.
  markers::normalize_presets(none);
  EXPECT_EQ(none.size(), 4u);
}

// The presets are searched in list order and the first one whose key is pressed decides, so the
// duplicate on N further down stays silent. Its text is trimmed, and blank text becomes "Marker".
// The preset with an empty key is there to show that it does not disturb the search.
TEST(ViewerMarkers, FirstPresetOfAPressedKeyFires) {
  std::vector<plexa::viewer::MarkerPreset> p{{"  blink ", "M", std::nullopt},
                                             {"   ", "N", std::nullopt},
                                             {"first N", "N", std::nullopt},
                                             {"bad", "", std::nullopt}};
  // Stands in for the keyboard: a predicate that is true for one GLFW key code. fired_marker takes
  // the key state this way, so no ImGui context is needed here.
  auto pressed = [](int want) { return [want](int k) { return k == want; }; };
  EXPECT_EQ(markers::fired_marker(p, pressed(GLFW_KEY_M)), "blink");
  EXPECT_EQ(markers::fired_marker(p, pressed(GLFW_KEY_N)), "Marker");  // blank text, and only the first N
  EXPECT_EQ(markers::fired_marker(p, pressed(GLFW_KEY_B)), std::nullopt);
  EXPECT_EQ(markers::key_code("7"), GLFW_KEY_7);
  EXPECT_EQ(markers::key_code("Z"), GLFW_KEY_Z);
}

// Modifiers do not change a marker key, except where the shell has the combination as a shortcut.
TEST(ViewerMarkers, OnlyShellShortcutsKeepAKeyFromTheMarkers) {
  struct Case {
    int key;
    keys::Modifiers mods;
    // True means the shell takes the combination, so the marker bound to that key must not fire.
    bool shell;
  };
  const Case cases[] = {
      {GLFW_KEY_M, {}, false},
      {GLFW_KEY_M, {.shift = true}, false},
      {GLFW_KEY_M, {.ctrl = true}, false},
      {GLFW_KEY_B, {.shift = true}, false},
      {GLFW_KEY_D, {.shift = true}, false},
      {GLFW_KEY_1, {.shift = true}, false},
      {GLFW_KEY_B, {.ctrl = true}, true},
      {GLFW_KEY_1, {.ctrl = true}, true},
      {GLFW_KEY_7, {.ctrl = true}, true},
      {GLFW_KEY_8, {.ctrl = true}, false},  // no page has it
      {GLFW_KEY_D, {.ctrl = true, .shift = true}, true},
      {GLFW_KEY_T, {.ctrl = true, .shift = true}, true},
      {GLFW_KEY_D, {.ctrl = true, .alt = true}, true},
      {GLFW_KEY_T, {.ctrl = true, .alt = true}, false},
      {GLFW_KEY_D, {.ctrl = true}, false},
  };
  // GLFW numbers letters and digits by their ASCII codes, which is why the key can be printed as a
  // character in the failure text. Modifiers left out of a row are false.
  for (const auto& c : cases)
    EXPECT_EQ(keys::shell_owns(c.key, c.mods), c.shell)
        << static_cast<char>(c.key) << " ctrl " << c.mods.ctrl << " shift " << c.mods.shift << " alt " << c.mods.alt;
}

// Both requests can arrive in one call and the removal goes first, so the added preset can get the
// key that the removal freed.
TEST(ViewerMarkers, RequestsRemoveThenAdd) {
  auto p = plexa::viewer::default_marker_presets();
  modals::MarkerRequests r;
  r.remove = 2;
  modals::apply_marker_requests(p, r);
  ASSERT_EQ(p.size(), 3u);
  // The fourth preset moved up into the gap, keeping its text and key.
  EXPECT_EQ(p[2].text, "Marker 4");
  // An index past the end is ignored and does not block the add in the same call. The new preset
  // is named by the list size, 3 + 1, so it shares the text "Marker 4" with the one before it; its
  // key is the B freed by the first call.
  r.remove = 7;  // no longer in the list
  r.add = true;
  modals::apply_marker_requests(p, r);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[3].text, "Marker 4");
  EXPECT_EQ(p[3].key, "B");
}

// Height is granted by priority, not from top to bottom. The footer takes up to 50 first, the axis
// up to 22 next, then the header, and the scope gets what the other parts leave. At 100 that makes
// 50 + 22 and 28 for the header; at 800 the scope keeps 800 - 56 - 40 - 60 - 110 - 22 - 50 = 462.
TEST(ViewerLayout, HeightBudget) {
  struct Case {
    float h;
    sections::layout::ChromeHeights stored;
    float motion;
    // Field by field: header, toolbar, minimap, scope, motion, axis, footer. In each row with a
    // positive height they add up to that height. A negative total gives all zeros, and a negative
    // stored header counts as 0.
    sections::layout::Budget want;
  } cases[] = {
      {40, {}, 0, {0, 0, 0, 0, 0, 0, 40}},    {60, {}, 0, {0, 0, 0, 0, 0, 10, 50}},
      {100, {}, 0, {28, 0, 0, 0, 0, 22, 50}}, {800, {}, 110, {56, 40, 60, 462, 110, 22, 50}},
      {-5, {}, 0, {0, 0, 0, 0, 0, 0, 0}},     {300, {-3, 40, 60}, 0, {0, 40, 60, 128, 0, 22, 50}},
  };
  for (const auto& c : cases) {
    auto b = sections::layout::height_budget(c.h, c.stored, c.motion);
    EXPECT_FLOAT_EQ(b.header, c.want.header) << c.h;
    EXPECT_FLOAT_EQ(b.toolbar, c.want.toolbar) << c.h;
    EXPECT_FLOAT_EQ(b.minimap, c.want.minimap) << c.h;
    EXPECT_FLOAT_EQ(b.scope, c.want.scope) << c.h;
    EXPECT_FLOAT_EQ(b.motion, c.want.motion) << c.h;
    EXPECT_FLOAT_EQ(b.axis, c.want.axis) << c.h;
    EXPECT_FLOAT_EQ(b.footer, c.want.footer) << c.h;
  }
  // Compares the heights used with those measured. A difference of 8 asks for another layout; up
  // to and including 0.5 does not, so rounding within half a point cannot keep the layout changing
  // from frame to frame.
  EXPECT_TRUE(sections::layout::needs_relayout({56, 40, 60}, {48, 40, 60}));
  EXPECT_FALSE(sections::layout::needs_relayout({56, 40, 60}, {56.4f, 40, 60}));
  EXPECT_FALSE(sections::layout::needs_relayout({56, 40, 60}, {56.5f, 40, 60}));
}

// Runs a script with the system Python and returns what it printed. The shell splits `arg` at
// spaces, which is how the database scripts get both a path and the source folder as separate
// arguments. If the pipe cannot be opened the result is empty; a script that fails is reported as
// a test failure but its partial output is still returned.
std::string run_python(const std::string& script, const std::string& arg) {
  auto dir = std::filesystem::temp_directory_path() / ("viewer_screen_py_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "ref.py";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Python opens it.
  std::ofstream(file) << script;
  std::string cmd = "/usr/bin/python3 " + file.string() + " " + arg;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives the wait status, which is 0 only when the script ended normally with exit code 0.
  // It is read after the output is drained, so the child cannot block on a full pipe.
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

// A live database whose rows are keyed by the backend's local clock (about 5000 s, uneven steps)
// while the samples carry wall-clock times from 1.8e9 s: 700 s at 250 Hz in 25-sample rows, channel
// 0 the sample index and channel 1 its negative; markers at 50 s and 650 s.
const char* kHistoryDb = R"PY(
import importlib.util, os, sys
import numpy as np
spec = importlib.util.spec_from_file_location("fx", os.path.join(sys.argv[2], "tests/fixtures/make_fixtures.py"))
fx = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fx)
con = fx.new_db(sys.argv[1])
fx.add_device(con, "dev1", "Fz,Cz", "EEG,EEG", "microvolts,microvolts", 250.0, "dev1")
fx.add_device(con, "mk", "Marker", "Marker", "n/a", 0.0, "mk")
rng = np.random.default_rng(5)
clock = 5000.0
for r in range(7000):
    idx = np.arange(r * 25, (r + 1) * 25, dtype=float)
    clock += 0.05 + 0.1 * rng.random()
    fx.add_row(con, "dev1", fx.npy_bytes(np.vstack([idx, -idx])), fx.npy_bytes(1.8e9 + idx / 250.0), clock)
fx.add_row(con, "mk", fx.npy_bytes(np.array(["early"])), fx.npy_bytes(np.array([1.8e9 + 50.0])), 5001.0)
fx.add_row(con, "mk", fx.npy_bytes(np.array(["late"])), fx.npy_bytes(np.array([1.8e9 + 650.0])), 5400.0)
con.commit()
con.close()
)PY";

// Looks up spans of a recording whose rows are keyed by one clock and whose samples carry another.
// Since channel 0 stores the sample index, each returned value can be compared with the index its
// own time stamp implies, which exposes a shifted, missing or repeated row at the exact sample.
TEST(ViewerFetch, PausedDatabaseWindowHoldsTheSamplesOfItsSpan) {
  auto dir = std::filesystem::temp_directory_path() / ("viewer_history_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "live.db").string();
  // The script creates the file, so this has to run before the first resolve_plan.
  run_python(kHistoryDb, db + " " + PLEXA_SOURCE_DIR);
  const double t0 = 1.8e9, rate = 250.0, W = 10.0;
  plexa::viewer::DbFetchPlan plan;
  plan.db_path = db;
  plan.stream_key = "dev1";
  plan.names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Fz", "Cz"});
  plan.types = std::make_shared<const std::vector<std::string>>(2, "EEG");
  plan.units = std::make_shared<const std::vector<std::string>>(2, "microvolts");
  plan.channel_count = 2;
  plan.srate = rate;
  plan.window_sec = W;
  plan.history_start = t0;
  // 7000 rows of 25 samples make indices 0 to 174999, so the last sample lies at 699.996 s, not at
  // 700.
  plan.history_end = t0 + 174999 / rate;
  struct Case {
    double end;  // seconds after t0
    // A full window is 10 s x 250 Hz = 2500 samples. At 4.0 s the window reaches back before the
    // recording, leaving indices 0 to 1000, both ends included: 1001 samples.
    std::size_t samples;
    std::vector<std::string> window_markers;
  };
  const Case cases[] = {
      {100.0, 2500, {}},         // far older than a 300 s buffer, between markers
      {52.0, 2500, {"early"}},   // a marker inside the window
      {4.0, 1001, {}},           // the recording's first seconds
      {650.02, 2500, {"late"}},  // straddles row boundaries near the end
      {800.0, 2500, {}},         // past the end: the newest window
  };
  for (const auto& c : cases) {
    // One plan serves all cases; the end is the only field that changes between them.
    plan.end = t0 + c.end;
    auto w = fetch::resolve_plan(plan);
    ASSERT_TRUE(w) << c.end;
    // For the 800 s case the expected window ends at the last sample instead, so it still holds
    // 2500 samples.
    const double end = std::min(plan.end, plan.history_end);
    ASSERT_EQ(w->times.size(), c.samples) << c.end;
    const auto* traces = w->tab("EEG");
    ASSERT_TRUE(traces && traces->size() == 2) << c.end;
    for (std::size_t i = 0; i < w->times.size(); ++i) {
      const double t = w->times[i];
      // The slack of 1e-6 is needed because doubles near 1.8e9 are about 2.4e-7 apart, so t0 plus
      // a fraction of a second is already rounded.
      ASSERT_TRUE(t >= end - W - 1e-6 && t <= end + 1e-6) << c.end << " " << i;
      // Every sample is the one stored at its time: channel 0 holds the index of its time stamp.
      const double idx = std::round((t - t0) * rate);
      ASSERT_EQ((*traces)[0].samples[i], idx) << c.end << " " << i;
      ASSERT_EQ((*traces)[1].samples[i], -idx) << c.end << " " << i;
      // Neighbours must be one index apart, also where two 25-sample rows meet; a gap or an
      // overlap at the join would show as a step other than 1.
      if (i > 0) { ASSERT_EQ(idx - std::round((w->times[i - 1] - t0) * rate), 1.0) << c.end << " " << i; }
    }
    ASSERT_TRUE(w->all_markers);
    // all_markers covers the whole recording in every case, whereas `markers` holds just those
    // inside the window.
    ASSERT_EQ(w->all_markers->size(), 2u) << c.end;
    EXPECT_EQ((*w->all_markers)[0].time, t0 + 50.0);
    std::vector<std::string> in;
    for (const auto& m : w->markers) in.push_back(m.text);
    EXPECT_EQ(in, c.window_markers) << c.end;
  }
  // A window that ends before the first sample has nothing to show and resolves to null, unlike
  // one past the end, which falls back to the newest samples.
  plan.end = t0 - 100.0;  // before the first sample
  EXPECT_FALSE(fetch::resolve_plan(plan));
  std::filesystem::remove_all(dir);
}

// Two minutes at 250 Hz in 25-sample rows (local clock about 5000 s, sample times from 1.8e9 s): pure
// sines of 40 uV peak to peak at 10 Hz, 60 at 6 Hz and 20 at 2.5 Hz.
const char* kSineDb = R"PY(
import importlib.util, os, sys
import numpy as np
spec = importlib.util.spec_from_file_location("fx", os.path.join(sys.argv[2], "tests/fixtures/make_fixtures.py"))
fx = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fx)
con = fx.new_db(sys.argv[1])
fx.add_device(con, "dev1", "Fz,Cz,Pz", "EEG,EEG,EEG", "microvolts,microvolts,microvolts", 250.0, "dev1")
for r in range(1200):
    idx = np.arange(r * 25, (r + 1) * 25, dtype=float)
    t = idx / 250.0
    data = np.vstack([20 * np.sin(2 * np.pi * 10 * t), 30 * np.sin(2 * np.pi * 6 * t + 1),
                      10 * np.sin(2 * np.pi * 2.5 * t + 2)])
    fx.add_row(con, "dev1", fx.npy_bytes(data), fx.npy_bytes(1.8e9 + t), 5000.0 + 0.1 * r)
con.commit()
con.close()
)PY";

// A paused window read from the database keeps the amplitudes of its sines: the zero-phase display
// filter starts up in the stored samples around the window, as it does in a buffer cut.
TEST(ViewerFetch, DatabaseWindowKeepsTheAmplitudeOfAPureSine) {
  // The folder name carries the process id, so parallel runs of the suite do not overwrite each
  // other's database.
  auto dir = std::filesystem::temp_directory_path() / ("viewer_sine_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "live.db").string();
  run_python(kSineDb, db + " " + PLEXA_SOURCE_DIR);
  const double t0 = 1.8e9;
  plexa::viewer::DbFetchPlan plan;
  plan.db_path = db;
  plan.stream_key = "dev1";
  plan.names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Fz", "Cz", "Pz"});
  plan.types = std::make_shared<const std::vector<std::string>>(3, "EEG");
  plan.units = std::make_shared<const std::vector<std::string>>(3, "microvolts");
  plan.channel_count = 3;
  plan.srate = 250.0;
  plan.window_sec = 10.0;
  plan.history_start = t0;
  // 1200 rows of 25 samples end at index 29999, or 119.996 s. The window from 50 s to 60 s
  // therefore has stored samples on both sides for the filter to start up in.
  plan.history_end = t0 + 29999 / 250.0;
  plan.end = t0 + 60.0;
  const double want[] = {40.0, 60.0, 20.0};  // Fz, Cz, Pz
  struct Case {
    const char* what;
    double low, context_sec;
    // Whether all three amplitudes should stay within 1 %. The false row is a control: it shows
    // that the measurement does react when the surrounding samples are left out.
    bool holds;
  };
  const Case cases[] = {
      {"1 Hz high-pass", 1.0, plexa::viewer::windowing::kPausedContextSec, true},
      {"lowest EEG cut-off", 0.3, plexa::viewer::windowing::kPausedContextSec, true},
      {"no samples around the window", 1.0, 0.0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    plan.context_sec = k.context_sec;
    auto w = fetch::resolve_plan(plan);
    ASSERT_TRUE(w);
    // The surrounding samples are not counted in the window: `times` has 2500 entries with and
    // without them.
    ASSERT_EQ(w->times.size(), 2500u);
    plexa::viewer::ModalityProfile prof;
    prof.filter_enabled = true;
    prof.filter_low = k.low;
    prof.filter_high = 40.0;
    prof.notch_enabled = true;
    prof.gate_by_contact = false;
    // Settings, caches and scratch are new for each case, so a result prepared for the previous
    // filter or context cannot be reused.
    plexa::viewer::ViewerSettings vs;
    vs.prefs.dynamics = plexa::viewer::DynamicsMode::Flow;
    vs.prefs.window_sec = 10.0;
    plexa::viewer::signal::PipelineInput in{w, "dev1", "EEG", prof, vs.prefs, false, false};
    const auto* p = plexa::viewer::signal::run_pipeline(in, vs.runtime, vs.caches, vs.scratch);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->peak_to_peak.size(), 3u);
    const auto& traces = *w->tab("EEG");
    bool all_within = true;
    for (std::size_t i = 0; i < 3; ++i) {
      // The amplitude is picked by label, so the check does not depend on the order in which the
      // window lists its traces.
      const double expect = traces[i].label == "Fz" ? want[0] : traces[i].label == "Cz" ? want[1] : want[2];
      // One percent leaves room for the sampling grid. A 10 Hz peak can fall half a sample between
      // two points at 250 Hz, which lowers it by at most 1 - cos(pi / 25), about 0.8 %.
      const bool within = std::abs(p->peak_to_peak[i] - expect) <= 0.01 * expect;
      // In the control case a single trace may or may not hold, so the misses are only collected
      // here and judged together after the loop.
      if (k.holds) { EXPECT_TRUE(within) << traces[i].label << " " << p->peak_to_peak[i]; }
      all_within = all_within && within;
    }
    // Without the stored samples around it the window rings at both ends: the fixture shows the fault.
    if (!k.holds) { EXPECT_FALSE(all_within); }
  }
  std::filesystem::remove_all(dir);
}

// An independent NumPy version picks, per pixel column, the indices of the lowest and highest
// finite sample in time order. The C++ envelope has to choose the same samples, so a change to how
// columns are assigned, how ties fall or how non-finite values are skipped must be made in both.
TEST(ViewerLayout, EnvelopePointsMatchANumPyColumnMinMax) {
  std::mt19937 rng(7);
  std::normal_distribution<double> nd;
  const std::size_t n = 60'013;
  std::vector<double> xs(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 60,013 samples over 30 s in 1000 columns give about 60 samples a column, so the window is
    // thinned and not passed through raw.
    xs[i] = -30.0 + 30.0 * static_cast<double>(i) / (n - 1);
    ys[i] = nd(rng);
  }
  for (std::size_t i = 3000; i < 3060; ++i) ys[i] = NAN;  // a whole column without a finite value
  // An infinite sample must be skipped like a NaN. Taken as a maximum it would become the drawn
  // extreme of its column.
  ys[100] = INFINITY;
  auto dir = std::filesystem::temp_directory_path() / ("viewer_env_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Raw 8-byte doubles in the machine's order; the script reads them as little-endian. Both
  // streams close at the end of their statements, before Python starts.
  std::ofstream(dir / "y.f64", std::ios::binary).write(reinterpret_cast<const char*>(ys.data()), n * 8);
  std::ofstream(dir / "x.f64", std::ios::binary).write(reinterpret_cast<const char*>(xs.data()), n * 8);
  sections::layout::Buckets buckets;
  sections::layout::pixel_buckets(xs, -30.05, 0.05, 1000.0f, buckets);
  ASSERT_FALSE(buckets.raw);
  const std::string script = R"PY(
import sys, numpy as np
y = np.fromfile(sys.argv[1] + "/y.f64", dtype="<f8")
x = np.fromfile(sys.argv[1] + "/x.f64", dtype="<f8")
col = np.clip(np.floor((x.astype(np.float32).astype(np.float64) + 30.05) * (1000 / (0.05 - -30.05))), 0, 999)
starts = np.flatnonzero(np.r_[True, col[1:] != col[:-1]])
out = []
for s, e in zip(starts, np.r_[starts[1:], len(y)]):
    b = y[s:e]
    fin = np.isfinite(b)
    if not fin.any():
        out += [s, s]
        continue
    lo = np.where(fin, b, np.inf).argmin()
    hi = np.where(fin, b, -np.inf).argmax()
    out += sorted([s + lo, s + hi])
print(" ".join(map(str, out)))
)PY";
  // The script prints two indices for each column, which the loop below reads back one by one in
  // step with the points.
  std::istringstream want(run_python(script, dir.string()));
  std::vector<std::array<float, 2>> pts;
  sections::layout::envelope_points(xs, ys, buckets, pts);
  // Two points are kept for each bucket, also where lowest and highest are the same sample.
  ASSERT_EQ(pts.size(), 2 * buckets.starts.size());
  for (std::size_t k = 0; k < pts.size(); ++k) {
    std::size_t idx = 0;
    ASSERT_TRUE(want >> idx) << k;
    // Comparing x is enough to identify the sample: neighbours are about 0.0005 apart, far more
    // than the few float steps this assertion tolerates.
    ASSERT_FLOAT_EQ(pts[k][0], static_cast<float>(xs[idx])) << k;
  }
  std::size_t extra = 0;
  // Nothing may be left in the script's output, or NumPy found more columns than the C++ side.
  EXPECT_FALSE(want >> extra);
  // Windows no denser than the columns pass through unchanged.
  std::vector<double> sparse(900);
  for (std::size_t i = 0; i < sparse.size(); ++i) sparse[i] = -30.0 + 30.0 * static_cast<double>(i) / 899.0;
  // 900 samples for 1000 columns leave nothing to thin, so the buckets are marked raw.
  sections::layout::pixel_buckets(sparse, -30.05, 0.05, 1000.0f, buckets);
  EXPECT_TRUE(buckets.raw);
  // The values are cut to 850 for 900 times. The shorter of the two decides the number of points,
  // so a length mismatch does not read past the end.
  sections::layout::envelope_points(sparse, std::span(ys).first(850), buckets, pts);
  EXPECT_EQ(pts.size(), 850u);
  std::filesystem::remove_all(dir);
}

// Whatever a window holds, a trace draws at most two points in a pixel column, and each column's
// lowest and highest sample are among them: dense, sparse, jittered, gapped, off the plot or not
// numbers at all.
TEST(ViewerLayout, AtMostTwoPointsAPixelColumn) {
  // A fixed seed, so a failing case comes back with the same data on the next run.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  struct Case {
    const char* name;
    std::size_t n;
    float columns;
    double x0, x1;  // where the samples lie; the plot spans [-30.05, 0.05]
    int kind;       // 0 even, 1 jittered stamps, 2 a gap, 3 NaN stamps here and there, 4 every x the same
  } cases[] = {
      {"4 kHz x 30 s", 120'000, 940, -30, 0, 0},
      {"1024 Hz x 30 s jittered", 30'720, 940, -30, 0, 1},
      {"with a gap", 50'000, 300, -30, 0, 2},
      {"NaN stamps", 50'000, 940, -30, 0, 3},
      {"off the plot both sides", 80'000, 500, -60, 30, 0},
      {"one x for all", 10'000, 940, -5, -5, 4},
      {"a column per sample and a half", 1'410, 940, -30, 0, 0},
      {"one column", 5'000, 1, -30, 0, 0},
      {"4 kHz x 120 s", 480'000, 1900, -120, 0, 0},
  };
  // The plot's range is a little wider than the 30 s of data, 0.05 on each side.
  constexpr double kX0 = -30.05, kX1 = 0.05;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> xs(c.n), ys(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      const double f = c.n > 1 ? static_cast<double>(i) / static_cast<double>(c.n - 1) : 0.0;
      xs[i] = c.x0 + (c.x1 - c.x0) * f;
      // Each stamp moves by at most 0.3 of a step, so neighbours keep their order and the sort
      // further down has nothing to swap.
      if (c.kind == 1 && i > 0) xs[i] += 0.3 * (c.x1 - c.x0) / static_cast<double>(c.n) * u(rng);
      // Samples after 40 % of the window move 5 s to the right. That leaves the span from -18 to
      // -13 empty and pushes the last ones past the right edge, where they are gathered in the
      // last column.
      if (c.kind == 2 && f > 0.4) xs[i] += 5.0;
      if (c.kind == 3 && i % 97 == 5) xs[i] = NAN;
      if (c.kind == 4) xs[i] = c.x0;
      ys[i] = std::sin(0.001 * static_cast<double>(i)) + 0.2 * u(rng);
    }
    if (c.kind == 1) std::sort(xs.begin(), xs.end());
    sections::layout::Buckets b;
    sections::layout::pixel_buckets(xs, kX0, kX1, c.columns, b);
    std::vector<std::array<float, 2>> pts;
    sections::layout::envelope_points(xs, ys, b, pts);
    // Columns per second: 940 columns over 30.1 s are about 31.2.
    const double per = c.columns / (kX1 - kX0);
    // Converting to float first matters at column borders: a time that rounds across one in single
    // precision is drawn in the neighbouring column. Samples left of the plot count to column 0
    // and those right of it to the last one. With every x at -5 and 940 columns, all 10,000
    // samples land in column 782.
    auto column = [&](double x) {  // as drawn: in single precision
      const double k = std::floor((static_cast<double>(static_cast<float>(x)) - kX0) * per);
      return k >= 0 ? std::min<double>(k, c.columns - 1) : 0.0;
    };
    std::map<double, std::size_t> count;
    for (const auto& p : pts)
      if (std::isfinite(p[0])) ++count[column(p[0])];
    // Counted from the returned points, not from the buckets, so two buckets that end up in the
    // same drawn column are caught as well.
    for (const auto& [k, m] : count) ASSERT_LE(m, 2u) << "column " << k;
    // Every column's extremes are drawn (for stamps that are numbers; the others share the edge).
    if (c.kind != 3) {
      // `range` is taken from every sample and `drawn` from the returned points. Each entry starts
      // with both ends at the first value met in its column and widens from there, so a column
      // with one sample has equal ends.
      std::map<double, std::pair<double, double>> range;
      for (std::size_t i = 0; i < c.n; ++i) {
        auto [it, fresh] = range.try_emplace(column(xs[i]), ys[i], ys[i]);
        it->second.first = std::min(it->second.first, ys[i]);
        it->second.second = std::max(it->second.second, ys[i]);
      }
      std::map<double, std::pair<float, float>> drawn;
      for (const auto& p : pts) {
        auto [it, fresh] = drawn.try_emplace(column(p[0]), p[1], p[1]);
        it->second.first = std::min(it->second.first, p[1]);
        it->second.second = std::max(it->second.second, p[1]);
      }
      for (const auto& [k, r] : range) {
        // Confirms the column was drawn at all. It has to come before drawn[k], which would insert
        // a pair of zeros for a missing key and hide the gap.
        ASSERT_EQ(drawn.count(k), 1u) << "column " << k;
        // Exact equality holds because a drawn value is a stored sample cast to float, with no
        // averaging.
        EXPECT_EQ(drawn[k].first, static_cast<float>(r.first)) << k;
        EXPECT_EQ(drawn[k].second, static_cast<float>(r.second)) << k;
      }
    }
  }
}

// One frame of the pipeline and the plot; every cached envelope must then be the one built from
// scratch out of the prepared traces.
const plexa::viewer::signal::PreparedTraces* draw_and_check_envelopes(ViewerState& vs,
                                                                      const plexa::viewer::ModalityProfile& prof,
                                                                      const plexa::viewer::SharedWindow& w, bool live) {
  auto& s = vs.settings;
  plexa::viewer::signal::PipelineInput in{w, "s", "EEG", prof, s.prefs, live, false};
  sections::layout::SectionContext ctx;
  // The pipeline has to run before the plot: the section draws from ctx.prepared and keeps its
  // envelopes for that record.
  ctx.prepared = plexa::viewer::signal::run_pipeline(in, s.runtime, s.caches, s.scratch);
  ctx.window = w;
  ImGuiIO& io = ImGui::GetIO();
  // ImGui needs a positive time step for each frame after the first.
  io.DeltaTime = 1.f / 60.f;
  ImGui::NewFrame();
  ImGui::Begin("plot");
  // Drawing is what fills or refreshes caches.envelopes, caches.envelope_buckets and
  // caches.buckets_frame, which are all read below.
  sections::render_exg_plot(ctx, vs, 1000, 600);
  ImGui::End();
  ImGui::Render();
  const auto& p = *ctx.prepared;
  std::vector<std::array<float, 2>> want;
  sections::layout::Buckets buckets;
  // buckets_frame holds the left edge, right edge and column count of the frame just drawn.
  // Rebuilding on the same grid means that any difference comes from stale cache content and not
  // from another plot width.
  sections::layout::pixel_buckets(*p.time_axis, s.caches.buckets_frame[0], s.caches.buckets_frame[1],
                                  static_cast<float>(s.caches.buckets_frame[2]), buckets);
  EXPECT_EQ(buckets.starts, s.caches.envelope_buckets.starts);
  for (std::size_t i = 0; i < p.traces.size(); ++i) {
    sections::layout::envelope_points(*p.time_axis, p.traces[i].samples, buckets, want);
    // The key joins the trace's index and its label, since labels alone may repeat.
    auto it = s.caches.envelopes.find(std::to_string(i) + "|" + p.traces[i].label);
    // The fatal ASSERT macros need a function returning void, so a missing entry is recorded here
    // and the next line guards the dereference.
    EXPECT_NE(it, s.caches.envelopes.end()) << i;
    if (it != s.caches.envelopes.end()) { EXPECT_EQ(it->second, want) << i; }
  }
  // Handed on as the pipeline gave it, without a copy, so a caller should read it before the next
  // draw or cache drop.
  return ctx.prepared;
}

// The plot keeps each trace's envelope while the prepared record stays the same, and refills it as
// soon as the record is rebuilt: a changed setting, a new window or a dropped cache.
TEST(ViewerLayout, CachedEnvelopesFollowThePreparedTraces) {
  test::HeadlessImGui imgui(ImVec2(1200, 800));
  ViewerState vs;
  auto& s = vs.settings;
  s.prefs.window_sec = 30.0;
  plexa::viewer::ModalityProfile prof;
  prof.filter_enabled = prof.notch_enabled = prof.gate_by_contact = false;
  // Builds a complete 30 s window at 500 Hz. Another phase changes every trace while labels,
  // length and times stay the same, so a cache that compared only those would show old data.
  auto window = [](double phase) {
    auto w = std::make_shared<plexa::viewer::WindowData>();
    std::vector<plexa::viewer::ChannelTrace> traces(3);
    for (std::size_t c = 0; c < traces.size(); ++c) {
      // Traces 0 and 1 are both "B" but differ in frequency and amplitude. Envelopes keyed by
      // label alone would overwrite each other and fail the comparison.
      traces[c].label = c == 2 ? "A" : "B";  // two traces share a label
      traces[c].unit = "uV";
      for (int i = 0; i < 15000; ++i) traces[c].samples.push_back(std::sin(0.01 * i * (c + 1) + phase) * (c + 1));
    }
    for (int i = 0; i < 15000; ++i) w->times.push_back(i / 500.0);
    w->srate = 500;
    w->total_samples = 15000;
    w->end = w->times.back();
    w->tabs.emplace_back("EEG", std::move(traces));
    return plexa::viewer::SharedWindow(std::move(w));
  };
  auto draw = [&](const plexa::viewer::SharedWindow& w) { draw_and_check_envelopes(vs, prof, w, false); };
  auto w = window(0.0);
  draw(w);
  // The second draw meets an unchanged record, so the kept envelopes are used; they are still
  // compared with freshly built ones.
  draw(w);  // the same record
  prof.scale = 2.0;
  draw(w);
  prof.normalization = plexa::viewer::NormalizationMode::Common;
  draw(w);
  draw(window(1.0));  // same settings, another window
  // Dropping the caches must take the envelopes along. Otherwise the next record could be matched
  // with points from the old one.
  s.caches.invalidate_history();
  EXPECT_TRUE(s.caches.envelopes.empty());
  draw(w);
}

// Following live data, a record built from the last one changes only where its new samples land
// and the plot refills only those buckets: after every frame each envelope must still be the one
// built from scratch, also across a changed scale, a dropped cache and a frame with no new samples.
TEST(ViewerLayout, EnvelopesRefilledInPartFollowTheLiveSweep) {
  test::HeadlessImGui imgui(ImVec2(1200, 800));
  ViewerState vs;
  auto& s = vs.settings;
  s.prefs.window_sec = 30.0;
  s.prefs.dynamics = plexa::viewer::DynamicsMode::Stable;
  plexa::viewer::ModalityProfile prof;
  prof.filter_enabled = prof.notch_enabled = true;
  prof.gate_by_contact = false;
  // A window of 15,000 samples, 30 s at 500 Hz, slides over 17,000 prepared ones. The loop below
  // ends at 15,752, so no window runs past the data.
  const std::size_t len = 15000, total = 17000;
  std::vector<std::vector<double>> x(3, std::vector<double>(total));
  for (std::size_t c = 0; c < x.size(); ++c)
    for (std::size_t i = 0; i < total; ++i) x[c][i] = 20.0 * std::sin(0.05 * i + c) + 3.0 * std::sin(0.8 * i);
  for (auto& c : x) c[8000] = 4000.0, c[8010] = -4000.0;  // extremes inside every window below
  // Cuts the window that ends just before sample `end`. `end` must be at least `len`; the first
  // call uses 15,501 and so starts at sample 501. total_samples rises with it, as on a live
  // stream.
  auto window = [&](std::size_t end) {
    auto w = std::make_shared<plexa::viewer::WindowData>();
    std::vector<plexa::viewer::ChannelTrace> traces(x.size());
    for (std::size_t c = 0; c < traces.size(); ++c) {
      traces[c].label = fmt::format("C{}", c);
      traces[c].unit = "uV";
      traces[c].samples.assign(x[c].begin() + static_cast<std::ptrdiff_t>(end - len),
                               x[c].begin() + static_cast<std::ptrdiff_t>(end));
    }
    for (std::size_t i = end - len; i < end; ++i) w->times.push_back(static_cast<double>(i) / 500.0);
    w->srate = 500;
    w->total_samples = end;
    w->end = w->times.back();
    w->tabs.emplace_back("EEG", std::move(traces));
    return plexa::viewer::SharedWindow(std::move(w));
  };
  std::size_t partial = 0;
  auto draw = [&](const plexa::viewer::SharedWindow& w) {
    // Adds up the record's own marks for what was updated in part. The pointer is read at once,
    // before the next draw can replace the record.
    for (auto f : draw_and_check_envelopes(vs, prof, w, true)->partial) partial += f;
  };
  std::size_t end = 15500;
  for (int f = 0; f < 40; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    // Frames 4, 13, 22 and 31 bring nothing new; the others add 1 to 13 samples, so the refilled
    // stretch differs in size from frame to frame.
    end += f % 9 == 4 ? 0 : 1 + f % 13;
    // The new scale changes all values at once and the drop at frame 25 removes the last record.
    // In both cases a refill of only the new stretch would leave old points behind.
    if (f == 15) prof.scale = 2.0;
    if (f == 25) s.caches.invalidate_history();
    draw(window(end));
  }
  // Keeps the test meaningful: if the records were rebuilt in full each time, all envelopes would
  // match and partial refilling would go untested.
  EXPECT_GT(partial, 60u);
}

// A marker's text is trimmed before it is matched to a preset. A preset without a colour of its
// own gives the same result as no preset, so that colour depends on the text alone.
TEST(ViewerLayout, MarkerColoursLanesAndLabels) {
  std::vector<plexa::viewer::MarkerPreset> presets{{"Blink", "M", plexa::viewer::Rgba{1, 2, 3, 255}},
                                                   {"Other", "N", std::nullopt}};
  EXPECT_EQ(sections::layout::resolve_marker_color("  Blink ", presets), (theme::Color32{1, 2, 3, 255}));
  auto a = sections::layout::resolve_marker_color("Other", presets);
  EXPECT_EQ(a, sections::layout::resolve_marker_color("Other", {}));  // same text, same colour, every run
  // Lanes follow the marker's position in the full list and repeat after three: the fourth, at
  // 1.3, is back in lane 0. Close markers therefore get different lanes.
  std::vector<plexa::viewer::WindowMarker> all{{"a", 1.0}, {"b", 1.1}, {"c", 1.2}, {"d", 1.3}};
  EXPECT_EQ(sections::layout::marker_lane(1.0, &all), 0);
  EXPECT_EQ(sections::layout::marker_lane(1.1, &all), 1);
  EXPECT_EQ(sections::layout::marker_lane(1.3, &all), 0);
  // A time that is not in the list gets a lane from the time itself, the same one as with no list,
  // so such a marker does not jump between lanes.
  int lane = sections::layout::marker_lane(7.25, &all);
  EXPECT_EQ(lane, sections::layout::marker_lane(7.25, nullptr));
  // Long labels keep 28 characters before the dots; blank ones read "Marker".
  EXPECT_EQ(sections::layout::marker_label(std::string(40, 'x')), std::string(28, 'x') + "...");
  EXPECT_EQ(sections::layout::marker_label("   "), "Marker");
  EXPECT_EQ(sections::layout::marker_label(" short "), "short");
}

// Maps a fraction of the plot's width to a sample, undoing first the blank prefix and then the
// sweep rotation. With 10 blanks and 500 samples, fraction 1 is point 509, so sample 499. With
// 1000 samples rotated by 120, point 0 is sample 1000 - 120 = 880.
TEST(ViewerReadout, CursorSampleIndices) {
  std::vector<double> t500(500), t1000(1000);
  for (std::size_t i = 0; i < 500; ++i) t500[i] = 100 + i * 0.02;
  for (std::size_t i = 0; i < 1000; ++i) t1000[i] = 100 + i * 0.004;
  auto blank = sections::readout::cursor_sample(0.0, 500, 10, 0, 110, 10, t500);
  // Over the blanks there is no sample, yet a time is still given: 110 - 10 + 0 = 100.
  EXPECT_FALSE(blank.index);
  EXPECT_DOUBLE_EQ(blank.time, 100);
  auto padded = sections::readout::cursor_sample(1.0, 500, 10, 0, 110, 10, t500);
  EXPECT_EQ(padded.index, 499u);
  auto swept = sections::readout::cursor_sample(0.0, 1000, 0, 120, 104, 4, t1000);
  EXPECT_EQ(swept.index, 880u);
  // An empty window gives no index and the time 20 - 10 + 5 = 15, without touching the empty list
  // of times.
  auto none = sections::readout::cursor_sample(0.5, 0, 0, 0, 20, 10, {});
  EXPECT_FALSE(none.index);
  EXPECT_DOUBLE_EQ(none.time, 15);

  // The fourth member is the contact value of each sample. The last sample has 0 there, which adds
  // "(no contact)" only when the label is asked to show contact.
  plexa::viewer::ChannelTrace tr{"Cz", "uV", {0, 12.34, 0}, std::vector<double>{1, 1, 0}, std::nullopt};
  sections::readout::CursorSample cs{1, 67.25};
  EXPECT_EQ(sections::readout::cursor_label(cs, 0, &tr, true), "Cursor 01:07.25 | Cz +12.3 uV");
  cs.index = 2;
  EXPECT_EQ(sections::readout::cursor_label(cs, 0, &tr, true), "Cursor 01:07.25 | Cz +0.0 uV (no contact)");
  EXPECT_EQ(sections::readout::cursor_label(cs, 0, &tr, false), "Cursor 01:07.25 | Cz +0.0 uV");
  EXPECT_EQ(sections::readout::cursor_label(cs, 0, nullptr, true), "Cursor 01:07.25");
  // The time 67.25 lies before the origin 100, and the clock stops at zero where a negative count
  // would appear.
  EXPECT_EQ(sections::readout::cursor_label(cs, 100, &tr, true).substr(0, 15), "Cursor 00:00.00");
}

// The readout names the sample drawn under the pointer when the blank padding is compressed into
// a few points (a sweep longer than the window holds) and when samples sit where their stamps say.
TEST(ViewerReadout, CursorFollowsTheDrawnPlacement) {
  // 500 samples and 10 blanks stand in for a sweep of 2500 places: the blanks are spread over the
  // first 2000 and the samples fill the rest. Position in the list and position on screen no
  // longer agree, so the lookup has to go through the axis.
  const std::size_t n = 500, pad = 10, target = 2500;
  const double W = 10;
  std::vector<double> times(n), axis(pad + n);
  for (std::size_t i = 0; i < n; ++i) times[i] = 100 + i * 0.004;
  // Puts place k of the sweep on the axis, from -W at 0 to 0 at 2499.
  auto at = [&](double k) { return W * k / static_cast<double>(target - 1) - W; };
  const double lead = static_cast<double>(target - n);
  for (std::size_t k = 0; k < pad; ++k) axis[k] = at(lead * static_cast<double>(k) / static_cast<double>(pad));
  for (std::size_t k = 0; k < n; ++k) axis[pad + k] = at(lead + static_cast<double>(k));
  struct Case {
    std::size_t sample;
    std::size_t sweep;
  };
  for (const Case c : {Case{0, 0}, Case{100, 0}, Case{499, 0}, Case{100, 37}}) {
    // The inverse of what cursor_sample does. Sample 100 with a sweep of 37 is drawn as point 10 +
    // 137 = 147, at fraction 2137 / 2499, about 0.855. Counting 510 evenly spaced points would
    // give point 435 instead.
    const std::size_t drawn = pad + (c.sample + c.sweep) % n;
    const double fraction = (axis[drawn] + W) / W;
    auto cs = sections::readout::cursor_sample(fraction, n, pad, c.sweep, 102, W, times, &axis);
    EXPECT_EQ(cs.index, c.sample) << "sweep " << c.sweep;
  }
  // Over the compressed padding there is no sample.
  EXPECT_FALSE(sections::readout::cursor_sample(0.3, n, pad, 0, 102, W, times, &axis).index);
  // Placed by stamps (Flow, or a stream whose stamps disagree with its rate): uneven x.
  std::vector<double> xs{-9.5, -9.0, -3.0, -2.9, -0.1};
  std::vector<double> ts{1, 2, 3, 4, 5};
  // The nearest drawn point wins, whichever side it is on: -3.1 is closest to -3.0, and -5.0 is 2
  // from -3.0 but 4 from -9.0. Both name index 2.
  EXPECT_EQ(sections::readout::cursor_sample((-3.1 + W) / W, 5, 0, 0, 5, W, ts, &xs).index, 2u);
  EXPECT_EQ(sections::readout::cursor_sample((-5.0 + W) / W, 5, 0, 0, 5, W, ts, &xs).index, 2u);
  EXPECT_EQ(sections::readout::cursor_sample(1.0, 5, 0, 0, 5, W, ts, &xs).index, 4u);
}

// A strip 300 wide has four ticks and one 600 wide has six, the first and last at the edges. Live
// labels count back from the newest sample; paused ones are clock times from the start of the
// recording. An end of 100 with a start of 10 and a 30 s window begins at 100 - 30 - 10 = 60,
// shown as 01:00.
TEST(ViewerReadout, AxisLabels) {
  EXPECT_EQ(sections::readout::axis_labels(300, true, 10, 0, 0),
            (std::vector<std::string>{"-10.0", "-6.7", "-3.3", "0.0 s"}));
  EXPECT_EQ(sections::readout::axis_labels(600, true, 10, 0, 0).size(), 6u);
  EXPECT_EQ(sections::readout::axis_labels(300, false, 30, 100, 10),
            (std::vector<std::string>{"01:00", "01:10", "01:20", "01:30"}));
  // A window longer than the history: ticks before its start have no time, so no label.
  EXPECT_EQ(sections::readout::axis_labels(300, false, 30, 5, 0), (std::vector<std::string>{"", "", "", "00:05"}));
  // Ticks under a second apart tell each other apart.
  EXPECT_EQ(sections::readout::axis_labels(300, false, 1, 52, 0),
            (std::vector<std::string>{"00:51.0", "00:51.3", "00:51.7", "00:52.0"}));
  // Tenths are rounded before the minutes are split off: 119.99 becomes 02:00.0, not 01:60.0.
  EXPECT_EQ(sections::readout::axis_labels(600, false, 1, 119.99, 0),
            (std::vector<std::string>{"01:59.0", "01:59.2", "01:59.4", "01:59.6", "01:59.8", "02:00.0"}));
  // Four ticks over 3 s are exactly one second apart, so whole seconds are enough and no tenths
  // appear.
  EXPECT_EQ(sections::readout::axis_labels(300, false, 3, 60, 0),
            (std::vector<std::string>{"00:57", "00:58", "00:59", "01:00"}));
}

// Time stamps a hostile file gives (NaN, inf) never reach an integer cast: the clock texts say
// "--:--" where no time can be shown, and the geometry stays inside the strip.
TEST(ViewerReadout, TimesThatAreNotNumbersShowNoClock) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Both signs are tried because formatting may print a minus sign for a NaN whose sign bit is
  // set.
  for (double t : {nan, -nan}) {
    EXPECT_EQ(sections::readout::clock_text(t, 0), "--:--");
    EXPECT_EQ(sections::readout::clock_text(5, t), "--:--");
    EXPECT_EQ(sections::readout::duration_text(t), "--:--");
    EXPECT_EQ(sections::readout::axis_labels(300, false, 10, t, 0),
              (std::vector<std::string>{"--:--", "--:--", "--:--", "--:--"}));
    EXPECT_EQ(sections::readout::minimap_status(false, 300, 10, t, 0), "Buffer 05:00 | viewing --:--");
    auto b = sections::readout::minimap_box(false, 10, 300, t, 0);
    // The box has to stay in the strip's 0 to 1. A NaN would fail both comparisons, so this also
    // proves that the start and width are numbers.
    EXPECT_TRUE(b.start >= 0.0 && b.start + b.width <= 1.0);
    auto cs = sections::readout::cursor_sample(t, 500, 0, 0, 110, 10, std::vector<double>(500, 1.0));
    // A NaN fraction falls back to the first sample, which keeps the index valid for the trace
    // lookup that follows.
    EXPECT_EQ(cs.index, 0u);
  }
  // Past any clock: capped, never wrapped to a negative count.
  EXPECT_EQ(sections::readout::duration_text(inf).front(), '1');
  // Rules out a negative number and also the "--:--" text: an infinite time still gives digits.
  EXPECT_EQ(sections::readout::clock_text(inf, 0).find('-'), std::string::npos);
  EXPECT_EQ(sections::readout::clock_text(-inf, 0), "00:00.00");
}

TEST(ViewerReadout, StatusTexts) {
  // A live stream without new samples for a while says since when instead of "streaming".
  EXPECT_EQ(sections::readout::status_line(false, false, 8, 250, std::nullopt, 100, 142, std::nullopt, 124.2),
            "8 channels | 250 Hz | stalled since 00:24 | 00:42 elapsed");
  // Elapsed time is the newest time minus the start, 42 - 0. In the stalled line above, the stall
  // at 124.2 is likewise counted from the start at 100 and reads 00:24.
  EXPECT_EQ(sections::readout::status_line(false, false, 8, 250, std::nullopt, 0, 42, std::nullopt),
            "8 channels | 250 Hz | streaming | 00:42 elapsed");
  EXPECT_EQ(sections::readout::status_line(false, true, 8, 250, std::nullopt, 0, 42, 86.6),
            "Device test signal | 8 channels | 250 Hz | streaming | 00:42 elapsed | battery 87%");
  EXPECT_EQ(sections::readout::status_line(true, true, 4, 250, "M8", 0, 3725.4, std::nullopt),
            "Impedance check | 4 channels | 250 Hz | M8 | streaming | 62:05 elapsed");
  EXPECT_EQ(sections::readout::status_line(false, false, 1, 250, std::nullopt, 0, 42, std::nullopt),
            "1 channel | 250 Hz | streaming | 00:42 elapsed");
  EXPECT_EQ(sections::readout::status_line(true, false, 1, 250, std::nullopt, 0, 42, std::nullopt),
            "Impedance check | 1 channel | 250 Hz | streaming | 00:42 elapsed");
  // A negative duration is shown as zero.
  EXPECT_EQ(sections::readout::duration_text(-3), "00:00");
  // Impedance outranks the test signal, which outranks recording, so a recording made during
  // either is not what the pill shows.
  EXPECT_STREQ(sections::readout::state_pill(true, true, true), "IMPEDANCE MODE");
  EXPECT_STREQ(sections::readout::state_pill(false, true, true), "TEST SIGNAL");
  EXPECT_STREQ(sections::readout::state_pill(false, false, true), "RECORDING");
  EXPECT_STREQ(sections::readout::state_pill(false, false, false), "NOT RECORDING");
  EXPECT_EQ(sections::readout::minimap_status(true, 300, 10, 0, 0), "Buffer 05:00 | viewing latest 10s");
  // The position is the window's end: 130 with a 10 s window reads 02:00 to 02:10.
  EXPECT_EQ(sections::readout::minimap_status(false, 300, 10, 130, 0), "Buffer 05:00 | viewing 02:00 - 02:10");
}

// Start and width are fractions of the buffered history. A 10 s window in 300 s is 1/30 wide, and
// live it touches the right edge. In 1000 s it would be 0.01 and is held at 0.02 so that it stays
// visible. A paused end of 160 starts at (160 - 10) / 300 = 0.5.
TEST(ViewerReadout, MinimapGeometry) {
  auto b = sections::readout::minimap_box(true, 10, 300, 0, 0);
  EXPECT_NEAR(b.width, 1.0 / 30, 1e-12);
  EXPECT_NEAR(b.start + b.width, 1.0, 1e-12);
  EXPECT_NEAR(sections::readout::minimap_box(true, 10, 1000, 0, 0).width, 0.02, 1e-12);
  auto p = sections::readout::minimap_box(false, 10, 300, 160, 0);
  EXPECT_NEAR(p.start, 0.5, 1e-12);
  // A click sets the window's end, not its middle: half of 300 is 150.
  EXPECT_DOUBLE_EQ(sections::readout::minimap_click_end(0.5, 0, 300, 10, 300), 150);
  EXPECT_DOUBLE_EQ(sections::readout::minimap_click_end(0.0, 0, 300, 10, 300), 10);  // never before min_view_end
}

// Stepping back from live pauses and counts from the newest time, 100 - 10 = 90; the fine button
// then moves by 1. Stepping forward at the newest time changes nothing and does not resume.
// Leaving the pause takes Toggle, which also moves the end to 100.
TEST(ViewerReadout, TransportButtons) {
  using sections::readout::Transport;
  sections::readout::Position live{true, 100};
  auto p = sections::readout::apply_transport(live, Transport::StepBack, 10, 10, 100, true);
  EXPECT_FALSE(p.follow_live);
  EXPECT_DOUBLE_EQ(p.paused_view_end, 90);
  p = sections::readout::apply_transport(p, Transport::StepBackFine, 10, 10, 100, false);
  EXPECT_DOUBLE_EQ(p.paused_view_end, 89);
  auto edge = sections::readout::apply_transport({false, 100}, Transport::StepForward, 10, 10, 100, true);
  EXPECT_DOUBLE_EQ(edge.paused_view_end, 100);
  EXPECT_FALSE(edge.follow_live);
  auto t = sections::readout::apply_transport({false, 50}, Transport::Toggle, 10, 10, 100, false);
  EXPECT_TRUE(t.follow_live);
  EXPECT_DOUBLE_EQ(t.paused_view_end, 100);
}

// The lines are compared as complete text and in order, so new wording or an extra line has to be
// entered here too. Values not set below, such as the 50 Hz notch and the 10 s window, are the
// defaults of Inputs.
TEST(ViewerViewState, LinesOfTheExample) {
  view_state::Inputs in;
  in.stream = "dev1";
  in.tab = "EEG";
  in.montage = "M8";
  in.development = true;
  in.profile.filter_low = 1;
  in.profile.filter_high = 40;
  in.profile.atar_enabled = true;
  in.profile.normalization = plexa::viewer::NormalizationMode::Common;
  in.hidden = 2;
  auto lines = view_state::build_lines(in);
  // The dash before 40.00 ends its own literal because a hex escape takes in all hex digits that
  // follow; written as one string, the 4 and 0 would become part of the escape.
  std::vector<std::string> want{"source: live",
                                "device: dev1 \xC2\xB7 EEG tab",
                                "montage: M8",
                                "filter: 1.00\xE2\x80\x93"
                                "40.00 Hz \xC2\xB7 notch: 50 Hz",
                                "Auto-clean (ATAR): on \xC2\xB7 Soft \xC2\xB7 \xCE\xB2 0.60 \xC2\xB7 db3 \xC2\xB7 auto",
                                "normalization: Common",
                                "window: 10 s",
                                "hidden channels: 2",
                                "viewing: live"};
  EXPECT_EQ(lines, want);
  in.file_path = "/x/rec.db";
  in.stream.clear();
  in.development = false;
  in.follow_live = false;
  in.tab = "fNIRS";
  lines = view_state::build_lines(in);
  // A file is shown by its name without the folder, and an empty stream reads "(none)".
  EXPECT_EQ(lines[0], "source: file (rec.db)");
  EXPECT_EQ(lines[1], "device: (none) \xC2\xB7 fNIRS tab");
  EXPECT_EQ(lines.back(), "viewing: history");
  // The profile is the one that printed a 50 Hz notch above; on the fNIRS tab the notch is
  // reported as off.
  EXPECT_NE(lines[3].find("notch: off"), std::string::npos);
}

// The header's left group stops short of its icon buttons and the footer's readout keeps clear of
// the transport row and the key hints, at every width from the narrowest column beside the docked
// chat to a wide window, with the longest lines the header writes.
TEST(ViewerChrome, HeaderAndFooterPartsKeepApartAtEveryWidth) {
  test::HeadlessImGui gui(ImVec2(2000, 400));
  // The status item is reported with a varying suffix. Folding those names into one key lets the
  // checks below find it whatever the pill says.
  item_probe::hook() = [](const std::string& n, float a, float b, float c, float d) {
    probed_rects()[n.starts_with("header:status:") ? "header:status" : n] = {a, b, c, d};
  };
  const theme::Theme theme = theme::Theme::dark_theme();
  std::vector<plexa::viewer::ChannelTrace> traces(32);
  struct Case {
    const char* what;
    std::vector<std::string> streams;
    std::string label;
    bool impedance, test_signal, recording;
    std::optional<std::string> montage;
  } cases[] = {
      {"one stream", {"s"}, "Synthetic | SYNTH-0001", false, false, false, std::nullopt},
      {"the test signal with a montage", {"s"}, "CV ORVEN 0A1B", false, true, true, "Standard 10-20 (32)"},
      {"an impedance check", {"s"}, "CV MERIS 7F00", true, false, true, "Dense montage with a long name"},
      {"two streams", {"s", "t"}, "A stream whose name runs on for a long way", false, false, true, "M8"},
      {"a long name",
       {"s"},
       "A stream whose name runs on and on for a long way past the pill",
       false,
       false,
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto w = std::make_shared<plexa::viewer::WindowData>();
    w->battery = 86.6;
    w->has_impedance = c.impedance;
    w->test_signal = c.test_signal;
    w->impedance.resize(c.impedance ? 32 : 0);
    sections::layout::SectionContext ctx;
    ctx.colors = ViewerColors::from_theme(theme);
    ctx.streams = c.streams;
    ctx.stream_labels = std::make_shared<const std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"s", c.label}, {"t", "Second"}});
    ctx.traces = &traces;
    ctx.window = w;
    ctx.sample_rate = 250;
    ctx.timeline_end = 3725.4;
    ctx.montage_label = c.montage;
    ctx.is_recording = c.recording;
    // Layout is checked on both sides of each width at which parts may shrink or give way, so one
    // pair of numbers that happens to fit does not pass for the rule.
    for (float width : {380.f, 424.f, 520.f, 680.f, 900.f, 1300.f, 1900.f}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << width << " points");
      // A new state for each width, so nothing remembered from the previous one shapes this
      // layout.
      ViewerState vs;
      vs.settings.runtime.selected_stream = "s";
      bool open = false;
      float band_top = 0.f;
      // Without the clear, a part that was not drawn at this width would pass with its rectangle
      // from the last one.
      probed_rects().clear();
      test::window_frame("viewer", ImVec2(width, 300), [&] {
        ImGui::BeginChild("##header", ImVec2(0, 150), false, ImGuiWindowFlags_NoScrollbar);
        sections::render_header(ctx, vs, open);
        ImGui::EndChild();
        ImGui::BeginChild("##footer", ImVec2(0, 50), false, ImGuiWindowFlags_NoScrollbar);
        // Read inside the child, where the window position is the top of the footer in screen
        // points, the same coordinates the probe reports.
        band_top = ImGui::GetWindowPos().y;
        sections::render_footer(ctx, vs);
        ImGui::EndChild();
      });
      auto& r = probed_rects();
      // All names are checked first, because r[...] below would add an empty rectangle at 0 for a
      // missing part and some comparisons would then hold by accident.
      for (const char* n : {"header:left", "header:icons", "header:status", "footer:readout", "footer:hints",
                            "transport:back_fine", "transport:forward_fine"})
        ASSERT_TRUE(r.contains(n)) << n;
      const float icons = r["header:icons"][0];
      EXPECT_LT(r["header:left"][2], icons);
      EXPECT_LT(r["header:status"][2], icons);
      const auto& text = r["footer:readout"];
      EXPECT_GT(text[0], r["transport:forward_fine"][2]);
      EXPECT_LT(text[2], r["footer:hints"][0]);
      // The readout must also fit the 50-point band vertically; text wrapped to more lines could
      // otherwise clear its neighbours and still be cut off.
      EXPECT_GE(text[1], band_top);
      EXPECT_LE(text[3], band_top + 50.f);
      EXPECT_GT(r["footer:hints"][0], r["transport:forward_fine"][2]);
    }
  }
  // The hook is global, so it is reset for the tests that run later in this process.
  item_probe::hook() = nullptr;
}

// Whole frames of the page against a shared state with one 8-channel, 250 Hz stream.
class ViewerPageFrames : public ::testing::Test {
 protected:
  // Wires the page to a fresh state and fills one stream directly, with no device or poller behind
  // it. The receiving end of the UI commands is kept so that tests can see what the page sent.
  void SetUp() override {
    auto [tx, rx] = state::channel<state::UiCommand>();
    backend_.state = state::make_state();
    backend_.ui_tx = tx;
    backend_.chat_tx = state::channel<state::ChatCommand>().first;
    rx_.emplace(std::move(rx));
    auto w = state::write_state(backend_.state);
    state::SignalBuffer b;
    std::vector<std::string> names{"Fp1", "Fp2", "C3", "C4", "P3", "P4", "O1", "O2"};
    b.channel_names = std::make_shared<const std::vector<std::string>>(names);
    b.channel_types = std::make_shared<const std::vector<std::string>>(8, "EEG");
    b.channel_units = std::make_shared<const std::vector<std::string>>(8, "microvolts");
    b.sampling_rate = 250;
    b.samples.resize(8);
    // The stamps run from 1000 to 1029.996 and no samples arrive afterwards, so a test can compare
    // frames drawn at different moments.
    for (int i = 0; i < 7500; ++i) {  // 30 s: three windows of history
      b.timestamps.push_back(1000 + i / 250.0);
      for (int c = 0; c < 8; ++c) b.samples[c].push_back(20 * std::sin(0.1 * i + c));
    }
    b.total_samples = 7500;
    b.revision = 1;
    w->live.signal_buffers["dev1"] = std::move(b);
  }

  // Draws the whole page once and works out the id under which the page keeps its state. The
  // PushID string and the label must match those of the page, and the id is computed inside the
  // same window since ImGui seeds ids with it; otherwise viewer() would look under another key.
  void frame() {
    test::window_frame("page", ImGui::GetIO().DisplaySize, [&] {
      theme::Theme theme = theme::Theme::dark_theme();
      theme::Palette pal = theme::Palette::from_theme(theme);
      sidebar::Route route = sidebar::Route::View;
      FrameContext ctx{shell_, theme, pal, backend_, route};
      show(ctx, page_);
      ImGui::PushID("viewer_page");
      state_id_ = ImGui::GetID("##viewer_state");
      ImGui::PopID();
    });
  }

  // A press and release of the left button at `at`, one frame each.
  void click_at(ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    // This frame only moves the pointer, so the button is already hovered when the press arrives.
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }

  // Returns a copy, so the lines can be searched after the read access has ended.
  std::vector<std::string> view_state() { return state::read_state(backend_.state)->view_state; }

  // Runs frames until the view-state lines say `want` (they are published every 250 ms).
  bool wait_lines(const std::string& want) {
    // Gives up after 10 s and returns false, so a line that does not appear fails the test instead
    // of hanging it. Frames go on while waiting because the page itself publishes the lines.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      frame();
      auto l = view_state();
      if (std::find(l.begin(), l.end(), want) != l.end()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // One frame with the key down and one with it up. The second is needed for the next press of the
  // same key to count as a new one.
  void press(int key) {
    ImGui::GetIO().KeysDown[key] = true;
    frame();
    ImGui::GetIO().KeysDown[key] = false;
    frame();
  }

  // The viewer's state between frames, where the page keeps it (after a first frame).
  ViewerState* viewer() { return shell_.temp().get(platform::TempKey<ViewerState>(state_id_)); }

  // A frame drawn without the viewer, as when the user is on another page.
  void other_page() {
    test::window_frame("other", ImGui::GetIO().DisplaySize, [] { ImGui::TextUnformatted("Record"); });
  }

  // Declared first, so the ImGui context exists before the shell and the page and is destroyed
  // after them.
  test::HeadlessImGui imgui_;
  platform::Shell shell_;
  backend::Backend backend_;
  std::optional<state::Receiver<state::UiCommand>> rx_;
  PageState page_;
  // Set by frame(); until the first one it is 0 and viewer() has no state to find.
  ImGuiID state_id_ = 0;
};

// With a full window the two modes may differ only in where samples sit on the x axis. Stable
// spaces them evenly over the window and Flow places them by their time stamps; the values and the
// times must be identical.
TEST_F(ViewerPageFrames, FlowAndStableDrawTheSameSamplesInsideThePlot) {
  const double W = 10.0;
  // Copies of one mode's results, since drawing the other mode replaces the caches they come from.
  struct Drawn {
    std::vector<double> xs;
    std::vector<std::vector<double>> ys;
    std::vector<double> times;
    double end = 0;
  };
  auto draw = [&](plexa::viewer::DynamicsMode mode) {
    // The first frame creates the state whose preferences are set next; the following two draw
    // with them. The pointer is fetched again afterwards because the state lives in the shell
    // between frames.
    frame();
    ViewerState* vs = viewer();
    vs->settings.prefs.dynamics = mode;
    vs->settings.prefs.window_sec = W;
    frame();
    frame();
    vs = viewer();
    Drawn d;
    const auto& cache = vs->settings.caches;
    EXPECT_TRUE(cache.prepared.prepared && cache.prepared.source);
    // The lambda returns a value and cannot use ASSERT, so it leaves here with an empty result,
    // which the size checks below turn into a failure.
    if (!cache.prepared.prepared || !cache.prepared.source) return d;
    const plexa::viewer::signal::PreparedTraces& p = *cache.prepared.prepared;
    d.xs = *p.time_axis;
    for (const auto& t : p.traces) d.ys.push_back(t.samples);
    d.times = cache.prepared.source->times;
    d.end = cache.prepared.source->end;
    // The buffer holds 7500 samples, three whole windows of 2500, so neither padding nor rotation
    // is expected and the traces can be compared index by index.
    EXPECT_EQ(p.nan_prefix, 0u);
    EXPECT_EQ(p.sweep_rotation, 0u);
    // The plot's points: every envelope lies in the plot's range [-W, 0].
    EXPECT_EQ(cache.envelopes.size(), p.traces.size());
    for (const auto& [name, pts] : cache.envelopes) {
      EXPECT_FALSE(pts.empty()) << name;
      for (const auto& pt : pts) {
        // The points are floats, so the range gets a slack of 1e-4.
        EXPECT_GE(pt[0], -W - 1e-4) << name;
        EXPECT_LE(pt[0], 1e-4) << name;
      }
    }
    return d;
  };
  Drawn stable = draw(plexa::viewer::DynamicsMode::Stable);
  Drawn flow = draw(plexa::viewer::DynamicsMode::Flow);
  ASSERT_EQ(stable.xs.size(), 2500u);
  ASSERT_EQ(flow.xs.size(), 2500u);
  ASSERT_EQ(flow.times, stable.times);
  for (std::size_t i = 0; i < 2500; ++i) {
    // Even spacing puts the 2500 samples exactly from -10 to 0. By stamps the first one lies at
    // -2499 / 250 = -9.996, as checked below.
    EXPECT_DOUBLE_EQ(stable.xs[i], W * static_cast<double>(i) / 2499.0 - W) << i;
    EXPECT_DOUBLE_EQ(flow.xs[i], flow.times[i] - flow.end) << i;
  }
  EXPECT_DOUBLE_EQ(flow.xs.back(), 0.0);
  EXPECT_NEAR(flow.xs.front(), -2499 / 250.0, 1e-9);
  EXPECT_EQ(flow.ys, stable.ys);  // the same samples, only their x differ
}

// A paused view whose span cannot be read shows the no-data card; each way out returns to live.
TEST_F(ViewerPageFrames, NoDataCardKeepsAWayBackToLive) {
  item_probe::hook() = [](const std::string& n, float a, float b, float c, float d) {
    probed_rects()[n] = {a, b, c, d};
  };
  struct Way {
    const char* name;
    // Performs the exit and draws its own frames. It runs after the card is on screen, so it may
    // read the rectangles probed there.
    std::function<void()> act;
  };
  const Way ways[] = {
      {"space", [&] { press(GLFW_KEY_SPACE); }},
      {"toggle button",
       [&] {
         auto it = probed_rects().find("transport:toggle");
         // Leaves only this lambda when it fails; the checks after the call still run.
         ASSERT_NE(it, probed_rects().end());
         click_at(ImVec2((it->second[0] + it->second[2]) / 2, (it->second[1] + it->second[3]) / 2));
         // Moves the pointer off the window so that the button is not hovered during the next way.
         ImGui::GetIO().MousePos = ImVec2(-1, -1);
       }},
      {"leaving the page",
       [&] {
         // The page notices that it was left only through frames in which it is not drawn, and
         // acts on that when it is shown again.
         other_page();
         other_page();
         frame();
       }},
  };
  {
    // The braces end the write access before the frames below use the same state.
    auto w = state::write_state(backend_.state);
    w->live_db_path = (std::filesystem::temp_directory_path() / "no-such-viewer.db").string();
    // The span claims history from 0 on, so a view ending at 500 counts as a valid position
    // although the buffer starts at 1000. The page must then go to the database, which does not
    // exist.
    w->live.live_history_spans["dev1"] = {0.0, 1000 + 7499 / 250.0};
  }
  for (const auto& way : ways) {
    frame();
    ViewerState* vs = viewer();
    ASSERT_TRUE(vs);
    // Sets the paused view directly, since no key or click could be relied on to reach a time this
    // far before the buffer.
    vs->rt.follow_live = false;
    vs->rt.paused_view_end = 500.0;  // before the buffer, and the database cannot be opened
    probed_rects().clear();
    frame();
    frame();
    vs = viewer();
    // Makes sure that the card is really what is shown. The failed read must leave the view paused
    // too, or the exits below would have nothing to do.
    ASSERT_FALSE(vs->settings.caches.history.window) << way.name;
    ASSERT_FALSE(vs->rt.follow_live) << way.name;
    ASSERT_TRUE(probed_rects().contains("transport:toggle")) << way.name << ": the card has no transport";
    way.act();
    // One more frame, so that the live window is fetched and prepared before the checks ask for
    // it.
    frame();
    vs = viewer();
    EXPECT_TRUE(vs->rt.follow_live) << way.name;
    EXPECT_TRUE(vs->settings.caches.live.window) << way.name;
    EXPECT_TRUE(vs->settings.caches.prepared.prepared) << way.name;
  }
  // A paused view that has data stays paused when the page is left and entered again.
  press(GLFW_KEY_SPACE);
  // Pausing at the newest time keeps the view inside the buffer. Together with the loop above this
  // shows that leaving the page resumes only a view without data.
  ASSERT_FALSE(viewer()->rt.follow_live);
  other_page();
  frame();
  EXPECT_FALSE(viewer()->rt.follow_live);
  item_probe::hook() = nullptr;
}

// Starts by waiting for "live", so the later "history" line can only come from the key press.
TEST_F(ViewerPageFrames, SpacePausesAndResumes) {
  ASSERT_TRUE(wait_lines("viewing: live"));
  EXPECT_TRUE(wait_lines("device: dev1 \xC2\xB7 EEG tab"));
  press(GLFW_KEY_SPACE);
  EXPECT_TRUE(wait_lines("viewing: history"));
  press(GLFW_KEY_SPACE);
  EXPECT_TRUE(wait_lines("viewing: live"));
}

// The key is down for one frame and up for the next, and exactly one command may result: the
// second try_recv must find the queue empty.
TEST_F(ViewerPageFrames, MarkerKeySendsTheFirstPresetOnce) {
  frame();
  frame();
  press(GLFW_KEY_M);
  auto cmd = rx_->try_recv();
  ASSERT_TRUE(cmd.has_value());
  // The command is a variant; get_if gives null for any other alternative, which fails the test
  // instead of throwing.
  auto* m = std::get_if<state::UiCommand::AddMarker>(&cmd->value);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->text, "Marker");
  EXPECT_FALSE(rx_->try_recv().has_value());
  press(GLFW_KEY_Q);  // no preset on Q
  EXPECT_FALSE(rx_->try_recv().has_value());
}

// Goes through the real footer by position, so a changed button size or order there needs new
// coordinates here.
TEST_F(ViewerPageFrames, ClickingStepBackPausesTheView) {
  ASSERT_TRUE(wait_lines("viewing: live"));
  // The footer's first two buttons sit at its left edge, 50 above the bottom of the page.
  click_at(ImVec2(12 + 38 + 6 + 19 + 8, ImGui::GetIO().DisplaySize.y - 25 - 8));
  EXPECT_TRUE(wait_lines("viewing: history"));
}

TEST_F(ViewerPageFrames, ScrollOverThePlotPausesOnlyPastTheDeadZone) {
  ASSERT_TRUE(wait_lines("viewing: live"));
  ImGuiIO& io = ImGui::GetIO();
  // A point 70 % across and 55 % down the page, over the plot. The frame that follows lets ImGui
  // register the hover before the wheel moves.
  io.MousePos = ImVec2(io.DisplaySize.x * 0.7f, io.DisplaySize.y * 0.55f);
  frame();
  // ImGui clears the wheel at the end of each frame, so one assignment is one scroll step and the
  // frames drawn while waiting do not repeat it.
  io.MouseWheel = 0.3f;  // |dx - dy| <= 0.5 changes nothing
  frame();
  EXPECT_TRUE(wait_lines("viewing: live"));
  io.MouseWheel = 3.0f;
  frame();
  EXPECT_TRUE(wait_lines("viewing: history"));
}

// The no-source screen names the file under review in the selected-fill colour; a file that could
// not be opened is not under review, so only its failure shows.
TEST_F(ViewerPageFrames, FailedOpenShowsOnlyTheFailure) {
  const ImU32 selected = sections::u32(ViewerColors::from_theme(theme::Theme::dark_theme()).selected_fill);
  // Counts the vertices of the last rendered frame that carry the selected-fill colour. The draw
  // data is valid until the next frame starts and may be null if nothing was rendered, hence the
  // test in the loop condition.
  auto selected_vertices = [&] {
    std::size_t n = 0;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int i = 0; dd && i < dd->CmdListsCount; ++i) {
      for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer) n += v.col == selected;
    }
    return n;
  };
  struct Case {
    const char* error;
    bool reviewing_shown;
  };
  const Case cases[] = {
      {"Unable to open file: file is not a database", false},
      {"No data streams in selected file", true},
  };
  // Source mode, path and loading flag are the same in both rows. The error text alone decides
  // whether the file counts as open for review.
  for (const auto& c : cases) {
    {
      auto w = state::write_state(backend_.state);
      w->live.signal_buffers.clear();
      w->viewer_source_mode = state::ViewerSourceMode::file("/rec/broken.db", {}, 7);
      w->file_review_error = c.error;
      w->file_review_loading = false;
    }
    frame();
    frame();
    EXPECT_EQ(selected_vertices() > 0, c.reviewing_shown) << c.error;
  }
}

TEST_F(ViewerPageFrames, NoSourceScreenWithoutStreams) {
  // The write access is a temporary that ends with this statement, before the frames run.
  state::write_state(backend_.state)->live.signal_buffers.clear();
  frame();
  frame();
  // Showing the screen must not send a command by itself; the view-state lines are still
  // published, with no device named.
  EXPECT_FALSE(rx_->try_recv().has_value());
  EXPECT_TRUE(wait_lines("device: (none) \xC2\xB7 EEG tab"));
}

}  // namespace
}  // namespace plexa::ui::views::viewer
