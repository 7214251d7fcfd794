// Channel routing, the window cut from a live buffer, database fetch plans, markers, impedance,
// battery, the clean-window step and the live window key.
#include "python_ref.hpp"
#include "viewer/window.hpp"
#include "viewer/window_key.hpp"
#include "viewer/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace plexa::viewer;
using namespace plexa::viewer::windowing;
using plexa::state::AppState;
using plexa::state::MarkerEvent;
using plexa::state::SignalBuffer;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared, so a test can compare pointers to prove that the names were not copied.
plexa::state::SharedStrings strings(std::vector<std::string> v) {
  return std::make_shared<const std::vector<std::string>>(std::move(v));
}

// n samples at `srate` from t0, channel c holding c * 1000 + i.
SignalBuffer make_buffer(std::vector<std::string> names, std::vector<std::string> types, std::vector<std::string> units,
                         std::size_t n, double srate, double t0 = 100.0) {
  SignalBuffer b;
  // Counted before the moves below empty the lists; the longest one decides how many sample
  // columns there are.
  std::size_t nch = std::max({names.size(), types.size(), units.size()});
  b.channel_names = strings(std::move(names));
  b.channel_types = strings(std::move(types));
  b.channel_units = strings(std::move(units));
  b.sampling_rate = srate;
  // A rate of 0 stays in the buffer as given, but the stamps still advance, by 0.1 s each.
  for (std::size_t i = 0; i < n; ++i) b.timestamps.push_back(t0 + static_cast<double>(i) / (srate > 0 ? srate : 10.0));
  b.samples.resize(nch);
  for (std::size_t c = 0; c < nch; ++c)
    for (std::size_t i = 0; i < n; ++i) b.samples[c].push_back(static_cast<double>(c * 1000 + i));
  b.total_samples = n;
  b.revision = 1;
  return b;
}

std::vector<std::string> labels(const std::vector<RoutedSlot>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.push_back(s.label);
  return out;
}

// The caches a cut reads and updates. Passing one instance to several cuts is what lets a test see
// reuse.
struct Caches {
  RoutingCache routings;
  MarkerCache markers;
  NoiseCache noise;
};

// Cuts stream "s". An end of 0 follows the newest sample; without a request nothing is cleaned.
WindowOutcome cut(const AppState& st, Caches& c, double end, double window, std::optional<CleanRequest> req = {}) {
  return extract_window_data(st, "s", req, c.routings, c.markers, end, window, c.noise);
}

}  // namespace

TEST(Routing, TypesTabsMotionBatteryContact) {
  // The types are matched without regard to case or outer blanks (" eog "), and a type that is not
  // known ("weird") lands in no group.
  auto r = build_channel_routing(
      7, 11, {"Fp1", "E1", "H1", "H2", "ax", "d1", "bat", "contact_Fp1", "Contact_E1", "Z1", "X"},
      {"EEG", " eog ", "HbO", "fnirs_od", "ACC", "Digital", "battery", "contact", "contact", "EEG", "weird"},
      {"uV", "uV", "a.u.", "a.u.", "g", "", "%", "", "", "kOhm", "V"});
  // Z1 is typed EEG but measured in kOhm, so it is expected both here and in the impedance list.
  EXPECT_EQ(labels(r.eeg), (std::vector<std::string>{"Fp1", "Z1"}));
  EXPECT_EQ(labels(r.eog), (std::vector<std::string>{"E1"}));
  EXPECT_EQ(labels(r.fnirs), (std::vector<std::string>{"H1", "H2"}));
  ASSERT_EQ(r.motion.size(), 2u);
  EXPECT_EQ(r.motion[0].unit, "g");
  // The digital channel came without a unit and gets this one.
  EXPECT_EQ(r.motion[1].unit, "level");
  EXPECT_EQ(r.battery, 6u);
  EXPECT_EQ(r.eeg[0].contact, 7u);  // contact_Fp1
  EXPECT_FALSE(r.eog[0].contact);   // Contact_E1 does not count
  ASSERT_EQ(r.impedance.size(), 1u);
  EXPECT_EQ(r.impedance[0].label, "Z1");
  EXPECT_EQ(r.devices_rev, 7u);
  EXPECT_EQ(r.channel_count, 11u);
  EXPECT_TRUE(r.emg.empty() && r.ecg.empty());

  // Seven channels are announced but only five are described; the two without a type must not end
  // up in a tab.
  auto s = build_channel_routing(0, 7, {"a", "b", "c", "d", "e"}, {"eeg", "eeg", "eeg", "eeg", "eeg"},
                                 {"uV", "uV", "uV", "uV", "uV"});
  EXPECT_EQ(s.eeg.size(), 5u);
  EXPECT_TRUE(s.motion.empty() && s.impedance.empty());  // CH6, CH7: UNKNOWN, dropped
}

