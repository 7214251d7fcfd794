// The supervisor's back-off between sessions, driven by a fake clock.
#include "backend/zmq_client/supervisor.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zc = plexa::backend::zmq_client;
using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;

namespace {
// Sessions take the given lengths (1 ms: the session throws); shutdown after the last one.
struct FakeWorld {
  TP now{};
  std::vector<std::chrono::milliseconds> session_lengths;
  std::size_t sessions = 0;
  std::vector<std::chrono::milliseconds> waits;  // slept after each session
  std::vector<std::chrono::milliseconds> slices;

  zc::SupervisorHooks hooks() {
    zc::SupervisorHooks h;
    h.clock.now = [this] { return now; };
    h.clock.sleep = [this](std::chrono::milliseconds d) {
      now += d;
      slices.push_back(d);
      waits.back() += d;
    };
    h.run_session = [this] {
      auto len = session_lengths.at(sessions++);
      now += len;
      waits.emplace_back(0);
      if (len == 1ms) throw std::runtime_error("boom");
    };
    h.reset_state = [] {};
    h.shutdown = [this] { return sessions >= session_lengths.size(); };
    return h;
  }
};
}  // namespace

TEST(Supervisor, WaitsGrowForShortSessionsAndResetAfterLongOne) {
  FakeWorld w;
  w.session_lengths = {1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 12s, 1s, 1s};
  zc::supervise(w.hooks());
  ASSERT_EQ(w.sessions, w.session_lengths.size());
  std::vector<long> got;
  for (std::size_t i = 0; i + 1 < w.waits.size(); ++i) got.push_back(static_cast<long>(w.waits[i].count()));
  // Each wait is sliced at 250 ms, so the total may run up to 1 ms over the delay.
  const long want[] = {2000, 3400, 5779, 9825, 16704, 28397, 30000, 30000, 2000, 3400};
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i], want[i]) << i;
    EXPECT_LE(got[i], want[i] + 1) << i;
  }
  for (auto s : w.slices) EXPECT_LE(s, 250ms);
}

TEST(Supervisor, PanicIsCaughtAndTreatedAsSessionEnd) {
  FakeWorld w;
  w.session_lengths = {1ms, 1s};
  zc::supervise(w.hooks());
  EXPECT_EQ(w.sessions, 2u);
}

TEST(Supervisor, ShutdownDuringLongWaitStopsWithinOneSlice) {
  FakeWorld w;
  w.session_lengths = std::vector<std::chrono::milliseconds>(8, 1s);
  // Seven short sessions, then shutdown 1 s into the 30 s wait.
  auto h = w.hooks();
  h.shutdown = [&] { return w.sessions == 7 && w.waits.back() >= 1000ms; };
  zc::supervise(h);
  EXPECT_EQ(w.sessions, 7u);
  EXPECT_LE(w.waits.back(), 1250ms);
}
