/*
 * Follows the list of recent recordings from the disk to the page. The first tests build folders
 * and check which files the walk lists, in what order and within which limits, and what is read
 * from the databases; the next ones check search, grouping and age texts on values made in memory.
 * The last group drives RecentsScanState::step with chosen times and a fake starter. There a scan
 * is started under a generation number, its outcome arrives through a shared slot, and a later
 * step takes it only if the number is still the current one.
 */
#include "support/trees.hpp"
#include "paths/paths.hpp"
#include "ui/views/record/parts/logic/recent.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

namespace plexa {
namespace {

namespace rc = ui::views::record::parts::logic::recent;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<std::string> names(const std::vector<rc::RecentRecording>& l) {
  std::vector<std::string> out;
  for (const auto& r : l) out.push_back(r.file_name);
  return out;
}

std::string run_name(int i) {
  return "subj-" + std::to_string(i % 3) + "_ses-S001_task-rest_run-" + std::to_string(i) + ".db";
}

// File i is dated 10 s after file i - 1, so the newest fifty are 59 down to 10 and the first ten
// drop out. Run 59 belongs to subject 2, as 59 % 3 is 2.
TEST(RecentScan, KeepsTheFiftyNewestInModificationOrder) {
  fs::path root = test::fresh_dir("recent60");
  for (int i = 0; i < 60; ++i) {
    fs::path p = root / ("sub-" + std::to_string(i % 3)) / run_name(i);
    test::touch(p, "not a database");
    // Set by hand, since files created in quick succession could share a time and leave the order
    // open.
    test::set_mtime(p, 1'700'000'000 + i * 10);
  }
  auto list = rc::walk_recent(root);
  ASSERT_EQ(list.size(), 50u);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(list[k].file_name, run_name(59 - k));
  EXPECT_EQ(list[0].parsed.subject, "2");
  EXPECT_EQ(list[0].parsed.run, 59);
}

// Four folders below the root is the deepest place still listed; the same kind of name five down
// is not. Prefix and extension are matched by case, so Sub- and .BDF are left out, and so are
// names without a run part, such as sub-02.bdf.
TEST(RecentScan, FileRulesDepthAndNames) {
  fs::path root = test::fresh_dir("recentrules");
  const char* listed[] = {"subj-1_run-1.db", "sub-02_ses-S3_task-rest_run-2_eeg.bdf", "a/b/c/d/subj-4_run-4.db"};
  const char* unlisted[] = {"a/b/c/d/e/subj-5_run-5.db", "x_run-1.DB", "Sub-02_run-1.bdf", "sub-02.bdf",
                            "subj-7_task-rest_eeg.db",   "notes.txt",  "sub-02_run-1.BDF"};
  for (auto n : listed) test::touch(root / n);
  for (auto n : unlisted) test::touch(root / n);
  auto got = names(rc::walk_recent(root));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"sub-02_ses-S3_task-rest_run-2_eeg.bdf", "subj-1_run-1.db", "subj-4_run-4.db"}));
  // A root that is missing, or is itself a file, gives an empty list and no exception.
  EXPECT_TRUE(rc::walk_recent(root / "missing").empty());
  EXPECT_TRUE(rc::walk_recent(root / "subj-1_run-1.db").empty());
}

// A finished recording with frames still in its -wal says so; an empty log, none, or the file being
// recorded (whose log is live) does not. The Convert list asks the same question of the file system.
TEST(RecentScan, AFinishedRecordingWithItsEndInTheLogSaysSo) {
  fs::path root = test::fresh_dir("recentwal");
  struct Case {
    const char* name;
    // No value means no -wal file is made at all; an empty string makes one of zero length.
    // Neither counts as an unfinished end.
    std::optional<std::string> log;
    bool recording;
    bool says;
  } cases[] = {
      {"subj-1_run-1.db", std::nullopt, false, false},
      {"subj-1_run-2.db", std::string(), false, false},
      {"subj-1_run-3.db", std::string(4128, 'w'), false, true},
      {"subj-1_run-4.db", std::string(4128, 'w'), true, false},
  };
  for (const auto& c : cases) {
    test::touch(root / c.name, "SQLite format 3");
    if (c.log) test::touch(root / (std::string(c.name) + "-wal"), *c.log);
  }
  auto list = rc::walk_recent(root);
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.file_name == c.name; });
    ASSERT_NE(it, list.end());
    const std::string recording = c.recording ? (root / c.name).string() : std::string();
    EXPECT_EQ(rc::end_in_log(*it, recording), c.says);
    // This check looks at the files alone, so it is true for run 4 as well, where end_in_log says
    // no because that path is the one being recorded.
    EXPECT_EQ(paths::log_beside(root / c.name), c.log && !c.log->empty());
  }
}

