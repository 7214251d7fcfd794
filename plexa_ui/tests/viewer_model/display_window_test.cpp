// The display window as a researcher meets it: amplitudes of paused and reviewed windows, streams
// whose sampling rate cannot be shown, and live cuts cleaned on a worker.
#include "viewer/window.hpp"
#include "util/sampling_rate.hpp"
#include "viewer/rate.hpp"
#include "viewer/fetch.hpp"
#include "viewer/live_clean.hpp"
#include "viewer/signal/pipeline.hpp"
#include "viewer/types.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

using namespace plexa::viewer;
using namespace plexa::viewer::windowing;
using plexa::state::AppState;
using plexa::state::SignalBuffer;

namespace {

plexa::state::SharedStrings strings(std::vector<std::string> v) {
  return std::make_shared<const std::vector<std::string>>(std::move(v));
}

// `channels` EEG channels of `f(c, i)` at `srate`, samples from index `from` to `to`.
template <class F>
void append(SignalBuffer& b, std::size_t channels, double srate, std::size_t from, std::size_t to, F f) {
  for (std::size_t i = from; i < to; ++i) {
    b.timestamps.push_back(1000.0 + static_cast<double>(i) / srate);
    for (std::size_t c = 0; c < channels; ++c) b.samples[c].push_back(f(c, i));
  }
  b.total_samples = to;
  ++b.revision;
}

template <class F>
SignalBuffer make_buffer(std::size_t channels, double srate, std::size_t n, F f) {
  SignalBuffer b;
  std::vector<std::string> names;
  for (std::size_t c = 0; c < channels; ++c) names.push_back("E" + std::to_string(c + 1));
  b.channel_names = strings(names);
  b.channel_types = strings(std::vector<std::string>(channels, "EEG"));
  b.channel_units = strings(std::vector<std::string>(channels, "uV"));
  b.sampling_rate = srate;
  b.samples.resize(channels);
  append(b, channels, srate, 0, n, f);
  return b;
}

struct Caches {
  RoutingCache routings;
  MarkerCache markers;
  NoiseCache noise;
};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

}  // namespace

// A pure 40 µV peak-to-peak sine keeps its amplitude in a paused or reviewed window that has data on
// both sides: the zero-phase pass starts up in the real samples around the window, not inside it.
TEST(PausedWindow, PureSineKeepsItsAmplitudeAwayFromTheEnds) {
  struct Case {
    const char* what;
    bool review;
    double low, freq;
  };
  const Case cases[] = {
      {"live source, paused", false, 1.0, 10.0},
      {"recording under review", true, 1.0, 10.0},
      {"lowest EEG cut-off", false, 0.3, 6.0},
      {"slow sine near the cut-off", true, 1.0, 2.5},
  };
  const double srate = 250.0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    AppState st;
    st.live.signal_buffers["s"] =
        make_buffer(2, srate, static_cast<std::size_t>(srate * 120), [&](std::size_t c, std::size_t i) {
          return 20.0 * std::sin(2 * M_PI * k.freq * static_cast<double>(i) / srate + static_cast<double>(c));
        });
    if (k.review) st.viewer_source_mode = plexa::state::ViewerSourceMode::file("/r.db", {"s"}, 1);
    ModalityProfile prof;
    prof.filter_enabled = true;
    prof.filter_low = k.low;
    prof.filter_high = 40.0;
    prof.notch_enabled = true;
    prof.gate_by_contact = false;
    ViewerSettings vs;
    vs.prefs.dynamics = DynamicsMode::Flow;
    vs.prefs.window_sec = 10.0;
    // A window in the middle of two minutes of data.
    const double end = 1000.0 + 60.0;
    auto run = [&](double context_sec) {
      Caches c;
      auto w = std::make_shared<WindowData>(std::get<WindowData>(
          extract_window_data(st, "s", std::nullopt, c.routings, c.markers, end, 10.0, c.noise, context_sec)));
      ViewerSettings fresh = vs;
      signal::PipelineInput in{w, "s", "EEG", prof, fresh.prefs, false, false};
      return signal::run_pipeline(in, fresh.runtime, fresh.caches, fresh.scratch)->peak_to_peak;
    };
    const auto shown = run(kPausedContextSec);
    ASSERT_EQ(shown.size(), 2u);
    for (double a : shown) EXPECT_NEAR(a, 40.0, 0.4);
    // The window alone starts up inside itself: the fixture shows the fault.
    const auto alone = run(0.0);
    EXPECT_GT(std::abs(alone[0] - 40.0), 0.4);
  }
}

