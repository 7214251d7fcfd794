/*
 * Pins down what the summary and dropout readers return for an SQLite recording: which devices are
 * listed, how comma-separated lists are split, where a montage comes from and how dropped samples
 * are counted. Expected values come from a prebuilt recording with JSON and raw sidecar files, or
 * from small databases built inside a test. Both readers return either a value or an error, and
 * the dropout reader's value is itself optional, so "no error" and "something found" are separate
 * checks. The helpers for model names, channel counts and durations are also tested without a
 * database.
 */
#include <gtest/gtest.h>

#include "io_fixtures.hpp"
#include "tavrin/io/db/summary.hpp"

using namespace iotest;
namespace sm = tavrin::io::db::summary;

TEST(ReadSummary, BackendStyleRecording) {
  auto expect = load_json(fixture("rec.json"));
  auto s = sm::read_summary(fixture("rec.db").string());
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->devices.size(), 3u);  // marker streams are not summarised
  const auto& eeg = s->devices[0];
  EXPECT_EQ(eeg.id, "EEG_AB12");
  EXPECT_EQ(eeg.model, "Orven_V3");
  EXPECT_EQ(eeg.srate, 250.0);
  EXPECT_EQ(eeg.channels, (std::vector<std::string>{"Fp1", "Fp2", "O1", "O2", "streaming"}));
  // The unit list keeps its own length, two entries against five names: it is not padded to match,
  // and the mismatch is no error.
  EXPECT_EQ(eeg.channel_units, (std::vector<std::string>{"uV", "uV"}));
  auto t = read_f64(fixture("rec.EEG_AB12.time.f64"));
  EXPECT_EQ(eeg.first_ts, t.front());
  EXPECT_EQ(eeg.last_ts, t.back());
  ASSERT_TRUE(eeg.montage);
  EXPECT_EQ(*eeg.montage, (sm::DeviceMontage{"Lab 8ch", "10-20", "Cz"}));
  ASSERT_TRUE(eeg.metadata_json);
  EXPECT_NE(eeg.metadata_json->find("corvana"), std::string::npos);
  const auto& old = s->devices[2];
  EXPECT_EQ(old.id, "old");
  EXPECT_EQ(old.model, "Corvana");
  EXPECT_FALSE(old.metadata_json);
  ASSERT_TRUE(old.montage);
  EXPECT_EQ(*old.montage, (sm::DeviceMontage{"10-20", std::nullopt, "Cz"}));
  EXPECT_EQ(s->total_signal_channels(), 3u + 2u + 2u);  // counted by type entries, not names
}

// A montage table, once present, decides alone: the metadata's template is not merged into it, and
// a table without template_name gives no montage even when the metadata names one. Without the
// table the metadata counts, provided that nothing but white space follows the JSON and the name
// is not empty. A top-level reference beats the nested one, Cz over x.
TEST(ReadSummary, MontageSources) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, const char*>> table;  // empty: no montage table
    // Decides whether montage_d is created; the rows above are used only when it is true.
    bool with_table;
    const char* metadata;
    std::optional<sm::DeviceMontage> want;
  } cases[] = {
      {"table wins",
       {{"template_name", "10-20"}, {"reference", "Cz"}},
       true,
       R"({"corvana":{"template_name":"other","template":"t"}})",
       sm::DeviceMontage{"10-20", std::nullopt, "Cz"}},
      {"table without name", {{"reference", "Cz"}}, true, R"({"corvana":{"template_name":"other"}})", std::nullopt},
      {"null clears", {{"template_name", "a"}, {"template_name", nullptr}}, true, nullptr, std::nullopt},
      {"top-level reference",
       {},
       false,
       R"({"reference":"Cz","corvana":{"template_name":"a","template":"b","reference":"x"}})",
       sm::DeviceMontage{"a", "b", "Cz"}},
      {"trailing junk", {}, false, R"({"corvana":{"template_name":"a"}} x)", std::nullopt},
      {"trailing white space",
       {},
       false,
       "{\"corvana\":{\"template_name\":\"a\"}} \t\r\n",
       sm::DeviceMontage{"a", std::nullopt, std::nullopt}},
      {"empty name", {}, false, R"({"corvana":{"template_name":""}})", std::nullopt},
      {"no metadata", {}, false, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    TestDb db(t / "r.db");
    db.exec(
        "CREATE TABLE meta_d (channels TEXT, channels_type TEXT, channels_unit TEXT, sf REAL, id TEXT, metadata TEXT)");
    // Values are pasted between single quotes, so a case's metadata must not contain one itself;
    // C++ nullptr becomes SQL NULL.
    db.exec(fmt::format("INSERT INTO meta_d VALUES ('a','eeg','V',10,'d',{})",
                        c.metadata ? fmt::format("'{}'", c.metadata) : "NULL"));
    db.data_table_for("d");
    if (c.with_table) {
      db.exec("CREATE TABLE montage_d (key TEXT NOT NULL, value TEXT)");
      // Rows go in by list order, which "null clears" relies on: the later NULL for template_name
      // overrides the earlier "a".
      for (const auto& [k, v] : c.table)
        db.exec(fmt::format("INSERT INTO montage_d VALUES ('{}',{})", k, v ? fmt::format("'{}'", v) : "NULL"));
    }
    auto s = sm::read_summary(db.path);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_EQ(s->devices.size(), 1u);
    EXPECT_EQ(s->devices[0].montage, c.want);
    EXPECT_FALSE(s->devices[0].first_ts);
  }
}

