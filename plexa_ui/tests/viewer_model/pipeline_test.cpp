// The display pipeline: the running causal filter against scipy.signal.sosfilt over the whole
// stream, the paused view against sosfiltfilt, the once-per-combination warning, scaling and
// stacking, gating, peak-to-peak, and the Stable sweep.
#include "python_ref.hpp"
#include "viewer/signal/dsp.hpp"
#include "viewer/signal/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>

using namespace plexa::viewer;
using namespace plexa::viewer::signal;
namespace fs = std::filesystem;

namespace {

// Builds repeatable test data: channel c sits on a constant offset of 40 * (c + 1) and carries a
// 10 Hz sine of amplitude 20, a 50 Hz sine of amplitude 8 and Gaussian noise. The time base is
// fixed at 250 Hz whatever rate a test uses. One generator serves the channels in turn, so a
// different n also changes the noise of every channel after the first.
std::vector<std::vector<double>> make_stream(std::size_t channels, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 5.0);
  std::vector<std::vector<double>> x(channels, std::vector<double>(n));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i)
      x[c][i] = 40.0 * (c + 1) + 20.0 * std::sin(2 * M_PI * 10.0 * i / 250.0) +
                8.0 * std::sin(2 * M_PI * 50.0 * i / 250.0) + g(rng);
  return x;
}

// The sections of the display filter as SciPy's sos rows.
std::vector<double> sos_of(const tavrin::filter::OnlineFilter& f) {
  // SciPy wants six numbers per section, b0 b1 b2 a0 a1 a2. The sections hold no a0, so a 1.0 is
  // written in its place; leaving it out would shift every later coefficient when Python reshapes
  // the file to six columns.
  std::vector<double> sos;
  for (const auto& s : f.sections) sos.insert(sos.end(), {s.b0, s.b1, s.b2, 1.0, s.a1, s.a2});
  return sos;
}

// Compares against the largest single deviation, with a tolerance relative to the largest
// reference value but never tighter than 1e-9: a reference peaking at 50 allows 5e-8. The ASSERT
// on the size leaves only this helper, not the calling test, and keeps the loop from reading past
// the shorter vector.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  double scale = 0.0;
  for (double v : want) scale = std::max(scale, std::abs(v));
  EXPECT_LE(worst, 1e-9 * std::max(1.0, scale)) << what;
}

// Cuts the len samples that end just before index end, so end equals the number of samples
// received so far: end 1500 and len 500 give samples 1000 to 1499. It needs len <= end <= the
// stream length. The labels C0, C1 and so on are what the hidden-channel keys below refer to.
std::vector<ChannelTrace> window_of(const std::vector<std::vector<double>>& x, std::size_t end, std::size_t len) {
  std::vector<ChannelTrace> t(x.size());
  for (std::size_t c = 0; c < x.size(); ++c) {
    t[c].label = fmt::format("C{}", c);
    t[c].unit = "uV";
    t[c].samples.assign(x[c].begin() + static_cast<std::ptrdiff_t>(end - len),
                        x[c].begin() + static_cast<std::ptrdiff_t>(end));
  }
  return t;
}

}  // namespace

TEST(CausalFilter, IncrementalEqualsSosfiltOverWholeStream) {
  const double srate = 250.0;
  const std::size_t L = 500, total = 2600, channels = 3;
  auto x = make_stream(channels, total, 1);
  // The same band, notch and rate are given to the runtime through CausalSettings further down;
  // the two must stay equal, or SciPy would be run with other coefficients than the code under
  // test.
  auto tmpl = build_causal_template(std::pair{1.0, 40.0}, true, srate, 50.0);
  ASSERT_TRUE(tmpl);
  fs::path dir = plexa::test::temp_home() / "sosfilt";
  fs::create_directories(dir);
  plexa::test::write_f64(dir / "sos", sos_of(*tmpl));
  // Frames start with a full window at sample L. The filter starts before the first shown sample
  // (0): steady at the first of 3 s of samples predicted backwards from the first L (so its start-up
  // rings there, not on screen), then through them.
  const std::size_t lead = 750;
  for (std::size_t c = 0; c < channels; ++c) {
    plexa::test::write_f64(dir / ("x" + std::to_string(c)), x[c]);
    // Reversed, the first L samples run from sample L - 1 down to sample 0, so a forward
    // prediction appended to them continues into the time before the recording.
    std::vector<double> back(x[c].rend() - static_cast<std::ptrdiff_t>(L), x[c].rend());
    ASSERT_TRUE(extend_by_prediction(back, L, lead));
    // Reading the extended vector from its end restores time order: the first value written is the
    // earliest predicted sample, the last one directly precedes sample 0. The script relies on
    // this both for joining p and x and for taking p[0] as the starting level.
    std::vector<double> pred(back.rbegin(), back.rbegin() + static_cast<std::ptrdiff_t>(lead));
    plexa::test::write_f64(dir / ("p" + std::to_string(c)), pred);
  }
  // The causal reference starts in the steady state for the constant level p[0], runs over
  // prediction and stream in one pass and then drops the predicted part, so y has one value per
  // stream sample. The zero-phase reference covers only the slice given by the last two arguments.
  std::string script = R"PY(
import numpy as np, sys, os
from scipy import signal
d = sys.argv[1]
sos = np.fromfile(os.path.join(d, "sos"), dtype="<f8").reshape(-1, 6)
for c in range(int(sys.argv[2])):
    x = np.fromfile(os.path.join(d, "x%d" % c), dtype="<f8")
    p = np.fromfile(os.path.join(d, "p%d" % c), dtype="<f8")
    y, _ = signal.sosfilt(sos, np.concatenate([p, x]), zi=signal.sosfilt_zi(sos) * p[0])
    y[len(p):].astype("<f8").tofile(os.path.join(d, "y%d" % c))
    seg = x[int(sys.argv[3]):int(sys.argv[4])]
    # The library pads by nine samples per section (odd extension), not SciPy's default.
    yf = signal.sosfiltfilt(sos, seg, padtype="odd", padlen=min(9 * len(sos), len(seg) - 1))
    yf.astype("<f8").tofile(os.path.join(d, "zf%d" % c))
)PY";
  // The slice 1000 to 1500 must match the paused window cut below with window_of(x, 1500, 500).
  plexa::test::run_python(script, {dir.string(), std::to_string(channels), "1000", "1500"});
  std::vector<std::vector<double>> ref(channels);
  for (std::size_t c = 0; c < channels; ++c) ref[c] = plexa::test::read_f64(dir / ("y" + std::to_string(c)));

  struct Plan {
    const char* name;
    std::vector<std::size_t> steps;
  };
  // The frame sizes cover single samples, steady frames and an irregular mix with empty frames. A
  // step of 499 leaves just one sample of the previous 500-sample window in view. The plans end at
  // samples 800, 2500 and 1650, all inside the stream of 2600.
  std::vector<Plan> plans = {{"frames of 1", std::vector<std::size_t>(300, 1)},
                             {"frames of 10", std::vector<std::size_t>(200, 10)},
                             {"ragged frames", {1, 7, 0, 13, 250, 3, 0, 499, 2, 64, 1, 1, 300, 9}}};
  for (const auto& plan : plans) {
    // Each plan starts with a fresh runtime, so nothing is carried over from the plan before.
    signal::CausalBandpassRuntime rt;
    // Only total_samples changes from frame to frame. The difference to the last value is how many
    // samples at the end of the window are new; the other fields stay fixed so that the running
    // filter is continued rather than set up again.
    signal::CausalSettings st{std::pair{1.0, 40.0}, 50.0, srate, 77, L};
    auto traces = window_of(x, L, L);
    apply_bandpass_causal(rt, traces, st);
    ASSERT_TRUE(rt.filter);
    std::size_t t = L;
    for (std::size_t step : plan.steps) {
      t += step;
      if (t > total) break;
      st.total_samples = t;
      // The window is cut anew from the raw stream each time because the filter writes its result
      // into the traces; feeding the previous output back would filter it twice.
      traces = window_of(x, t, L);
      apply_bandpass_causal(rt, traces, st);
    }
    // Comparing only the last frame is enough to expose drift: after 300 frames of one sample, its
    // window holds 200 values from the first pass and 300 that were each added by a separate call.
    for (std::size_t c = 0; c < channels; ++c) {
      std::vector<double> want(ref[c].begin() + static_cast<std::ptrdiff_t>(t - L),
                               ref[c].begin() + static_cast<std::ptrdiff_t>(t));
      expect_close(traces[c].samples, want, std::string(plan.name) + " channel " + std::to_string(c));
    }
    EXPECT_EQ(rt.total_samples, t);
  }

  // Paused: zero-phase over the window as SciPy's sosfiltfilt does it.
  ModalityProfile prof;  // EEG: band 1..40, notch 50
  // Fresh state for the paused half, so the check below that no running filter was created means
  // something.
  signal::CausalBandpassRuntime rt;
  signal::PausedFilterCache paused;
  auto traces = window_of(x, 1500, 500);
  display_filter(rt, paused, traces, prof, srate, "s", "EEG", false, 6.0, 1500);
  for (std::size_t c = 0; c < channels; ++c)
    expect_close(traces[c].samples, plexa::test::read_f64(dir / ("zf" + std::to_string(c))),
                 "filtfilt " + std::to_string(c));
  // The paused path keeps its result in its own cache and must leave the live runtime alone.
  EXPECT_FALSE(rt.filter);
  EXPECT_EQ(paused.count, channels);
  // The same paused window again copies the cached rows; a window moved elsewhere is filtered anew.
  paused.rows[0][0] = 12345.0;
  traces = window_of(x, 1500, 500);
  display_filter(rt, paused, traces, prof, srate, "s", "EEG", false, 6.0, 1500);
  EXPECT_EQ(traces[0].samples[0], 12345.0);
  traces = window_of(x, 1700, 500);
  display_filter(rt, paused, traces, prof, srate, "s", "EEG", false, 6.8, 1700);
  EXPECT_NE(traces[0].samples[0], 12345.0);
}