// Every window a user can reach reads a known sine's peak-to-peak within 1 %: at an end of the data
// or beside a gap, where no real samples lie on one side, the zero-phase pass starts up on a
// prediction beyond the window instead of inside it (the newest window read 1.4x too high).
TEST(PausedWindow, EveryReachablePositionKeepsTheAmplitudeOfAPureSine) {
  const double srate = 250.0, W = 10.0, nan = std::numeric_limits<double>::quiet_NaN();
  // 40 µV at 10 Hz, 20 µV at 2.5 Hz, 60 µV at 6 Hz; 120 s with 2 s of NaN from 60 s and, from 90 s,
  // time stamps 15.37 s later than the samples before them (the stream stopped and came back).
  const double amp[] = {20.0, 10.0, 30.0}, freq[] = {10.0, 2.5, 6.0};
  const std::size_t n = 120 * 250, nan_from = 60 * 250, nan_to = 62 * 250, jump = 90 * 250;
  auto stamp = [&](std::size_t i) { return 1000.0 + static_cast<double>(i) / srate + (i >= jump ? 15.37 : 0.0); };
  auto value = [&](std::size_t c, std::size_t i) {
    if (i >= nan_from && i < nan_to) return nan;
    return amp[c] * std::sin(2 * M_PI * freq[c] * (stamp(i) - 1000.0) + static_cast<double>(c));
  };
  SignalBuffer buf = make_buffer(3, srate, 0, value);
  for (std::size_t i = 0; i < n; ++i) {
    buf.timestamps.push_back(stamp(i));
    for (std::size_t c = 0; c < 3; ++c) buf.samples[c].push_back(value(c, i));
  }
  buf.total_samples = n;
  struct Case {
    const char* what;
    double end;
    bool review = false, database = false;
  };
  const Case cases[] = {
      {"newest window, paused", stamp(n - 1)},
      {"file review's last window", stamp(n - 1), true},
      {"middle of the buffer", stamp(40 * 250)},
      {"database history", stamp(40 * 250), false, true},
      {"database history, its newest window", stamp(n - 1), false, true},
      {"oldest window", stamp(0) + W},
      {"just before a NaN gap", stamp(nan_from - 1)},
      {"just after a NaN gap", stamp(nan_to) + W},
      {"just before a time gap", stamp(jump - 1)},
      {"just after a time gap", stamp(jump) + W - 1 / srate},
  };
  for (double low : {1.0, 0.3}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.what) + ", high-pass " + std::to_string(low));
      AppState st;
      st.live.signal_buffers["s"] = buf;
      if (k.review) st.viewer_source_mode = plexa::state::ViewerSourceMode::file("/r.db", {"s"}, 1);
      Caches c;
      std::shared_ptr<WindowData> w;
      if (k.database) {
        // As the database read builds it: the window's rows, then the stored columns around it.
        const std::vector<double> ts(buf.timestamps.begin(), buf.timestamps.end());
        const std::size_t last = static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), k.end) - ts.begin());
        const std::size_t first = last - static_cast<std::size_t>(W * srate);
        std::vector<std::vector<double>> rows, columns;
        for (const auto& col : buf.samples) {
          columns.emplace_back(col.begin(), col.end());
          rows.emplace_back(col.begin() + first, col.begin() + last);
        }
        auto routing = build_channel_routing(0, 3, *buf.channel_names, *buf.channel_types, *buf.channel_units);
        auto built = build_window_data_from_channels(std::nullopt, false, n,
                                                     std::vector<double>(ts.begin() + first, ts.begin() + last),
                                                     routing, rows, {}, ts.back(), k.end, srate, nullptr, {}, {});
        ASSERT_TRUE(built);
        attach_read_contexts(*built, columns, routing, first, last, kPausedContextSec, srate, ts);
        w = std::make_shared<WindowData>(std::move(*built));
      } else {
        w = std::make_shared<WindowData>(std::get<WindowData>(
            extract_window_data(st, "s", std::nullopt, c.routings, c.markers, k.end, W, c.noise, kPausedContextSec)));
      }
      ASSERT_EQ(w->times.size(), static_cast<std::size_t>(W * srate));
      ModalityProfile prof;
      prof.filter_enabled = true;
      prof.filter_low = low;
      prof.filter_high = 40.0;
      prof.notch_enabled = true;
      prof.gate_by_contact = false;
      ViewerSettings vs;
      vs.prefs.dynamics = DynamicsMode::Flow;
      vs.prefs.window_sec = W;
      signal::PipelineInput in{w, "s", "EEG", prof, vs.prefs, false, false};
      const auto* p = signal::run_pipeline(in, vs.runtime, vs.caches, vs.scratch);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->peak_to_peak.size(), 3u);
      const auto& traces = *w->tab("EEG");
      for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t ch = static_cast<std::size_t>(traces[i].label[1] - '1');
        EXPECT_NEAR(p->peak_to_peak[i], 2 * amp[ch], 0.01 * 2 * amp[ch]) << traces[i].label;
        for (double v : vs.caches.paused_filter.rows[i]) ASSERT_TRUE(std::isfinite(v));
      }
    }
  }
}

