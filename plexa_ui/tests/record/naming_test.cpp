/*
 * Pins the rules that turn typed text into a folder and file name, and those that read such names
 * back. The input checks return an error text or nothing, while `preview` replaces unusable
 * numbers with 1, so a name it gives does not prove the input valid. Tasks pass through
 * `sanitize_task_for_save`, which leaves the underscore free to separate the fields for the
 * parsers. The other tests fix the limits on directories and name lengths, and how times and
 * numbers are rounded and clamped.
 */
#include "paths/paths.hpp"
#include "support/trees.hpp"
#include "ui/views/record/parts/logic/naming.hpp"

#include "tavrin/util/num.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace plexa {
namespace {

namespace nm = ui::views::record::parts::logic::naming;
namespace fs = std::filesystem;

TEST(RecordNaming, NumericIdAndRunChecks) {
  struct Case {
    const char* value;
    const char* subject_error;  // nullptr: valid
    const char* run_error;
  };
  const char* run_bad = "Run must be an integer >= 1";
  // After trimming, the subject is checked for being empty, then for inner spaces or separators,
  // then for digits, then for range, so "a/b" is told about its separator and not about being
  // non-numeric. The range ends at 2147483647, and leading zeros pass. A run may carry a plus
  // sign, a subject may not.
  const Case cases[] = {
      {"", "Subject is required", run_bad},
      {"   ", "Subject is required", run_bad},
      {"1 2", "Subject must not contain spaces or separators", run_bad},
      {"a/b", "Subject must not contain spaces or separators", run_bad},
      {"a\\b", "Subject must not contain spaces or separators", run_bad},
      {"1\u00A02", "Subject must not contain spaces or separators", run_bad},
      {"x7", "Subject must be numeric", run_bad},
      {"+5", "Subject must be numeric", nullptr},
      {"-1", "Subject must be numeric", run_bad},
      {"1.5", "Subject must be numeric", run_bad},
      {"0", "Subject must be an integer >= 1", run_bad},
      {"000", "Subject must be an integer >= 1", run_bad},
      {"2147483648", "Subject must be an integer >= 1", run_bad},
      {"99999999999999999999", "Subject must be an integer >= 1", run_bad},
      {"2147483647", nullptr, nullptr},
      {"007", nullptr, nullptr},
      {" 7 ", nullptr, nullptr},
      {"\u0663", "Subject must be numeric", run_bad},  // Arabic-Indic three is not an ASCII digit
  };
  for (const auto& c : cases) {
    auto e = nm::validate_numeric_id(c.value, "Subject");
    if (c.subject_error) {
      EXPECT_EQ(e, std::optional<std::string>(c.subject_error)) << c.value;
    } else {
      // The error is dereferenced only when the expectation fails, and then it holds a value.
      EXPECT_FALSE(e) << c.value << ": " << *e;
    }
    auto r = nm::validate_run(c.value);
    if (c.run_error) {
      EXPECT_EQ(r, std::optional<std::string>(c.run_error)) << c.value;
    } else {
      EXPECT_FALSE(r) << c.value;
    }
  }
  EXPECT_EQ(nm::validate_numeric_id("", "Session"), std::optional<std::string>("Session is required"));
}

TEST(RecordNaming, TaskSanitiser) {
  // A run of whitespace, slashes, backslashes, underscores and hyphens becomes one hyphen, and
  // vanishes at either end: "_a__b - c_" gives "a-b-c". The lowering leaves "Ö" as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"  Eyes  Closed ", "eyes-closed"},
      {"A//B", "a-b"},
      {"--rest--", "rest"},
      {"n_back", "n-back"},
      {"x_run-9", "x-run-9"},
      {"_a__b - c_", "a-b-c"},
      {"Ölfarbe", "Ölfarbe"},
      {" Rest / Eyes-Open ", "rest-eyes-open"},
      {"", ""},
      {" - / ", ""},
      {"a\u2003\u00A0b", "a-b"},
      {"A\\\\B", "a-b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(nm::sanitize_task_for_save(in), want) << in;
}

// What the preview shows is what the recent list reads back from the file: no task can move or hide
// another field of the name.
TEST(RecordNaming, TaskSurvivesTheRoundTripThroughTheFileName) {
  // With its underscores kept, "a_ses-S9_task-b" would bring in a session and a task field of its
  // own. It becomes "a-ses-s9-task-b", and session 2 is read back.
  for (const char* task : {"x_run-9", "n_back", "Eyes Closed", "a_ses-S9_task-b", "_run-2_", "rest"}) {
    auto p = nm::preview("7", "2", task, "3");
    std::string name = p.file;
    // Puts a time where the 15-character placeholder stood. Were the placeholder missing, `find`
    // would return npos and `replace` would throw, which fails the test.
    name.replace(name.find("YYYYMMDD_HHMMSS"), 15, "20240101_101500");
    auto parsed = nm::parse_db_name(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, (nm::ParsedRecordingName{"7", nm::sanitize_task_for_save(task), 2, 3})) << name;
  }
}

TEST(RecordNaming, PreviewNames) {
  struct Case {
    const char *subject, *session, *task, *run, *folder, *file;
  };
  // The folder pads the subject to three digits and the file name does not: "0042" gives sub-042
  // and subj-42. Text that is no number from 1 to 2147483647 counts as 1. " +5 " is read as 5
  // here, although `validate_numeric_id` refuses the plus sign.
  const Case cases[] = {
      {"7", "1", "", "1", "sub-007/ses-001", "subj-7_ses-S001_task-_run-001_YYYYMMDD_HHMMSS_eeg.db"},
      {"1234", "12", "rest", "3", "sub-1234/ses-012", "subj-1234_ses-S012_task-rest_run-003_YYYYMMDD_HHMMSS_eeg.db"},
      {"0042", "3", "Eyes Closed", "2", "sub-042/ses-003",
       "subj-42_ses-S003_task-eyes-closed_run-002_YYYYMMDD_HHMMSS_eeg.db"},
      {"abc", "0", "x", "-4", "sub-001/ses-001", "subj-1_ses-S001_task-x_run-001_YYYYMMDD_HHMMSS_eeg.db"},
      {" +5 ", "2147483648", "", "+2", "sub-005/ses-001", "subj-5_ses-S001_task-_run-002_YYYYMMDD_HHMMSS_eeg.db"},
  };
  for (const auto& c : cases) {
    auto p = nm::preview(c.subject, c.session, c.task, c.run);
    EXPECT_EQ(p.folder, c.folder) << c.subject;
    EXPECT_EQ(p.file, c.file) << c.subject;
  }
  // An empty task is left out of the request: the backend's default names the file.
  EXPECT_EQ(nm::preview("7", "1", " - ", "1", "default").file,
            "subj-7_ses-S001_task-default_run-001_YYYYMMDD_HHMMSS_eeg.db");
  EXPECT_EQ(nm::preview("7", "1", "rest", "1", "default").file,
            "subj-7_ses-S001_task-rest_run-001_YYYYMMDD_HHMMSS_eeg.db");
}

TEST(RecordNaming, DirectoryCheck) {
  fs::path base = test::fresh_dir("dircheck");
  test::touch(base / "file.txt");
  EXPECT_EQ(nm::check_directory("  "), (nm::DirectoryCheck{"Directory is required", false}));
  EXPECT_EQ(nm::check_directory(base.string()), nm::DirectoryCheck{});
  EXPECT_EQ(nm::check_directory(fmt::format(" {} ", base.string())), nm::DirectoryCheck{});
  EXPECT_EQ(nm::check_directory((base / "file.txt").string()),
            (nm::DirectoryCheck{"Path exists but is not a directory", false}));
  // Four missing levels are no error; the flag in the result marks a directory that has yet to be
  // created.
  EXPECT_EQ(nm::check_directory((base / "a/b/c/d").string()), (nm::DirectoryCheck{std::nullopt, true}));
  // The backend is given the path as it is: a relative one would be read against its working folder,
  // so none is taken, even one that exists here; a leading "~" is the home folder.
  const nm::DirectoryCheck relative{"Directory must be a full path, starting with / or ~/", false};
  // The tilde stands for home only when it is alone or followed by a slash, so "~user/rec" counts
  // as relative.
  for (const char* rel : {"no-such-first-part/x", "bin/rec", ".", "~user/rec"})
    EXPECT_EQ(nm::check_directory(rel), relative) << rel;
  EXPECT_EQ(nm::check_directory("~"), nm::DirectoryCheck{});
  EXPECT_EQ(nm::check_directory(" ~/recordings "), (nm::DirectoryCheck{std::nullopt, true}));
  EXPECT_EQ(nm::resolved_directory(" ~/recordings "), (paths::home_dir() / "recordings").string());
  EXPECT_EQ(nm::resolved_directory("/r/~/x"), "/r/~/x");
}

// A name longer than the file system holds is refused before anything is sent.
TEST(RecordNaming, NamesTheFileSystemCannotHold) {
  const std::string root = "/r";
  // The rest of the name takes 52 bytes, so 200 letters make 252 and fit, while the 250 below make
  // 302 and do not.
  EXPECT_FALSE(nm::check_name_length(root, nm::preview("7", "1", std::string(200, 'a'), "1")));
  auto p = nm::preview("7", "1", std::string(250, 'a'), "1");
  ASSERT_GT(p.file.size(), 255u);
  auto e = nm::check_name_length(root, p);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, fmt::format("File name too long: {} bytes, the file system holds at most 255. Shorten the task.",
                            p.file.size()));
  std::string deep_root;
  for (int i = 0; i < 20; ++i) deep_root += "/" + std::string(203, 'd');  // 4080 bytes, each name short enough
  // The root alone stays under Linux's limit of 4096 bytes; "/sub-007/ses-001/" and the 52-byte
  // file name add 69 and bring it to 4149.
  auto deep = nm::check_name_length(deep_root, nm::preview("7", "1", "", "1"));
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->starts_with("Path too long: ")) << *deep;
  // One folder of the directory longer than a name may be, in a path well within the whole limit.
  EXPECT_EQ(nm::check_name_length("/data/" + std::string(256, 'f') + "/rec", nm::preview("7", "1", "", "1")),
            "Folder name too long: 256 bytes, the file system holds at most 255. Choose a shorter directory.");
  EXPECT_FALSE(nm::check_name_length("/data/" + std::string(255, 'f'), nm::preview("7", "1", "", "1")));
}