TEST(CausalFilter, ConstantInputPassesWithoutTransient) {
  signal::CausalBandpassRuntime rt;
  std::vector<ChannelTrace> t(1);
  t[0].samples.assign(400, 7.0);
  signal::CausalSettings st{std::nullopt, 50.0, 250.0, 1, 400};  // the notch alone passes DC
  // The filter starts settled at the input level, so a constant comes out as 7.0 from the very
  // first sample. Starting from zero state would show the notch ringing at the left edge.
  ASSERT_TRUE(apply_causal_full_window(rt, t, st));
  for (double v : t[0].samples) ASSERT_NEAR(v, 7.0, 1e-9);
}

TEST(CausalFilter, UnusableBandsAndFailedDesigns) {
  auto x = make_stream(2, 600, 2);
  ModalityProfile prof;
  // The upper edge of 200 Hz lies above half the sampling rate, 125 Hz, so no such band exists.
  prof.filter_high = 200.0;  // at 250 Hz: unusable, a valid notch alone is not applied either
  signal::CausalBandpassRuntime rt;
  signal::PausedFilterCache paused;
  // Emptying the log first ties the searches below to messages written by this test.
  plexa::test::clear_log();
  auto traces = window_of(x, 600, 500);
  display_filter(rt, paused, traces, prof, 250.0, "s", "EEG", true, 0.0, 600);
  EXPECT_EQ(traces[0].samples, window_of(x, 600, 500)[0].samples);
  // A band that does not fit the rate is not treated as a failed design: the trace passes through
  // unchanged and nothing is logged.
  EXPECT_EQ(plexa::test::log_text().find("causal filter setup failed"), std::string::npos);

  // A design that fails while following live warns once per combination.
  prof.filter_high = 40.0;
  // With an infinite rate the band is not turned away beforehand, so the design itself is
  // attempted and fails, which is the path that logs.
  const double inf = std::numeric_limits<double>::infinity();
  for (int frame = 0; frame < 3; ++frame) {
    traces = window_of(x, 600, 500);
    // The sample count grows with each frame, so all three count as new data; only the memory of
    // combinations already reported keeps the second and third from logging again.
    display_filter(rt, paused, traces, prof, inf, "s", "EEG", true, 0.0, 600 + frame);
    EXPECT_EQ(traces[1].samples, window_of(x, 600, 500)[1].samples);
  }
  // A different lower edge makes a new combination, which earns a warning of its own.
  prof.filter_low = 2.0;
  traces = window_of(x, 600, 500);
  display_filter(rt, paused, traces, prof, inf, "s", "EEG", true, 0.0, 700);
  std::string log = plexa::test::log_text();
  const std::string first =
      "causal filter setup failed for srate=inf, band=Some((1.0, 40.0)), notch=Some(50.0); the FILTER/Notch chip is on "
      "but the trace will pass through unfiltered";
  EXPECT_NE(log.find(first), std::string::npos) << log;
  // The first and last occurrence being at the same position proves that the message was written
  // exactly once.
  EXPECT_EQ(log.find(first), log.rfind(first));
  EXPECT_NE(log.find("band=Some((2.0, 40.0))"), std::string::npos);
  EXPECT_NE(log.find("plexa_ui::ui::views::viewer::signal"), std::string::npos);

  // Traces of unequal length skip filtering for the frame.
  traces = window_of(x, 600, 500);
  // The default profile at 250 Hz would normally filter these traces, so the unchanged output
  // comes from the length mismatch alone. The check looks at the trace that was not shortened,
  // since one odd trace stops filtering for the whole window.
  traces[1].samples.pop_back();
  auto before = traces;
  display_filter(rt, paused, traces, ModalityProfile{}, 250.0, "s", "EEG", true, 0.0, 600);
  EXPECT_EQ(traces[0].samples, before[0].samples);
}