// A rate no source delivers never sizes anything: the stream gives no window, the pipeline no traces,
// and a recording with such a stream is refused with the reason.
TEST(SamplingRate, RatesNoSourceDeliversAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (double rate : {1e300, 1e9, 100000.5, inf, -inf, nan, -250.0}) {
    SCOPED_TRACE(rate);
    EXPECT_TRUE(plexa::util::sampling_rate_problem(rate));
    AppState st;
    st.live.signal_buffers["s"] = make_buffer(2, 250.0, 600, [](std::size_t, std::size_t i) { return double(i); });
    st.live.signal_buffers["s"].sampling_rate = rate;
    Caches c;
    EXPECT_TRUE(std::holds_alternative<WindowEmpty>(
        extract_window_data(st, "s", std::nullopt, c.routings, c.markers, 0.0, 10.0, c.noise)));
    EXPECT_TRUE(std::holds_alternative<WindowEmpty>(
        extract_window_data(st, "s", std::nullopt, c.routings, c.markers, 1001.0, 10.0, c.noise, kPausedContextSec)));

    auto w = std::make_shared<WindowData>();
    w->times = {0.0, 1.0};
    w->srate = rate;
    w->tabs.emplace_back("EEG", std::vector<ChannelTrace>{ChannelTrace{"A", "uV", {1.0, 2.0}, {}, {}}});
    ViewerSettings vs;
    ModalityProfile prof;
    signal::PipelineInput in{w, "s", "EEG", prof, vs.prefs, true, false};
    EXPECT_EQ(signal::run_pipeline(in, vs.runtime, vs.caches, vs.scratch), nullptr);

    tavrin::io::models::DeviceMap devices;
    devices["EEG_1"].srate = rate;
    auto refused = refuse_unusable_rates(devices);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("EEG_1"), std::string::npos) << refused.error().to_string();
  }
  // Every rate a source may have, and a marker stream without one, passes.
  for (double rate : {0.0, 1.0, 250.0, 100000.0}) {
    EXPECT_FALSE(plexa::util::sampling_rate_problem(rate)) << rate;
    tavrin::io::models::DeviceMap devices;
    devices["EEG_1"].srate = rate;
    EXPECT_TRUE(refuse_unusable_rates(devices)) << rate;
  }
  EXPECT_FALSE(refuse_unusable_rates(tavrin::fail(tavrin::TavrinError::invalid_channel_count(0))));
}

namespace {

template <class F>
bool wait_for(F done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

struct LiveCleaning {
  AppState st;
  Caches c;
  LiveCleanState lc;
  CleanRequest req{50.0, AtarParams{}, 1.0, 40.0};
  std::uint64_t key = 0;
  static double sample(std::size_t c, std::size_t i) {
    // Noise with a blink-sized spike now and then, for ATAR to act on.
    std::mt19937_64 g(c * 1000003 + i);
    double v = std::normal_distribution<double>(0.0, 8.0)(g) + 15.0 * std::sin(0.05 * static_cast<double>(i));
    return i % 1700 < 40 ? v + 400.0 : v;
  }
  LiveCleaning() {
    st.live.signal_buffers["s"] = make_buffer(4, 250.0, 250 * 30, sample);
    st.live.signal_buffers["s"].channel_types = strings({"EEG", "EEG", "EOG", "ACC"});
  }
  void more(std::size_t n) {
    auto& b = st.live.signal_buffers["s"];
    append(b, 4, 250.0, b.total_samples, b.total_samples + n, sample);
    ++key;
  }
  SharedWindow frame() { return cleaned_live_window(st, "s", req, c.routings, c.markers, c.noise, lc, 0.0, 10.0, key); }
};

}  // namespace

// The worker's cleaned traces are the ones the frame would have made itself, bit for bit, and the
// last cleaned window stays on screen until the next one is ready.
TEST(LiveCleaning, WorkerResultEqualsTheSynchronousCut) {
  LiveCleaning v;
  // Nothing cleaned yet: the first cut is cleaned in its frame.
  SharedWindow first = v.frame();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->tab("EEG")->at(0).clean);
  EXPECT_FALSE(v.lc.running);

  v.more(30);
  const NoiseCache noise_at_cut = v.c.noise;
  // Still the last cleaned window while the worker runs.
  EXPECT_EQ(v.frame(), first);
  ASSERT_TRUE(v.lc.running);
  SharedWindow next;
  ASSERT_TRUE(wait_for([&] {
    next = v.frame();
    return next != first;
  }));

