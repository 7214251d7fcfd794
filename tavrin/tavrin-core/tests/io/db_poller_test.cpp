/*
 * Exercises incremental reads of sample blocks and marker lists from SQLite files that each test
 * builds in its own temporary directory. A test writes devices and rows through a fixture
 * database, opens a poller on the same path, and compares what comes back with literal or computed
 * values. The clock is the thread through it: a poll takes a lower bound, returns rows strictly
 * above it, and reports the highest clock it saw, which serves as the bound for the next poll.
 * Failures come back as error values, checked by text or by kind. Later tests add a second process
 * writing during the polls, and a varying thread limit.
 */
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "io_fixtures.hpp"
#include "tavrin/io/db/poller.hpp"

#include <tbb/global_control.h>

using namespace iotest;
using tavrin::io::db::poller::DatabasePoller;
using tavrin::io::db::poller::poll_markers_impl;

TEST(DatabasePoller, JoinsCAndFortranChunksIntoOneBlock) {
  TempDir t;
  TestDb db(t / "r.db");
  db.device("d", "a,b", "eeg,eeg", "V,V", 10);
  db.row("d", npy_f64({0, 1, 2, 10, 11, 12}, "(2, 3)"), npy_f64({0, 1, 2}), 5.0);
  // The last argument marks this chunk as Fortran order, so the values run down the columns: 3, 13
  // is sample 0 of both channels and 4, 14 is sample 1. Channel 0 is therefore 3, 4 and channel 1
  // is 13, 14. The joined block is channel after channel, which is why 3, 4 lands in the middle of
  // the expected data rather than at its end.
  db.row("d", npy_f64({3, 13, 4, 14}, "(2, 2)", true), npy_f64({3, 4}), 6.0);
  auto p = DatabasePoller::open(db.path);
  ASSERT_TRUE(p) << p.error().to_string();
  auto r = p->poll_samples("d", 2, 0.0);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->data, (std::vector<double>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14}));
  EXPECT_EQ((*r)->time, (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ((*r)->max_local_clock, 6.0);
  // Strictly greater: the newest clock itself gives nothing; only the later row comes back.
  auto none = p->poll_samples("d", 2, 6.0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto tail = p->poll_samples("d", 2, 5.0);
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ((*tail)->data, (std::vector<double>{3, 4, 13, 14}));
}

TEST(DatabasePoller, TableCreatedAfterOpenIsFoundOnTheNextPoll) {
  TempDir t;
  TestDb db(t / "r.db");
  // The final false leaves the device with metadata but no data table. A poll in that state is a
  // success with no block, not an error.
  db.device("d", "a", "eeg", "V", 10, false);
  auto p = DatabasePoller::open(db.path);
  ASSERT_TRUE(p);
  auto before = p->poll_samples("d", 1, 0.0);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  // The table appears while the poller is already open, so the second poll passes only if a table
  // that was absent earlier is looked up again.
  db.data_table_for("d");
  db.row("d", npy_f64({7}), npy_f64({1}), 1);
  auto after = p->poll_samples("d", 1, 0.0);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->data, std::vector<double>{7});
}

TEST(DatabasePoller, SampleFailures) {
  TempDir t;
  TestDb db(t / "r.db");
  db.device("d", "a,b", "eeg,eeg", "V,V", 10);
  // Seven values over two channels leave a remainder of 1. The three time stamps would suit
  // neither 7 nor 6 values, but the expected error names the data length.
  db.row("d", npy_f64({1, 2, 3, 4, 5, 6, 7}), npy_f64({0, 1, 2}), 1);
  db.device("t", "a,b", "eeg,eeg", "V,V", 10);
  // Four values over two channels divide cleanly into 2 samples, so this row gets past the length
  // check and fails on its single time stamp.
  db.row("t", npy_f64({1, 2, 3, 4}), npy_f64({0}), 1);
  db.device("z", "a", "eeg", "V", 10);
  db.row("z", npy_f64({}), npy_f64({}), 1);
  db.device("n", "a", "eeg", "V", 10);
  db.exec("INSERT INTO data_n VALUES (NULL, NULL, 1)");
  auto p = DatabasePoller::open(db.path);
  ASSERT_TRUE(p);
  // Each case pins the full error text, so rewording a message in the poller breaks this test. The
  // last two ids are refused because of their characters or length; the unknown but well-formed id
  // further down is not an error and gives an empty result.
  struct Case {
    std::string id;
    std::size_t nch;
    const char* text;
  } cases[] = {
      {"d", 2, "NPY parse error: Device d: chunk data length (7) is not a multiple of n_channels (2)"},
      {"t", 2, "NPY parse error: Device t: per-sample time length (1) does not match chunk samples (2)"},
      {"n", 1, "NPY parse error: data blob: Invalid column type Null at index: 0, name: data"},
      {"d", 0, "Number of channels must be positive, got 0"},
      {"a\"b", 1, "Invalid parameter: device id a\"b contains a double-quote or control character"},
      {"", 1, "Invalid parameter: device id  must be 1..=256 chars"},
  };
  for (const auto& c : cases) {
    auto r = p->poll_samples(c.id, c.nch, 0.0);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Zero-sample rows are no result, and the poller is still usable after failures.
  auto z = p->poll_samples("z", 1, 0.0);
  ASSERT_TRUE(z);
  EXPECT_FALSE(*z);
  auto missing = p->poll_samples("nope", 1, 0.0);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(DatabasePoller, MarkerDiscoveryAndOrder) {
  TempDir t;
  TestDb db(t / "r.db");
  db.device("s0", "M", "marker", "", 0);
  db.device("sneg", "M", "marker", "", -1);
  db.device("sig", "a", "eeg", "V", 250);
  // A metadata table without any row describes no device; opening must tolerate it and leave it
  // out of the marker list.
  db.exec("CREATE TABLE \"meta_norows\" (channels TEXT, channels_type TEXT, channels_unit TEXT, sf REAL, id TEXT)");
  // Rows go in out of clock order, and this one has its onsets descending, so the expected
  // sequence can come only from sorting. The clock outranks the onset: "first" has the largest
  // onset, 9.0, yet leads because its row clock is 1.0.
  db.row("sneg", npy_bytes_array({"a", "b"}, 1), npy_f64({5.0, 4.0}), 2.0);
  db.row("s0", npy_bytes_array({"x"}, 1), npy_f64({4.0}), 2.0);
  db.row("s0", npy_bytes_array({"first"}, 5), npy_f64({9.0}), 1.0);
  db.row("s0", npy_bytes_array({}, 1), npy_f64({}), 3.0);  // no markers, still advances the clock
  auto p = DatabasePoller::open(db.path);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->has_marker_streams());
  EXPECT_EQ(p->marker_device_ids(), (std::vector<std::string>{"s0", "sneg"}));
  auto m = p->poll_markers(0.0);
  ASSERT_TRUE(m) << m.error().to_string();
  std::vector<std::string> got;
  for (const auto& x : m->markers) got.push_back(x.source_device + ":" + x.description);
  // (local_clock, onset, source): 1.0 first; at 2.0 onset 4.0 of s0 before sneg's b, then a.
  EXPECT_EQ(got, (std::vector<std::string>{"s0:first", "s0:x", "sneg:b", "sneg:a"}));
  EXPECT_EQ(m->max_local_clock, 3.0);
  EXPECT_EQ(m->markers[0].duration, 0.0);
  // With nothing newer, the reported clock equals the bound passed in, so a caller can feed it
  // straight back without moving backwards.
  auto later = p->poll_markers(3.0);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->markers.empty());
  EXPECT_EQ(later->max_local_clock, 3.0);
}

TEST(DatabasePoller, MarkerStreamsAddedLaterAreReadOnlyWhenNamed) {
  TempDir t;
  TestDb db(t / "r.db");
  db.device("sig", "a", "eeg", "V", 250);
  auto p = DatabasePoller::open(db.path);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_marker_streams());
  db.device("late", "M", "marker", "", 0);
  db.row("late", npy_bytes_array({"hi"}, 2), npy_f64({1.0}), 1.0);
  // The poller's own marker poll covers the streams it found when opened, so a device added
  // afterwards contributes nothing here.
  auto own = p->poll_markers(0.0);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->markers.empty());
  // The caller names the streams instead. "gone" has no table at all and is skipped without
  // failing the read of "late".
  std::vector<std::string> ids = {"late", "gone"};
  auto named = poll_markers_impl(p->conn(), ids, p->table_names(), 0.0);
  ASSERT_TRUE(named) << named.error().to_string();
  ASSERT_EQ(named->markers.size(), 1u);
  EXPECT_EQ(named->markers[0].description, "hi");
  // Reading a stream by name does not add it to the poller's own list.
  EXPECT_FALSE(p->has_marker_streams());
}

