// Recordings whose time stamps cannot place their samples (a run that is not numbers, all of them
// not numbers, a jump back, a jump forward, repeated stamps): stepping a reviewed file back from its
// end reaches every sample, each window stands where it was asked for, names the stretch it shows
// in recorded order (where and how long), and reads a known sine as truly as anywhere else.
#include "state/lock.hpp"
#include "viewer/window.hpp"
#include "viewer/fetch.hpp"
#include "viewer/signal/pipeline.hpp"
#include "viewer/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

using namespace plexa::viewer;
using plexa::state::SignalBuffer;

namespace {

constexpr double kRate = 250.0, kW = 10.0;
constexpr std::size_t kN = 60 * 250;  // 60 s
const double kNan = std::numeric_limits<double>::quiet_NaN();
// 60 and 40 µV peak to peak.
double value(std::size_t c, std::size_t i) {
  const double t = static_cast<double>(i) / kRate;
  return c == 0 ? 30.0 * std::sin(2 * M_PI * 10.0 * t) : 20.0 * std::sin(2 * M_PI * 6.0 * t + 1.0);
}

plexa::state::SharedStrings strings(std::vector<std::string> v) {
  return std::make_shared<const std::vector<std::string>>(std::move(v));
}

SignalBuffer recording(double (*stamp)(std::size_t)) {
  SignalBuffer b;
  b.channel_names = strings({"Fz", "Cz"});
  b.channel_types = strings({"EEG", "EEG"});
  b.channel_units = strings({"uV", "uV"});
  b.sampling_rate = kRate;
  b.samples.resize(2);
  for (std::size_t i = 0; i < kN; ++i) {
    b.timestamps.push_back(stamp(i));
    for (std::size_t c = 0; c < 2; ++c) b.samples[c].push_back(value(c, i));
  }
  b.total_samples = kN;
  b.revision = 1;
  return b;
}

}  // namespace