  Caches sync;
  sync.noise = noise_at_cut;
  auto want =
      std::get<WindowData>(extract_window_data(v.st, "s", v.req, sync.routings, sync.markers, 0.0, 10.0, sync.noise));
  EXPECT_EQ(next->end, want.end);
  EXPECT_TRUE(same_bits(next->times, want.times));
  std::size_t cleaned = 0;
  for (const auto& [name, traces] : want.tabs) {
    const auto* got = next->tab(name);
    ASSERT_TRUE(got) << name;
    ASSERT_EQ(got->size(), traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i) {
      EXPECT_TRUE(same_bits((*got)[i].samples, traces[i].samples));
      ASSERT_EQ((*got)[i].clean.has_value(), traces[i].clean.has_value()) << name << i;
      if (!traces[i].clean) continue;
      EXPECT_TRUE(same_bits(*(*got)[i].clean, *traces[i].clean)) << name << i;
      ++cleaned;
    }
  }
  EXPECT_EQ(cleaned, 3u);  // both EEG channels and the EOG one; motion is not cleaned
  EXPECT_EQ(v.c.noise.key, sync.noise.key);
  EXPECT_EQ(v.c.noise.noise_sigma, sync.noise.noise_sigma);
}

// While the worker is busy no cut is taken; the first frame after its result is shown cuts the
// newest samples, so an intermediate (stale) cut is never cleaned or shown.
TEST(LiveCleaning, NewerSamplesSupersedeStaleCuts) {
  LiveCleaning v;
  SharedWindow shown = v.frame();
  v.more(25);
  v.frame();  // starts the worker on this cut
  ASSERT_TRUE(v.lc.running);
  const double running_end = v.lc.running->window.end;
  v.more(25);
  v.frame();
  v.more(25);
  v.frame();
  const double newest_end = v.st.live.signal_buffers["s"].timestamps.back();
  EXPECT_GT(newest_end, running_end);
  std::vector<double> ends;
  ASSERT_TRUE(wait_for([&] {
    SharedWindow w = v.frame();
    if (w != shown) ends.push_back(w->end);
    shown = w;
    return ends.size() == 2 && !v.lc.running;
  }));
  EXPECT_EQ(ends, (std::vector<double>{running_end, newest_end}));

  // Another stream: its own first cut now, and the old stream's late result is not shown.
  v.more(25);
  v.frame();
  ASSERT_TRUE(v.lc.running);
  v.st.live.signal_buffers["t"] = v.st.live.signal_buffers["s"];
  SharedWindow other = cleaned_live_window(v.st, "t", v.req, v.c.routings, v.c.markers, v.c.noise, v.lc, 0.0, 10.0, 99);
  ASSERT_TRUE(other);
  ASSERT_TRUE(wait_for([&] {
    EXPECT_EQ(cleaned_live_window(v.st, "t", v.req, v.c.routings, v.c.markers, v.c.noise, v.lc, 0.0, 10.0, 99), other);
    return !v.lc.running;
  }));
  EXPECT_EQ(v.lc.shown_stream, "t");
}

// Stepping back quickly near the buffer's oldest end while the poller trims it by whole blocks:
// every step, taken without waiting for a frame, gives either the database read or a full window
// with the context its filter starts up in, never a window cut short by the trimmed buffer (it read
// 58.8 µV for 40 and lost the markers of the trimmed part).
TEST(PausedWindow, SteppingBackPastTheTrimmedBufferNeverCutsTheWindowShort) {
  const double srate = 250.0, W = 10.0;
  AppState st;
  st.live.signal_buffers["s"] = make_buffer(
      1, srate, static_cast<std::size_t>(srate * 375),
      [&](std::size_t, std::size_t i) { return 20.0 * std::sin(2 * M_PI * 10.0 * static_cast<double>(i) / srate); });
  auto& buf = st.live.signal_buffers["s"];
  st.live_db_path = "/tmp/live.db";
  st.live.live_history_spans["s"] = {900.0, buf.timestamps.back()};
  Caches c;
  double end = buf.timestamps.back();
  std::size_t windows = 0, plans = 0;
  for (int step = 0; step < 60; ++step) {
    end -= W * 0.6;
    // A block of the oldest samples goes at every other step, as a live buffer is trimmed.
    if (step % 2 == 1) {
      for (auto& col : buf.samples) col.drop_front(static_cast<std::size_t>(srate * 4));
      buf.timestamps.drop_front(static_cast<std::size_t>(srate * 4));
    }
    SCOPED_TRACE(end - buf.timestamps.front());
    auto out = extract_window_data(st, "s", std::nullopt, c.routings, c.markers, end, W, c.noise, kPausedContextSec);
    if (std::holds_alternative<DbFetchPlan>(out)) {
      ++plans;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<WindowData>(out));
    const auto& w = std::get<WindowData>(out);
    ++windows;
    EXPECT_EQ(w.times.size(), static_cast<std::size_t>(W * srate));
    ASSERT_TRUE(w.context("EEG"));
    EXPECT_EQ((*w.context("EEG"))[0].before.size(), static_cast<std::size_t>(kPausedContextSec * srate));
  }
  EXPECT_GT(windows, 0u);
  EXPECT_GT(plans, 0u);
}

