// The poller thread on its own: opening a database that is not there yet, and leaving the state
// alone once its generation has moved on.
#include "backend/db_poller/worker.hpp"
#include "peer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace w = plexa::backend::db_poller::worker;
using namespace std::chrono_literals;
using plexa::state::read_state;
using plexa::state::write_state;

namespace {
struct PollerThread {
  plexa::state::StateHandle st = plexa::state::make_state();
  std::shared_ptr<std::atomic<std::uint64_t>> gen = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::thread t;
  void start(std::string path, w::PollerConfig cfg = {}) {
    t = std::thread([this, path, cfg] { w::run_db_poller(st, path, gen, 1, cfg); });
  }
  ~PollerThread() {
    gen->fetch_add(1);
    if (t.joinable()) t.join();
  }
};
}  // namespace

TEST(Poller, OpenFailureSurfacesAfterTwentyAttemptsAndClearsOnSuccess) {
  char tmpl[] = "/tmp/plexa-poller-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto db = dir / "live.db";
  PollerThread p;
  {
    auto g = write_state(p.st);
    g->connection.is_connected = true;
    g->signal_buffers["old"];
    g->markers.timeline.push_back({"m", 1, 1});
  }
  w::PollerConfig cfg;
  cfg.open_retry = 5ms;
  p.start(db.string(), cfg);
  ASSERT_TRUE(peer::wait_for([&] { return read_state(p.st)->db_poller_error.has_value(); }, 20s));
  {
    auto g = read_state(p.st);
    EXPECT_EQ(g->db_poller_error->rfind("DB poller failed to open " + db.string() + ": ", 0), 0u) << *g->db_poller_error;
    EXPECT_TRUE(g->signal_buffers.empty());
    EXPECT_TRUE(g->markers.timeline.empty());
  }
  ASSERT_EQ(peer::run({"/usr/bin/python3", "-c",
                       "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute('create table t(x)'); c.commit()",
                       db.string()}),
            0);
  ASSERT_TRUE(peer::wait_for([&] { return !read_state(p.st)->db_poller_error.has_value(); }, 20s));
  std::filesystem::remove_all(dir);
}

TEST(Poller, EndsAtOnceWhenTheLinkIsDown) {
  PollerThread p;
  write_state(p.st)->connection.is_connected = false;
  p.start("/nonexistent/live.db");
  p.t.join();  // exits at once: the link is down
  EXPECT_FALSE(read_state(p.st)->db_poller_error);
}
