// Windows over stamps that jump (dropouts inside a window, several, one longer than the window, a
// jump back, a chunk written twice, runs that are not numbers beside gaps), followed live, paused,
// stepped back and under file review, in Flow and Stable: every drawn sample stands where its stamp
// says, the ticks and the cursor read the stamps, and every marker stands on its pulse.
#include "state/state.hpp"
#include "ui/views/viewer/sections/readout.hpp"
#include "viewer/signal/pipeline.hpp"
#include "viewer/types.hpp"
#include "viewer/window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace plexa::viewer;
using namespace plexa::viewer::windowing;
using plexa::state::AppState;
namespace readout = plexa::ui::views::viewer::sections::readout;

namespace {

constexpr double kRate = 250.0, kW = 10.0;
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Stamps built piece by piece: runs at the rate, jumps, runs that are not numbers.
struct Stamps {
  std::vector<double> t;
  double next = 100.0;
  Stamps& run(double seconds) {
    const auto n = static_cast<std::size_t>(std::llround(seconds * kRate));
    for (std::size_t i = 0; i < n; ++i) t.push_back(next + static_cast<double>(i) / kRate);
    next += static_cast<double>(n) / kRate;
    return *this;
  }
  Stamps& jump(double seconds) {
    next += seconds;
    return *this;
  }
  Stamps& nan(std::size_t n) {
    t.insert(t.end(), n, kNan);
    return *this;
  }
};

struct Shape {
  const char* what;
  std::vector<double> stamps;
  std::vector<std::size_t> pulses;  // samples a marker is stamped on
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  out.push_back({"one dropout inside a window", Stamps{}.run(20).jump(7.4).run(20).t, {4000, 5000, 5400, 9000}});
  out.push_back({"several dropouts",
                 Stamps{}.run(4).jump(2).run(3).jump(1).run(5).jump(3).run(8).t,
                 {900, 1000, 1800, 3000, 4400}});
  out.push_back({"a dropout longer than the window", Stamps{}.run(20).jump(17).run(20).t, {4999, 5000, 7000}});
  // Back 5 s at 35 s, then on as before: the later samples stand at their own stamps.
  {
    Stamps s;
    s.run(35).jump(-5).run(25);
    out.push_back({"a jump back followed by normal stamps", s.t, {2000, 13000, 14000}});
  }
  // Half a second written twice.
  {
    Stamps s;
    s.run(20).jump(-0.5).run(20);
    out.push_back({"a chunk written twice", s.t, {3000, 5500, 9000}});
  }
  out.push_back({"runs that are not numbers beside dropouts",
                 Stamps{}.run(10).nan(100).jump(5).run(10).jump(3).nan(50).run(10).t,
                 {1000, 2700, 5000, 7000}});
  return out;
}

// Where the viewer must put each sample, worked out on its own: a stamp at the latest stamp before
// it or later (a repeat has no room of its own), a stamp that is not a number one period after the
// sample before it.
std::vector<double> places(const std::vector<double>& stamps) {
  std::vector<double> out(stamps.size());
  double prev = -std::numeric_limits<double>::infinity(), anchor = 0.0;
  std::size_t anchor_i = 0;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    if (std::isfinite(stamps[i])) {
      out[i] = std::max(stamps[i], prev);
      anchor = out[i];
      anchor_i = i;
    } else {
      out[i] = anchor + static_cast<double>(i - anchor_i) / kRate;
    }
    prev = out[i];
  }
  return out;
}

plexa::state::SharedStrings strings(std::vector<std::string> v) {
  return std::make_shared<const std::vector<std::string>>(std::move(v));
}

// One EEG channel that carries its own sample number, so every drawn sample says which it is.
plexa::state::SignalBuffer buffer_of(const std::vector<double>& stamps) {
  plexa::state::SignalBuffer b;
  b.channel_names = strings({"Fz"});
  b.channel_types = strings({"EEG"});
  b.channel_units = strings({"uV"});
  b.sampling_rate = kRate;
  b.samples.resize(1);
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    b.timestamps.push_back(stamps[i]);
    b.samples[0].push_back(static_cast<double>(i));
  }
  b.total_samples = stamps.size();
  b.revision = 1;
  return b;
}

enum class View { Live, Paused, Stepped, Review };
const char* name_of(View v) {
  switch (v) {
    case View::Live: return "live";
    case View::Paused: return "paused";
    case View::Stepped: return "stepped";
    case View::Review: return "file review";
  }
  return "";
}