namespace {

// Wraps traces into a window whose last time stamp is exactly end, with earlier ones spaced by 1 /
// srate: three samples at 250 Hz ending at 10 give 9.992, 9.996 and 10. The length is taken from
// the first trace. Every call makes a new object, which matters because the pipeline tells windows
// apart by object, not by content.
SharedWindow window_with(std::vector<ChannelTrace> traces, double srate, std::uint64_t total, double end = 10.0) {
  auto w = std::make_shared<WindowData>();
  const std::size_t n = traces.empty() ? 0 : traces[0].samples.size();
  for (std::size_t i = 0; i < n; ++i) w->times.push_back(end - static_cast<double>(n - 1 - i) / srate);
  w->srate = srate;
  w->total_samples = total;
  w->end = end;
  w->tabs.emplace_back("EEG", std::move(traces));
  return w;
}

ChannelTrace trace(std::string label, std::vector<double> s) {
  ChannelTrace t;
  t.label = std::move(label);
  t.unit = "uV";
  t.samples = std::move(s);
  return t;
}

// Settings, profile, runtime and caches kept together, so that successive runs on one Viewer share
// state as successive frames do. Filter, notch and gate start switched off to let a test work out
// the expected numbers by hand; a test that needs them turns them on.
struct Viewer {
  ViewerSettings s;
  ModalityProfile prof;
  Viewer() {
    prof.filter_enabled = false;
    prof.notch_enabled = false;
    prof.gate_by_contact = false;
    s.prefs.dynamics = DynamicsMode::Flow;
  }
  // The returned reference points at the record held in the caches. A later run on the same Viewer
  // may alter or replace it, so a test copies the values it wants to compare across runs, or uses
  // a second Viewer.
  const signal::PreparedTraces& run(SharedWindow w, bool live = true, bool dev = false) {
    PipelineInput in{std::move(w), "s", "EEG", prof, s.prefs, live, dev};
    return *run_pipeline(in, s.runtime, s.caches, s.scratch);
  }
};

}  // namespace

TEST(Pipeline, ScalingStackingAndPeakToPeak) {
  Viewer v;
  // Common scaling uses one range for all traces, here -50 to 50. Each sample becomes (x + 50) /
  // 100 - 0.5 plus an offset of 2, 1 or 0 from top to bottom. The last sample of B is thus 0.6 -
  // 0.5 + 1 = 1.1.
  v.prof.normalization = NormalizationMode::Common;
  std::vector<double> a = {-50, 0, 50}, b = {0, 5, 10};
  const auto& p = v.run(window_with({trace("A", a), trace("B", b), trace("F", {3, 3, 3})}, 250, 3));
  ASSERT_EQ(p.traces.size(), 3u);
  EXPECT_DOUBLE_EQ(p.traces[0].samples[0], -0.5 + 2.0);  // first trace on top
  EXPECT_DOUBLE_EQ(p.traces[0].samples[2], 0.5 + 2.0);
  EXPECT_DOUBLE_EQ(p.traces[1].samples[2], 0.1 + 1.0);
  // The amplitudes are taken before scaling and per trace, so they stay 100, 10 and 0 although the
  // three traces share one range.
  EXPECT_DOUBLE_EQ(p.peak_to_peak[0], 100.0);
  EXPECT_DOUBLE_EQ(p.peak_to_peak[1], 10.0);
  EXPECT_EQ(p.peak_to_peak[2], 0.0);

  Viewer ind;
  // A ramp whose value equals its index makes the quantiles easy to read: the 20 % quantile of 0
  // to 100 is 20.
  std::vector<double> ramp(101);
  for (int i = 0; i <= 100; ++i) ramp[static_cast<std::size_t>(i)] = i;
  const auto& q = ind.run(window_with({trace("A", ramp)}, 250, 101));
  EXPECT_DOUBLE_EQ(q.traces[0].samples.front(), -0.5);
  EXPECT_DOUBLE_EQ(q.traces[0].samples.back(), 0.5);
  Viewer sens;
  // Sensitivity is divided by ten to give the quantile. Samples 20 and 80 therefore map to -0.5
  // and 0.5 and, with scale 2, to -1 and 1. Sample 100 gives 2 * ((100 - 20) / 60 - 0.5), about
  // 1.67: values past the quantiles are not clipped.
  sens.prof.sensitivity = 2.0;  // 20 % and 80 % quantiles
  sens.prof.scale = 2.0;
  const auto& r = sens.run(window_with({trace("A", ramp)}, 250, 101));
  EXPECT_DOUBLE_EQ(r.traces[0].samples[20], 2.0 * -0.5);
  EXPECT_DOUBLE_EQ(r.traces[0].samples[80], 2.0 * 0.5);
  EXPECT_GT(r.traces[0].samples[100], 1.0);  // beyond the quantiles, outside the band

  // Gating with a contact array of zeros flattens the trace onto its offset line; hidden traces
  // have no peak-to-peak and level 0.
  Viewer gate;
  gate.prof.gate_by_contact = true;
  // A hidden-channel key joins stream, tab and label with bars, so the same label on another tab
  // is not affected.
  gate.s.prefs.hidden_channels = {"s|EEG|B"};
  auto t = trace("A", {1, 2, 3, 4});
  // The contact array is deliberately shorter than the four samples. The first two are multiplied
  // by 0 and land on the offset 1 of the upper trace; the last keeps its factor of 1 and sits at
  // 1.5.
  t.contact = std::vector<double>{0, 0};
  const auto& g = gate.run(window_with({t, trace("B", {5, 6, 7, 9})}, 250, 4));
  EXPECT_EQ(g.traces[0].samples[0], 1.0);
  EXPECT_EQ(g.traces[0].samples[1], 1.0);
  EXPECT_NE(g.traces[0].samples[3], 1.0);  // beyond the contact array the factor is 1
  EXPECT_EQ(g.hidden, (std::vector<bool>{false, true}));
  EXPECT_EQ(g.peak_to_peak[1], 0.0);
  ASSERT_EQ(g.contact_levels.size(), 2u);
  EXPECT_EQ(g.contact_levels[1], 0);
}