TEST(Routing, ScalpOrder) {
  struct Case {
    const char* label;
    int rank;
  };
  // Prefixes such as "EEG", "Ch" and "Exg" do not count towards the site: "EEG-CH-O2" ranks as O2,
  // while "Ch3" leaves only a number and falls to the last rank, 6. "C3" must not be mistaken for
  // a prefix.
  for (auto c : {Case{"EEG Fp1", 0}, Case{"Ch3", 6}, Case{"AF3", 1}, Case{"TP9", 2}, Case{"C3", 3}, Case{"Pz", 4},
                 Case{"O1", 5}, Case{"X1", 6}, Case{"", 6}, Case{"EEG", 6}, Case{"chch", 6}, Case{"ExgT7", 2},
                 Case{"EEG-CH-O2", 5}, Case{"uu", 6}})
    EXPECT_EQ(eeg_sort_rank(c.label), c.rank) << c.label;
  std::vector<std::string> names = {"O1", "Fz", "Fp1", "C3", "T7", "Pz", "Fp2", "X1"};
  auto r = build_channel_routing(0, names.size(), names, std::vector<std::string>(names.size(), "EEG"),
                                 std::vector<std::string>(names.size(), "uV"));
  // Regions run from front to back with the unknown X1 last. Fp2 comes out ahead of Fp1 although
  // it is listed later, so input order does not settle the order inside a region.
  EXPECT_EQ(labels(r.eeg), (std::vector<std::string>{"Fz", "Fp2", "Fp1", "T7", "C3", "Pz", "O1", "X1"}));
}

TEST(WindowCut, LengthsAndEnds) {
  AppState st;
  // 3000 samples at 250 Hz from 100.0, so the last stamp is 100 + 2999 / 250 = 111.996.
  st.live.signal_buffers["s"] = make_buffer({"Fz", "Cz"}, {"EEG", "EEG"}, {"uV", "uV"}, 3000, 250.0);
  Caches c;
  auto w = std::get<WindowData>(cut(st, c, 0.0, 4.0));  // end 0 follows the newest sample
  // 4 s at 250 Hz are 1000 samples.
  EXPECT_EQ(w.times.size(), 1000u);
  EXPECT_EQ(w.times.back(), st.live.signal_buffers["s"].timestamps.back());
  EXPECT_EQ(w.end, st.live.signal_buffers["s"].timestamps.back());
  ASSERT_EQ(w.tabs.size(), 1u);
  EXPECT_EQ(w.tabs[0].first, "EEG");
  EXPECT_EQ(w.tabs[0].second[0].samples.size(), 1000u);
  EXPECT_EQ(w.tabs[0].second[0].label, "Fz");
  EXPECT_EQ(w.tabs[0].second[1].samples.back(), 1000.0 + 2999.0);  // Cz is channel 1

  // 0.001 s is a quarter of a sample at this rate; the cut still holds two.
  auto tiny = std::get<WindowData>(cut(st, c, 0.0, 0.001));
  EXPECT_EQ(tiny.times.size(), 2u);
  // An end between two stamps cuts at the last stamp at or before it.
  double mid = 100.0 + 1000.5 / 250.0;
  auto m = std::get<WindowData>(cut(st, c, mid, 1.0));
  // The end asked for is 104.002, between sample 1000 at 104.0 and sample 1001 at 104.004.
  EXPECT_EQ(m.times.back(), 100.0 + 1000.0 / 250.0);
  EXPECT_EQ(m.times.size(), 250u);
  // After the last stamp: clamped; before the first without a live database: clamped as well.
  EXPECT_EQ(std::get<WindowData>(cut(st, c, 1e9, 1.0)).end, st.live.signal_buffers["s"].timestamps.back());
  // 50 lies before the first stamp, 100, so the end moves up to it and only that one sample is
  // left to show.
  auto early = std::get<WindowData>(cut(st, c, 50.0, 1.0));
  EXPECT_EQ(early.end, 100.0);
  EXPECT_EQ(early.times.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WindowEmpty>(cut(st, c, 0.0, 1.0, {})) == false);

  // Without a rate, the cut is the samples with time >= end - window_sec.
  st.live.signal_buffers["s"] = make_buffer({"Fz"}, {"EEG"}, {"uV"}, 100, 0.0);  // stamps 0.1 apart
  auto nr = std::get<WindowData>(cut(st, c, 0.0, 2.0));
  // The stamps run to 109.9, so the cut starts at 107.9; both ends count, which makes 21 samples
  // and not 20.
  EXPECT_EQ(nr.times.size(), 21u);
  EXPECT_GE(nr.times.front(), nr.end - 2.0);

  // Missing stream, empty buffer.
  AppState none;
  EXPECT_TRUE(std::holds_alternative<WindowEmpty>(cut(none, c, 0.0, 1.0)));
  none.live.signal_buffers["s"] = SignalBuffer{};
  EXPECT_TRUE(std::holds_alternative<WindowEmpty>(cut(none, c, 0.0, 1.0)));
}