// Hostile time stamps: NaN stamps and stamps that go backwards cannot place a window, so the samples
// are placed in recorded order at the rate and the window says what is wrong ("No data available"
// showed although 500 samples were there); inf samples are gaps, and the traces around them are
// drawn (all 8 were blank).
TEST(HostileFile, StampsAndSamplesThatAreNotNumbersShowWhatCanBeShown) {
  const double srate = 250.0, inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double (*stamp)(std::size_t);
    const char* says;
  };
  const Case cases[] = {
      {"all NaN", [](std::size_t) { return std::numeric_limits<double>::quiet_NaN(); }, "not numbers"},
      {"NaN in the middle",
       [](std::size_t i) { return i == 250 ? std::numeric_limits<double>::quiet_NaN() : 1000.0 + i / 250.0; },
       "not numbers"},
      {"backwards", [](std::size_t i) { return 2000.0 - i / 250.0; }, "go back"},
      {"one step back", [](std::size_t i) { return 1000.0 + i / 250.0 - (i >= 300 ? 0.5 : 0.0); }, "go back"},
  };
  for (bool review : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (review ? ", under review" : ", live"));
      AppState st;
      auto b = make_buffer(8, srate, 0, [](std::size_t, std::size_t) { return 0.0; });
      std::mt19937 rng(3);
      for (std::size_t i = 0; i < 500; ++i) {
        b.timestamps.push_back(k.stamp(i));
        for (std::size_t ch = 0; ch < 8; ++ch)
          b.samples[ch].push_back(rng() % 10 == 0 ? inf : 20.0 * std::sin(2 * M_PI * 10.0 * i / srate));
      }
      b.total_samples = 500;
      st.live.signal_buffers["s"] = b;
      if (review) st.viewer_source_mode = plexa::state::ViewerSourceMode::file("/r.db", {"s"}, 1);
      Caches c;
      // The newest window (its stamps are no time to ask for).
      auto out =
          extract_window_data(st, "s", std::nullopt, c.routings, c.markers, 0.0, 10.0, c.noise, kPausedContextSec);
      ASSERT_TRUE(std::holds_alternative<WindowData>(out));
      auto w = std::make_shared<WindowData>(std::get<WindowData>(std::move(out)));
      ASSERT_TRUE(w->time_problem);
      EXPECT_NE(w->time_problem->find(k.says), std::string::npos) << *w->time_problem;
      ASSERT_EQ(w->times.size(), 500u);
      if (k.stamp == cases[3].stamp) {
        // Stamps that come back past what came before: the repeated ones share the place where the
        // first run ends, and everything after stands at its stamps.
        double latest = k.stamp(0);
        for (std::size_t i = 0; i < 500; ++i) ASSERT_DOUBLE_EQ(w->times[i], latest = std::max(latest, k.stamp(i)));
      } else {
        for (std::size_t i = 1; i < 500; ++i) ASSERT_NEAR(w->times[i] - w->times[i - 1], 1 / srate, 1e-9);
      }
      for (bool live : {false, true}) {
        ModalityProfile prof;
        prof.gate_by_contact = false;
        ViewerSettings vs;
        signal::PipelineInput in{w, "s", "EEG", prof, vs.prefs, live, false};
        const auto* p = signal::run_pipeline(in, vs.runtime, vs.caches, vs.scratch);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->traces.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) {
          std::size_t drawn = 0;
          for (double v : p->traces[i].samples) drawn += std::isfinite(v) ? 1 : 0;
          EXPECT_GT(drawn, 400u) << live << " " << i;
          EXPECT_TRUE(std::isfinite(p->peak_to_peak[i]) && p->peak_to_peak[i] > 30.0) << p->peak_to_peak[i];
        }
      }
    }
  }
}