// A trace whose contact-gate vector averages below one half is gated: level 0 and no amplitude,
// whatever its samples; with gating off, or mostly in contact, it keeps its grade and amplitude.
TEST(Pipeline, GatedTracesHaveLevelZeroAndNoAmplitude) {
  struct Case {
    const char* what;
    bool gate_on;
    std::vector<double> contact;  // repeated over the window
    bool gated;
  };
  const Case cases[] = {
      {"no contact at all", true, {0.0}, true},
      {"in contact a third of the time", true, {1.0, 0.0, 0.0}, true},
      {"in contact most of the time", true, {1.0, 1.0, 0.0}, false},
      {"gating off", false, {0.0}, false},
  };
  auto x = make_stream(2, 1000, 9);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Viewer v;
    v.prof.gate_by_contact = k.gate_on;
    auto traces = window_of(x, 1000, 1000);
    std::vector<double> contact(1000);
    // Repeating the pattern over 1000 samples gives a mean of 0.334 for one in three and 0.667 for
    // two in three, one on each side of the limit of one half.
    for (std::size_t i = 0; i < contact.size(); ++i) contact[i] = k.contact[i % k.contact.size()];
    traces[0].contact = contact;
    // A second Viewer with gating off supplies the expected grades. Using the same one for both
    // runs would risk the second run overwriting the record that the first reference points to.
    Viewer reference;
    const auto& ungated = reference.run(window_with(window_of(x, 1000, 1000), 250, 1000));
    const auto& p = v.run(window_with(traces, 250, 1000));
    ASSERT_EQ(p.gated.size(), 2u);
    EXPECT_EQ(p.gated[0], k.gated ? 1 : 0);
    EXPECT_EQ(p.gated[1], 0);
    if (k.gated) {
      EXPECT_EQ(p.contact_levels[0], 0);
      EXPECT_EQ(p.peak_to_peak[0], 0.0);
    } else {
      EXPECT_EQ(p.contact_levels[0], ungated.contact_levels[0]);
      // The 10 Hz sine alone swings over 40 from peak to peak, so a bound of 10 separates a kept
      // amplitude from a zeroed one without depending on the noise.
      EXPECT_GT(p.peak_to_peak[0], 10.0);
    }
    // The other trace is untouched either way.
    EXPECT_EQ(p.contact_levels[1], ungated.contact_levels[1]);
    EXPECT_EQ(p.peak_to_peak[1], ungated.peak_to_peak[1]);
  }
}

