/*
 * Checks that load_db turns a SQLite recording into per-device arrays, and that the result does
 * not depend on how many connections share the work. The tests build databases with TestDb: a
 * device gets a meta table and usually a data table whose rows hold NPY blobs of samples and time
 * stamps. Most expected arrays come from fixtures or from sample_value and sample_time, so the
 * loads are not merely compared with each other. Marker devices become annotations on the signal
 * devices. The last tests cover which paths and device ids are accepted.
 */
#include <cmath>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <tuple>
#include <tbb/global_control.h>

#include "io_fixtures.hpp"
#include "tavrin/io/db.hpp"
#include "tavrin/io/db/load.hpp"
#include "tavrin/io/db/poller.hpp"

using namespace iotest;
using tavrin::io::db::load::load_db;

// The whole recording, against what NumPy reads from the same blobs.
TEST(LoadDb, MatchesNumpyOnBackendStyleRecording) {
  auto expect = load_json(fixture("rec.json"));
  auto got = load_db(fixture("rec.db").string());
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), expect["devices"].size());
  // Walks the expected devices; the size check above rules out extra ones in the result.
  for (auto& [id, e] : expect["devices"].items()) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(got->contains(id));
    const auto& d = got->at(id);
    EXPECT_EQ(d.id, id);
    EXPECT_EQ(d.srate, e["srate"].get<double>());
    ASSERT_EQ(d.channels.size(), e["channels"].size());
    for (std::size_t i = 0; i < d.channels.size(); ++i) {
      EXPECT_EQ(d.channels[i].name, e["channels"][i][0].get<std::string>());
      EXPECT_EQ(d.channels[i].kind, e["channels"][i][1].get<std::string>());
      EXPECT_EQ(d.channels[i].unit, e["channels"][i][2].get<std::string>());
      EXPECT_FALSE(d.channels[i].pos);
    }
    EXPECT_EQ(as_vector(d.data), read_f64(fixture("rec." + id + ".data.f64")));  // a copy: bit-exact
    ASSERT_TRUE(d.time);
    EXPECT_EQ(*d.time, read_f64(fixture("rec." + id + ".time.f64")));
    ASSERT_EQ(d.annotations.size(), e["annotations"].size());
    for (std::size_t i = 0; i < d.annotations.size(); ++i) {
      EXPECT_DOUBLE_EQ(d.annotations[i].onset, e["annotations"][i][0].get<double>());
      // Markers are points in time, so their duration is exactly 0.
      EXPECT_EQ(d.annotations[i].duration, 0.0);
      EXPECT_EQ(d.annotations[i].description, e["annotations"][i][1].get<std::string>());
    }
  }
}

TEST(LoadDb, MarkerOnsetsAreRelativeToEachDevicesStart) {
  TempDir t;
  TestDb db(t / "r.db");
  db.device("a", "x", "eeg", "V", 100);
  db.device("b", "x", "eeg", "V", 100);
  db.device("m", "M", "marker", "", 0);
  // Device a starts at 10.0 and b at 11.0. The marker at 10.5 is therefore 0.5 into a but -0.5 for
  // b: events before a device's start are kept with a negative onset.
  db.row("a", npy_f64({1, 2}), npy_f64({10.0, 10.01}), 1);
  db.row("b", npy_f64({1}), npy_f64({11.0}), 1);
  // Written late event first, so the order found below has to come from sorting by onset.
  db.row("m", npy_bytes_array({"late", "early"}, 5), npy_f64({12.0, 10.5}), 2);
  auto got = load_db(db.path);
  ASSERT_TRUE(got) << got.error().to_string();
  // The marker device has no entry of its own; its events appear under both a and b.
  ASSERT_EQ(got->size(), 2u);
  const auto& a = got->at("a").annotations;
  const auto& b = got->at("b").annotations;
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].description, "early");
  EXPECT_DOUBLE_EQ(a[0].onset, 0.5);
  EXPECT_DOUBLE_EQ(a[1].onset, 2.0);
  EXPECT_DOUBLE_EQ(b[0].onset, -0.5);
  EXPECT_DOUBLE_EQ(b[1].onset, 1.0);
}