TEST(WindowCut, ShortChannelsAndFetchPlans) {
  AppState st;
  auto b = make_buffer({"Fz", "Cz"}, {"EEG", "EEG"}, {"uV", "uV"}, 500, 250.0);
  b.samples[1].drop_front(0);
  while (b.samples[1].size() > 400) {
    // shorter channel: the newest samples missing
    b.samples[1] = plexa::state::SampleColumn();
    for (int i = 0; i < 400; ++i) b.samples[1].push_back(i);
  }
  st.live.signal_buffers["s"] = b;
  st.live_db_path = "/tmp/live.db";
  st.live.live_history_spans["s"] = {10.0, 200.0};
  st.set_devices_info({{"s", {{"battery_level", 77}, {"test_signal", true}}}});
  Caches c;
  auto w = std::get<WindowData>(cut(st, c, 0.0, 1.0));
  // The window covers samples 250 to 499 and Cz has values only up to 399. It is left empty as a
  // whole instead of showing the 150 values that exist, so its array never disagrees in length
  // with the times without being empty.
  EXPECT_EQ(w.tabs[0].second[1].samples.size(), 0u);
  // No channel is of the battery type here, so the level comes from the device facts.
  EXPECT_EQ(w.battery, 77.0);
  EXPECT_TRUE(w.test_signal);
  EXPECT_EQ(w.history_end, 200.0);

  // The end, 50, is older than the buffer's first stamp, 100, but lies in the recorded span from
  // 10 to 200. With a live database known, the cut answers with a plan for reading it instead of
  // clamping.
  auto plan = std::get<DbFetchPlan>(cut(st, c, 50.0, 3.0));
  EXPECT_EQ(plan.db_path, "/tmp/live.db");
  EXPECT_EQ(plan.end, 50.0);
  EXPECT_EQ(plan.window_sec, 3.0);
  EXPECT_EQ(plan.history_start, 10.0);
  EXPECT_EQ(plan.names.get(), st.live.signal_buffers["s"].channel_names.get());  // shared, not copied
  EXPECT_EQ(plan.channel_count, 2u);
  EXPECT_EQ(plan.battery, 77.0);
  EXPECT_TRUE(plan.test_signal);
  // In file review there is no fetch.
  st.viewer_source_mode = plexa::state::ViewerSourceMode::file("/x.db", {}, 1);
  EXPECT_TRUE(std::holds_alternative<WindowData>(cut(st, c, 50.0, 3.0)));
  // Facts of the wrong type are ignored.
  st.set_devices_info({{"s", {{"battery_level", "77"}, {"test_signal", 1}}}});
  auto f = std::get<WindowData>(cut(st, c, 0.0, 1.0));
  EXPECT_FALSE(f.battery);
  EXPECT_FALSE(f.test_signal);
}