TEST(Pipeline, ReuseCleanArraysAndSpectrumCopy) {
  Viewer v;
  v.prof.show_psd = true;
  auto w = window_with({trace("A", {1, 2, 3})}, 250, 3);
  const signal::PreparedTraces* first = &v.run(w);
  ASSERT_TRUE(first->spectrum);
  // The spectrum copy holds the samples in their own units, taken before scaling and stacking; it
  // exists only while show_psd is set.
  EXPECT_EQ((*first->spectrum)[0].samples, (std::vector<double>{1, 2, 3}));
  // Same window and settings: the cached result itself.
  v.s.caches.prepared.prepared->peak_to_peak[0] = -1.0;
  EXPECT_EQ(v.run(w).peak_to_peak[0], -1.0);
  // Another window object: computed again.
  EXPECT_NE(v.run(window_with({trace("A", {1, 2, 3})}, 250, 3)).peak_to_peak[0], -1.0);
  // Clean arrays take the place of filtering.
  Viewer c;
  c.prof.filter_enabled = true;
  auto t = trace("A", {1, 2, 3, 4});
  t.clean = std::vector<double>{4, 4, 4, 5};
  c.prof.show_psd = true;
  // One trace with a clean array is enough to skip the filter for the whole window: A shows its
  // clean samples, B, which has none, shows its raw ones, and no running filter is created
  // although filtering is enabled.
  const auto& p = c.run(window_with({t, trace("B", {0, 0, 0, 0})}, 250, 4));
  EXPECT_EQ((*p.spectrum)[0].samples, (std::vector<double>{4, 4, 4, 5}));
  EXPECT_EQ((*p.spectrum)[1].samples, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_FALSE(c.s.runtime.causal.filter);
}

TEST(Pipeline, StableSweepAndPadding) {
  Viewer v;
  v.s.prefs.dynamics = DynamicsMode::Stable;
  // Ten seconds at 250 Hz are exactly the 2500 samples of the window. The sweep runs only when the
  // window is full in this sense and the view is live.
  v.s.prefs.window_sec = 10.0;
  const std::size_t n = 2500;
  std::vector<double> base(n);
  for (std::size_t i = 0; i < n; ++i) base[i] = static_cast<double>(i);
  std::uint64_t total = 10000;
  // The lambda returns the record by value, so the result kept in p below is a copy and not a view
  // into the cache.
  auto frame = [&](std::uint64_t t) { return v.run(window_with({trace("A", base)}, 250, t, static_cast<double>(t))); };
  EXPECT_EQ(frame(total).sweep_rotation, 0u);
  for (int k = 1; k <= 30; ++k) {
    total += 100;
    // The phase grows by the number of new samples and wraps at the window length: it returns to 0
    // at k = 25 and stands at 500 after k = 30.
    EXPECT_EQ(frame(total).sweep_rotation, (100u * static_cast<unsigned>(k)) % n);
  }
  const auto& p = frame(total + 100);
  ASSERT_EQ(p.time_axis->size(), n);
  // The Stable axis is relative and does not use the window's time stamps: it runs from -10 to 0
  // with both ends included.
  EXPECT_DOUBLE_EQ(p.time_axis->front(), -10.0);
  EXPECT_DOUBLE_EQ(p.time_axis->back(), 0.0);
  // Another tab name restarts the sweep.
  PipelineInput other{window_with({trace("A", base)}, 250, total + 200), "s", "EOG", v.prof, v.s.prefs, true, false};
  ASSERT_TRUE(run_pipeline(other, v.s.runtime, v.s.caches, v.s.scratch));
  EXPECT_EQ(v.s.caches.sweep.sweep_phase, 0u);

  // A short window is padded on the left to the target length; paused: no sweep.
  Viewer s;
  s.s.prefs.dynamics = DynamicsMode::Stable;
  // The target is 2500 samples, so 300 real ones get 2200 NaN in front; index 2199 is the last
  // padded sample and 2200 the first real one.
  std::vector<double> shortw(300, 1.0);
  const auto& q = s.run(window_with({trace("A", shortw)}, 250, 300), false);
  ASSERT_EQ(q.traces[0].samples.size(), 2500u);
  EXPECT_EQ(q.nan_prefix, 2200u);
  EXPECT_TRUE(std::isnan(q.traces[0].samples[2199]));
  EXPECT_FALSE(std::isnan(q.traces[0].samples[2200]));
  EXPECT_EQ(q.sweep_rotation, 0u);

  // Flow: the window's own stamps shifted by the reference time.
  Viewer f;
  // Two samples per second ending at 5.0 have the stamps 4.5 and 5.0; subtracting the reference
  // time 5.0, the last field, leaves -0.5 and 0.
  PipelineInput fin{window_with({trace("A", {1, 2})}, 2, 2, 5.0), "s", "EEG", f.prof, f.s.prefs, true, false, 5.0};
  const auto* fp = run_pipeline(fin, f.s.runtime, f.s.caches, f.s.scratch);
  EXPECT_EQ(*fp->time_axis, (std::vector<double>{-0.5, 0.0}));
}

TEST(Pipeline, CleaningApplies) {
  ModalityProfile p;
  p.atar_enabled = true;
  EXPECT_TRUE(automatic_cleaning_applies(true, "EEG", p));
  EXPECT_FALSE(automatic_cleaning_applies(false, "EEG", p));
  for (const char* tab : {"EOG", "EMG", "ECG", "fNIRS"}) EXPECT_FALSE(automatic_cleaning_applies(true, tab, p));
  // The request carries the display filter's band and notch along with it. Turning the notch off
  // only empties that part, while with band and notch both off there is no request at all.
  auto r = clean_request_for(true, "EEG", p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notch, 50.0);
  EXPECT_EQ(r->band_low, 1.0);
  p.notch_enabled = false;
  EXPECT_FALSE(clean_request_for(true, "EEG", p)->notch);
  p.filter_enabled = false;
  EXPECT_FALSE(clean_request_for(true, "EEG", p));
}

TEST(Pipeline, PausedFiltersOnceAndReusesRowsForScaleChanges) {
  Viewer v;
  v.prof.filter_enabled = true;
  v.prof.notch_enabled = true;
  auto x = make_stream(2, 1000, 4);
  // The same window object is used for all three runs, so whatever is computed again is due to the
  // changed settings.
  auto w = window_with(window_of(x, 1000, 1000), 250, 1000, 40.0);
  const auto& first = v.run(w, false);
  ASSERT_EQ(v.s.caches.paused_filter.count, 2u);
  const double before = first.peak_to_peak[0];
  // Mark the cached rows: a hit copies them instead of filtering again.
  for (auto& r : v.s.caches.paused_filter.rows) std::fill(r.begin(), r.end(), 1.0);
  // These three settings act after filtering. They make the finished record out of date but must
  // not be part of the paused filter's key, or every move of a scale control would filter the
  // whole window again.
  v.prof.scale = 2.0;
  v.prof.sensitivity = 1.0;
  v.prof.normalization = NormalizationMode::Common;
  const auto& second = v.run(w, false);
  EXPECT_EQ(second.peak_to_peak[0], 0.0);  // the marked rows, flat
  EXPECT_GT(before, 0.0);
  // Another band is another key: filtered anew.
  v.prof.filter_low = 2.0;
  EXPECT_GT(v.run(w, false).peak_to_peak[0], 0.0);
}

TEST(Pipeline, HiddenFlagsFollowTheSetWhenTheRecordIsReused) {
  Viewer v;
  auto traces = window_of(make_stream(2, 1000, 9), 1000, 1000);
  traces[0].label = "A";
  traces[1].label = "B";
  auto w = window_with(traces, 250, 1000, 40.0);
  const signal::PreparedTraces* first = &v.run(w, false);
  EXPECT_EQ(first->hidden, (std::vector<bool>{false, false}));
  // Copied rather than read through the pointer later, because hiding the trace changes this same
  // record in place.
  const double ptp = first->peak_to_peak[1];
  const std::uint8_t level = first->contact_levels.at(1);
  ASSERT_GT(ptp, 0.0);
  ASSERT_GT(level, 0);
  // A paused view with nothing else changed keeps its window; the eye button must still act, on the
  // amplitude and contact level of the row as well.
  v.s.prefs.hidden_channels = {"s|EEG|B"};
  const signal::PreparedTraces* second = &v.run(w, false);
  // The same address shows that the record was updated and not rebuilt, so hidden channels must be
  // applied even when everything else is a cache hit.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->hidden, (std::vector<bool>{false, true}));
  EXPECT_EQ(second->peak_to_peak[1], 0.0);
  EXPECT_EQ(second->contact_levels.at(1), 0);
  v.s.prefs.hidden_channels.clear();
  const auto& shown = v.run(w, false);
  EXPECT_EQ(shown.hidden, (std::vector<bool>{false, false}));
  // Showing the trace again has to bring back the exact earlier numbers, so zeroing them for a
  // hidden trace must not lose the originals.
  EXPECT_EQ(shown.peak_to_peak[1], ptp);
  EXPECT_EQ(shown.contact_levels.at(1), level);
}

namespace {

// The pipeline's steps one after another from the public pieces, with state of its own: what a
// frame must show, however the pipeline shares work between frames.
struct StepByStep {
  signal::CausalBandpassRuntime rt;
  signal::PausedFilterCache paused;
  signal::SweepState sweep;
  std::vector<double> scratch;
  struct Out {
    std::vector<std::vector<double>> traces;
    std::vector<double> ptp;
    std::optional<std::vector<std::vector<double>>> spectrum;
    std::size_t rotation = 0, pad = 0;
  };
  // The order is part of the result: filter, then amplitudes and spectrum copy from the unscaled
  // samples, then scaling, gating and stacking, and last rotation or padding. Results are compared
  // bit for bit, so the order and grouping of the arithmetic matter as well as the formula. Only
  // the filter and sweep state carries over between calls; everything else is computed from
  // scratch.
  Out run(const WindowData& w, const ModalityProfile& prof, const ViewerPrefs& prefs, bool live) {
    auto traces = *w.tab("EEG");
    display_filter(rt, paused, traces, prof, w.srate, "s", "EEG", live, w.end, w.total_samples);
    Out o;
    for (std::size_t i = 0; i < traces.size(); ++i) {
      // Starting from inverted infinities makes lo <= hi false when a trace has no number in it,
      // which gives an amplitude of 0 instead of minus infinity.
      double lo = INFINITY, hi = -INFINITY;
      for (double x : traces[i].samples)
        if (!std::isnan(x)) lo = std::min(lo, x), hi = std::max(hi, x);
      const bool hidden = prefs.hidden_channels.contains("s|EEG|" + traces[i].label);
      const auto& c = w.tab("EEG")->at(i).contact;
      // A missing or empty contact array counts as full contact. The mean is taken over the
      // array's own length, so one that covers half the window can still gate the whole trace.
      double contact = 1.0;
      if (c && !c->empty()) contact = std::accumulate(c->begin(), c->end(), 0.0) / static_cast<double>(c->size());
      const bool gated = prof.gate_by_contact && contact < 0.5;
      o.ptp.push_back(!hidden && !gated && lo <= hi ? std::max(hi - lo, 0.0) * unit_scale(traces[i].unit) * 1e6 : 0.0);
    }
    if (prof.show_psd) {
      o.spectrum.emplace();
      for (const auto& t : traces) o.spectrum->push_back(t.samples);
    }
    double clo = INFINITY, chi = -INFINITY;
    for (const auto& t : traces)
      for (double x : t.samples)
        if (std::isfinite(x)) clo = std::min(clo, x), chi = std::max(chi, x);
    // Without a single finite sample the common range falls back to 0 to 0, and the floor of 1e-9
    // below then keeps the division defined.
    if (!std::isfinite(clo)) clo = chi = 0.0;
    // Sensitivity 1.3 selects the 13 % and 87 % quantiles. The cap at 0.49 keeps the lower
    // quantile below the upper one.
    const double q = std::clamp(prof.sensitivity / 10.0, 0.0, 0.49);
    for (std::size_t i = 0; i < traces.size(); ++i) {
      auto& s = traces[i].samples;
      double lo = clo, range = std::max(chi - clo, 1e-9);
      if (prof.normalization == NormalizationMode::Individual) {
        lo = quantile_linear(s, scratch, q);
        range = std::max(quantile_linear(s, scratch, 1.0 - q) - lo, 1e-9);
      }
      // A flat trace scaled by its own range ends at -0.5, not at 0: x - lo is 0 and only the
      // shift remains.
      for (double& x : s) x = (x - lo) / range - 0.5;
      const double offset = static_cast<double>(traces.size() - 1 - i);
      for (std::size_t k = 0; k < s.size(); ++k) {
        const auto& c = traces[i].contact;
        if (prof.gate_by_contact && c)
          s[k] = (k < c->size() ? (*c)[k] : 1.0) * (prof.scale * s[k]) + offset;
        else
          s[k] = prof.scale * s[k] + offset;
      }
    }
    const std::size_t n = w.times.size();
    // At 250 Hz a 4 s window asks for 1000 samples and a 5 s window for 1250. Taking the maximum
    // means that a window longer than the target is shown whole and never cut.
    const std::size_t target =
        std::max<std::size_t>(n, static_cast<std::size_t>(std::llround(w.srate * prefs.window_sec)));
    if (live && target == n) {
      const std::uint64_t key = 1;  // one stream, one tab, one window length per run
      if (sweep.sweep_key != key) {
        sweep = signal::SweepState{key, 0, w.total_samples};
      } else {
        // With phase 990, 37 new samples and a length of 1000 the new phase is 27. Rotating right
        // by 27 puts the newest sample at index 26 and the oldest right after it, where the next
        // samples will be written.
        sweep.sweep_phase = (sweep.sweep_phase + (w.total_samples - sweep.total_samples) % n) % n;
        sweep.total_samples = w.total_samples;
        rotate_traces_right(traces, sweep.sweep_phase);
      }
      o.rotation = sweep.sweep_phase;
    } else {
      // Pausing or a window that is too short forgets the sweep, so the next full live frame
      // starts again at phase 0.
      sweep = signal::SweepState{};
    }
    if (n < target) {
      o.pad = target - n;
      for (auto& t : traces) left_pad_nan(t.samples, o.pad);
    }
    for (auto& t : traces) o.traces.push_back(std::move(t.samples));
    return o;
  }
};

// Stricter than ==: it tells 0.0 from -0.0, and it accepts a NaN as equal to the same NaN, which
// padded and damaged traces need.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// Live frames with few, no and many new samples, a pause, and a change of every setting that feeds
// the display: each frame shows exactly what the steps run one after another give. A changed band
// must not reuse the running filter's rows, a changed scale or sensitivity must rescale them.
TEST(Pipeline, EveryFrameEqualsTheStepsRunOneAfterAnother) {
  const double srate = 250.0;
  const std::size_t len = 1000;
  auto x = make_stream(3, 6000, 9);
  // The sample comes into view only after the jump of 1500, when the window covers samples 1844 to
  // 2843. From then on the frames also check how a NaN passes through filtering, scaling and the
  // extremes.
  x[1][2500] = std::numeric_limits<double>::quiet_NaN();
  Viewer v;
  v.s.prefs.dynamics = DynamicsMode::Stable;
  v.s.prefs.window_sec = 4.0;
  v.prof.filter_enabled = true;
  v.prof.notch_enabled = true;
  StepByStep ref;
  struct Frame {
    std::size_t advance;
    bool live;
    std::function<void(Viewer&)> change;
  };
  auto none = [](Viewer&) {};
  // A change is made before its frame and stays in force, so later frames run with all earlier
  // changes combined. A frame with no advance repeats the sample count in a new window object; a
  // frame with a change and new samples must handle both at once.
  const std::vector<Frame> frames = {
      {0, true, none},
      {10, true, none},
      {0, true, none},
      {37, true, [](Viewer& w) { w.prof.filter_high = 30.0; }},
      {5, true, none},
      {8, true, [](Viewer& w) { w.prof.scale = 2.5; }},
      {8, true, [](Viewer& w) { w.prof.sensitivity = 1.3; }},
      {3, true, [](Viewer& w) { w.prof.normalization = NormalizationMode::Common; }},
      {3, true, [](Viewer& w) { w.prof.show_psd = true; }},
      {12, true, [](Viewer& w) { w.s.prefs.hidden_channels = {"s|EEG|C1"}; }},
      {12, true, [](Viewer& w) { w.prof.gate_by_contact = true; }},
      {0, false, none},
      {20, false, [](Viewer& w) { w.prof.filter_low = 2.0; }},
      {20, true, [](Viewer& w) { w.prof.show_psd = false; }},
      {6, true, [](Viewer& w) { w.prof.notch_enabled = false; }},
      {1500, true, none},  // more than a window: filtered anew
      {9, true, [](Viewer& w) { w.prof.filter_enabled = false; }},
      {9, true, [](Viewer& w) { w.prof.filter_enabled = true; }},
      {5, true, [](Viewer& w) { w.s.prefs.window_sec = 5.0; }},  // a short window: NaN in front
      {5, true, [](Viewer& w) { w.s.prefs.window_sec = 4.0; }},
      {4, true, none},
  };
  // The start has to be at least len so that the first window is full; the advances add up to an
  // end of 2876, well inside the 6000 samples.
  std::size_t end = 1200;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    end += frames[f].advance;
    frames[f].change(v);
    auto traces = window_of(x, end, len);
    // Covers half the window with a factor of 0.25. Once gating is on, the trace counts as gated
    // because the mean is 0.25, the first 500 samples are shrunk and the rest keep the factor 1.
    traces[0].contact = std::vector<double>(len / 2, 0.25);
    auto w = window_with(traces, srate, end, static_cast<double>(end) / srate);
    // The reference receives the changed settings too but has its own filter, cache and sweep
    // state, so it cannot pick up an error from the pipeline's shared work.
    const auto want = ref.run(*w, v.prof, v.s.prefs, frames[f].live);
    const auto& got = v.run(w, frames[f].live);
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_EQ(got.traces.size(), want.traces.size());
    for (std::size_t i = 0; i < want.traces.size(); ++i) {
      EXPECT_TRUE(same_bits(got.traces[i].samples, want.traces[i])) << "trace " << i;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.peak_to_peak[i]), std::bit_cast<std::uint64_t>(want.ptp[i]));
    }
    ASSERT_EQ(got.spectrum.has_value(), want.spectrum.has_value());
    if (want.spectrum) {
      for (std::size_t i = 0; i < want.spectrum->size(); ++i)
        EXPECT_TRUE(same_bits((*got.spectrum)[i].samples, (*want.spectrum)[i])) << "spectrum " << i;
    }
    EXPECT_EQ(got.sweep_rotation, want.rotation);
    EXPECT_EQ(got.nan_prefix, want.pad);
  }
}