TEST(RecordNaming, DatabaseNameParser) {
  struct Case {
    const char* name;
    bool listed;
    const char* subject;
    const char* task;
    int session, run;
  };
  // A listed name ends in lower-case ".db" and has a subject field and a run that reads as an int.
  // Unreadable runs and sessions are passed over, so run-x followed by run-2 gives 2. Of several
  // readable sessions the first wins, but of several tasks the last. A missing session counts as
  // 1, and the S before its number is optional.
  const Case cases[] = {
      {"subj-7_ses-S002_task-rest_run-003_20240101_101500_eeg.db", true, "7", "rest", 2, 3},
      {"sub-04_ses-01_task-nback_run-1.db", true, "04", "nback", 1, 1},
      {"subj-7_task-rest_eeg.db", false, "", "", 0, 0},
      {"session_run-1.db", false, "", "", 0, 0},
      {"subj-7_run-x.db", false, "", "", 0, 0},
      {"subj-7_run-2147483648.db", false, "", "", 0, 0},
      {"subj-7_run-2_run-x.db", true, "7", "", 1, 2},
      {"subj-7_run-x_run-2.db", true, "7", "", 1, 2},
      {"subj-7_ses-Sabc_ses-4_run-1.db", true, "7", "", 4, 1},
      {"subj-7_ses-3_ses-4_run-1.db", true, "7", "", 3, 1},
      {"subj-7_run-1.db", true, "7", "", 1, 1},
      {"subj-7_task--_run-1.db", true, "7", "", 1, 1},
      {"subj-7_task-a_task-b_run-1.db", true, "7", "b", 1, 1},
      {"subj-7_run-+5.db", true, "7", "", 1, 5},
      {"subj-7_run--5.db", true, "7", "", 1, -5},
      {"subj-_run-1.db", true, "", "", 1, 1},
      {"subj-1_sub-2_run-1.db", true, "1", "", 1, 1},
      {"x_run-1.DB", false, "", "", 0, 0},
      {"__subj-3__run-0007.db", true, "3", "", 1, 7},
  };
  for (const auto& c : cases) {
    auto p = nm::parse_db_name(c.name);
    ASSERT_EQ(p.has_value(), c.listed) << c.name;
    if (!p) continue;
    EXPECT_EQ(*p, (nm::ParsedRecordingName{c.subject, c.task, c.session, c.run})) << c.name;
  }
}