TEST(WindowCut, MarkersImpedanceBatteryAndRoutingCache) {
  AppState st;
  auto b = make_buffer({"Fz", "Z1", "Z2", "Z3", "bat"}, {"EEG", "EEG", "EEG", "EEG", "battery"},
                       {"uV", "Ohm", "kOhm", "ohm", "%"}, 250, 250.0);
  // Given in Ohm, so 5200 must be reported as 5.2 kOhm.
  b.samples[1].back() = 5200.0;
  b.samples[2].back() = kNaN;  // searches back to the last finite value
  // Without any finite value the channel stays in the impedance list, but with no reading.
  b.samples[3] = plexa::state::SampleColumn(250, kNaN);
  st.live.signal_buffers["s"] = b;
  // The window reaches back from 100.996. A marker's second time is used when set, so "b" sits at
  // 100.3; 0.0 falls back to the first, 100.5. Blank text becomes "Marker". The marker at 200 is
  // outside and the NaN one has no place in time.
  st.live.markers.window_events = {MarkerEvent{"  ", 100.5, 0.0}, MarkerEvent{"b", 100.2, 100.3},
                                   MarkerEvent{"late", 200.0, 0.0}, MarkerEvent{"nan", kNaN, kNaN}};
  st.live.markers.timeline = {MarkerEvent{"t1", 5.0, 0.0}, MarkerEvent{"", 6.0, 7.0}};
  Caches c;
  auto w = std::get<WindowData>(cut(st, c, 0.0, 2.0));
  ASSERT_EQ(w.markers.size(), 2u);
  // Sorted by time, not by arrival: the blank marker was listed first.
  EXPECT_EQ(w.markers[0], (WindowMarker{"b", 100.3}));
  EXPECT_EQ(w.markers[1], (WindowMarker{"Marker", 100.5}));
  ASSERT_EQ(w.all_markers->size(), 2u);
  EXPECT_EQ((*w.all_markers)[1], (WindowMarker{"Marker", 7.0}));
  ASSERT_EQ(w.impedance.size(), 3u);
  EXPECT_DOUBLE_EQ(*w.impedance[0].kohm, 5.2);
  // The newest value of Z2 is NaN, so sample 248 counts: 2 * 1000 + 248, already in kOhm.
  EXPECT_EQ(w.impedance[1].kohm, 2000.0 + 248.0);
  EXPECT_FALSE(w.impedance[2].kohm);
  EXPECT_TRUE(w.has_impedance);
  // 4 * 1000 + 249; the value is passed on as it is, not limited to 100 %.
  EXPECT_EQ(w.battery, 4249.0);  // last sample of the battery channel
  // Impedance channels typed EEG keep their place in the EEG tab as well: Fz, Z1, Z2 and Z3.
  EXPECT_EQ(w.tabs[0].second.size(), 4u);

  // The routing is reused until the device-list revision changes; the marker list until the
  // timeline changes.
  auto before = c.markers.all_markers;
  // Damages the cached routing on purpose: if the next cut reuses it, the EEG tab is gone; if it
  // were rebuilt, the tab would be back.
  c.routings["s"].eeg.clear();
  auto again = std::get<WindowData>(cut(st, c, 0.0, 2.0));
  EXPECT_TRUE(again.tabs.empty());
  EXPECT_EQ(c.markers.all_markers.get(), before.get());
  // Both cache keys change before one cut, which must bring back the tab and list the third
  // marker.
  st.set_devices_info(nlohmann::json::object());  // a new device-list revision
  st.live.markers.timeline.push_back(MarkerEvent{"t3", 8.0, 0.0});
  auto rebuilt = std::get<WindowData>(cut(st, c, 0.0, 2.0));
  EXPECT_EQ(rebuilt.tabs.size(), 1u);
  EXPECT_EQ(rebuilt.all_markers->size(), 3u);
  // In file mode the window's markers come from the timeline.
  st.live.markers.timeline = {MarkerEvent{"in", 100.1, 0.0}};
  st.viewer_source_mode = plexa::state::ViewerSourceMode::file("/x.db", {}, 1);
  auto fm = std::get<WindowData>(cut(st, c, 0.0, 2.0));
  ASSERT_EQ(fm.markers.size(), 1u);
  EXPECT_EQ(fm.markers[0].text, "in");
}