// A live sweep whose extremes stay put (two spikes inside every window) rescales only the new
// samples; each such frame must still equal the steps run one after another, and its record must
// differ from the one before only where it says.
TEST(Pipeline, RecordsBuiltFromTheLastOneRescaleOnlyTheNewSamples) {
  const double srate = 250.0;
  const std::size_t len = 1000;
  auto x = make_stream(3, 4000, 5);
  // Both spikes lie between samples 500 and 1684, the first window's start and the last window's
  // end, and every window contains them. As long as a trace's range stays the same, samples
  // already scaled remain valid to the last bit.
  for (auto& c : x) {
    c[1450] = 5000.0;
    c[1460] = -5000.0;
  }
  Viewer v;
  v.s.prefs.dynamics = DynamicsMode::Stable;
  v.s.prefs.window_sec = 4.0;
  v.prof.filter_enabled = true;
  v.prof.notch_enabled = true;
  StepByStep ref;
  struct Frame {
    std::size_t advance;
    std::function<void(Viewer&)> change;
  };
  auto none = [](Viewer&) {};
  std::vector<Frame> frames;
  // Frames bring 1 to 11 new samples, and those with f % 7 == 3 bring none, so the changed stretch
  // also takes on length 0 and wraps around the end of the sweep at different places.
  for (std::size_t f = 0; f < 40; ++f) frames.push_back({f % 7 == 3 ? 0 : 1 + f % 11, none});
  frames[12].change = [](Viewer& w) { w.prof.scale = 2.0; };
  frames[18].change = [](Viewer& w) { w.prof.gate_by_contact = true; };
  frames[20].change = [](Viewer& w) { w.prof.gate_by_contact = false; };
  frames[26].change = [](Viewer& w) { w.s.prefs.window_sec = 5.0; };  // NaN in front, no sweep
  frames[30].change = [](Viewer& w) { w.s.prefs.window_sec = 4.0; };
  std::size_t end = 1500, partial_frames = 0;
  std::vector<std::vector<double>> before;
  std::uint64_t before_generation = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    end += frames[f].advance;
    frames[f].change(v);
    auto traces = window_of(x, end, len);
    // A mean of exactly 0.5 is not below one half, so the trace is not gated; with gating on, its
    // samples are only halved.
    traces[0].contact = std::vector<double>(len, 0.5);
    auto w = window_with(traces, srate, end, static_cast<double>(end) / srate);
    const auto want = ref.run(*w, v.prof, v.s.prefs, true);
    const auto& got = v.run(w, true);
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_EQ(got.traces.size(), want.traces.size());
    bool any = false;
    for (std::size_t i = 0; i < want.traces.size(); ++i) {
      const auto& ys = got.traces[i].samples;
      EXPECT_TRUE(same_bits(ys, want.traces[i])) << "trace " << i;
      if (!got.partial[i]) continue;
      any = true;
      // The changed range is only valid against one particular record. A reader holding any other
      // generation has to take the samples over in full.
      ASSERT_EQ(got.previous_generation, before_generation);
      ASSERT_EQ(before[i].size(), ys.size());
      // Positions of the changed range count from the first real sample, after the NaN prefix.
      const std::size_t n = ys.size() - got.nan_prefix;
      for (std::size_t j = 0; j < n; ++j) {
        // The changed stretch is a ring segment. With n = 1000, changed_from = 995 and
        // changed_count = 10, indexes 995 to 999 and 0 to 4 are inside: j = 3 gives 8, which is
        // below 10, and j = 5 gives 10, which is not. Adding n first keeps the unsigned
        // subtraction from going below zero.
        const bool changed = (j + n - got.changed_from) % n < got.changed_count;
        if (!changed) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(ys[got.nan_prefix + j]),
                    std::bit_cast<std::uint64_t>(before[i][got.nan_prefix + j]))
              << "trace " << i << " at " << j;
        }
      }
    }
    partial_frames += any;
    // The samples are copied because the next run may reuse the record's storage, and the
    // comparison needs the values as they were in this frame.
    before.clear();
    for (const auto& t : got.traces) before.push_back(t.samples);
    before_generation = got.generation;
  }
  // Most frames follow the last one; the scale, gate and window changes do not.
  EXPECT_GE(partial_frames, 20u);
}