// A live stream that stopped and came back: the causal filter starts anew after the gap in the
// time stamps and after a non-finite sample instead of ringing across it or staying NaN, and the
// drawn line breaks at the gap in both modes.
TEST(LiveWindow, FilterRestartsAndTheLineBreaksAtAGap) {
  const double srate = 250.0, W = 10.0, nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t jump = 1500;  // 15 s missing from here
  auto stamp = [&](std::size_t i) { return 1000.0 + i / srate + (i >= jump ? 15.37 : 0.0); };
  auto value = [&](std::size_t i) {
    if (i == 2100) return nan;
    return 20.0 * std::sin(2 * M_PI * 10.0 * (stamp(i) - 1000.0)) + (i >= jump ? 300.0 : 0.0);  // and an offset jump
  };
  for (auto mode : {DynamicsMode::Flow, DynamicsMode::Stable}) {
    SCOPED_TRACE(mode == DynamicsMode::Flow ? "Flow" : "Stable");
    AppState st;
    auto b = make_buffer(1, srate, 0, [](std::size_t, std::size_t) { return 0.0; });
    st.live.signal_buffers["s"] = b;
    ModalityProfile prof;
    prof.filter_enabled = true;
    prof.filter_low = 1.0;
    prof.filter_high = 40.0;
    prof.gate_by_contact = false;
    ViewerSettings vs;
    vs.prefs.dynamics = mode;
    vs.prefs.window_sec = W;
    Caches c;
    const signal::PreparedTraces* p = nullptr;
    std::shared_ptr<WindowData> w;
    for (std::size_t to = 2500; to <= 4000; to += 25) {
      auto& buf = st.live.signal_buffers["s"];
      for (std::size_t i = buf.timestamps.size(); i < to; ++i) {
        buf.timestamps.push_back(stamp(i));
        buf.samples[0].push_back(value(i));
      }
      buf.total_samples = to;
      ++buf.revision;
      w = std::make_shared<WindowData>(std::get<WindowData>(
          extract_window_data(st, "s", std::nullopt, c.routings, c.markers, stamp(to - 1), W, c.noise)));
      signal::PipelineInput in{w, "s", "EEG", prof, vs.prefs, true, false};
      p = signal::run_pipeline(in, vs.runtime, vs.caches, vs.scratch);
      ASSERT_TRUE(p);
    }
    // The window holds samples 1500..3999; the gap lies before its first sample now, the NaN at 2100.
    const auto& rows = vs.runtime.causal.rows[0];
    ASSERT_EQ(rows.size(), 2500u);
    std::size_t finite = 0;
    double hi = 0.0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (std::isfinite(rows[k])) ++finite;
      if (k >= 1250) hi = std::max(hi, std::abs(rows[k]));  // 5 s after the gap and 2.6 s after the NaN
    }
    EXPECT_EQ(finite, 2499u);
    EXPECT_NEAR(hi, 20.0, 0.4);
  }
  // A window that holds the gap breaks its line there, and gives it its room, in both modes.
  for (auto mode : {DynamicsMode::Flow, DynamicsMode::Stable}) {
    const double W = 20.0;
    AppState st;
    st.live.signal_buffers["s"] = make_buffer(1, srate, 0, [](std::size_t, std::size_t) { return 0.0; });
    auto& buf = st.live.signal_buffers["s"];
    for (std::size_t i = 0; i < 2000; ++i) {
      buf.timestamps.push_back(stamp(i));
      buf.samples[0].push_back(std::sin(static_cast<double>(i)));
    }
    buf.total_samples = 2000;
    Caches c;
    auto w = std::make_shared<WindowData>(std::get<WindowData>(
        extract_window_data(st, "s", std::nullopt, c.routings, c.markers, stamp(1999), W, c.noise)));
    // The window's seconds, not its sample count: both sides of the gap, none before.
    ASSERT_LT(w->times.front(), stamp(jump - 1));
    ASSERT_GE(w->times.front(), stamp(1999) - W);
    const auto after =
        static_cast<std::size_t>(std::find(w->times.begin(), w->times.end(), stamp(jump)) - w->times.begin());
    ASSERT_LT(after, w->times.size());
    ModalityProfile prof;
    prof.gate_by_contact = false;
    ViewerSettings vs;
    vs.prefs.dynamics = mode;
    vs.prefs.window_sec = W;
    signal::PipelineInput in{w, "s", "EEG", prof, vs.prefs, false, false};
    const auto* p = signal::run_pipeline(in, vs.runtime, vs.caches, vs.scratch);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->line_breaks.size(), 1u);
    EXPECT_EQ(p->line_breaks[0], p->nan_prefix + after);
    const auto& axis = *p->time_axis;
    EXPECT_NEAR(axis[p->nan_prefix + after] - axis[p->nan_prefix + after - 1], 15.37 + 1.0 / srate, 1e-9);
  }
}