TEST(ReadSummary, ListsAndEdges) {
  TempDir t;
  TestDb db(t / "r.db");
  // Names are trimmed, but the empty entry between the two commas stays, so later names keep their
  // positions. The id itself starts with "meta_" and must come back whole.
  db.device("meta_dev", "Fp1, Fp2 ,,T3", "eeg,eeg", "V", 10);
  db.row("meta_dev", npy_f64({1, 2, 3, 4}), npy_f64({}), 1);  // first chunk empty: no first_ts
  db.row("meta_dev", npy_f64({1, 2, 3, 4}), npy_f64({5.0}), 2);
  // Neither of the next two may appear in the summary: a marker stream, and a metadata table that
  // has no row to describe a device.
  db.device("mk", "M", "marker", "", 0);
  db.exec("CREATE TABLE \"meta_empty\" (channels TEXT, channels_type TEXT, channels_unit TEXT, sf REAL, id TEXT)");
  auto s = sm::read_summary(db.path);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->devices.size(), 1u);
  const auto& d = s->devices[0];
  EXPECT_EQ(d.id, "meta_dev");
  EXPECT_EQ(d.channels, (std::vector<std::string>{"Fp1", "Fp2", "", "T3"}));
  EXPECT_FALSE(d.first_ts);
  EXPECT_EQ(d.last_ts, 5.0);
  EXPECT_FALSE(d.duration_secs());
  EXPECT_FALSE(s->duration_secs());

  // A database without any device tables is a valid, empty recording: the summary succeeds with no
  // devices, and the dropout result succeeds but holds no value.
  TestDb none(t / "none.db");
  none.exec("CREATE TABLE other (x)");
  auto e = sm::read_summary(none.path);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->devices.empty());
  auto dz = sm::read_dropout_stats(none.path);
  ASSERT_TRUE(dz);
  EXPECT_FALSE(*dz);

  // A device that is described but has no data table fails the whole read instead of being left
  // out.
  TestDb missing(t / "m.db");
  missing.device("d", "a", "eeg", "V", 10, false);
  auto m = sm::read_summary(missing.path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "SQLite error: no such table: data_d");
}