// "MM:SS" as seconds.
double seconds_of(const std::string& label) {
  return std::stod(label.substr(0, label.find(':'))) * 60.0 + std::stod(label.substr(label.find(':') + 1));
}

}  // namespace

TEST(ViewerTimes, EveryDrawnSampleTickCursorAndMarkerReadsItsStamp) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.what);
    const std::vector<double> placed = places(shape.stamps);
    const double first = placed.front(), last = placed.back();
    for (View view : {View::Live, View::Paused, View::Stepped, View::Review}) {
      SCOPED_TRACE(name_of(view));
      // The ends asked for: the newest; a window a little after each pulse and each stamp problem; every
      // step of a window back from the end to the start.
      std::vector<double> ends;
      if (view == View::Live) ends = {0.0};
      if (view == View::Paused || view == View::Review) {
        for (std::size_t j : shape.pulses) ends.push_back(std::min(placed[j] + 2.0, last));
        for (std::size_t j = 1; j < placed.size(); ++j)
          if (!(placed[j] - placed[j - 1] < 0.25) || !std::isfinite(shape.stamps[j]))
            ends.push_back(std::min(placed[j] + 3.0, last));
      }
      if (view == View::Stepped || view == View::Review)
        for (double e = last; e >= first + kW - 1e-9; e -= kW) ends.push_back(e);
      for (DynamicsMode mode : {DynamicsMode::Flow, DynamicsMode::Stable}) {
        SCOPED_TRACE(mode == DynamicsMode::Flow ? "Flow" : "Stable");
        ViewerSettings vs;
        vs.prefs.dynamics = mode;
        vs.prefs.window_sec = kW;
        ModalityProfile prof;
        prof.filter_enabled = false;
        prof.notch_enabled = false;
        prof.gate_by_contact = false;
        for (double end : ends) {
          SCOPED_TRACE(testing::Message() << "end " << end - first << " s from the start");
          AppState st;
          st.live.signal_buffers["s"] = buffer_of(shape.stamps);
          if (view == View::Review) st.viewer_source_mode = plexa::state::ViewerSourceMode::file("/r.db", {"s"}, 1);
          for (std::size_t j : shape.pulses) {
            st.live.markers.timeline.push_back({"pulse", shape.stamps[j], shape.stamps[j]});
            st.live.markers.window_events.push_back({"pulse", shape.stamps[j], shape.stamps[j]});
          }
          const bool live = view == View::Live;
          auto out = extract_window_data(st, "s", std::nullopt, vs.caches.routings, vs.caches.markers, end, kW,
                                         vs.caches.noise, live ? 0.0 : kPausedContextSec);
          const double E = end > 0.0 ? std::clamp(end, first, last) : last;
          // The samples the window's seconds hold; none, for a window inside a dropout.
          std::size_t held = 0;
          for (double p : placed) held += p > E - kW && p <= E ? 1 : 0;
          if (held == 0) {
            EXPECT_FALSE(std::holds_alternative<WindowData>(out));
            continue;
          }
          ASSERT_TRUE(std::holds_alternative<WindowData>(out));
          auto w = std::make_shared<WindowData>(std::get<WindowData>(std::move(out)));
          ASSERT_NEAR(w->end, E, 1e-9);
          const auto& raw = (*w->tab("EEG"))[0].samples;
          const std::size_t n = w->times.size();
          ASSERT_EQ(raw.size(), n);
          for (std::size_t i = 0; i < n; ++i) {
            const auto j = static_cast<std::size_t>(raw[i]);
            ASSERT_DOUBLE_EQ(w->times[i], placed[j]) << "sample " << j;
            // The window is its seconds (the line's second sample may come from just before them).
            ASSERT_LE(placed[j], E + 1e-9);
            ASSERT_GT(placed[j], E - kW - (n <= 2 ? 0.25 : 0.0)) << "sample " << j << " of " << n;
          }
          signal::PipelineInput in{w, "s", "EEG", prof, vs.prefs, live, false, w->end};
          const auto* p = signal::run_pipeline(in, vs.runtime, vs.caches, vs.scratch);
          ASSERT_TRUE(p);
          const auto& axis = *p->time_axis;
          const std::size_t pad = p->nan_prefix, rot = p->sweep_rotation;
          ASSERT_EQ(axis.size(), pad + n);
          // The sweep draws only a full window of even samples, following live.
          if (!p->axis_at_stamps) { ASSERT_TRUE(live && mode == DynamicsMode::Stable && n == kW * kRate); }
          std::vector<double> drawn(n);
          for (std::size_t i = 0; i < n; ++i) {
            const double x = axis[pad + (i + rot) % n];
            drawn[i] = x;
            if (p->axis_at_stamps) { ASSERT_NEAR(w->end + x, w->times[i], 1e-9) << "sample " << raw[i]; }
            // The cursor over a drawn sample reads its stamp (every 50th, and each beside a break).
            const bool edge = i == 0 || i + 1 == n || w->times[i] - w->times[i - 1] > 0.1 ||
                              w->times[i + 1] - w->times[i] > 0.1 || w->times[i] == w->times[i - 1];
            if (i % 50 != 0 && !edge) continue;
            auto cs = readout::cursor_sample((x + kW) / kW, n, pad, rot, w->end, kW, w->times, &axis, w->srate);
            ASSERT_TRUE(cs.index) << "sample " << raw[i];
            ASSERT_NEAR(cs.time, w->times[i], 1e-9) << "sample " << raw[i];
          }
          // Ticks: each label is the time the cursor reads where the tick stands.
          if (!live) {
            const auto labels = readout::axis_labels(600, false, kW, w->end, first);
            for (std::size_t k = 0; k < labels.size(); ++k) {
              const double f = static_cast<double>(k) / static_cast<double>(labels.size() - 1);
              const double at = w->end - kW + f * kW;
              auto cs = readout::cursor_sample(f, n, pad, rot, w->end, kW, w->times, &axis, w->srate);
              // On a sample within a period of the tick, or over blank and dropouts at the tick's own time.
              EXPECT_NEAR(cs.time, at, cs.index ? 1.0 / kRate + 1e-9 : 1e-9) << "tick " << k;
              if (at < first - 1e-9) {
                EXPECT_TRUE(labels[k].empty()) << labels[k];
              } else {
                ASSERT_FALSE(labels[k].empty());
                EXPECT_NEAR(seconds_of(labels[k]), at - first, 0.5 + 1e-9) << labels[k];
              }
            }
          }
          // Markers on their pulses.
          for (std::size_t j : shape.pulses) {
            const double t = shape.stamps[j];
            if (!(t > w->end - kW && t <= w->end)) continue;
            auto i = static_cast<std::size_t>(std::find(raw.begin(), raw.end(), static_cast<double>(j)) - raw.begin());
            if (i == n) continue;  // a pulse of the window's earliest instant left to the one before
            EXPECT_TRUE(std::any_of(w->markers.begin(), w->markers.end(), [&](const auto& m) { return m.time == t; }));
            EXPECT_NEAR(readout::marker_x(*w, *p, axis, t, kW), drawn[i], 1e-9) << "pulse " << j;
          }
        }
      }
    }
  }
}