TEST(RecentScan, LinkLoopsAndSecondNamesListEachRecordingOnce) {
  fs::path root = test::fresh_dir("recentloops");
  test::link_maze(root);
  auto got = names(rc::walk_recent(root));
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  // Which of the names for subject 1's recording the walk meets first is not fixed, so only the
  // common start is compared.
  EXPECT_TRUE(got[0].starts_with("subj-1_run-")) << got[0];
  EXPECT_EQ(got[1], "subj-2_run-1.db");
}

TEST(RecentScan, EntryCapCountsFilesAndFoldersOverTheWholeWalk) {
  // The root is read before its subfolder, so the recording inside is entry `fillers + 2`.
  for (int fillers : {9998, 9999}) {
    fs::path root = test::fresh_dir("recentcap");
    for (int i = 0; i < fillers; ++i) test::touch(root / fmt::format("f{}.txt", i));
    test::touch(root / "sub" / "subj-1_run-1.db");
    // With 9998 fillers the folder is entry 9999 and the recording entry 10000, which is still
    // read; one filler more makes it 10001 and the list stays empty. Files that could never be
    // listed use up the cap too.
    auto list = rc::walk_recent(root);
    EXPECT_EQ(list.size(), fillers == 9998 ? 1u : 0u) << fillers;
  }
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here. The entry is
// still listed, by its name, but marked as not regular and without a summary.
TEST(RecentScan, AFifoNamedLikeARecordingNeverBlocksTheScan) {
  fs::path root = test::fresh_dir("recentfifo");
  ASSERT_EQ(::mkfifo((root / "subj-1_run-1.db").c_str(), 0600), 0);
  auto fut = std::async(std::launch::async, [&] { return rc::scan_recent_recordings_capped(root); });
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready) << "scan blocked on a FIFO";
  auto list = fut.get();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].regular_file);
  EXPECT_FALSE(list[0].summary);
}

TEST(RecentScan, SummariesOfPythonWrittenDatabases) {
  fs::path root = test::fresh_dir("recentsum");
  // Two chunks of 250 samples at 250 Hz span 499 intervals, 1.996 s, which the line cuts to 0:01.
  // The misc channel is not counted, leaving 2. The montage label keeps only the last part of the
  // template name, capitalised.
  json one = {{"devices",
               {{{"id", "AB12"},
                 {"sf", 250.0},
                 {"model", "ORVEN"},
                 {"channels", {"Fp1", "Fp2", "streaming"}},
                 {"types", {"EEG", "EEG", "misc"}},
                 {"montage", {{"template_name", "template_orven_tenten"}, {"template", "orven"}, {"reference", "Cz"}}},
                 {"chunks", {std::vector<double>(250, 1.0), std::vector<double>(250, 1.0)}}}}}};
  // Several devices are summed up by their number in place of a model, and their channels are
  // added: 2 + 1 = 3.
  json two = {{"devices",
               {{{"id", "D1"}, {"sf", 100.0}, {"channels", {"a", "b"}}, {"chunks", {std::vector<double>(50, 1.0)}}},
                {{"id", "D2"}, {"sf", 100.0}, {"channels", {"c"}}, {"chunks", {std::vector<double>(50, 1.0)}}}}}};
  test::write_recording(root / "subj-1_run-1.db", one);
  test::write_recording(root / "subj-1_run-2.db", two);
  test::touch(root / "subj-1_run-3.db", "garbage");
  auto list = rc::scan_recent_recordings_capped(root);
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, std::optional<rc::RecentSummary>> by;
  for (auto& r : list) by[r.file_name] = r.summary;
  ASSERT_TRUE(by["subj-1_run-1.db"]);
  const auto& s1 = *by["subj-1_run-1.db"];
  EXPECT_EQ(s1.device_label, "ORVEN");
  EXPECT_EQ(s1.montage_label, std::optional<std::string>("Tenten \u00B7 ref Cz"));
  EXPECT_EQ(s1.signal_channels, 2u);
  ASSERT_TRUE(s1.duration_secs);
  EXPECT_NEAR(*s1.duration_secs, 499.0 / 250.0, 1e-9);
  EXPECT_EQ(rc::meta_line(s1, "1 min ago"),
            "0:01 \u00B7 2 ch \u00B7 ORVEN \u00B7 Tenten \u00B7 ref Cz \u00B7 1 min ago");
  ASSERT_TRUE(by["subj-1_run-2.db"]);
  EXPECT_EQ(by["subj-1_run-2.db"]->device_label, "2 devices");
  EXPECT_EQ(rc::meta_line(by["subj-1_run-2.db"], "yesterday"), "0:00 - 3 ch - 2 devices - yesterday");
  // A file that is no database stays in the list of three; it only lacks a summary.
  EXPECT_FALSE(by["subj-1_run-3.db"]);
  EXPECT_EQ(rc::meta_line(std::nullopt, "2 d ago"), "--:-- - -- ch - 2 d ago");
  // 65 s reads as 1:05, and the empty device label and absent montage leave no gap in the line.
  EXPECT_EQ(rc::meta_line(rc::RecentSummary{65.0, "", std::nullopt, 4}, "1 h ago"), "1:05 - 4 ch - 1 h ago");
}

