// The live route of a stream that lies about its rate, from the poller's batches through the buffer,
// the window, the display pipeline and the plot's envelopes: what each frame holds is bounded by the
// samples present in a window, never by the rate the stream claims (1024 channels claiming
// 99 999 Hz while sending 250 Hz once copied the whole buffer, twice, every frame).
#include "backend/db_poller/live_buffers.hpp"
#include "state/lock.hpp"
#include "ui/views/viewer/sections/layout.hpp"
#include "viewer/fetch.hpp"
#include "viewer/signal/pipeline.hpp"
#include "viewer/types.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace plexa;
using namespace plexa::viewer;
namespace helpers = plexa::backend::db_poller::live_buffers;

namespace {

std::size_t bytes(const std::vector<double>& v) { return v.capacity() * sizeof(double); }

std::size_t bytes(const std::vector<ChannelTrace>& traces) {
  std::size_t n = 0;
  for (const auto& t : traces) {
    n += bytes(t.samples);
    if (t.contact) n += bytes(*t.contact);
    if (t.clean) n += bytes(*t.clean);
  }
  return n;
}

std::size_t bytes(const WindowData& w) {
  std::size_t n = bytes(w.times) + bytes(w.motion);
  for (const auto& [name, traces] : w.tabs) n += bytes(traces);
  for (const auto& [name, ctx] : w.contexts)
    for (const auto& c : ctx) n += bytes(c.before) + bytes(c.after);
  return n;
}

// Everything the viewer keeps besides the buffer: its windows, the pipeline's record, rows and
// scratch, and the plot's envelopes.
std::size_t viewer_bytes(const ViewerSettings& s, const SharedWindow& shown) {
  std::size_t n = shown ? bytes(*shown) : 0;
  const auto& c = s.caches;
  if (c.live.window && c.live.window != shown) n += bytes(*c.live.window);
  if (c.history.window && c.history.window != shown) n += bytes(*c.history.window);
  if (const auto& p = c.prepared.prepared) {
    n += bytes(p->traces);
    if (p->spectrum) n += bytes(*p->spectrum);
    if (p->time_axis) n += bytes(*p->time_axis);
  }
  for (const auto& r : s.runtime.causal.rows) n += bytes(r);
  for (const auto& r : c.paused_filter.rows) n += bytes(r);
  n += bytes(s.scratch.traces) + bytes(s.scratch.quantile) + bytes(s.scratch.quality);
  for (const auto& [k, e] : c.envelopes) n += e.capacity() * sizeof(e[0]);
  return n;
}

// 1024 channels sending 250 Hz for two and a half minutes, claiming `claimed`, frame by frame through
// the whole route; each frame's bytes are checked against the samples it shows.
void drive_the_route(double claimed) {
  constexpr std::size_t kChannels = 1024;
  constexpr double kReal = 250.0, kW = 10.0;
  constexpr std::size_t kPerFrame = 125;    // half a second of real samples
  constexpr std::size_t kFrames = 2 * 150;  // two and a half minutes
  auto shared = state::make_state();
  std::vector<std::string> names, types(kChannels, "EEG"), units(kChannels, "uV");
  for (std::size_t c = 0; c < kChannels; ++c) names.push_back(fmt::format("E{}", c + 1));
  helpers::ActiveDeviceInfo dev{std::make_shared<const std::string>("liar"),
                                std::make_shared<const std::vector<std::string>>(names),
                                std::make_shared<const std::vector<std::string>>(types),
                                std::make_shared<const std::vector<std::string>>(units),
                                kChannels,
                                claimed};
  ViewerSettings s;
  s.runtime.selected_stream = "liar";
  s.prefs.window_sec = kW;
  s.prefs.dynamics = DynamicsMode::Stable;
  fetch::FetchRuntime rt;
  // What a window of the real samples takes, and a constant for the rest (labels, keys, blocks).
  const std::size_t window_bytes = static_cast<std::size_t>(kW * kReal) * (kChannels + 1) * sizeof(double);
  const std::size_t constant = std::size_t{16} << 20;
  std::size_t sent = 0, most = 0;
  for (std::size_t frame = 0; frame < kFrames; ++frame) {
    std::vector<helpers::BatchEntry> batch(1);
    batch[0].device = dev;
    batch[0].data.resize(kChannels * kPerFrame);
    batch[0].time.resize(kPerFrame);
    for (std::size_t k = 0; k < kPerFrame; ++k) {
      const std::size_t i = sent + k;
      batch[0].time[k] = 500.0 + static_cast<double>(i) / kReal;
      for (std::size_t c = 0; c < kChannels; ++c)
        batch[0].data[c * kPerFrame + k] = 20.0 * std::sin(2 * M_PI * 10.0 * static_cast<double>(i) / kReal + c);
    }
    sent += kPerFrame;
    std::size_t held = 0;
    {
      auto g = state::write_state(shared);
      helpers::apply_sample_batch(*g, batch);
      held = helpers::held_bytes(*g);
    }
    auto r = fetch::fetch_window(shared, s, rt, std::nullopt);
    ASSERT_TRUE(r.window);
    signal::PipelineInput in{r.window, "liar", "EEG", r.profile, s.prefs, true, false};
    const auto* p = signal::run_pipeline(in, s.runtime, s.caches, s.scratch);
    ASSERT_TRUE(p);
    // The plot: one envelope per trace, as the scope draws them.
    const std::vector<double>& xs = *p->time_axis;
    namespace layout = ui::views::viewer::sections::layout;
    layout::pixel_buckets(xs, -kW - 0.05, 0.05, 1000.0f, s.caches.envelope_buckets);
    for (std::size_t i = 0; i < p->traces.size(); ++i)
      layout::envelope_points(xs, p->traces[i].samples, s.caches.envelope_buckets,
                              s.caches.envelopes[std::to_string(i)]);
    // The buffer holds the samples sent (in whole blocks), the viewer a few windows of them.
    const std::size_t data = sent * (kChannels + 1) * sizeof(double);
    ASSERT_LE(held, data + (kChannels + 1) * 4096 + constant) << "frame " << frame;
    const std::size_t viewer = viewer_bytes(s, r.window);
    most = std::max(most, viewer);
    ASSERT_LE(viewer, 6 * window_bytes + constant) << "frame " << frame << ", " << sent << " samples sent";
    // The window is cut by the rate the stamps show and says so.
    if (sent >= 4096) {
      if (claimed != kReal) {
        ASSERT_EQ(r.claimed_srate, claimed);
      } else {
        ASSERT_FALSE(r.claimed_srate);
      }
      ASSERT_DOUBLE_EQ(r.srate, kReal);
      ASSERT_EQ(r.window->times.size(), static_cast<std::size_t>(kW * kReal));
    }
  }
  testing::Test::RecordProperty("most_viewer_bytes", static_cast<int>(most >> 20));
}

}  // namespace

TEST(LyingRateRoute, EveryFrameHoldsWhatAWindowOfTheRealSamplesNeeds) { drive_the_route(99'999.0); }

// The same stream claimed honestly once held 6.5 times its data on the viewer.
TEST(LyingRateRoute, AnHonestStreamHoldsAsLittle) { drive_the_route(250.0); }