TEST(RecordNaming, BdfNameParser) {
  struct Case {
    const char* name;
    bool listed;
    const char* subject;
    const char* task;
    int session, run;
  };
  // These rules differ from the ".db" ones. The last run field decides, so run-1 followed by run-x
  // is not listed. A session needs its S, and an unreadable last one falls back to 1, so both
  // ses-3 and ses-S2 followed by ses-Sx give 1. A lone hyphen stays as the task.
  const Case cases[] = {
      {"sub-02_ses-S3_task-rest_run-2_eeg.bdf", true, "02", "rest", 3, 2},
      {"sub-02_ses-3_run-2.bdf", true, "02", "", 1, 2},
      {"sub-02.bdf", false, "", "", 0, 0},
      {"Sub-02_run-1.bdf", false, "", "", 0, 0},
      {"sub-02_run-1_run-x.bdf", false, "", "", 0, 0},
      {"sub-02_run-x_run-4.bdf", true, "02", "", 1, 4},
      {"sub-02_ses-S2_ses-Sx_run-1.bdf", true, "02", "", 1, 1},
      {"sub-02_task-_task--_run-1.bdf", true, "02", "-", 1, 1},
      {"sub-_run-1.bdf", true, "", "", 1, 1},
  };
  for (const auto& c : cases) {
    auto p = nm::parse_bdf_name(c.name);
    ASSERT_EQ(p.has_value(), c.listed) << c.name;
    if (!p) continue;
    EXPECT_EQ(*p, (nm::ParsedRecordingName{c.subject, c.task, c.session, c.run})) << c.name;
  }
}

