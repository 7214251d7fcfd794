// The poller thread on its own: opening a database that is not there yet, and leaving the state
// alone once its generation has moved on.
#include "backend/db_poller/worker.hpp"
#include "peer.hpp"
#include "support/temp_dir.hpp"
#include "test_log.hpp"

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
  std::filesystem::path dir = plexa::test::make_temp_dir("plexa-poller-");
  auto db = dir / "live.db";
  PollerThread p;
  {
    auto g = write_state(p.st);
    g->connection.is_connected = true;
    g->live.signal_buffers["old"];
    g->live.markers.timeline.push_back({"m", 1, 1});
  }
  w::PollerConfig cfg;
  cfg.open_retry = 5ms;
  p.start(db.string(), cfg);
  ASSERT_TRUE(peer::wait_for([&] { return read_state(p.st)->live.db_poller_error.has_value(); }, 20s));
  {
    auto g = read_state(p.st);
    EXPECT_EQ(g->live.db_poller_error->rfind("DB poller failed to open " + db.string() + ": ", 0), 0u)
        << *g->live.db_poller_error;
    EXPECT_TRUE(g->live.signal_buffers.empty());
    EXPECT_TRUE(g->live.markers.timeline.empty());
  }
  ASSERT_EQ(peer::run({"/usr/bin/python3", "-c",
                       "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute('create table t(x)'); c.commit()",
                       db.string()}),
            0);
  ASSERT_TRUE(peer::wait_for([&] { return !read_state(p.st)->live.db_poller_error.has_value(); }, 20s));
  std::filesystem::remove_all(dir);
}

TEST(Poller, EndsAtOnceWhenTheLinkIsDown) {
  PollerThread p;
  write_state(p.st)->connection.is_connected = false;
  p.start("/nonexistent/live.db");
  p.t.join();  // exits at once: the link is down
  EXPECT_FALSE(read_state(p.st)->live.db_poller_error);
}

namespace {
// Adds rows to data_<table> of a recording database (created when missing): each row holds k
// samples of `channels` channels, stamped with the given local clocks.
void add_rows(const std::filesystem::path& db, const std::string& table, int channels, int k,
              const std::vector<double>& clocks) {
  static const char* script = R"(
import io, sqlite3, sys, numpy as np
db, table, nch, k = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def npy(a):
    b = io.BytesIO(); np.save(b, a); return b.getvalue()
c = sqlite3.connect(db)
c.execute('CREATE TABLE IF NOT EXISTS "data_%s" (data BLOB, time BLOB, local_clock REAL)' % table.replace('"', '""'))
for lc in map(float, sys.argv[5:]):
    d = np.arange(nch * k, dtype=np.float64).reshape(nch, k) + lc
    t = lc + np.arange(k, dtype=np.float64) / 100
    c.execute('INSERT INTO "data_%s" VALUES (?, ?, ?)' % table.replace('"', '""'), (npy(d), npy(t), lc))
c.commit()
)";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script, db.string(), table, std::to_string(channels),
                                std::to_string(k)};
  for (double c : clocks) argv.push_back(std::to_string(c));
  ASSERT_EQ(peer::run(argv), 0);
}

struct LiveDb {
  std::filesystem::path dir;
  std::filesystem::path db;
  LiveDb() {
    dir = plexa::test::make_temp_dir("plexa-poller-");
    db = dir / "live.db";
  }
  ~LiveDb() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::size_t samples_of(const plexa::state::StateHandle& st, const std::string& key) {
  auto g = read_state(st);
  auto it = g->live.signal_buffers.find(key);
  return it == g->live.signal_buffers.end() ? 0 : it->second.timestamps.size();
}
// Samples appended since the buffer began (trimming to the last 300 s does not lower it).
std::uint64_t appended_of(const plexa::state::StateHandle& st, const std::string& key) {
  auto g = read_state(st);
  auto it = g->live.signal_buffers.find(key);
  return it == g->live.signal_buffers.end() ? 0 : it->second.total_samples;
}
}  // namespace