TEST(WindowCut, CleanStepCleansSignalTabsOnly) {
  AppState st;
  const double srate = 250.0;
  // 30 s of signal, far more than the 4 s that are cut.
  const std::size_t n = 250 * 30;
  auto b = make_buffer({"Fz", "Cz", "ax"}, {"EEG", "EOG", "ACC"}, {"uV", "uV", "g"}, n, srate);
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 10.0);
  // Every channel, the motion one included, gets the same kind of noise and a 2000 spike 300
  // samples before the end. What differs after the cut is therefore due to the channel's type
  // alone.
  for (std::size_t ch = 0; ch < 3; ++ch)
    for (std::size_t i = 0; i < n; ++i) b.samples[ch][i] = g(rng) + (i == n - 300 ? 2000.0 : 0.0);
  st.live.signal_buffers["s"] = b;
  Caches c;
  CleanRequest req{50.0, AtarParams{}, 1.0, 40.0};
  auto w = std::get<WindowData>(cut(st, c, 0.0, 4.0, req));
  const auto& eeg = *w.tab("EEG");
  ASSERT_TRUE(eeg[0].clean);
  EXPECT_EQ(eeg[0].clean->size(), eeg[0].samples.size());
  ASSERT_TRUE(w.tab("EOG")->at(0).clean);
  // ax is an ACC channel: motion is shown as recorded even when cleaning is asked for.
  EXPECT_FALSE(w.motion[0].clean);
  ASSERT_TRUE(c.noise.noise_sigma);
  // The generated noise has a standard deviation of 10. The bounds are wide because band-passing
  // removes part of it, and the exact figure depends on the random values.
  EXPECT_GT(*c.noise.noise_sigma, 1.0);
  EXPECT_LT(*c.noise.noise_sigma, 20.0);
  // The spike is attenuated by ATAR after band-passing.
  std::size_t spike = eeg[0].samples.size() - 300;
  EXPECT_LT(std::abs((*eeg[0].clean)[spike]), 1000.0);
  // The noise level is kept while its key holds, recomputed when the band changes.
  auto key = c.noise.key;
  // The result is dropped: the call matters only for what it leaves in the noise cache.
  cut(st, c, 0.0, 4.0, req);
  EXPECT_EQ(c.noise.key, key);
  req.band_high = 30.0;
  cut(st, c, 0.0, 4.0, req);
  EXPECT_NE(c.noise.key, key);
  // An unusable band: no clean arrays, nothing reported.
  req.band_high = 200.0;
  auto none = std::get<WindowData>(cut(st, c, 0.0, 4.0, req));
  EXPECT_FALSE(none.tab("EEG")->at(0).clean);
}

TEST(LiveKey, EveryInputCounts) {
  // Computes the key from fixed inputs after letting each modifier change them by reference. A
  // variant thus differs from the plain key in one input only, and a new key input needs a new
  // parameter here and in the lambdas below.
  auto base = [](auto&&... mod) {
    std::string key = "s";
    std::uint64_t uc = 1, ts = 2, rev = 3;
    double end = 0, win = 10;
    std::optional<CleanRequest> req;
    std::size_t we = 0, tl = 0;
    double wt = 0, tt = 0;
    (mod(key, uc, ts, rev, end, win, req, we, wt, tl, tt), ...);
    return live_window_cache_key(key, uc, ts, rev, end, win, req, we, wt, tl, tt);
  };
  const auto k0 = base();
  EXPECT_EQ(k0, base());
  // One variant for each input, and two for the request. The end of -0.0 compares equal to 0.0 as
  // a number but must still give another key.
  std::vector<std::uint64_t> keys = {
      base([](auto& k, auto&...) { k = "t"; }),
      base([](auto&, auto& uc, auto&...) { uc = 2; }),
      base([](auto&, auto&, auto& ts, auto&...) { ts = 3; }),
      base([](auto&, auto&, auto&, auto& rev, auto&...) { rev = 4; }),
      base([](auto&, auto&, auto&, auto&, auto& end, auto&...) { end = -0.0; }),
      base([](auto&, auto&, auto&, auto&, auto&, auto& win, auto&...) { win = 5; }),
      base([](auto&, auto&, auto&, auto&, auto&, auto&, auto& req, auto&...) { req = CleanRequest{}; }),
      base([](auto&, auto&, auto&, auto&, auto&, auto&, auto& req, auto&...) {
        // Compared with the default request above, this shows that the request's values count, not
        // just its presence.
        req = CleanRequest{50.0, {}, 0, 0};
      }),
      base([](auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto& we, auto&...) { we = 1; }),
      base([](auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto& wt, auto&...) { wt = 1; }),
      base([](auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto& tl, auto&) { tl = 1; }),
      base([](auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto&, auto& tt) { tt = 1; }),
  };
  // A set drops duplicates, so two variants sharing a key, or one equal to the plain key, would
  // make it smaller than 12 + 1.
  std::set<std::uint64_t> uniq(keys.begin(), keys.end());
  uniq.insert(k0);
  EXPECT_EQ(uniq.size(), keys.size() + 1);
}