TEST(LoadDb, NanOnsetsSortWithoutBreakingTheOrderOfTheOthers) {
  TempDir t;
  TestDb db(t / "r.db");
  db.device("a", "x", "eeg", "V", 100);
  db.row("a", npy_f64({1}), npy_f64({0.0}), 1);
  db.device("m", "M", "marker", "", 0);
  std::vector<std::string> names;
  std::vector<double> onsets;
  for (int i = 0; i < 40; ++i) {
    // Every comparison with NaN is false, so a plain less-than on these onsets is no valid
    // ordering for std::sort. The finite onsets are written in falling order and have to be
    // reversed around 14 NaNs.
    names.push_back(std::to_string(i));
    onsets.push_back(i % 3 == 0 ? NAN : 40.0 - i);
  }
  db.row("m", npy_bytes_array(names, 3), npy_f64(onsets), 1);
  auto got = load_db(db.path);
  ASSERT_TRUE(got) << got.error().to_string();
  const auto& ann = got->at("a").annotations;
  ASSERT_EQ(ann.size(), 40u);
  double prev = -INFINITY;
  // Where the NaN entries end up is left open; only the finite onsets must rise strictly.
  for (const auto& x : ann)
    if (!std::isnan(x.onset)) {
      EXPECT_GT(x.onset, prev);
      prev = x.onset;
    }
}