TEST(DatabasePoller, MarkerFailuresAndNanKeys) {
  TempDir t;
  TestDb db(t / "r.db");
  db.device("m", "M", "marker", "", 0);
  db.row("m", npy_bytes_array({"a", "b"}, 1), npy_f64({1.0}), 1.0);
  auto p = DatabasePoller::open(db.path);
  ASSERT_TRUE(p);
  auto bad = p->poll_markers(0.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "NPY parse error: Marker device m: description count (2) does not match onset count (1)");

  TestDb db2(t / "n.db");
  db2.device("m", "M", "marker", "", 0);
  std::vector<std::string> names;
  std::vector<double> onsets;
  // Every fourth onset is NaN, 13 of the 50; the other 37 fall from 99 to 51. NaN compares false
  // with everything, so a plain less-than sort would have no consistent order to work with. The
  // check below wants the finite onsets strictly rising and leaves the place of the NaN ones open.
  for (int i = 0; i < 50; ++i) {
    names.push_back(std::to_string(i));
    onsets.push_back(i % 4 == 0 ? NAN : 100.0 - i);
  }
  db2.row("m", npy_bytes_array(names, 2), npy_f64(onsets), 1.0);
  // If this row were read, the count below would be 51 instead of 50.
  db2.row("m", npy_bytes_array({"n"}, 1), npy_f64({0.5}), NAN);
  auto p2 = DatabasePoller::open(db2.path);
  ASSERT_TRUE(p2);
  auto m = p2->poll_markers(0.0);  // NaN local_clock rows never pass "> 0"
  ASSERT_TRUE(m);
  ASSERT_EQ(m->markers.size(), 50u);
  double prev = -INFINITY;
  for (const auto& x : m->markers)
    if (!std::isnan(x.onset)) {
      EXPECT_GT(x.onset, prev);
      prev = x.onset;
    }
  EXPECT_EQ(m->max_local_clock, 1.0);
}