TEST(HostileStamps, EveryWindowOfAFileIsPlacedNamedAndReadTrue) {
  struct Case {
    const char* what;
    double (*stamp)(std::size_t);
    // The stretch named in the windows that show it: its text, and the samples it spans.
    const char* says;
    std::size_t from, to;
    double marker_stamp;  // a marker on the stamp clock, drawn at the place of its sample
    std::size_t marker_sample;
    bool by_rate;  // sample i is placed i / rate after the start, else at the latest stamp up to it
  };
  const Case cases[] = {
      {"NaN run in the middle",
       [](std::size_t i) { return i >= 2500 && i < 2600 ? kNan : 100.0 + static_cast<double>(i) / kRate; },
       "not numbers from 00:10 for 0.4 s (100 samples)", 2500, 2600, 130.0, 7500, true},
      {"all NaN", [](std::size_t) { return kNan; }, "not numbers from 00:00 for 60.0 s (15000 samples)", 0, kN, kNan, 0,
       true},
      // The 30 s stamped again share the place where the first 20 s end; the last 10 s stand at their stamps.
      {"jump back 30 s after 20 s",
       [](std::size_t i) { return 100.0 + static_cast<double>(i) / kRate - (i >= 5000 ? 30.0 : 0.0); },
       "go back 30.0 s at 00:20: the 30.0 s stamped again", 5000, 12500, 100.0 + 25.0, 13750, false},
      {"jump forward 100 s after 20 s",
       [](std::size_t i) { return 100.0 + static_cast<double>(i) / kRate + (i >= 5000 ? 100.0 : 0.0); }, nullptr, 0, 0,
       100.0 + 130.0, 7500, false},
      {"stamps repeated in blocks of 10",
       [](std::size_t i) { return 100.0 + static_cast<double>(i / 10 * 10) / kRate; }, nullptr, 0, 0, 100.0 + 30.0,
       7500, false},
  };
  auto by_rate_of = [](const Case& c) { return c.by_rate; };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto shared = plexa::state::make_state();
    SignalBuffer buf = recording(k.stamp);
    {
      auto g = plexa::state::write_state(shared);
      g->live.signal_buffers["s"] = buf;
      g->viewer_source_mode = plexa::state::ViewerSourceMode::file("/r.db", {"s"}, 7);
      if (std::isfinite(k.marker_stamp)) g->live.markers.timeline.push_back({"pulse", k.marker_stamp, k.marker_stamp});
    }
    ViewerSettings s;
    s.runtime.selected_stream = std::string("s");  // assigning the literal trips a false -Wrestrict of GCC 12 at -O3
    s.prefs.window_sec = kW;
    s.prefs.dynamics = DynamicsMode::Flow;
    fetch::FetchRuntime rt;
    std::vector<bool> reached(kN, false);
    std::vector<double> latest(kN);
    for (std::size_t i = 0; i < kN; ++i) latest[i] = i > 0 ? std::max(latest[i - 1], k.stamp(i)) : k.stamp(i);
    bool marker_seen = false;
    std::optional<double> placed_start;
    // From the end, Left until the start: every window the keys reach.
    for (int step = 0; step < 80; ++step) {
      SCOPED_TRACE(step);
      auto r = fetch::fetch_window(shared, s, rt, 7);
      auto placed = [&](std::size_t i) {
        return k.by_rate ? r.timeline_start + static_cast<double>(i) / kRate : latest[i];
      };
      const double asked = rt.paused_view_end;
      // The samples whose places fall in the window's seconds; a window inside a gap has none.
      std::size_t last = 0, first = 0;
      while (last + 1 < kN && placed(last + 1) <= asked + 1e-9) ++last;  // within rounding
      while (first < last && placed(first) < asked - kW + 0.5 / kRate) ++first;
      // Two at least, from beside the window's start (not across a gap).
      if (first == last && first > 0 && placed(first - 1) >= asked - kW + 0.5 / kRate - 0.25) --first;
      if (!r.window) {
        EXPECT_LT(placed(last), asked - kW);
        const double lowest = std::min(r.timeline_start + kW, r.timeline_end);
        if (rt.paused_view_end <= lowest) break;
        rt.paused_view_end = std::clamp(rt.paused_view_end - kW, lowest, r.timeline_end);
        continue;
      }
      const WindowData& w = *r.window;
      // A 60 s file spans 60 s (and a jump forward; less the seconds stamped twice).
      const double span = k.stamp == cases[3].stamp ? 160.0 : k.stamp == cases[2].stamp ? 30.0 : 60.0;
      ASSERT_NEAR(r.timeline_end - r.timeline_start, span, 0.1)
          << "timeline " << r.timeline_start << " to " << r.timeline_end;
      if (!placed_start) placed_start = r.timeline_start;
      EXPECT_DOUBLE_EQ(r.timeline_start, *placed_start);
      // The window stands where it was asked: it ends with the last sample placed by the requested end.
      EXPECT_NEAR(w.end, asked, 1e-9);
      // (The count bound may leave out the oldest one of them.)
      ASSERT_LE(w.times.size(), last + 1 - first);
      ASSERT_GE(w.times.size() + 1, last + 1 - first);
      first = last + 1 - w.times.size();
      std::size_t repeated = 0;
      for (std::size_t i = first + 1; i <= last; ++i) repeated += placed(i) == placed(i - 1) ? 1 : 0;
      ASSERT_LE(w.times.size(), static_cast<std::size_t>(kW * kRate) + repeated);
      EXPECT_NEAR(w.times.back(), placed(last), 1e-6);
      const auto& traces = *w.tab("EEG");
      EXPECT_DOUBLE_EQ(traces[0].samples.back(), value(0, last));
      EXPECT_DOUBLE_EQ(traces[1].samples.front(), value(1, first));
      for (std::size_t i = first; i <= last; ++i) reached[i] = true;
      // Named only where shown.
      const bool shows = k.says && first < k.to && last >= k.from;
      EXPECT_EQ(w.time_problem.has_value(), shows) << w.time_problem.value_or("");
      if (shows) { EXPECT_NE(w.time_problem->find(k.says), std::string::npos) << *w.time_problem; }
      for (const auto& m : w.markers) {
        EXPECT_EQ(m.text, "pulse");
        EXPECT_NEAR(m.time, placed(k.marker_sample), 1e-6);
        marker_seen = true;
      }
      // True readings in every window (of a few periods at least).
      if (w.times.size() < static_cast<std::size_t>(kRate)) {
        const double lowest = std::min(r.timeline_start + kW, r.timeline_end);
        if (rt.paused_view_end <= lowest) break;
        rt.paused_view_end = std::clamp(rt.paused_view_end - kW, lowest, r.timeline_end);
        continue;
      }
      signal::PipelineInput in{r.window, "s", "EEG", r.profile, s.prefs, false, false};
      const auto* p = signal::run_pipeline(in, s.runtime, s.caches, s.scratch);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->peak_to_peak.size(), 2u);
      EXPECT_NEAR(p->peak_to_peak[0], 60.0, 0.6);
      EXPECT_NEAR(p->peak_to_peak[1], 40.0, 0.4);
      const double lowest = std::min(r.timeline_start + kW, r.timeline_end);
      if (rt.paused_view_end <= lowest) break;
      rt.paused_view_end = std::clamp(rt.paused_view_end - kW, lowest, r.timeline_end);
    }
    // The oldest window ends at the start plus one window, so it begins after the samples stamped
    // with the first stamp (one, as in any recording, or a repeated block's).
    std::size_t from = 1;
    while (!by_rate_of(k) && from < kN && k.stamp(from) == k.stamp(0)) ++from;
    for (std::size_t i = from; i < kN; ++i) ASSERT_TRUE(reached[i]) << "sample " << i << " never shown";
    EXPECT_EQ(marker_seen, std::isfinite(k.marker_stamp));
  }
}
