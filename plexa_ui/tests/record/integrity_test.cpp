/*
 * Tests how dropouts in a recording are counted and how the figures reach the badge. Python
 * helpers write small databases and supply the expected episodes and lost seconds, while fixed
 * badge texts pin the wording. The cache tests go through `integrity_for`, which answers Pending,
 * leaves the count to a job and gives the result on a later call with the same stamp. The cache
 * outlives a single test, so each of those tests clears it first.
 */
#include "support/trees.hpp"
#include "ui/views/record/parts/logic/integrity.hpp"
#include "ui/views/record/parts/logic/recent.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <random>

namespace plexa {
namespace {

namespace ig = ui::views::record::parts::logic::integrity;
namespace rc = ui::views::record::parts::logic::recent;
namespace fs = std::filesystem;
using nlohmann::json;
using Kind = ig::IntegrityStatus::Kind;

// Describes one device for `write_recording`. Each inner vector is one stored chunk, given as the
// streaming channel's value per sample, so {1, 1, 0, 0, 1, 0, 1} is seven samples with two
// dropouts.
json device(const std::string& id, double sf, std::vector<std::string> channels,
            std::vector<std::vector<double>> chunks, const char* order = "C") {
  return {{"id", id}, {"sf", sf}, {"channels", channels}, {"chunks", chunks}, {"order", order}};
}

// Spells out pairs of value and count as one flat chunk: {{1, 10}, {0, 500}, {1, 10}} becomes 520
// samples, whose 500 zeros last 2.0 s at 250 Hz.
std::vector<double> run(std::initializer_list<std::pair<double, int>> parts) {
  std::vector<double> v;
  for (auto [x, n] : parts) v.insert(v.end(), n, x);
  return v;
}

// The check against NumPy's count on the same Python-written file.
void expect_matches_numpy(const fs::path& db, const json& spec) {
  json want = test::write_recording(db, spec);
  auto got = ig::check_file(db);
  if (!want["counted"].get<bool>()) {
    EXPECT_EQ(got.kind, Kind::Unavailable) << spec.dump();
  } else if (want["dropped"].get<int>() == 0) {
    EXPECT_EQ(got.kind, Kind::Clean) << spec.dump();
  } else {
    // A fatal failure returns from this helper only; the calling test goes on with its next case.
    ASSERT_EQ(got.kind, Kind::Drops) << spec.dump();
    EXPECT_EQ(got.drops, want["episodes"].get<std::uint32_t>()) << spec.dump();
    EXPECT_NEAR(got.lost_secs, want["lost_secs"].get<double>(), 1e-12) << spec.dump();
  }
}

TEST(IntegrityCheck, AgreesWithNumpyOnPythonWrittenDatabases) {
  fs::path dir = test::fresh_dir("integrity");
  const std::vector<std::string> ch = {"Fp1", "Fp2", " Streaming "};
  struct Case {
    const char* name;
    json devices;
    const char* badge;
  };
  // The fixed seed repeats the same chunks on each run. About one sample in five is zero, and the
  // chunk lengths go from 37 to 48.
  std::mt19937 rng(7);
  std::vector<std::vector<double>> random_chunks;
  for (int c = 0; c < 12; ++c) {
    std::vector<double> v(37 + c);
    for (auto& x : v) x = (rng() % 5 == 0) ? 0.0 : 1.0;
    random_chunks.push_back(v);
  }
  // Lost samples are divided by their own device's rate: "two devices" gives 250 / 250 + 250 / 500
  // = 1.5 s. In "across chunks" five zeros end one chunk and five begin the next, which is one
  // dropout of 10 / 250 = 0.04 s, shown as 0.0s. A null badge leaves only the NumPy comparison.
  const Case cases[] = {
      {"clean", json::array({device("A", 250, ch, {run({{1, 100}}), run({{1, 100}})})}), ""},
      {"pattern", json::array({device("A", 250, ch, {{1, 1, 0, 0, 1, 0, 1}})}), "2 drops \u00B7 0.0s"},
      {"long", json::array({device("A", 250, ch, {run({{1, 10}, {0, 500}, {1, 10}})})}), "1 drop \u00B7 2.0s"},
      {"across chunks", json::array({device("A", 250, ch, {run({{1, 5}, {0, 5}}), run({{0, 5}, {1, 5}})})}),
       "1 drop \u00B7 0.0s"},
      {"fortran", json::array({device("A", 250, ch, {run({{1, 5}, {0, 5}}), run({{0, 5}, {1, 5}})}, "F")}),
       "1 drop \u00B7 0.0s"},
      {"two devices",
       json::array({device("A", 250, ch, {run({{0, 250}})}), device("B", 500, ch, {run({{1, 1}, {0, 250}})})}),
       "2 drops \u00B7 1.5s"},
      {"random C", json::array({device("A", 500, ch, random_chunks)}), nullptr},
      {"random F", json::array({device("A", 125, ch, random_chunks, "F")}), nullptr},
      {"no streaming channel", json::array({device("A", 250, {"a", "b"}, {run({{0, 10}})})}), ""},
      {"marker stream", json::array({device("M", 0, {"streaming"}, {run({{0, 10}})})}), ""},
      {"nan is not a drop", json::array({device("A", 250, ch, {{1, NAN, 0, 1}})}), "1 drop \u00B7 0.0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path db = dir / (std::string(c.name) + ".db");
    json spec = {{"devices", c.devices}};
    expect_matches_numpy(db, spec);
    if (c.badge) { EXPECT_EQ(ig::badge_text(ig::check_file(db)), c.badge); }
  }
}

TEST(IntegrityCheck, FailuresGiveNoBadge) {
  fs::path dir = test::fresh_dir("integrityfail");
  // Seven values over three channels: not a whole number of samples, even though device B dropped.
  json bad = {{"devices", json::array({device("B", 250, {"x", "streaming"}, {run({{0, 4}})}),
                                       device("A", 250, {"a", "b", "streaming"}, {{1, 1, 1}})})}};
  test::write_recording(dir / "bad.db", bad);
  // Make A's chunk 7 values long by rewriting its blob with Python.
  test::python({"-c",
                "import sqlite3,io,numpy as np,sys\n"
                "b=io.BytesIO(); np.save(b,np.zeros(7)); c=sqlite3.connect(sys.argv[1])\n"
                "c.execute('UPDATE data_A SET data=?',(b.getvalue(),)); c.commit()",
                (dir / "bad.db").string()});
  EXPECT_EQ(ig::check_file(dir / "bad.db").kind, Kind::Unavailable);
  test::touch(dir / "garbage.db", "not sqlite at all, not at all, not at all........................");
  EXPECT_EQ(ig::check_file(dir / "garbage.db").kind, Kind::Unavailable);
  EXPECT_EQ(ig::check_file(dir / "missing.db").kind, Kind::Unavailable);
  // A plain read-only open of a FIFO waits for a writer, so a check that did this would hang here
  // instead of reporting Unavailable.
  ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0600), 0);
  EXPECT_EQ(ig::check_file(dir / "fifo.db").kind, Kind::Unavailable);
}

TEST(IntegrityCache, PendingThenResultPerModificationTime) {
  ig::clear_cache();
  fs::path dir = test::fresh_dir("integritycache");
  fs::path db = dir / "subj-1_run-1.db";
  test::write_recording(db, {{"devices", json::array({device("A", 250, {"streaming"}, {run({{1, 3}, {0, 250}})})})}});
  ig::FileStamp mtime = ig::stamp_of(db);
  std::atomic<int> repaints{0};
  auto repaint = [&] { ++repaints; };
  EXPECT_EQ(ig::integrity_for(db, mtime, repaint).kind, Kind::Pending);
  ASSERT_TRUE(test::wait_for([&] { return ig::integrity_for(db, mtime, repaint).kind != Kind::Pending; }));
  auto got = ig::integrity_for(db, mtime, repaint);
  EXPECT_EQ(ig::badge_text(got), "1 drop \u00B7 1.0s");
  EXPECT_GE(repaints.load(), 1);
  // A new modification time: pending again, and a late result for the old time is dropped.
  std::vector<std::function<void()>> held;
  // Used as the job starter: it keeps the job and reports it as started, so the test decides when
  // and in what order the jobs run.
  auto hold = [&](std::function<void()> job) {
    held.push_back(std::move(job));
    return true;
  };
  ig::FileStamp newer = mtime;
  newer.modified += std::chrono::seconds(1);
  EXPECT_EQ(ig::integrity_for(db, newer, repaint, hold).kind, Kind::Pending);
  // A path has one entry, so asking for `newer` gave up the finished result, and the old stamp now
  // needs a second job.
  EXPECT_EQ(ig::integrity_for(db, mtime, repaint, hold).kind, Kind::Pending);  // back to the old time
  ASSERT_EQ(held.size(), 2u);
  held[0]();  // the job for `newer` finds the entry replaced and keeps out
  EXPECT_EQ(ig::integrity_for(db, mtime, repaint, hold).kind, Kind::Pending);
  held[1]();
  EXPECT_EQ(ig::integrity_for(db, mtime, repaint, hold).kind, Kind::Drops);
  EXPECT_EQ(held.size(), 2u);  // a valid entry starts nothing
}

// Python's sqlite3 and NumPy count the dropouts of a database on their own.
json python_count(const fs::path& db) {
  // The chunks are joined before counting, so a dropout that spans two of them stays one. `prev`
  // is `d` shifted by one sample, so only the first sample of a dropout counts as an episode: 1,
  // 0, 0, 1, 0 gives two episodes and three lost samples.
  return json::parse(test::python({"-c",
                                   "import io,json,sqlite3,sys\n"
                                   "import numpy as np\n"
                                   "con=sqlite3.connect(sys.argv[1])\n"
                                   "t={'episodes':0,'lost_secs':0.0}\n"
                                   "names=[r[0] for r in con.execute(\"SELECT name FROM sqlite_master WHERE "
                                   "type='table' AND substr(name,1,5)='meta_'\")]\n"
                                   "for name in names:\n"
                                   "  ch,sf=con.execute(f'SELECT channels,sf FROM \"{name}\"').fetchone()\n"
                                   "  cs=[c.strip().lower() for c in ch.split(',')]\n"
                                   "  if sf<=0 or 'streaming' not in cs: continue\n"
                                   "  pos=cs.index('streaming')\n"
                                   "  rows=con.execute(f'SELECT data FROM \"data_{name[5:]}\" ORDER BY local_clock')\n"
                                   "  s=np.concatenate([np.load(io.BytesIO(b))[pos] for (b,) in rows])\n"
                                   "  d=s<0.5; prev=np.concatenate([[False],d[:-1]])\n"
                                   "  t['episodes']+=int((d&~prev).sum()); t['lost_secs']+=float(d.sum())/sf\n"
                                   "con.close()\n"
                                   "print(json.dumps(t))",
                                   db.string()}));
}

TEST(IntegrityCache, ADatabaseGrowingInWalModeGetsTheNewFigureOnTheNextScan) {
  ig::clear_cache();
  fs::path root = test::fresh_dir("integritywal");
  fs::path db = root / "subj-1_run-1.db";
  test::write_recording(
      db, {{"devices", json::array({device("A", 250, {"Fp1", "streaming"}, {run({{1, 10}, {0, 50}, {1, 10}})})})}});
  // Like the backend, the writer keeps its connection open: what it adds stays in the -wal file.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // With automatic checkpoints off, commits stay in the -wal file. Switching to WAL writes to the
  // database header, so it has to come before the time and size are noted below.
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Queries the cache with the stamp that the scan itself returned. A fatal assertion can't be
  // used in a lambda that returns a string, so the empty list is handled by hand.
  auto badge_after_scan = [&] {
    auto list = rc::walk_recent(root);
    EXPECT_EQ(list.size(), 1u);
    if (list.empty()) return std::string("no row");
    const auto& r = list[0];
    EXPECT_TRUE(test::wait_for([&] { return ig::integrity_for(r.path, r.stamp, {}).kind != Kind::Pending; }));
    return ig::badge_text(ig::integrity_for(r.path, r.stamp, {}));
  };
  auto expected = [&] {
    json c = python_count(db);
    return ig::badge_text({Kind::Drops, c["episodes"].get<std::uint32_t>(), c["lost_secs"].get<double>()});
  };
  EXPECT_EQ(badge_after_scan(), expected());
  EXPECT_EQ(expected(), "1 drop \u00B7 0.2s");
  auto db_time = fs::last_write_time(db);
  auto db_size = fs::file_size(db);
  // Each pass doubles the rows, from 1 to 2, 4 and 8, and the shift gives the copies clocks of
  // their own. The chunk starts and ends with ones, so the dropouts stay apart: 8 drops and 8 * 50
  // / 250 = 1.6 s.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sqlite3_exec(writer,
                           "INSERT INTO data_A (data, time, local_clock) "
                           "SELECT data, time, local_clock + 1000 * (SELECT count(*) FROM data_A) FROM data_A;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(writer);
  }
  // The fault this guards against: the database file itself did not change at all.
  EXPECT_EQ(fs::last_write_time(db), db_time);
  EXPECT_EQ(fs::file_size(db), db_size);
  EXPECT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_EQ(expected(), "8 drops \u00B7 1.6s");
  // The stamp from this scan must differ although the database file did not change, or the cache
  // would still answer with the first figure.
  EXPECT_EQ(badge_after_scan(), expected());
  sqlite3_close(writer);
  ig::clear_cache();
}

TEST(IntegrityCache, BoundedAndRetriesAJobThatCouldNotStart) {
  ig::clear_cache();
  // Returning false refuses the job; `keep` accepts it but does not run it, so its entries stay
  // Pending.
  auto never = [](std::function<void()>) { return false; };
  auto keep = [](std::function<void()>) { return true; };
  ig::FileStamp t{};
  EXPECT_EQ(ig::integrity_for("/nowhere/a.db", t, {}, never).kind, Kind::Pending);
  EXPECT_EQ(ig::cache_size(), 0u);  // nothing kept: the next frame tries again
  for (int i = 0; i < 512; ++i) ig::integrity_for("/nowhere/" + std::to_string(i) + ".db", t, {}, keep);
  EXPECT_EQ(ig::cache_size(), 512u);
  ig::integrity_for("/nowhere/0.db", t, {}, keep);  // known: no growth, no reset
  EXPECT_EQ(ig::cache_size(), 512u);
  // A 513th path finds the cache full, and everything in it is dropped before this one goes in,
  // hence a size of 1.
  ig::integrity_for("/nowhere/new.db", t, {}, keep);
  EXPECT_EQ(ig::cache_size(), 1u);
  ig::clear_cache();
}

}  // namespace
}  // namespace plexa