namespace {
// Three channels of a live stream arriving frame by frame, each frame's window cut and run through
// the pipeline as the viewer follows it.
struct LiveStream {
  static constexpr double kWindow = 10.0;
  std::function<double(std::size_t)> stamp;
  std::function<double(std::size_t, std::size_t)> value;
  AppState st;
  ModalityProfile prof;  // EEG: 1-40 Hz, notch 50
  ViewerSettings vs;
  Caches c;
  LiveStream(DynamicsMode mode, double srate, std::function<double(std::size_t)> stamp_of,
             std::function<double(std::size_t, std::size_t)> value_of)
      : stamp(std::move(stamp_of)), value(std::move(value_of)) {
    st.live.signal_buffers["s"] = make_buffer(3, srate, 0, [](std::size_t, std::size_t) { return 0.0; });
    prof.gate_by_contact = false;
    vs.prefs.dynamics = mode;
    vs.prefs.window_sec = kWindow;
  }
  // The samples before `to` have arrived; the window ends at sample `to - 1 - lag`.
  std::pair<std::shared_ptr<WindowData>, const signal::PreparedTraces*> frame(std::size_t to, std::size_t lag = 0) {
    auto& buf = st.live.signal_buffers["s"];
    for (std::size_t i = buf.timestamps.size(); i < to; ++i) {
      buf.timestamps.push_back(stamp(i));
      for (std::size_t ch = 0; ch < 3; ++ch) buf.samples[ch].push_back(value(ch, i));
    }
    buf.total_samples = to;
    ++buf.revision;
    auto w = std::make_shared<WindowData>(std::get<WindowData>(
        extract_window_data(st, "s", std::nullopt, c.routings, c.markers, stamp(to - 1 - lag), kWindow, c.noise)));
    signal::PipelineInput in{w, "s", "EEG", prof, vs.prefs, true, false};
    return {w, signal::run_pipeline(in, vs.runtime, vs.caches, vs.scratch)};
  }
};
}  // namespace

// A live stream that stops for 17 s and comes back: the filter starts again after the gap on
// samples predicted before it, so the readings of the window, which holds that start for 10 s,
// stay true (60/40/20 µV read 81.4/57.3/27.1 for ~10 s); resuming a paused view starts the same way.
TEST(LiveWindow, ReadingsStayTrueAfterAGapAndAfterResuming) {
  const double srate = 250.0, W = 10.0;
  const double amp[] = {30.0, 20.0, 10.0}, freq[] = {10.0, 6.0, 17.0};
  const std::size_t stop = 30 * 250;  // 17 s missing from here
  auto stamp = [&](std::size_t i) { return 1000.0 + i / srate + (i >= stop ? 17.0 : 0.0); };
  auto value = [&](std::size_t c, std::size_t i) {
    return amp[c] * std::sin(2 * M_PI * freq[c] * (stamp(i) - 1000.0) + static_cast<double>(c));
  };
  for (auto mode : {DynamicsMode::Flow, DynamicsMode::Stable}) {
    SCOPED_TRACE(mode == DynamicsMode::Flow ? "Flow" : "Stable");
    LiveStream live(mode, srate, stamp, value);
    auto& st = live.st;
    auto& c = live.c;
    auto& prof = live.prof;
    auto& vs = live.vs;
    double worst = 0.0;
    std::size_t frames = 0;
    // Frames of 4 or 5 samples (60 a second) and now and then a late one with more, from 20 s before
    // the stop to 15 s after the return.
    const std::size_t steps[] = {4, 5, 4, 5, 60, 4, 250, 5, 1, 33};
    std::size_t frame = 0;
    for (std::size_t to = 20 * 250; to <= stop + 15 * 250; to += steps[frame++ % std::size(steps)]) {
      const auto* p = live.frame(to).second;
      ASSERT_TRUE(p);
      // From half a second after the return on: the start has samples to be predicted from.
      if (to < stop + 125 || to < 20 * 250 + 1250) continue;
      ++frames;
      for (std::size_t ch = 0; ch < 3; ++ch) {
        const std::size_t src = static_cast<std::size_t>(p->traces[ch].label[1] - '1');  // the tab sorts its labels
        const double err = std::abs(p->peak_to_peak[ch] / (2 * amp[src]) - 1.0);
        worst = std::max(worst, err);
        ASSERT_LT(err, 0.01) << "channel " << ch << " reads " << p->peak_to_peak[ch] << " " << (to - stop) / srate
                             << " s after the return";
      }
    }
    EXPECT_GT(frames, 80u);
    RecordProperty(mode == DynamicsMode::Flow ? "worst_flow" : "worst_stable", std::to_string(worst));
    // Paused, then resumed: the first live frame reads true.
    auto& buf = st.live.signal_buffers["s"];
    auto w = std::make_shared<WindowData>(std::get<WindowData>(
        extract_window_data(st, "s", std::nullopt, c.routings, c.markers, buf.timestamps.back(), W, c.noise)));
    ViewerSettings fresh;
    fresh.prefs = vs.prefs;
    signal::PipelineInput in{w, "s", "EEG", prof, fresh.prefs, true, false};
    const auto* p = signal::run_pipeline(in, fresh.runtime, fresh.caches, fresh.scratch);
    ASSERT_TRUE(p);
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const std::size_t src = static_cast<std::size_t>(p->traces[ch].label[1] - '1');
      EXPECT_NEAR(p->peak_to_peak[ch], 2 * amp[src], 0.02 * amp[src]) << ch;  // within 1 %
    }
  }
}