// A marker row's clock is read with its blobs, before either is decoded: a row whose clock is not
// a number fails with the database error even when its counts disagree too.
TEST(DatabasePoller, MarkerRowClockIsReadBeforeItsBlobsAreDecoded) {
  TempDir t;
  TestDb db(t / "r.db");
  db.device("m", "M", "marker", "", 0);
  // Two descriptions against one onset would give an NPY parse error if decoding came first, so
  // the error kind at the end shows which step failed.
  db.row("m", npy_bytes_array({"a", "b"}, 1), npy_f64({1.0}), 1.0);
  db.exec("UPDATE data_m SET local_clock = 'late'");  // text sorts above every number, so "> 0" holds
  auto p = DatabasePoller::open(db.path);
  ASSERT_TRUE(p);
  auto r = p->poll_markers(0.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), tavrin::TavrinError::Kind::Sqlite) << r.error().to_string();
}

TEST(DatabasePoller, OpenFailures) {
  TempDir t;
  {
    TestDb db(t / "r.db");
    // The sampling rate is text that is no number. The failure is expected from open itself,
    // because the metadata is read there and not at the first poll.
    db.exec("CREATE TABLE meta_x (sf TEXT)");
    db.exec("INSERT INTO meta_x VALUES ('fast')");
  }
  auto r = DatabasePoller::open((t / "r.db").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), tavrin::TavrinError::Kind::Sqlite);
  // The stream is a temporary, so the file is flushed and closed before the next statement opens
  // it. SQLite reads a file's header lazily, so open has to run a query to notice that this is no
  // database.
  std::ofstream(t / "junk.db") << std::string(4096, 'x');
  auto junk = DatabasePoller::open((t / "junk.db").string());
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind(), tavrin::TavrinError::Kind::Sqlite);
}