TEST(SummaryHelpers, DeviceModelAndCounts) {
  struct M {
    const char* name;
    const char* id;
    const char* want;
  } models[] = {{"Orven_V3_AB12", "AB12", "Orven_V3"}, {"AB12", "AB12", "AB12"},
                {"Corvana-AB12", "AB12", "Corvana"},   {"__AB12", "AB12", "AB12"},
                {"Headset", "AB12", "Headset"},        {" Cap_ ", "AB12", "Cap_"}};
  // The id is cut off the end together with the separator before it. When nothing else would
  // remain, as for "__AB12", the result is "AB12". " Cap_ " loses its spaces but keeps the
  // underscore, because no id follows it.
  for (const auto& m : models) EXPECT_EQ(sm::device_model(m.name, m.id), m.want) << m.name;

  auto dev = [](std::vector<std::string> types, std::optional<double> a = {}, std::optional<double> b = {}) {
    sm::DeviceSummary d;
    d.channel_types = std::move(types);
    d.first_ts = a;
    d.last_ts = b;
    return d;
  };
  // Misc and battery entries are left out while signal types are present. With nothing but misc,
  // as on the next line, those count instead; " MISC " matches despite its case and spaces.
  EXPECT_EQ((sm::RecordingSummary{{dev({"eeg", "eeg", "misc", "battery"})}}).total_signal_channels(), 2u);
  EXPECT_EQ((sm::RecordingSummary{{dev({"misc", " MISC "})}}).total_signal_channels(), 2u);
  EXPECT_EQ((sm::RecordingSummary{{dev({})}}).total_signal_channels(), 0u);
  // The 10 is 12 - 2 from the second device; the first one's -4, from a last timestamp before its
  // first, does not disturb it.
  EXPECT_EQ((sm::RecordingSummary{{dev({}, 5.0, 1.0), dev({}, 2.0, 12.0)}}).duration_secs(), 10.0);
  EXPECT_FALSE((sm::RecordingSummary{{dev({}, 5.0)}}).duration_secs());
}

TEST(DropoutStats, CountsRunsAcrossChunks) {
  auto rec = sm::read_dropout_stats(fixture("rec.db").string());
  ASSERT_TRUE(rec && *rec) << (rec ? "absent" : rec.error().to_string());
  auto e = load_json(fixture("rec.json"))["dropout"];
  EXPECT_EQ((*rec)->dropped_samples, e["dropped"].get<std::uint64_t>());
  EXPECT_EQ((*rec)->total_samples, e["total"].get<std::uint64_t>());
  EXPECT_EQ((*rec)->episodes, e["episodes"].get<std::uint32_t>());
  EXPECT_DOUBLE_EQ((*rec)->dropped_secs, e["secs"].get<double>());

  TempDir t;
  TestDb db(t / "r.db");
  // The channel is found by name despite its spaces and capitals. At 2 samples per second, five
  // dropped samples make 2.5 s.
  db.device("d", "a,b, STREAMING ", "eeg,eeg,misc", "V,V,V", 2);
  db.row("d", npy_f64({0, 0, 0, 0, 0, 0, 1, 0, 0}, "(3, 3)"), npy_f64({0, 1, 2}), 1);
  // The flag marks column order. Read by rows instead, the streaming values would be 1, 0 and the
  // run would break in two.
  db.row("d", npy_f64({0, 0, 0, 0, 1, 0}, "(3, 2)", true), npy_f64({0, 1}), 2);  // streaming 0, 0 interleaved
  db.row("d", npy_f64({9, 9, 1}, "(3, 1)"), npy_f64({3}), 3);
  db.row("d", npy_f64({9, 9, 0}, "(3, 1)"), npy_f64({4}), 4);
  auto s = sm::read_dropout_stats(db.path);
  ASSERT_TRUE(s && *s);
  // streaming values 1,0,0 | 0,0 | 1 | 0: one run across the first two chunks, one at the end.
  EXPECT_EQ((*s)->dropped_samples, 5u);
  EXPECT_EQ((*s)->total_samples, 7u);
  EXPECT_EQ((*s)->episodes, 2u);
  EXPECT_DOUBLE_EQ((*s)->dropped_secs, 2.5);
  EXPECT_TRUE((*s)->has_dropouts);

  // One chunk whose length does not fit the three channels makes the whole count fail, although
  // the four before it are still good.
  db.row("d", npy_f64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), npy_f64({}), 5);
  auto bad = sm::read_dropout_stats(db.path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "NPY parse error: dropout: device d chunk length 10 not divisible by 3 channels");
}