TEST(RecentList, SearchAndGrouping) {
  std::vector<rc::RecentRecording> list;
  auto add = [&](const char* file, const char* subject, int session, const char* task) {
    rc::RecentRecording r;
    r.file_name = file;
    // Grouping and headers work from these parsed values; the file name is set separately and
    // matters for the search.
    r.parsed = {subject, task, session, 1};
    list.push_back(r);
  };
  add("subj-7_ses-S002_run-1.db", "7", 2, "rest");
  add("subj-3_run-1.db", "3", 1, "");
  add("subj-7_ses-S001_run-1.db", "7", 1, "");
  add("subj-7_ses-S002_run-2.db", "7", 2, "nback");
  // An empty search keeps everything. Subject 7's three recordings form one group although subject
  // 3 stands between them in the list.
  auto g = rc::group(list, "");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].subject, "7");
  EXPECT_EQ(rc::subject_header(g[0]), "Subject 7 \u00B7 3 recordings");
  EXPECT_EQ(rc::subject_header(g[1]), "Subject 3 \u00B7 1 recording");
  ASSERT_EQ(g[0].sessions.size(), 2u);
  EXPECT_EQ(g[0].sessions[0].session, 2);
  EXPECT_EQ(g[0].sessions[0].runs.size(), 2u);
  EXPECT_EQ(g[0].sessions[0].runs[1]->file_name, "subj-7_ses-S002_run-2.db");
  // Blanks around the words and letter case do not count. The match comes from the task, as no
  // file name here contains "rest"; "subj-3" below matches through the file name.
  auto r = rc::group(list, "  REST ");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].count, 1u);
  EXPECT_TRUE(rc::group(list, "zzz").empty());
  EXPECT_EQ(rc::group(list, "subj-3").size(), 1u);
}

// One minute is the smallest age shown, also for a file dated in the future. 90000 s is 25 h,
// already "yesterday".
TEST(RecentList, AgeFromModificationTimes) {
  auto now = fs::file_time_type::clock::now();
  EXPECT_EQ(rc::age_of(now - 59s, now), "1 min ago");
  EXPECT_EQ(rc::age_of(now - 3600s, now), "1 h ago");
  EXPECT_EQ(rc::age_of(now - 90000s, now), "yesterday");
  EXPECT_EQ(rc::age_of(now + 3600s, now), "1 min ago");
}

// Notes each start and answers with accept, but runs no scan and drops the slot, so a result
// appears only when a test puts one there. The starter points back to this object and reads accept
// at each call, so the flag can be flipped between steps.
struct FakeStarts {
  std::vector<std::pair<std::string, std::uint64_t>> calls;
  bool accept = true;
  rc::RecentsScanState::Starter fn() {
    return [this](std::string root, ui::views::record::data::RecentsSlot, std::uint64_t gen) {
      calls.emplace_back(root, gen);
      return accept;
    };
  }
};

TEST(RecentScanControl, TypingDebouncesToOneScan) {
  rc::RecentsScanState s;
  FakeStarts f;
  std::vector<rc::RecentRecording> list;
  auto t0 = Clock::time_point{} + 1h;
  // Typing "/data/rec" a character every 100 ms.
  std::string typed;
  // Each character restarts the 300 ms wait. The ninth comes at t0 + 800 ms, so the scan is due at
  // 1100 ms and not yet at 1099. Times are passed in, so nothing sleeps.
  for (int i = 0; i < 9; ++i) {
    typed += "/data/rec"[i];
    auto step = s.step(typed, false, t0 + i * 100ms, list, f.fn());
    EXPECT_FALSE(step.started);
    ASSERT_TRUE(step.repaint_after);
    EXPECT_EQ(*step.repaint_after, 300ms);
  }
  EXPECT_TRUE(f.calls.empty());
  EXPECT_FALSE(s.step(typed, false, t0 + 1099ms, list, f.fn()).started);
  EXPECT_TRUE(s.step(typed, false, t0 + 1100ms, list, f.fn()).started);
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0], (std::pair<std::string, std::uint64_t>{"/data/rec", 1}));
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.step(typed, false, t0 + 2s, list, f.fn()).started);
  // A forced scan (view re-entered, recording stopped) starts at once.
  EXPECT_TRUE(s.step(typed, true, t0 + 3s, list, f.fn()).started);
  EXPECT_EQ(f.calls.size(), 2u);
}