#include "ui/views/viewer/sections/footer_layout.hpp"

// The footer's layout from widths alone: columns while the idle text fits the middle one, else the hints
// fold (marker group, then the dot) until the idle text fits its room on one line, two, or the band.
TEST(FooterLayout, HintsFoldAsTheBandNarrows) {
  namespace fl = plexa::ui::views::viewer::sections::footer_layout;
  struct Case {
    float right, idle_w;
    bool columns;
    fl::Hints hints;
  };
  // Transport row to 250, hints 300 / 80 / 8 wide; the idle text takes one line per 260 points of room.
  const Case cases[] = {{1280, 250, true, fl::Hints::All},
                        {1000, 250, true, fl::Hints::All},
                        {800, 250, false, fl::Hints::Marker},
                        {600, 250, false, fl::Hints::Marker},
                        {420, 250, false, fl::Hints::Dot}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.right);
    fl::Measures m;
    m.left = 12;
    m.col_w = (c.right - 12 - 12) / 3;
    m.right = c.right - 12;
    m.transport_right = 250;
    m.idle_w = c.idle_w;
    m.hints[0] = 300, m.hints[1] = 80, m.hints[2] = 8;
    m.rows = 3;
    const auto l =
        fl::lay_out(m, [](float w) { return static_cast<std::size_t>(std::ceil(260.0f / std::max(w, 1.0f))); });
    EXPECT_EQ(l.columns, c.columns);
    EXPECT_EQ(l.hints, c.hints);
    EXPECT_FLOAT_EQ(l.lo, 262);
    EXPECT_FLOAT_EQ(l.hi, m.right - m.hints[static_cast<int>(l.hints)] - 12);
    // One short line sits in the middle column when the columns hold; otherwise in the room's middle.
    EXPECT_FLOAT_EQ(fl::readout_centre(l, 1, 10), l.columns ? m.left + m.col_w * 1.5f : (l.lo + l.hi) * 0.5f);
  }
}