// A real writer process appends rows in WAL mode while we poll; together the polls hold every
// row exactly once, in order.
TEST(DatabasePoller, LiveWriterNothingLostNothingTwice) {
  TempDir t;
  const int rows = 150, k = 7, nch = 3;
  {
    TestDb db(t / "live.db");
    db.device("live", "a,b,c", "eeg,eeg,eeg", "V,V,V", 100);
  }
  auto p = DatabasePoller::open((t / "live.db").string());
  ASSERT_TRUE(p) << p.error().to_string();
  // The writer holds its second half until this file exists: made after the first poll with rows, so
  // the rows arrive over more than one poll however the two processes are scheduled.
  const std::string gate = (t / "first-rows-seen").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child only replaces itself with the writer and never touches the poller's connection,
  // which must not be used across a fork. If exec fails, _exit leaves without running the exit
  // handlers copied from the test process, and status 127 fails the exit check after the loop.
  if (pid == 0) {
    std::string db = (t / "live.db").string();
    ::execl("/usr/bin/python3", "python3", generator().c_str(), "live-writer", db.c_str(), std::to_string(rows).c_str(),
            std::to_string(k).c_str(), std::to_string(nch).c_str(), "2", gate.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<std::vector<double>> chans(nch);
  std::vector<double> times;
  double last = 0.0;
  int polls = 0, status = 0;
  bool done = false;
  while (true) {
    // The exit check must come before the poll. Once the writer is known to have finished, an
    // empty poll proves that nothing is left; checked afterwards, rows committed between the poll
    // and the check could be missed. The done flag also stops a second wait on a child that has
    // already been reaped.
    if (!done && ::waitpid(pid, &status, WNOHANG) == pid) done = true;
    auto r = p->poll_samples("live", nch, last);
    ASSERT_TRUE(r) << r.error().to_string();
    if (*r) {
      const auto& b = **r;
      // Channel c occupies positions c*n up to (c+1)*n of the block, so each slice is appended to
      // its own channel and the blocks join up across polls.
      const std::size_t n = b.time.size();
      for (int c = 0; c < nch; ++c)
        chans[c].insert(chans[c].end(), b.data.begin() + c * n, b.data.begin() + (c + 1) * n);
      times.insert(times.end(), b.time.begin(), b.time.end());
      last = b.max_local_clock;
      // Only polls that returned rows are counted, and the first of them creates the gate file
      // that releases the writer's second half.
      if (++polls == 1) std::ofstream(gate).put('\n');
    } else if (done) {
      break;  // the writer has finished and a poll after that found nothing more
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(times.size(), static_cast<std::size_t>(rows * k));
  // Time and value both follow from the sample index: sample 8 of channel 2 must have time 0.08
  // and value 82. A lost, repeated or swapped row would shift the samples after it and fail here.
  for (std::size_t j = 0; j < times.size(); ++j) {
    ASSERT_DOUBLE_EQ(times[j], j / 100.0) << j;
    for (int c = 0; c < nch; ++c) ASSERT_EQ(chans[c][j], j * 10.0 + c) << j << " " << c;
  }
  EXPECT_GT(polls, 1);  // it really was incremental
}

TEST(DatabasePoller, BoundedReadStopsAfterTheRowThatStraddlesTheEnd) {
  TempDir t;
  TestDb db(t / "r.db");
  db.device("d", "a", "eeg", "V", 1);
  // Rows of two samples each; local_clock is the last sample's time.
  for (int r = 0; r < 10; ++r) {
    double a = 2.0 * r, b = 2.0 * r + 1;
    db.row("d", npy_f64({a, b}, "(1, 2)"), npy_f64({a, b}), b);
  }
  // A row after the end whose blob does not decode is never read.
  db.exec("INSERT INTO data_d VALUES (X'00', X'00', 100)");
  auto p = DatabasePoller::open(db.path);
  ASSERT_TRUE(p);
  // Reading starts above since and ends with the first row whose clock is past until. For 3.0 and
  // 6.5 the clocks 5 and 7 qualify, giving times 4 to 7; for 7.0 the clock 7 is not past the end,
  // so the row at 9 is read as well.
  struct Case {
    double since, until;
    std::vector<double> want;
  } cases[] = {
      {3.0, 6.5, {4, 5, 6, 7}},        // the row ending at 7 straddles 6.5
      {3.0, 7.0, {4, 5, 6, 7, 8, 9}},  // the row ending exactly at the end is inside, the next one straddles
      {-1.0, 0.5, {0, 1}},
      {15.0, 17.5, {16, 17, 18, 19}},  // stops before the undecodable row at 100
  };
  for (const auto& c : cases) {
    auto r = p->poll_samples_until("d", 1, c.since, c.until);
    ASSERT_TRUE(r) << c.until << " " << r.error().to_string();
    ASSERT_TRUE(*r) << c.until;
    EXPECT_EQ((*r)->time, c.want) << c.since << ".." << c.until;
  }
  auto empty = p->poll_samples_until("d", 1, 19.0, 30.0);
  ASSERT_FALSE(empty);  // the undecodable row is the first one after 19
  // No clock compares greater than NaN, so such an end could never stop the read; it is refused
  // with an error.
  auto nan_end = p->poll_samples_until("d", 1, 0.0, NAN);
  ASSERT_FALSE(nan_end);
  EXPECT_NE(nan_end.error().to_string().find("not a number"), std::string::npos);
  auto bad_id = p->poll_samples_until("a\"b", 1, 0.0, 1.0);
  ASSERT_FALSE(bad_id);
}

// Many new rows are read on several connections; the block, its time stamps and the clock are the
// ones a single connection gives, for open-ended and bounded reads alike.
TEST(DatabasePoller, ManyRowsOnManyConnectionsMatchOne) {
  // The shapes vary how rows are stored: the default order, shuffled, and tied clocks without an
  // index. The expected block is in sample order for all three.
  const ManyRows shapes[] = {{}, {.order = RowOrder::Shuffled}, {.order = RowOrder::TiedClocks, .index = false}};
  for (const auto& m : shapes) {
    SCOPED_TRACE(static_cast<int>(m.order));
    TempDir t;
    TestDb db(t / "r.db");
    write_many_rows(db, "d", m);
    const double since = many_rows_clock(m, 20), until = many_rows_clock(m, 350);
    for (std::optional<double> end : {std::optional<double>{}, std::optional<double>{until}}) {
      // Rows in sample order after `since`, through the first one past `end`.
      std::size_t first = 0, last = m.rows;
      while (many_rows_clock(m, first) <= since) ++first;
      if (end) {
        last = first;
        while (last < m.rows && many_rows_clock(m, last) <= *end) ++last;
        // The loop stops at the first row past the end; adding one takes in that straddling row,
        // and the minimum covers the case where the rows run out first.
        last = std::min(last + 1, m.rows);
      }
      const std::size_t n = (last - first) * m.per_row;
      std::vector<double> want(m.channels * n), want_t(n);
      for (std::size_t c = 0; c < m.channels; ++c)
        for (std::size_t s = 0; s < n; ++s) want[c * n + s] = sample_value(c, first * m.per_row + s);
      for (std::size_t s = 0; s < n; ++s) want_t[s] = sample_time(first * m.per_row + s);
      for (std::size_t threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        // The limit holds while this object lives, so it covers both the open and the poll. A
        // limit of 1 gives the single-threaded reference, and 8 allows parallel reads; both must
        // equal the same expected block exactly.
        tbb::global_control g(tbb::global_control::max_allowed_parallelism, threads);
        auto p = DatabasePoller::open(db.path);
        ASSERT_TRUE(p) << p.error().to_string();
        auto r = end ? p->poll_samples_until("d", m.channels, since, *end) : p->poll_samples("d", m.channels, since);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->data, want);
        EXPECT_EQ((*r)->time, want_t);
        EXPECT_EQ((*r)->max_local_clock, many_rows_clock(m, last - 1));
      }
    }
  }
}

TEST(DatabasePoller, ManyRowsFailOnManyConnectionsAsOnOne) {
  const ManyRows m;
  // Each edit damages one row of an otherwise good table: row 350 holds text instead of a blob,
  // row 100 has one data value too many, and row 200 lacks one time stamp. They sit deep in the
  // table, so good rows come before them.
  const std::function<void(TestDb&)> edits[] = {
      [](TestDb& db) { db.exec("UPDATE \"data_d\" SET data = CAST(data AS TEXT) WHERE rowid = 350"); },
      [&](TestDb& db) { db.set_blob("d", "data", 100, npy_f64(std::vector<double>(m.channels * m.per_row + 1))); },
      [&](TestDb& db) { db.set_blob("d", "time", 200, npy_f64(std::vector<double>(m.per_row - 1))); },
  };
  for (const auto& edit : edits) {
    TempDir t;
    TestDb db(t / "r.db");
    write_many_rows(db, "d", m);
    edit(db);
    std::vector<std::string> errors;
    for (std::size_t threads : {1u, 8u}) {
      tbb::global_control g(tbb::global_control::max_allowed_parallelism, threads);
      auto p = DatabasePoller::open(db.path);
      ASSERT_TRUE(p);
      auto r = p->poll_samples("d", m.channels, 0.0);
      ASSERT_FALSE(r);
      errors.push_back(r.error().to_string());
    }
    // The text from the single-threaded run is the reference, so a failure met in parallel must be
    // reported word for word the same.
    EXPECT_EQ(errors[1], errors[0]);
  }
}