// Windows long enough for the kept per-block extremes of the live rows: every frame must equal the
// steps run in order while blocks are added and dropped, the rows are filtered anew (a jump of more
// than a window, a changed band) and a trace is all zeros (equal zeros are taken in order).
TEST(Pipeline, KeptBlockExtremesEqualAFullPassEveryFrame) {
  const double srate = 250.0;
  // 3000 samples are the 12 s set below at 250 Hz, so the window is full and every live frame
  // sweeps.
  const std::size_t len = 3000;
  auto x = make_stream(3, 16000, 3);
  std::fill(x[2].begin(), x[2].end(), 0.0);
  x[0][4100] = std::numeric_limits<double>::quiet_NaN();
  // The spike is first in view at end 8520 and has left by 9229. When the block holding it goes,
  // the extremes must shrink again; a running maximum that only grows would fail here.
  x[1][6000] = 900.0;  // an extreme that enters, stays a while, then leaves
  Viewer v;
  v.s.prefs.dynamics = DynamicsMode::Stable;
  v.s.prefs.window_sec = 12.0;
  v.prof.filter_enabled = true;
  v.prof.notch_enabled = true;
  StepByStep ref;
  // The 3500 is more than the window, so no sample of the previous frame remains and the rows are
  // filtered from the start. The other steps range from none to 2000 new samples and all leave
  // some overlap.
  const std::size_t advances[] = {0, 7, 300, 512, 1, 0, 600, 3500, 9, 700, 800, 40, 2000, 5, 1100, 13};
  std::size_t end = 3600;
  for (std::size_t f = 0; f < std::size(advances); ++f) {
    end += advances[f];
    if (f == 9) v.prof.filter_high = 35.0;
    auto traces = window_of(x, end, len);
    auto w = window_with(traces, srate, end, static_cast<double>(end) / srate);
    const auto want = ref.run(*w, v.prof, v.s.prefs, true);
    const auto& got = v.run(w, true);
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_EQ(got.traces.size(), want.traces.size());
    for (std::size_t i = 0; i < want.traces.size(); ++i) {
      EXPECT_TRUE(same_bits(got.traces[i].samples, want.traces[i])) << "trace " << i;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.peak_to_peak[i]), std::bit_cast<std::uint64_t>(want.ptp[i]))
          << "trace " << i;
    }
  }
  // Confirms that the blocks were in use; otherwise the frames could agree without the kept
  // extremes having been tested.
  EXPECT_FALSE(v.s.runtime.causal.blocks.empty());
}