TEST(LoadDb, EdgeShapesOfTheMetaAndDataTables) {
  TempDir t;
  TestDb db(t / "r.db");
  // Names are split at commas without trimming, so the second is " b" and the trailing comma adds
  // an empty third. Channels without a type of their own become "misc", and those without a unit
  // become "V", while a unit that is present but empty stays empty.
  db.device("trail", "a, b,", "eeg", "", 10);  // 3 channels, last one unnamed
  // A meta table without a row describes no device and is skipped, which is why only two devices
  // come back.
  db.exec("CREATE TABLE \"meta_norow\" (channels TEXT, channels_type TEXT, channels_unit TEXT, sf REAL, id TEXT)");
  // In Fortran order the first three values are the first sample of each channel, so channel 0
  // receives 1 and 4 from this chunk.
  db.row("trail", npy_f64({1, 2, 3, 4, 5, 6}, "(3, 2)", true), npy_f64({0, 1}), 1);
  db.row("trail", npy_f64({7, 8, 9}, "(3, 1)"), npy_f64({2}), 2);
  // A device with no data rows is still returned, with an empty time vector rather than none.
  db.device("empty", "x", "eeg", "V", 10);
  auto got = load_db(db.path);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->size(), 2u);
  const auto& d = got->at("trail");
  ASSERT_EQ(d.channels.size(), 3u);
  EXPECT_EQ(d.channels[1].name, " b");
  EXPECT_EQ(d.channels[2].name, "");
  EXPECT_EQ(d.channels[1].kind, "misc");
  EXPECT_EQ(d.channels[0].unit, "");
  EXPECT_EQ(d.channels[1].unit, "V");
  // Fortran chunk [[1,4],[2,5],[3,6]] then a C chunk [7,8,9].
  EXPECT_EQ(as_vector(d.data), (std::vector<double>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
  const auto& e = got->at("empty");
  EXPECT_TRUE(e.data.empty());
  ASSERT_TRUE(e.time);
  EXPECT_TRUE(e.time->empty());
  EXPECT_TRUE(e.annotations.empty());
}

TEST(LoadDb, Failures) {
  struct Case {
    const char* name;
    std::function<void(TestDb&)> build;
    const char* text;
  } cases[] = {
      {"chunk not a multiple",
       [](TestDb& db) {
         db.device("d", "a,b", "eeg,eeg", "V,V", 10);
         // Three values over two channels give 1 whole sample, and 2 * 1 is not 3.
         db.row("d", npy_f64({1, 2, 3}), npy_f64({0}), 1);
       },
       "NPY parse error: Device d: Chunk data length (3) does not match channels * samples (2 * 1)"},
      {"time total",
       [](TestDb& db) {
         db.device("d", "a,b", "eeg,eeg", "V,V", 10);
         // Four values over two channels are 2 samples, but there is only one time stamp.
         db.row("d", npy_f64({1, 2, 3, 4}), npy_f64({0}), 1);
       },
       "NPY parse error: Device d: Total time samples (1) do not match sum of chunk samples (2)"},
      {"marker lengths",
       [](TestDb& db) {
         db.device("m", "M", "marker", "", 0);
         // Two times for one event text: markers pair the two arrays by position, so unequal
         // lengths are an error.
         db.row("m", npy_bytes_array({"a"}, 1), npy_f64({1, 2}), 1);
       },
       "NPY parse error: marker device m: time (2) and description (1) lengths disagree"},
      // A signal stream written with sf 0 (or below) is a marker stream: its float samples are not events.
      {"samples under sf 0",
       [](TestDb& db) {
         // The blob is valid as samples; it fails because the rate of 0 sends it to the marker
         // reader, and the message explains that.
         db.device("s", "a", "eeg", "V", 0);
         db.row("s", npy_f64({1, 2}), npy_f64({0, 1}), 1);
       },
       "NPY parse error: Unsupported NPY dtype <f8; only `<U<N>` and `|S<N>` are supported (a stream whose sf is not "
       "above 0 is a marker stream: its data must be text events, not samples)"},
      {"empty id", [](TestDb& db) { db.exec("CREATE TABLE meta_ (channels TEXT)"); },
       "Invalid parameter: device id  must be 1..=256 chars"},
      {"quote in id", [](TestDb& db) { db.exec("CREATE TABLE \"meta_a\"\"b\" (channels TEXT)"); },
       "Invalid parameter: device id a\"b contains a double-quote or control character"},
      {"missing data table", [](TestDb& db) { db.device("d", "a", "eeg", "V", 10, false); },
       "SQLite error: no such table: data_d"},
      {"null channels",
       [](TestDb& db) {
         db.exec("CREATE TABLE meta_n (channels TEXT, channels_type TEXT, channels_unit TEXT, sf REAL, id TEXT)");
         // NULL is refused, unlike an empty text, which counts as one unnamed channel.
         db.exec("INSERT INTO meta_n VALUES (NULL,'','',1,'n')");
       },
       "SQLite error: Invalid column type Null at index: 0, name: channels"},
      {"float blob not npy",
       [](TestDb& db) {
         db.device("d", "a", "eeg", "V", 10);
         // Three bytes are too short to hold the NPY magic, so decoding stops before any shape or
         // type is read.
         db.row("d", {1, 2, 3}, npy_f64({0}), 1);
       },
       "NPY parse error: float64 array: invalid NPY magic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    TestDb db(t / "r.db");
    c.build(db);
    // TestDb is still alive here, so the load works beside another connection to the same file.
    auto got = load_db(db.path);
    ASSERT_FALSE(got);
    if (c.text) { EXPECT_EQ(got.error().to_string(), c.text); }
  }
}

TEST(LoadDb, EmptyChannelTextIsOneUnnamedChannel) {
  TempDir t;
  TestDb db(t / "r.db");
  // Splitting an empty text still yields one empty name, so the two values in the row are two
  // samples of one channel.
  db.device("d", "", "", "", 10);
  db.row("d", npy_f64({1, 2}), npy_f64({0, 1}), 1);
  auto got = load_db(db.path);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->at("d").channels.size(), 1u);
}

// A path from outside opens exactly that file, read-only: URI syntax in it stays part of the name.
// The load on one thread and on eight; on eight, a recording of several MB is shared out over
// several connections.
std::vector<tavrin::Result<tavrin::DeviceMap>> load_on_one_and_eight(const std::string& path) {
  // Element 0 is the one-thread result and element 1 the eight-thread result; callers rely on this
  // order.
  std::vector<tavrin::Result<tavrin::DeviceMap>> out;
  for (std::size_t threads : {1u, 8u}) {
    // Caps TBB for this pass only; the cap ends with g, before the next one is set.
    tbb::global_control g(tbb::global_control::max_allowed_parallelism, threads);
    out.push_back(load_db(path));
  }
  return out;
}

TEST(LoadDb, ManyConnectionsReadExactlyWhatOneReads) {
  struct Case {
    const char* name;
    ManyRows m;
  };
  // Row order, tied clocks without an index, and many small rows each change how the table can be
  // divided. The last case holds 64 * 2000 * 10 doubles, about 10 MB.
  const Case cases[] = {
      {"rows in clock order", {}},
      {"rows written out of clock order", {.order = RowOrder::Shuffled}},
      {"tied clocks, no index", {.order = RowOrder::TiedClocks, .index = false}},
      {"10-sample rows of 64 channels", {.channels = 64, .rows = 2000, .per_row = 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    TestDb db(t / "r.db");
    write_many_rows(db, "d", c.m);
    db.device("m", "M", "marker", "", 0);
    // One marker beside the large device checks that events are attached alike in both loads. Its
    // onset stays 1.5 because the recording starts at time 0.
    db.row("m", npy_bytes_array({"x"}, 1), npy_f64({1.5}), 3);
    auto got = load_on_one_and_eight(db.path);
    for (auto& r : got) ASSERT_TRUE(r) << r.error().to_string();
    const auto& one = got[0]->at("d");
    const auto& many = got[1]->at("d");
    const std::size_t n = c.m.rows * c.m.per_row;
    ASSERT_EQ(many.data.size(), c.m.channels * n);
    // The expected arrays follow sample order and not the order in which rows were written, so the
    // shuffled case fails if rows are joined as stored.
    std::vector<double> want(c.m.channels * n), want_t(n);
    // Data is one row of n samples per channel, so sample s of channel ch is at ch * n + s.
    for (std::size_t ch = 0; ch < c.m.channels; ++ch)
      for (std::size_t s = 0; s < n; ++s) want[ch * n + s] = sample_value(ch, s);
    for (std::size_t s = 0; s < n; ++s) want_t[s] = sample_time(s);
    EXPECT_EQ(as_vector(one.data), want);
    EXPECT_EQ(as_vector(many.data), want);
    EXPECT_EQ(*many.time, want_t);
    EXPECT_EQ(*one.time, *many.time);
    ASSERT_EQ(many.annotations.size(), 1u);
    EXPECT_EQ(many.annotations, one.annotations);
    EXPECT_EQ(many.annotations[0].onset, 1.5);
  }
}

// Rows whose sample counts vary, in C and Fortran order by turns; row r holds counts[r] samples
// continuing those before it.
void write_rows_of(TestDb& db, const std::string& id, std::size_t channels, const std::vector<std::size_t>& counts) {
  std::string names;
  for (std::size_t c = 0; c < channels; ++c) names += (c ? ",c" : "c") + std::to_string(c);
  db.device(id, names, "eeg", "V", 250);
  // One transaction for all rows; otherwise SQLite would commit each insert on its own, which is
  // far slower.
  db.exec("BEGIN");
  std::size_t s0 = 0;
  for (std::size_t r = 0; r < counts.size(); ++r) {
    const std::size_t k = counts[r];
    const bool fortran = r % 2 == 1;
    std::vector<double> v(channels * k), t(k);
    // With 8 channels and 250 samples, the first sample of channel 1 is at index 250 in C order
    // and at index 1 in Fortran order.
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < k; ++i) v[fortran ? i * channels + c : c * k + i] = sample_value(c, s0 + i);
    for (std::size_t i = 0; i < k; ++i) t[i] = sample_time(s0 + i);
    // The last argument grows with r, so sorting the rows by it keeps the order in which s0 counts
    // the samples.
    db.row(id, npy_f64(v, fmt::format("({}, {})", channels, k), fortran), npy_f64(t), 1.0 + static_cast<double>(r));
    // Moves on by this row's own count, so sample numbers stay continuous when counts differ or a
    // row is empty.
    s0 += k;
  }
  db.exec("COMMIT");
}

// Fixed chunks are the rule, and the first, middle and last rows stand for the rest; rows that break
// it must still come out as one connection reads them.
TEST(LoadDb, RowsOfSeveralShapesOnManyConnectionsReadAsOnOne) {
  // With 250 samples per row this is 400 * 8 * 250 doubles, about 6.4 MB.
  constexpr std::size_t kRows = 400, kChannels = 8;
  auto counts_where = [](auto&& k_of) {
    std::vector<std::size_t> c(kRows);
    for (std::size_t r = 0; r < kRows; ++r) c[r] = k_of(r);
    return c;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> counts;
  };
  const Case cases[] = {
      {"one shape", counts_where([](std::size_t) { return 250; })},
      {"a short last row", counts_where([](std::size_t r) { return r + 1 == kRows ? 37 : 250; })},
      {"odd rows between first, middle and last rows that agree", counts_where([](std::size_t r) {
         // Rows 0, 200 and 399 leave remainders 0, 4 and 0, so all three hold 250 samples and give
         // no hint of the rows with 249 or 251.
         return r % 7 == 3 ? 249 : r % 7 == 5 ? 251 : 250;
       })},
      {"a row without samples", counts_where([](std::size_t r) { return r == 150 ? 0 : 250; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the premise of the cases: the first and middle rows must agree, or the odd rows would
    // be noticed from the start.
    ASSERT_EQ(c.counts[0], c.counts[kRows / 2]);
    TempDir t;
    TestDb db(t / "r.db");
    write_rows_of(db, "d", kChannels, c.counts);
    auto got = load_on_one_and_eight(db.path);
    for (auto& r : got) ASSERT_TRUE(r) << r.error().to_string();
    std::size_t n = 0;
    // The total has to be summed from the real counts. With a short last row it is 399 * 250 + 37
    // = 99787, not 100000.
    for (auto k : c.counts) n += k;
    std::vector<double> want(kChannels * n), want_t(n);
    for (std::size_t ch = 0; ch < kChannels; ++ch)
      for (std::size_t s = 0; s < n; ++s) want[ch * n + s] = sample_value(ch, s);
    for (std::size_t s = 0; s < n; ++s) want_t[s] = sample_time(s);
    EXPECT_EQ(as_vector(got[0]->at("d").data), want);
    EXPECT_EQ(as_vector(got[1]->at("d").data), want);
    EXPECT_EQ(*got[1]->at("d").time, want_t);
  }
}

// The connections read ahead in the database file; rows rewritten since the last checkpoint live
// only in the log, and their new values are what every connection must read.
TEST(LoadDb, ManyConnectionsReadRowsRewrittenInTheLog) {
  const ManyRows m;
  TempDir t;
  TestDb db(t / "r.db");
  write_many_rows(db, "d", m);
  // Moves the original rows into the database file and empties the log, so that the old values are
  // what a direct read of the file finds.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // Turns off automatic checkpoints, which keeps the rewrites below in the log. The db object must
  // also stay open, since closing the last connection would checkpoint as well.
  db.exec("PRAGMA wal_autocheckpoint=0");
  const std::string shape = fmt::format("({}, {})", m.channels, m.per_row);
  for (std::int64_t rowid : {1, 201, 400}) {
    // Negative row ids serve as values, so a stale or misplaced row is easy to recognise. The
    // shape is that of the original blob, so only the values change.
    std::vector<double> v(m.channels * m.per_row, -static_cast<double>(rowid));
    db.set_blob("d", "data", rowid, npy_f64(v, shape));
  }
  auto got = load_on_one_and_eight(db.path);
  for (auto& r : got) ASSERT_TRUE(r) << r.error().to_string();
  const auto& one = got[0]->at("d");
  const auto& many = got[1]->at("d");
  EXPECT_EQ(as_vector(many.data), as_vector(one.data));
  const std::size_t n = m.rows * m.per_row;
  // Row ids count from 1, so ids 1, 201 and 400 are rows 0, 200 and 399.
  for (std::size_t r : {0u, 200u, 399u}) {
    EXPECT_EQ(many.data[r * m.per_row], -static_cast<double>(r + 1));
    // The last sample of the row in the last channel; together with the first sample of channel 0
    // it covers both ends of the rewritten block.
    EXPECT_EQ(many.data[(m.channels - 1) * n + r * m.per_row + m.per_row - 1], -static_cast<double>(r + 1));
  }
  // Row 1 was not rewritten and must keep its old value.
  EXPECT_EQ(many.data[m.per_row], sample_value(0, m.per_row));
}

TEST(LoadDb, ManyConnectionsFailAndSucceedAsOneDoes) {
  using Edit = std::function<void(TestDb&)>;
  const ManyRows m;
  // The lambdas that capture by reference read m and k, so both must outlive the table of cases.
  const std::size_t k = m.per_row;
  struct Case {
    const char* name;
    Edit edit;
    bool ok;
  };
  const Case cases[] = {
      {"a text value late in the table",
       [](TestDb& db) { db.exec("UPDATE \"data_d\" SET data = CAST(data AS TEXT) WHERE rowid = 350"); }, false},
      {"a null time blob", [](TestDb& db) { db.exec("UPDATE \"data_d\" SET time = NULL WHERE rowid = 200"); }, false},
      {"an undecodable data blob",
       [](TestDb& db) {
         // These bytes sit near the end of the table, so most rows decode well before the failure
         // is met.
         db.set_blob("d", "data", 390, {1, 2, 3});
       },
       false},
      {"a row one value too long",
       [&](TestDb& db) { db.set_blob("d", "data", 100, npy_f64(std::vector<double>(m.channels * k + 1, 1.0))); },
       false},
      {"time stamps that only add up over two rows",
       [&](TestDb& db) {
         // The stamps of two neighbouring rows are split k - 1 and k + 1 instead of k and k. Their
         // total still matches the samples, so the load must succeed with an unchanged time
         // vector.
         std::vector<double> a(k - 1), b(k + 1);
         for (std::size_t i = 0; i < a.size(); ++i) a[i] = sample_time(10 * k + i);
         for (std::size_t i = 0; i < b.size(); ++i) b[i] = sample_time(11 * k - 1 + i);
         db.set_blob("d", "time", 11, npy_f64(a));
         db.set_blob("d", "time", 12, npy_f64(b));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    TestDb db(t / "r.db");
    // Each case damages a fresh copy of the same valid recording.
    write_many_rows(db, "d", m);
    c.edit(db);
    auto got = load_on_one_and_eight(db.path);
    ASSERT_EQ(static_cast<bool>(got[0]), c.ok) << (got[0] ? "" : got[0].error().to_string());
    ASSERT_EQ(static_cast<bool>(got[1]), c.ok);
    if (!c.ok) {
      // Several connections may meet trouble in any order, yet the caller must see the same
      // message as from one.
      EXPECT_EQ(got[1].error().to_string(), got[0].error().to_string());
      continue;
    }
    EXPECT_EQ(as_vector(got[1]->at("d").data), as_vector(got[0]->at("d").data));
    EXPECT_EQ(*got[1]->at("d").time, *got[0]->at("d").time);
    // This stamp is the first value in the blob of row 12 but belongs to the last sample of row
    // 11. Placing stamps by row instead of joining them end to end would put it elsewhere.
    EXPECT_EQ((*got[1]->at("d").time)[11 * k - 1], sample_time(11 * k - 1));
  }
}

TEST(DbOpen, PathsWithUriSyntaxNameTheFileItself) {
  TempDir t;
  // In a SQLite URI, ? would start parameters, # a fragment and %20 would mean a space. Here each
  // is an ordinary character of the file name.
  for (std::string name : {"a?mode=rwc.db", "b#frag.db", "c%20d.db", "sp ace.db"}) {
    SCOPED_TRACE(name);
    {
      // The inner scope closes the database before it is loaded.
      TestDb db(t / name);
      db.device("d", "a", "eeg", "V", 10);
    }
    auto got = load_db((t / name).string());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->contains("d"));
  }
  // "file:" + parameters is a plain relative name here, and no such file exists.
  auto uri = load_db("file:" + (t / "a.db").string() + "?mode=rwc");
  EXPECT_FALSE(uri);
  // Read as a URI, mode=rwc would have created this file, so its absence shows that the parameters
  // had no effect.
  EXPECT_FALSE(fs::exists(t / "a.db"));
  auto missing = load_db((t / "nope.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");
  // A failed load must not leave an empty database behind.
  EXPECT_FALSE(fs::exists(t / "nope.db"));
}

// Only a regular file reaches the engine: a FIFO would block the opening thread and a device would
// be read for ever. A link to a recording still opens it.
TEST(DbOpen, AnythingButARegularFileIsRefusedAtOnce) {
  TempDir t;
  {
    TestDb db(t / "rec.db");
    db.device("d", "a", "eeg", "V", 10);
  }
  fs::create_symlink(t / "rec.db", t / "link.db");
  ASSERT_EQ(::mkfifo((t / "fifo.db").c_str(), 0600), 0);
  // The test for a regular file has to follow links: this link leads to a device and is refused,
  // while link.db leads to a recording and opens.
  fs::create_symlink("/dev/zero", t / "zero.db");
  fs::create_directories(t / "dir.db");
  auto linked = load_db((t / "link.db").string());
  ASSERT_TRUE(linked) << linked.error().to_string();
  EXPECT_TRUE(linked->contains("d"));
  // The file readers' errors: the system's for a directory, the same text as theirs for the rest.
  for (const auto& [name, errc, text] : {std::tuple{"fifo.db", EINVAL, std::string(" is not a regular file")},
                                         std::tuple{"zero.db", EINVAL, std::string(" is not a regular file")},
                                         std::tuple{"dir.db", EISDIR, std::string("Is a directory")}}) {
    SCOPED_TRACE(name);
    const std::string path = (t / name).string();
    auto got = load_db(path);
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().kind(), tavrin::TavrinError::Kind::Io);
    // The error carries a system error number, so callers can tell a directory (EISDIR) from other
    // non-files (EINVAL).
    EXPECT_EQ(got.error().io_error()->code.value(), errc);
    // The directory message is the system's own and is searched for without the path; the other
    // message must have the path directly before it.
    EXPECT_NE(got.error().to_string().find(errc == EISDIR ? text : path + text), std::string::npos)
        << got.error().to_string();
    auto polled = tavrin::DatabasePoller::open(path);
    ASSERT_FALSE(polled);
    // The poller must refuse the same paths with an equal error, so both ways of opening a
    // recording keep one rule.
    EXPECT_EQ(polled.error(), got.error());
  }
}

TEST(DbOpen, ValidateDeviceId) {
  using tavrin::io::db::validate_device_id;
  EXPECT_TRUE(validate_device_id("EEG_AB12"));
  // 256 is the longest id accepted and 257 is refused, as is the empty id.
  EXPECT_TRUE(validate_device_id(std::string(256, 'x')));
  EXPECT_TRUE(validate_device_id("é✓"));
  EXPECT_FALSE(validate_device_id(std::string(257, 'x')));
  EXPECT_FALSE(validate_device_id(""));
  // The length 3 is given because a string built from the bare literal would end at the NUL. C2 85
  // is the UTF-8 form of the control character U+0085, so control characters beyond ASCII are
  // refused too, while other non-ASCII text is accepted above.
  for (const std::string& bad :
       std::vector<std::string>{"a\"b", std::string("a\0b", 3), "a\x1f", "a\x7f", "a\xc2\x85"}) {
    auto r = validate_device_id(bad);
    ASSERT_FALSE(r);
    // The message repeats the id unchanged, control characters and NUL included.
    EXPECT_EQ(r.error().to_string(),
              "Invalid parameter: device id " + bad + " contains a double-quote or control character");
  }
}
