// The display window as a researcher meets it: amplitudes of paused and reviewed windows, streams
// whose sampling rate cannot be shown, and live cuts cleaned on a worker.
#include "viewer/data.hpp"
#include "viewer/live_clean.hpp"
#include "viewer/signal/pipeline.hpp"
#include "viewer/types.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

using namespace plexa::viewer;
using namespace plexa::viewer::data;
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
    st.signal_buffers["s"] =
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

// At the newest sample there is nothing after the window: the pass falls back to its padding there,
// and a NaN gap beside the window is not pulled into it.
TEST(PausedWindow, EndsAndGapsOfTheBuffer) {
  const double srate = 250.0;
  AppState st;
  st.signal_buffers["s"] = make_buffer(1, srate, 5000, [&](std::size_t, std::size_t i) {
    if (i >= 1000 && i < 1010) return std::numeric_limits<double>::quiet_NaN();
    return 20.0 * std::sin(2 * M_PI * 10.0 * static_cast<double>(i) / srate);
  });
  ModalityProfile prof;
  prof.gate_by_contact = false;
  for (double end : {1000.0 + 4999 / srate, 1000.0 + 1010 / srate + 4.0, 1000.0 + 1000 / srate - 1 / srate}) {
    SCOPED_TRACE(end);
    Caches c;
    auto w = std::make_shared<WindowData>(std::get<WindowData>(
        extract_window_data(st, "s", std::nullopt, c.routings, c.markers, end, 4.0, c.noise, kPausedContextSec)));
    ViewerSettings vs;
    vs.prefs.dynamics = DynamicsMode::Flow;
    vs.prefs.window_sec = 4.0;
    signal::PipelineInput in{w, "s", "EEG", prof, vs.prefs, false, false};
    const auto* p = signal::run_pipeline(in, vs.runtime, vs.caches, vs.scratch);
    ASSERT_TRUE(p);
    for (double v : vs.caches.paused_filter.rows[0]) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(p->peak_to_peak[0], 30.0);
    EXPECT_LT(p->peak_to_peak[0], 60.0);
  }
}

// A rate no source delivers never sizes anything: the stream gives no window, the pipeline no traces,
// and a recording with such a stream is refused with the reason.
TEST(SamplingRate, RatesNoSourceDeliversAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (double rate : {1e300, 1e9, 100000.5, inf, -inf, nan, -250.0}) {
    SCOPED_TRACE(rate);
    EXPECT_TRUE(sampling_rate_problem(rate));
    AppState st;
    st.signal_buffers["s"] = make_buffer(2, 250.0, 600, [](std::size_t, std::size_t i) { return double(i); });
    st.signal_buffers["s"].sampling_rate = rate;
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
    EXPECT_FALSE(sampling_rate_problem(rate)) << rate;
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
    st.signal_buffers["s"] = make_buffer(4, 250.0, 250 * 30, sample);
    st.signal_buffers["s"].channel_types = strings({"EEG", "EEG", "EOG", "ACC"});
  }
  void more(std::size_t n) {
    auto& b = st.signal_buffers["s"];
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
  const double newest_end = v.st.signal_buffers["s"].timestamps.back();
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
  v.st.signal_buffers["t"] = v.st.signal_buffers["s"];
  SharedWindow other = cleaned_live_window(v.st, "t", v.req, v.c.routings, v.c.markers, v.c.noise, v.lc, 0.0, 10.0, 99);
  ASSERT_TRUE(other);
  ASSERT_TRUE(wait_for([&] {
    EXPECT_EQ(cleaned_live_window(v.st, "t", v.req, v.c.routings, v.c.markers, v.c.noise, v.lc, 0.0, 10.0, 99), other);
    return !v.lc.running;
  }));
  EXPECT_EQ(v.lc.shown_stream, "t");
}
