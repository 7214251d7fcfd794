// The Stable sweep's empty part costs what the window holds, not what a stream claims: a few samples
// announced at a high rate on many channels are drawn at their places without channels × rate ×
// window seconds of padding.
#include "viewer/signal/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace plexa::viewer;
using namespace plexa::viewer::signal;

namespace {

// NaN samples of the empty part over all rows that need no samples of the window behind them.
constexpr std::size_t kPadAllowance = std::size_t{1} << 22;

SharedWindow window_of(std::size_t channels, std::size_t n, double srate, double end = 50.0) {
  auto w = std::make_shared<WindowData>();
  for (std::size_t i = 0; i < n; ++i) w->times.push_back(end - static_cast<double>(n - 1 - i) / srate);
  w->srate = srate;
  w->total_samples = n;
  w->end = end;
  std::vector<ChannelTrace> traces(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    traces[c].label = fmt::format("C{}", c);
    traces[c].unit = "uV";
    traces[c].samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) traces[c].samples[i] = std::sin(0.3 * static_cast<double>(i + c));
  }
  w->tabs.emplace_back("EEG", std::move(traces));
  return w;
}

TEST(StablePadding, SizedByTheSamplesPresentNotTheClaimedRate) {
  struct Case {
    std::size_t channels, n;
    double srate;
    bool exact;  // the whole empty part is materialised, as for an ordinary stream
  };
  const Case cases[] = {
      {1024, 10, 99'999, false}, {4096, 10, 100'000, false}, {64, 10, 100'000, false},
      {2, 3, 100'000, true},     {8, 300, 250, true},        {64, 1000, 2000, true},
  };
  const double ws = 10.0;
  for (const auto& c : cases) {
    for (bool live : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.channels << " ch x " << c.n << " at " << c.srate << " Hz, live " << live);
      ViewerSettings s;
      ModalityProfile prof;
      prof.filter_enabled = false;
      prof.notch_enabled = false;
      prof.gate_by_contact = false;
      s.prefs.dynamics = DynamicsMode::Stable;
      s.prefs.window_sec = ws;
      PipelineInput in{window_of(c.channels, c.n, c.srate), "s", "EEG", prof, s.prefs, live, false};
      const PreparedTraces* p = run_pipeline(in, s.runtime, s.caches, s.scratch);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->traces.size(), c.channels);
      const std::size_t target = static_cast<std::size_t>(std::round(c.srate * ws));
      // What the frame materialised, in samples.
      std::size_t touched = 0;
      for (const auto& t : p->traces) {
        ASSERT_EQ(t.samples.size(), p->nan_prefix + c.n);
        touched += t.samples.size();
      }
      EXPECT_LE(touched, kPadAllowance + c.channels * c.n);
      EXPECT_EQ(p->nan_prefix == target - c.n, c.exact) << p->nan_prefix;
      ASSERT_GE(p->nan_prefix, 1u);
      const auto& axis = *p->time_axis;
      ASSERT_EQ(axis.size(), p->nan_prefix + c.n);
      EXPECT_DOUBLE_EQ(axis.front(), -ws);
      for (std::size_t k = 1; k < axis.size(); ++k) ASSERT_LE(axis[k - 1], axis[k]) << k;
      // Each sample present sits at its stamp, the last at the window's end.
      const auto& w = *in.window;
      for (std::size_t k = 0; k < c.n; ++k) EXPECT_DOUBLE_EQ(axis[p->nan_prefix + k], w.times[k] - w.end);
      for (std::size_t k = 0; k < p->nan_prefix; ++k) ASSERT_TRUE(std::isnan(p->traces[0].samples[k])) << k;
      EXPECT_FALSE(std::isnan(p->traces[0].samples[p->nan_prefix]));
    }
  }
}

}  // namespace