// A device whose announced channel count does not fit its rows: the error appears once, stays while
// nothing of the device decodes, the repeating failure does not flood the log, and only a row that
// really arrives counts as recovery.
TEST(Poller, UndecodableDeviceKeepsItsErrorUntilARowArrives) {
  if (!test_log::captured()) GTEST_SKIP() << "log goes to standard error (PLEXA_TEST_LOG)";
  LiveDb live;
  const std::string key = "MISFIT";
  add_rows(live.db, key, 3, 4, {1, 2, 3});
  PollerThread p;
  {
    auto g = write_state(p.st);
    g->connection.is_connected = true;
    g->set_devices_info(nlohmann::json::parse(R"({"MISFIT":{"channels_count":2,"srate":100}})"));
  }
  w::PollerConfig cfg;
  cfg.cycle = 5ms;
  cfg.repeat_log_every = std::chrono::hours(1);
  p.start(live.db.string(), cfg);
  ASSERT_TRUE(peer::wait_for([&] { return read_state(p.st)->live.db_poller_error.has_value(); }, 20s));
  // More bad rows, one batch at a time: the error must be there at every look in between.
  int missing = 0;
  for (int round = 0; round < 6; ++round) {
    add_rows(live.db, key, 3, 4, {10.0 + round});
    for (int i = 0; i < 10; ++i) {
      missing += !read_state(p.st)->live.db_poller_error.has_value();
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(missing, 0) << "the error text flickered while no row decoded";
  EXPECT_EQ(samples_of(p.st, key), 0u);
  EXPECT_EQ(test_log::count("poll_samples for MISFIT recovered after"), 0u) << test_log::text();
  EXPECT_EQ(test_log::count("poll_samples failed for MISFIT"), 1u) << test_log::text();
  EXPECT_EQ(test_log::count("for device MISFIT: "), 1u) << test_log::text();
  EXPECT_EQ(test_log::count("poll_samples for MISFIT still failing"), 0u) << "an hour between repeats";

  // A row that fits: appended, and then the failure is over.
  add_rows(live.db, key, 2, 4, {50});
  ASSERT_TRUE(peer::wait_for([&] { return samples_of(p.st, key) == 4; }, 20s));
  ASSERT_TRUE(peer::wait_for([&] { return !read_state(p.st)->live.db_poller_error.has_value(); }, 20s));
  EXPECT_EQ(test_log::count("poll_samples for MISFIT recovered after"), 1u) << test_log::text();
}

// The row-by-row fallback names its table only through the device-id check: a key that would
// close the quotes cannot read another device's table.
TEST(Poller, FallbackNeverBuildsSqlFromAnUncheckedKey) {
  LiveDb live;
  add_rows(live.db, "EEG", 2, 4, {1, 2});
  const std::string evil = R"(X" UNION SELECT data,time,local_clock FROM "data_EEG)";
  // The table the injected text starts from, so that the union would read data_EEG.
  add_rows(live.db, "X", 3, 4, {});
  PollerThread p;
  {
    auto g = write_state(p.st);
    g->connection.is_connected = true;
    g->set_devices_info(nlohmann::json::object({{evil, nlohmann::json::parse(R"({"channels_count":2,"srate":100})")}}));
  }
  w::PollerConfig cfg;
  cfg.cycle = 5ms;
  p.start(live.db.string(), cfg);
  ASSERT_TRUE(peer::wait_for([&] { return read_state(p.st)->live.db_poller_error.has_value(); }, 20s));
  // Well past the point where the fallback runs every cycle.
  std::size_t leaked = 0;
  bool error_kept = true;
  for (int i = 0; i < 50; ++i) {
    leaked = std::max(leaked, samples_of(p.st, evil));
    error_kept = error_kept && read_state(p.st)->live.db_poller_error.has_value();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(leaked, 0u) << "samples of data_EEG arrived under the injected key";
  EXPECT_TRUE(error_kept);
  EXPECT_NE(read_state(p.st)->live.db_poller_error->find("device id"), std::string::npos)
      << *read_state(p.st)->live.db_poller_error;
}

// A rate past any source must not lift the buffer limit: that stream is left out (logged once)
// while its rows keep coming, and a sane stream beside it is buffered as usual.
TEST(Poller, StreamWithAnAbsurdRateIsNeverBuffered) {
  LiveDb live;
  PollerThread p;
  {
    auto g = write_state(p.st);
    g->connection.is_connected = true;
    g->set_devices_info(nlohmann::json::parse(
        R"({"FAST":{"channels_count":2,"srate":1e300},"SANE":{"channels_count":2,"srate":100}})"));
  }
  add_rows(live.db, "FAST", 2, 4, {});
  add_rows(live.db, "SANE", 2, 4, {});
  w::PollerConfig cfg;
  cfg.cycle = 5ms;
  p.start(live.db.string(), cfg);
  std::size_t most = 0;
  double clock = 1;
  for (int round = 1; round <= 8; ++round) {
    std::vector<double> clocks;
    for (int i = 0; i < 50; ++i) clocks.push_back(clock++);
    add_rows(live.db, "FAST", 2, 250, clocks);
    add_rows(live.db, "SANE", 2, 4, clocks);
    // The sane stream has every row of this round, so the other one was read past too.
    ASSERT_TRUE(peer::wait_for([&] { return appended_of(p.st, "SANE") == std::uint64_t(round) * 200; }, 20s));
    most = std::max(most, samples_of(p.st, "FAST"));
  }
  EXPECT_EQ(most, 0u) << "the stream claiming 1e300 Hz was buffered";
  if (test_log::captured()) {
    EXPECT_EQ(test_log::count("skipping device FAST: sampling rate 1e+300 Hz"), 1u) << test_log::text();
  }
}
