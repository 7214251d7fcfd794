// What a poll cycle does to the live buffers and marker lists.
#include "backend/db_poller/live_buffers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <limits>
#include <numeric>

namespace h = plexa::backend::db_poller::live_buffers;
using nlohmann::json;

namespace {
h::ActiveDeviceInfo device(std::size_t n, double srate, std::vector<std::string> names = {}) {
  if (names.empty())
    for (std::size_t i = 0; i < n; ++i) names.push_back(fmt::format("C{}", i));
  return {std::make_shared<const std::string>("dev"),
          std::make_shared<const std::vector<std::string>>(names),
          std::make_shared<const std::vector<std::string>>(n, "EEG"),
          std::make_shared<const std::vector<std::string>>(n, "uV"),
          n,
          srate};
}
h::BatchEntry block(const h::ActiveDeviceInfo& d, std::size_t k, double t0, double dt = 1.0) {
  h::BatchEntry e{d, std::vector<double>(d.channels_count * k), std::vector<double>(k)};
  std::iota(e.data.begin(), e.data.end(), 0.0);
  for (std::size_t i = 0; i < k; ++i) e.time[i] = t0 + static_cast<double>(i) * dt;
  return e;
}
void append(plexa::state::AppState& s, h::BatchEntry e, std::size_t budget = h::kBufferBudget) {
  std::vector<h::BatchEntry> b;
  b.push_back(std::move(e));
  h::apply_sample_batch(s, b, budget);
}
}  // namespace

TEST(ActiveList, ChannelListsAndMarkers) {
  auto l = h::build_active_list(json::parse(R"({
    "a": {"channels": [], "active_channel_names": ["x", "y"], "srate": 250},
    "b": {"channels_count": 4},
    "c": {"channels_count": 2, "channels": ["p", "q", "r"], "srate": 1.5},
    "d": {"channels_count": -3},
    "e": {"srate": 0, "channels_type": ["Marker", "MARKER"]},
    "f": {"srate": 0, "channels_type": ["eeg"]},
    "g": 5
  })"));
  ASSERT_EQ(l->size(), 5u);
  EXPECT_EQ(*(*l)[0].channel_names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*(*l)[1].channel_names, (std::vector<std::string>{"CH1", "CH2", "CH3", "CH4"}));
  EXPECT_EQ(*(*l)[1].channel_types, (std::vector<std::string>(4, "Unknown")));
  EXPECT_EQ(*(*l)[1].channel_units, (std::vector<std::string>(4, "unknown")));
  EXPECT_EQ((*l)[2].channels_count, 3u);
  EXPECT_DOUBLE_EQ((*l)[2].srate, 1.5);
  EXPECT_EQ(*(*l)[3].stream_key, "e");
  EXPECT_TRUE((*l)[3].is_marker());
  EXPECT_FALSE((*l)[4].is_marker());
  EXPECT_EQ(h::buffer_capacity((*l)[4].srate), 150000u);
}

