// Every switch of the live view's source on the backend side (the session's reset, a database
// rotation, live devices ending a file review, a poller that cannot open its database) leaves
// nothing of the old source behind, and keeps what outlives a switch.
#include "backend/db_poller/worker.hpp"
#include "backend/zmq_client/heartbeat.hpp"
#include "backend/zmq_client/session.hpp"
#include "fake_link.hpp"
#include "peer.hpp"
#include "support/stale_live_view.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace zc = plexa::backend::zmq_client;
namespace hb = zc::heartbeat;
namespace w = plexa::backend::db_poller::worker;
using nlohmann::json;
using namespace std::chrono_literals;
using plexa::state::read_state;
using plexa::state::write_state;

namespace {

void heartbeat(const plexa::state::StateHandle& st, const char* ctx) {
  FakeLink link;
  hb::HeartbeatState h;
  h.generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  h.db_path = "/db1";
  h.epoch = 1;
  hb::handle_runtime_context(st, link, json::object(), json::parse(ctx), h);
  h.generation->fetch_add(1);  // a poller the rotation started ends without writing
}

void failing_poller(const plexa::state::StateHandle& st) {
  auto dir = plexa::test::make_temp_dir("plexa-live-view-");
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(1);
  w::PollerConfig cfg;
  cfg.open_retry = 1ms;
  cfg.open_surface_at = 2;
  std::thread t([&] { w::run_db_poller(st, (dir / "absent.db").string(), gen, 1, cfg); });
  EXPECT_TRUE(peer::wait_for(
      [&] {
        auto g = read_state(st);
        return g->live.db_poller_error && g->live.db_poller_error->starts_with("DB poller failed to open");
      },
      20s));
  gen->fetch_add(1);
  t.join();
  std::filesystem::remove_all(dir);
}

}  // namespace

TEST(LiveViewSwitch, NothingOfTheOldSourceSurvives) {
  using Mode = plexa::state::ViewerSourceMode;
  struct Case {
    const char* name;
    Mode before;
    std::function<void(const plexa::state::StateHandle&)> run;
    std::vector<std::string> left;  // set by the switch itself
    bool keeps_marker_port;         // the devices stay connected
    bool live_after;
  };
  const Case cases[] = {
      {"session reset",
       Mode::file("/rec.db", {"a"}, 3),
       [](const auto& st) { zc::session::reset_session_state(*write_state(st), plexa::state::Clock::now()); },
       {},
       false,
       true},
      {"rotation", Mode::live(), [](const auto& st) { heartbeat(st, R"({"db_epoch": 2})"); }, {}, true, true},
      {"live devices end the review",
       Mode::file("/rec.db", {"a"}, 3),
       [](const auto& st) { heartbeat(st, R"({"devices": ["P1"]})"); },
       {},
       false,
       true},
      {"poller cannot open", Mode::live(), failing_poller, {"db_poller_error"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = plexa::state::make_state();
    {
      auto g = write_state(st);
      g->connection.is_connected = true;
      plexa::test::fill_live_view(*g);
      g->marker_device_port = "MARK";
      g->viewer_source_mode = c.before;
    }
    c.run(st);
    auto g = read_state(st);
    EXPECT_EQ(plexa::test::stale_live_view(*g), c.left);
    EXPECT_EQ(g->marker_device_port.has_value(), c.keeps_marker_port);
    EXPECT_EQ(g->viewer_source_mode.is_live(), c.live_after);
    EXPECT_FALSE(g->file_review_loading);
  }
}

// A rotation or a poller failure is not a change of the viewer's source: the review's outcome and
// the viewer's notice stay for the user to read.
TEST(LiveViewSwitch, RotationKeepsTheViewersMessages) {
  auto st = plexa::state::make_state();
  {
    auto g = write_state(st);
    g->refuse_file_review("Disconnect live devices before opening a recording in Viewer.");
    g->viewer_notice = "Live device connected — exited file review mode.";
  }
  heartbeat(st, R"({"db_epoch": 2})");
  auto g = read_state(st);
  EXPECT_EQ(g->live_db_path, "/db1");
  EXPECT_EQ(g->file_review_error, "Disconnect live devices before opening a recording in Viewer.");
  EXPECT_EQ(g->viewer_notice, "Live device connected — exited file review mode.");
}