TEST(Caches, InvalidateHistoryKeepsRoutingAndMarkers) {
  ViewerCaches c;
  // Each cache gets a value unlike its initial one; otherwise a reset could not be told from an
  // entry left alone.
  c.routings["s"] = ChannelRouting{};
  c.markers.stamp = std::pair<std::size_t, double>{1, 2.0};
  c.live.key = 5;
  c.live.window = std::make_shared<WindowData>();
  c.history.stream_key = "s";
  c.history.end = 3;
  c.paused_filter.key = 9;
  c.prepared.key = 4;
  c.psd["a"] = {};
  c.contact_levels.key = 8;
  c.time_axis.count = 7;
  c.invalidate_history();
  EXPECT_EQ(c.live.key, 0u);
  EXPECT_FALSE(c.live.window);
  EXPECT_TRUE(c.history.stream_key.empty());
  EXPECT_EQ(c.history.end, 0.0);
  EXPECT_EQ(c.paused_filter.key, 0u);
  EXPECT_EQ(c.prepared.key, 0u);
  EXPECT_TRUE(c.psd.empty());
  // What survives is wider than routing and markers: contact levels and the time axis are kept
  // too.
  EXPECT_EQ(c.routings.size(), 1u);
  EXPECT_TRUE(c.markers.stamp);
  EXPECT_EQ(c.contact_levels.key, 8u);
  EXPECT_EQ(c.time_axis.count, 7u);
}

// A cut into the arrays of an earlier window equals a fresh cut, whether the earlier window was
// longer, shorter or of another channel set.
TEST(WindowCut, RecycledArraysGiveTheFreshCut) {
  AppState st;
  st.live.signal_buffers["s"] =
      make_buffer({"Fz", "Cz", "A1", "B"}, {"EEG", "EEG", "eog", "acc"}, {"uV", "uV", "uV", "g"}, 3000, 250.0);
  // The sizes are asserted before the elements are indexed, as a shorter second window would be
  // read past its end. A failed ASSERT leaves only this lambda, so the calling test goes on.
  auto same = [](const WindowData& a, const WindowData& b) {
    ASSERT_EQ(a.times, b.times);
    ASSERT_EQ(a.tabs.size(), b.tabs.size());
    for (std::size_t t = 0; t < a.tabs.size(); ++t) {
      ASSERT_EQ(a.tabs[t].first, b.tabs[t].first);
      ASSERT_EQ(a.tabs[t].second.size(), b.tabs[t].second.size());
      for (std::size_t i = 0; i < a.tabs[t].second.size(); ++i)
        EXPECT_EQ(a.tabs[t].second[i].samples, b.tabs[t].second[i].samples) << t << " " << i;
    }
    ASSERT_EQ(a.motion.size(), b.motion.size());
    for (std::size_t i = 0; i < a.motion.size(); ++i) EXPECT_EQ(a.motion[i].samples, b.motion[i].samples);
    EXPECT_EQ(a.end, b.end);
  };
  Caches c;
  struct Case {
    double old_end, old_window, end, window;
  };
  // The recycled arrays go from 1000 samples to 1000, from 2000 down to 500 and from 250 up to
  // 1500, so both leftover values and missing room would show.
  for (const Case& k : {Case{0.0, 4.0, 0.0, 4.0}, Case{0.0, 8.0, 105.0, 2.0}, Case{104.0, 1.0, 0.0, 6.0}}) {
    auto old = std::get<WindowData>(cut(st, c, k.old_end, k.old_window));
    auto fresh = std::get<WindowData>(cut(st, c, k.end, k.window));
    // The earlier window is moved in and must not be read afterwards; the comparison is with a cut
    // that was given nothing to reuse.
    auto reused = std::get<WindowData>(
        extract_window_data(st, "s", std::nullopt, c.routings, c.markers, k.end, k.window, c.noise, std::move(old)));
    same(reused, fresh);
  }
  // An earlier window of another stream layout.
  AppState other;
  other.live.signal_buffers["s"] = make_buffer({"X"}, {"EEG"}, {"uV"}, 500, 250.0);
  Caches oc;
  // One EEG channel of 250 samples, to be reused for 750 samples in two signal tabs and a motion
  // channel.
  auto old = std::get<WindowData>(cut(other, oc, 0.0, 1.0));
  auto fresh = std::get<WindowData>(cut(st, c, 0.0, 3.0));
  same(std::get<WindowData>(
           extract_window_data(st, "s", std::nullopt, c.routings, c.markers, 0.0, 3.0, c.noise, std::move(old))),
       fresh);
}