// Counts the backend claims are checked before they size anything; the other devices stay.
TEST(ActiveList, AbsurdChannelCountsSkipOnlyTheirRecord) {
  const std::string huge_names = [] {
    std::string s = "[";
    for (std::size_t i = 0; i <= h::kMaxChannels; ++i) s += (i ? ",\"c\"" : "\"c\"");
    return s + "]";
  }();
  struct Case {
    const char* what;
    std::string record;
  };
  const Case cases[] = {
      {"int64 max", R"({"channels_count": 9223372036854775807, "channels": ["a"]})"},
      {"uint64 max", R"({"channels_count": 18446744073709551615})"},
      {"one past the cap", fmt::format(R"({{"channels_count": {}}})", h::kMaxChannels + 1)},
      {"names past the cap", fmt::format(R"({{"channels": {}}})", huge_names)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = h::build_active_list(
        json::parse(R"({"ok": {"channels": ["Fz", "Cz"], "srate": 250}, "bad": )" + c.record + "}"));
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ(*(*l)[0].stream_key, "ok");
    EXPECT_EQ((*l)[0].channels_count, 2u);
  }
  auto at_cap = h::build_active_list(json::parse(fmt::format(R"({{"d": {{"channels_count": {}}}}})", h::kMaxChannels)));
  ASSERT_EQ(at_cap->size(), 1u);
  EXPECT_EQ((*at_cap)[0].channel_names->size(), h::kMaxChannels);
}

// A data stream whose rate no source delivers is left out (so never buffered); marker streams
// carry no rate of their own.
TEST(ActiveList, RatesOutsideWhatSourcesDeliverSkipTheirRecord) {
  struct Case {
    const char* record;
    bool kept;
  };
  const Case cases[] = {
      {R"({"channels_count": 2, "srate": 1e300})", false}, {R"({"channels_count": 2, "srate": 100000.5})", false},
      {R"({"channels_count": 2, "srate": -250})", false},  {R"({"channels_count": 2, "srate": 100000})", true},
      {R"({"channels_count": 2, "srate": 0})", true},      {R"({"channels_type": ["Marker"], "srate": -1})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto l = h::build_active_list(
        json::parse(std::string(R"({"ok": {"channels": ["Fz"], "srate": 250}, "x": )") + c.record + "}"));
    ASSERT_EQ(l->size(), c.kept ? 2u : 1u);
    EXPECT_EQ(*(*l)[0].stream_key, "ok");
  }
}

TEST(ActiveList, ParseStringList) {
  auto v = json::parse(R"(["a", 1, "b", null])");
  EXPECT_EQ(h::parse_string_list(&v), (std::vector<std::string>{"a", "b"}));
  auto o = json::parse(R"({"a": "b"})");
  EXPECT_TRUE(h::parse_string_list(&o).empty());
  EXPECT_TRUE(h::parse_string_list(nullptr).empty());
}

TEST(SignalBuffers, Capacity) {
  EXPECT_EQ(h::buffer_capacity(250), 75000u);
  EXPECT_EQ(h::buffer_capacity(1), 500u);
  EXPECT_EQ(h::buffer_capacity(0), 150000u);
  EXPECT_EQ(h::buffer_capacity(-1), 150000u);
  EXPECT_EQ(h::buffer_capacity(std::nan("")), 150000u);
}

// A claimed rate far above the real one sizes nothing: the buffer keeps the last 300 s of the time
// stamps it holds (up to 375 s before it is cut), so its memory follows the samples that arrived.
TEST(SignalBuffers, HeldTimeSpanBoundsAnOverclaimedStream) {
  plexa::state::AppState s;
  auto d = device(4, 99'999);  // real data at 60 Hz
  double t = 0;
  std::size_t most = 0;
  for (int i = 0; i < 1000; ++i, t += 1.0) {
    append(s, block(d, 60, t, 1.0 / 60));
    const auto& b = s.live.signal_buffers.at("dev");
    EXPECT_LE(b.timestamps.back() - b.timestamps.front(), h::kHeldSeconds * 1.25);
    most = std::max(most, h::held_bytes(s));
  }
  const auto& b = s.live.signal_buffers.at("dev");
  EXPECT_GE(b.timestamps.back() - b.timestamps.front(), h::kHeldSeconds - 1.0);
  // 375 s x 60 Hz x 5 columns of doubles, with a block of slack per column and the kept blocks.
  EXPECT_LE(most, 2 * (375 * 60 + 2 * 512) * 5 * sizeof(double));
  EXPECT_EQ(b.total_samples, 60'000u);
}

// Stamps that never advance (or go back) leave the time rule nothing to cut: all buffers together
// stay within the byte budget, and the largest gives up its oldest samples first.
TEST(SignalBuffers, ByteBudgetBoundsAllBuffersTogether) {
  constexpr std::size_t kBudget = std::size_t{8} << 20;
  plexa::state::AppState s;
  auto small = device(2, 250);
  auto hog = device(64, 100'000);
  hog.stream_key = std::make_shared<const std::string>("hog");
  append(s, block(small, 500, 0.0, 1.0 / 250), kBudget);
  for (int i = 0; i < 200; ++i) {
    append(s, block(hog, 1000, i % 2 ? 5.0 : 4.0, 0.0), kBudget);
    ASSERT_LE(h::held_bytes(s), kBudget) << "after block " << i;
  }
  EXPECT_EQ(s.live.signal_buffers.at("dev").timestamps.size(), 500u) << "the small stream keeps its samples";
  EXPECT_GT(s.live.signal_buffers.at("hog").timestamps.size(), 0u);
  EXPECT_EQ(s.live.signal_buffers.at("hog").total_samples, 200'000u);
}

TEST(SignalBuffers, ChannelMajorBlockAppends) {
  plexa::state::AppState s;
  auto d = device(3, 250);
  append(s, block(d, 10, 100.0));
  const auto& b = s.live.signal_buffers.at("dev");
  ASSERT_EQ(b.samples.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(b.samples[c][i], static_cast<double>(c * 10 + i));
  EXPECT_EQ(b.timestamps.size(), 10u);
  EXPECT_EQ(b.total_samples, 10u);
  EXPECT_EQ(b.revision, 1u);
  EXPECT_EQ(s.live.live_history_spans.at("dev"), std::make_pair(100.0, 109.0));
}

TEST(SignalBuffers, TrimOnlyPastAQuarterOverCapacity) {
  plexa::state::AppState s;
  auto d = device(2, 250);
  double t = 0;
  // 93 750 samples fit (cap + cap/4); the block that passes that cuts back to exactly 75 000. The
  // stamps come 10 times as fast as claimed, so only the sample cap acts.
  const double dt = 1.0 / 2500;
  for (int i = 0; i < 93; ++i, t += 1000 * dt) append(s, block(d, 1000, t, dt));
  append(s, block(d, 750, t, dt));
  t += 750 * dt;
  EXPECT_EQ(s.live.signal_buffers.at("dev").timestamps.size(), 93750u);
  append(s, block(d, 10, t, dt));
  const auto& b = s.live.signal_buffers.at("dev");
  EXPECT_EQ(b.timestamps.size(), 75000u);
  EXPECT_EQ(b.samples[0].size(), 75000u);
  EXPECT_EQ(b.samples[1].size(), 75000u);
  EXPECT_NEAR(b.timestamps.back(), t + 9 * dt, 1e-9);
  EXPECT_NEAR(b.timestamps.front(), t + (9 - 74999) * dt, 1e-9);
  EXPECT_EQ(b.total_samples, 93760u);
  EXPECT_EQ(s.live.live_history_spans.at("dev").first, 0.0) << "spans are not narrowed by trimming";
}

TEST(SignalBuffers, ChannelCountChangeAndSharedLists) {
  plexa::state::AppState s;
  auto d8 = device(8, 250);
  append(s, block(d8, 5, 0));
  auto names = s.live.signal_buffers.at("dev").channel_names;
  append(s, block(device(8, 250), 5, 5));  // same names, new list object
  EXPECT_EQ(s.live.signal_buffers.at("dev").channel_names, names) << "equal lists keep the shared object";
  auto renamed = device(8, 250, {"a", "b", "c", "d", "e", "f", "g", "h"});
  append(s, block(renamed, 5, 10));
  EXPECT_EQ(s.live.signal_buffers.at("dev").channel_names, renamed.channel_names);
  append(s, block(device(4, 250), 3, 15));
  const auto& b = s.live.signal_buffers.at("dev");
  EXPECT_EQ(b.samples.size(), 4u);
  EXPECT_EQ(b.timestamps.size(), 3u);
  EXPECT_EQ(b.total_samples, 3u);
}

TEST(MarkerLists, RescanWindowAndTimeline) {
  plexa::state::AppState s;
  std::vector<plexa::state::MarkerEvent> m{{"a", 10, 1}, {"b", 320, 2}, {"c", 400, 3}};
  h::apply_markers(s, m, true, 400, "/db1");
  EXPECT_EQ(s.live.markers.window_events.size(), 2u);
  EXPECT_EQ(s.live.markers.window_events[0].text, "b");
  EXPECT_EQ(s.live.markers.timeline.size(), 3u);
  EXPECT_EQ(s.live.markers.timeline_db_path, "/db1");
  h::apply_markers(s, {{"d", 800, 4}}, false, 800, "/db2");
  EXPECT_EQ(s.live.markers.window_events.size(), 1u);
  EXPECT_EQ(s.live.markers.timeline.size(), 4u);
  EXPECT_EQ(s.live.markers.timeline_db_path, "/db2");
  h::apply_markers(s, {}, true, 0, "/db3");
  EXPECT_TRUE(s.live.markers.window_events.empty());
  EXPECT_TRUE(s.live.markers.timeline.empty());
  EXPECT_EQ(s.live.markers.timeline_db_path, "/db3");
}

// A full buffer reaches up to 375 s back: markers stay in the window for as long as the samples
// they sit on are buffered, not only for the last 300 s of marker clock.
TEST(MarkerLists, WindowKeepsTheMarkersOfEveryBufferedSample) {
  plexa::state::AppState s;
  auto d = device(1, 2);  // one-second samples: up to 375 s of them
  append(s, block(d, 370, 0));
  h::apply_markers(s, {{"early", 5, 0}, {"mid", 200, 0}, {"late", 360, 0}}, true, 360, "/db");
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : s.live.markers.window_events) out.push_back(e.text);
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"early", "mid", "late"})) << "all three lie on buffered samples";
  append(s, block(d, 10, 370));  // 379 s > 375 s: trimmed to the last 300 s, from 79 on
  ASSERT_EQ(s.live.signal_buffers.at("dev").timestamps.front(), 79.0);
  h::apply_markers(s, {{"new", 379, 0}}, false, 379, "/db");
  EXPECT_EQ(texts(), (std::vector<std::string>{"mid", "late", "new"}));
  // The onset places a marker where the viewer draws it.
  h::apply_markers(s, {{"onset", 200, 130}, {"gone", 200, 60}}, true, 1000, "/db");
  EXPECT_EQ(texts(), (std::vector<std::string>{"onset"}));
}

TEST(MarkerLists, TimelineCapDropsOldest) {
  plexa::state::AppState s;
  std::vector<plexa::state::MarkerEvent> m;
  for (int i = 0; i < 100001; ++i) m.push_back({fmt::format("m{}", i), static_cast<double>(i), 0});
  h::apply_markers(s, std::move(m), true, 100000, "/db");
  ASSERT_EQ(s.live.markers.timeline.size(), 100000u);
  EXPECT_EQ(s.live.markers.timeline.front().text, "m1");
  h::apply_markers(s, {{"late", 100001, 0}}, false, 100001, "/db");
  EXPECT_EQ(s.live.markers.timeline.size(), 100000u);
  EXPECT_EQ(s.live.markers.timeline.back().text, "late");
  EXPECT_EQ(s.live.markers.timeline.front().text, "m2");
}

TEST(SignalBuffers, PruneRemovesDepartedDevices) {
  plexa::state::AppState s;
  append(s, block(device(1, 250), 2, 0));
  s.live.signal_buffers["stale"];
  s.live.live_history_spans["stale"] = {0, 1};
  h::prune(s, {"dev"});
  EXPECT_EQ(s.live.signal_buffers.size(), 1u);
  EXPECT_EQ(s.live.live_history_spans.size(), 1u);
  h::prune(s, {});
  EXPECT_TRUE(s.live.signal_buffers.empty());
}