TEST(RecordNaming, DurationAndAgeTexts) {
  // Fractions are dropped, and negative values and NaN show as zero. 1e300 is clamped to the
  // largest signed 64-bit number of seconds, 9223372036854775807, which is 2562047788015215 hours
  // and 1807 seconds, or 30:07.
  const std::pair<std::optional<double>, const char*> durations[] = {
      {std::nullopt, "--:--"}, {59.9, "0:59"},        {3599.0, "59:59"},      {3600.0, "1:00:00"},
      {-5.0, "0:00"},          {36000.5, "10:00:00"}, {std::nan(""), "0:00"}, {1e300, "2562047788015215:30:07"},
  };
  for (auto [d, want] : durations) EXPECT_EQ(nm::duration_text(d), want);
  // Ages round down to whole units but not below one minute, which also covers the negative age.
  // "yesterday" goes by elapsed time, from 86400 s until 172800 s, and not by the calendar.
  const std::pair<std::int64_t, const char*> ages[] = {
      {0, "1 min ago"},     {59, "1 min ago"},   {119, "1 min ago"},  {120, "2 min ago"},
      {3599, "59 min ago"}, {3600, "1 h ago"},   {86399, "23 h ago"}, {86400, "yesterday"},
      {90000, "yesterday"}, {172800, "2 d ago"}, {-100, "1 min ago"},
  };
  for (auto [e, want] : ages) EXPECT_EQ(nm::age_text(e), want) << e;
}

TEST(RecordNaming, FloatToIntegerClamps) {
  // Casting NaN or an out-of-range double to an integer is undefined in C++, so such values must
  // be caught before the cast. Values in range lose their fraction toward zero: -2.7 gives -2.
  EXPECT_EQ(nm::clamp_to_i64(std::nan("")), 0);
  EXPECT_EQ(nm::clamp_to_i64(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(nm::clamp_to_i64(-1e30), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(nm::clamp_to_i64(-2.7), -2);
  EXPECT_EQ(tavrin::util::saturating_u64(-1.0), 0u);
  EXPECT_EQ(tavrin::util::saturating_u64(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(tavrin::util::saturating_u64(std::nan("")), 0u);
}

}  // namespace
}  // namespace plexa