TEST(PipelineKey, ChangingAnyOneSettingChangesTheKey) {
  DisplaySettings base;
  base.stream_key = "s";
  base.tab = "EEG";
  base.window_sec = 10.0;
  base.following_live = false;
  base.paused_end = 40.0;
  base.flow_reference_time = 40.0;
  const std::uint64_t k0 = display_key(base);
  // A copy of the settings has the same key, so the key depends on values and not on where the
  // strings are stored.
  EXPECT_EQ(display_key(DisplaySettings(base)), k0);
  using Change = std::function<void(DisplaySettings&)>;
  const std::vector<std::pair<const char*, Change>> cases = {
      {"normalization", [](auto& s) { s.profile.normalization = NormalizationMode::Common; }},
      {"sensitivity", [](auto& s) { s.profile.sensitivity = 1.0; }},
      {"scale", [](auto& s) { s.profile.scale = 2.0; }},
      {"filter_enabled", [](auto& s) { s.profile.filter_enabled = !s.profile.filter_enabled; }},
      {"filter_low", [](auto& s) { s.profile.filter_low = 2.0; }},
      {"filter_high", [](auto& s) { s.profile.filter_high = 30.0; }},
      {"notch_enabled", [](auto& s) { s.profile.notch_enabled = !s.profile.notch_enabled; }},
      {"notch_freq", [](auto& s) { s.profile.notch_freq = 60.0; }},
      {"atar_enabled", [](auto& s) { s.profile.atar_enabled = !s.profile.atar_enabled; }},
      {"atar.mode", [](auto& s) { s.profile.atar.mode = AtarMode::Elim; }},
      {"atar.beta", [](auto& s) { s.profile.atar.beta = 0.3; }},
      {"atar.k1_scale", [](auto& s) { s.profile.atar.k1_scale = 1.5; }},
      {"atar.k2_ratio", [](auto& s) { s.profile.atar.k2_ratio = 3.0; }},
      {"atar.window_sec", [](auto& s) { s.profile.atar.window_sec = 4.0; }},
      {"atar.ipr_low", [](auto& s) { s.profile.atar.ipr_low = 20.0; }},
      {"atar.ipr_high", [](auto& s) { s.profile.atar.ipr_high = 80.0; }},
      {"atar.wavelet",
       [](auto& s) { s.profile.atar.wavelet = tavrin::wavelet::Wavelet::at(kDefaultWaveletIndex + 1); }},
      {"atar.max_level set", [](auto& s) { s.profile.atar.max_level = 0; }},
      {"atar.control_c", [](auto& s) { s.profile.atar.control_c = 50.0; }},
      {"atar.bf", [](auto& s) { s.profile.atar.bf = 3.0; }},
      {"atar.gf", [](auto& s) { s.profile.atar.gf = 0.5; }},
      {"gate_by_contact", [](auto& s) { s.profile.gate_by_contact = !s.profile.gate_by_contact; }},
      {"show_psd", [](auto& s) { s.profile.show_psd = !s.profile.show_psd; }},
      {"dynamics", [](auto& s) { s.dynamics = DynamicsMode::Flow; }},
      {"window_sec", [](auto& s) { s.window_sec = 5.0; }},
      {"stream_key", [](auto& s) { s.stream_key = "t"; }},
      {"tab", [](auto& s) { s.tab = "EOG"; }},
      {"following_live", [](auto& s) { s.following_live = true; }},
      {"cleaning", [](auto& s) { s.cleaning = true; }},
      {"paused_end", [](auto& s) { s.paused_end = 41.0; }},
      {"flow_reference_time", [](auto& s) { s.flow_reference_time = 39.0; }},
      // Neighbouring texts and signed zeros must not fold into one key.
      {"stream and tab split elsewhere",
       [](auto& s) {
         // Put end to end, both pairs read sEEG. The key must therefore mark where one text stops
         // and the next begins.
         s.stream_key = "sE";
         s.tab = "EG";
       }},
      {"negative zero sensitivity", [](auto& s) { s.profile.sensitivity = -0.0; }},
  };
  std::vector<std::uint64_t> seen = {k0};
  for (const auto& [name, change] : cases) {
    DisplaySettings s = base;
    change(s);
    const std::uint64_t k = display_key(s);
    EXPECT_NE(k, k0) << name;
    EXPECT_EQ(display_key(s), k) << name;
    seen.push_back(k);
  }
  // Comparing with the base key is not enough: scale and filter_low are both set to 2.0, for
  // example, and would collide if the key ignored which field a value belongs to. After sorting,
  // equal keys would be neighbours.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // The max level's value counts once it is set.
  DisplaySettings a = base, b = base;
  a.profile.atar.max_level = 1;
  b.profile.atar.max_level = 2;
  EXPECT_NE(display_key(a), display_key(b));
}

TEST(PipelineKey, SettingsTakenFromTheInput) {
  Viewer v;
  v.s.prefs.window_sec = 7.0;
  v.prof.atar_enabled = true;
  auto w = window_with({trace("A", {1, 2, 3})}, 250, 3, 40.0);
  const auto of = [&](bool live, bool dev, double flow_ref) {
    return display_settings(PipelineInput{w, "s", "EEG", v.prof, v.s.prefs, live, dev, flow_ref});
  };
  // Cleaning is true here because the profile enables it, the tab is EEG and the second flag is
  // set; the live call below leaves that flag off and gets false.
  const DisplaySettings paused = of(false, true, 12.5);
  EXPECT_EQ(paused.profile, v.prof);
  EXPECT_EQ(paused.dynamics, DynamicsMode::Flow);
  EXPECT_EQ(paused.window_sec, 7.0);
  EXPECT_EQ(paused.stream_key, "s");
  EXPECT_EQ(paused.tab, "EEG");
  EXPECT_FALSE(paused.following_live);
  EXPECT_TRUE(paused.cleaning);
  EXPECT_EQ(paused.paused_end, 40.0);
  EXPECT_EQ(paused.flow_reference_time, 12.5);
  // Following the live edge, a new window is told apart by its source, not by its end.
  EXPECT_EQ(of(true, false, 0.0).paused_end, 0.0);
  EXPECT_FALSE(of(true, false, 0.0).cleaning);
}

TEST(PipelineKey, AReusedRecordFollowsTheFlowReference) {
  Viewer v;
  auto w = window_with({trace("A", {1, 2, 3})}, 250, 3, 40.0);
  // Returns a copy of the axis. The second run uses the same window and caches, so a reference to
  // the first result could already show the shifted times.
  const auto run = [&](double flow_ref) {
    PipelineInput in{w, "s", "EEG", v.prof, v.s.prefs, false, false, flow_ref};
    return (*run_pipeline(in, v.s.runtime, v.s.caches, v.s.scratch)->time_axis);
  };
  const std::vector<double> first = run(0.0);
  const std::vector<double> shifted = run(1.0);
  ASSERT_EQ(shifted.size(), first.size());
  // Exact equality holds because the first run subtracts 0 and so returns the stamps themselves;
  // the second performs the same subtraction of 1.0 as the expected value. Shifting an axis that
  // had already been shifted would not be this exact in general.
  for (std::size_t k = 0; k < first.size(); ++k) EXPECT_EQ(shifted[k], first[k] - 1.0) << k;
}