TEST(RecentScanControl, OnlyTheNewestGenerationIsShown) {
  rc::RecentsScanState s;
  FakeStarts f;
  std::vector<rc::RecentRecording> list;
  auto t = Clock::time_point{} + 1h;
  s.step("/r", true, t, list, f.fn());
  s.step("/r", true, t, list, f.fn());
  ASSERT_EQ(s.generation, 2u);
  rc::RecentRecording old;
  old.file_name = "old.db";
  // Generation 2 lands first, then the slow generation 1 tries to overwrite it.
  {
    std::lock_guard lock(s.slot->first);
    s.slot->second = ui::views::record::data::RecentsScanOutcome{{}, 2};
  }
  rc::RecentRecording fresh;
  fresh.file_name = "fresh.db";
  s.slot->second->recordings.push_back(fresh);
  EXPECT_TRUE(s.step("/r", false, t, list, f.fn()).took_result);
  EXPECT_EQ(names(list), std::vector<std::string>{"fresh.db"});
  EXPECT_FALSE(s.running);
  s.step("/r", true, t, list, f.fn());  // generation 3
  {
    // The state now waits for generation 3, so an outcome numbered 2 is stale: the list keeps
    // fresh.db and running stays true for the scan still to come.
    std::lock_guard lock(s.slot->first);
    s.slot->second = ui::views::record::data::RecentsScanOutcome{{old}, 2};
  }
  EXPECT_FALSE(s.step("/r", false, t, list, f.fn()).took_result);
  EXPECT_EQ(names(list), std::vector<std::string>{"fresh.db"});
  EXPECT_TRUE(s.running);
}

// Here the worker itself does the comparing: generation 4 finds 5 in the slot and leaves it, while
// 6 replaces it and brings the one recording.
TEST(RecentScanControl, WorkerKeepsANewerResult) {
  auto slot = std::make_shared<ui::views::record::data::RecentsSlot::element_type>();
  fs::path root = test::fresh_dir("recentworker");
  test::touch(root / "subj-1_run-1.db");
  slot->second = ui::views::record::data::RecentsScanOutcome{{}, 5};
  rc::run_scan(root.string(), slot, 4);
  EXPECT_EQ(slot->second->generation, 5u);
  rc::run_scan(root.string(), slot, 6);
  EXPECT_EQ(slot->second->generation, 6u);
  EXPECT_EQ(slot->second->recordings.size(), 1u);
}

// A refused start leaves running false and sets start_failed, so a later step tries again without
// being forced, even though the root has not changed.
TEST(RecentScanControl, AStartThatCannotBeQueuedIsRetriedLater) {
  rc::RecentsScanState s;
  FakeStarts f;
  f.accept = false;
  std::vector<rc::RecentRecording> list;
  auto t = Clock::time_point{} + 1h;
  auto step = s.step("/r", true, t, list, f.fn());
  EXPECT_FALSE(step.started);
  EXPECT_TRUE(s.start_failed);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.step("/r", false, t + 1s, list, f.fn()).started);
  f.accept = true;
  EXPECT_TRUE(s.step("/r", false, t + 2s, list, f.fn()).started);
  EXPECT_FALSE(s.start_failed);
}

TEST(RecentScanControl, RealPoolDeliversTheScan) {
  rc::RecentsScanState s;
  fs::path root = test::fresh_dir("recentpool");
  test::touch(root / "subj-9_run-1.db");
  std::vector<rc::RecentRecording> list;
  auto starter = [](std::string r, ui::views::record::data::RecentsSlot slot, std::uint64_t g) {
    return rc::start_on_pool(std::move(r), std::move(slot), g, {});
  };
  s.step(root.string(), true, Clock::now(), list, starter);
  // Stepping is part of the wait: the finished scan only lies in the slot until a step takes it
  // into the list and clears running.
  ASSERT_TRUE(test::wait_for([&] {
    s.step(root.string(), false, Clock::now(), list, starter);
    return !s.running;
  }));
  EXPECT_EQ(names(list), std::vector<std::string>{"subj-9_run-1.db"});
}

}  // namespace
}  // namespace plexa