// A stream whose stamps run at half the rate it claims: the window holds 10 s of its stamps (it held
// 20 s under a "10 s" header), is filtered at the stamps' rate (a 17 Hz sine read 5 % low) and says
// both rates; within a few per cent of the claim nothing changes.
TEST(LyingRate, TheWindowIsCutAndFilteredAtTheRateTheStampsShow) {
  struct Case {
    double claimed, real;
    bool noted;
  };
  for (const Case k : {Case{250.0, 125.0, true}, Case{99'999.0, 250.0, true}, Case{250.0, 246.0, false}}) {
    SCOPED_TRACE(testing::Message() << k.claimed << " claimed, " << k.real << " real");
    AppState st;
    const std::size_t n = static_cast<std::size_t>(60 * k.real);
    SignalBuffer b = make_buffer(1, k.claimed, 0, [](std::size_t, std::size_t) { return 0.0; });
    for (std::size_t i = 0; i < n; ++i) {
      b.timestamps.push_back(1000.0 + static_cast<double>(i) / k.real);
      b.samples[0].push_back(20.0 * std::sin(2 * M_PI * 17.0 * static_cast<double>(i) / k.real));
    }
    b.total_samples = n;
    st.live.signal_buffers["s"] = b;
    Caches c;
    const double end = 1000.0 + 40.0;
    auto w = std::make_shared<WindowData>(std::get<WindowData>(
        extract_window_data(st, "s", std::nullopt, c.routings, c.markers, end, 10.0, c.noise, kPausedContextSec)));
    EXPECT_EQ(w->claimed_srate.has_value(), k.noted);
    const double rate = k.noted ? k.real : k.claimed;
    EXPECT_DOUBLE_EQ(w->srate, rate);
    // The window's 10 s of stamps, also where the claim is kept (2500 samples would span 10.16 s).
    EXPECT_NEAR(static_cast<double>(w->times.size()), 10.0 * k.real, 1.0);
    EXPECT_NEAR(w->times.back() - w->times.front(), 10.0, 2.0 / k.real);
    EXPECT_LE(w->times.back() - w->times.front(), 10.0);
    ModalityProfile prof;
    prof.filter_high = 40.0;
    prof.gate_by_contact = false;
    ViewerSettings vs;
    vs.prefs.window_sec = 10.0;
    signal::PipelineInput in{w, "s", "EEG", fetch::rate_corrected(prof, "EEG", w->srate), vs.prefs, false, false};
    const auto* p = signal::run_pipeline(in, vs.runtime, vs.caches, vs.scratch);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->peak_to_peak[0], 40.0, 0.4);
  }
}

// The live window's end is read before the cut, and the poller may add samples in between: that
// window ends before the newest samples. The filter and the sweep go on from what it holds, so no
// sample is fed twice (which rang as a step: 40 µV read up to 56 µV, in every channel at once).
TEST(LiveWindow, AWindowCutBeforeTheNewestSamplesFeedsEachSampleOnce) {
  const double srate = 250.0;
  const double amp[] = {20.0, 20.0, 20.0}, freq[] = {10.0, 6.0, 17.0};
  auto stamp = [&](std::size_t i) { return 1000.0 + static_cast<double>(i) / srate; };
  auto value = [&](std::size_t c, std::size_t i) {
    return amp[c] * std::sin(2 * M_PI * freq[c] * (stamp(i) - 1000.0) + static_cast<double>(c));
  };
  for (auto mode : {DynamicsMode::Flow, DynamicsMode::Stable}) {
    SCOPED_TRACE(mode == DynamicsMode::Flow ? "Flow" : "Stable");
    LiveStream live(mode, srate, stamp, value);
    std::size_t frame = 0, lagging = 0;
    for (std::size_t to = 250; to <= 30 * 250; to += 5, ++frame) {
      // Now and then the end was read a poller batch (1 to 12 samples) before the cut.
      const std::size_t lag = frame % 7 == 3 ? 1 + frame % 12 : 0;
      lagging += lag > 0;
      const auto [w, p] = live.frame(to, lag);
      EXPECT_EQ(w->total_samples, to - lag);
      ASSERT_TRUE(p);
      if (to < 12 * 250) continue;  // the window's own start has left it
      for (std::size_t ch = 0; ch < 3; ++ch) {
        const std::size_t src = static_cast<std::size_t>(p->traces[ch].label[1] - '1');
        ASSERT_NEAR(p->peak_to_peak[ch], 2 * amp[src], 0.01 * 2 * amp[src])
            << "channel " << ch << " at " << static_cast<double>(to) / srate << " s";
      }
    }
    EXPECT_GT(lagging, 100u);
  }
}
