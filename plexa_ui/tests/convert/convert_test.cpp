/*
 * Checks the rules behind the Convert page without drawing it: pattern matching, the folder scan
 * and its scheduler, the ticked files, the folder checks and the texts shown. Scans read real
 * files made in fresh test folders, while throttles and debouncing get made-up time points, so
 * those tests need no sleeping. Scan entries go into a ConvertUiState, reconcile_selection ticks
 * the new ones, and start_command turns the ticked set into the command that is sent. Several
 * tests follow that path to its end, because a file left out of the ticks must stay out of the
 * command too.
 */
#include "paths/paths.hpp"
#include "support/trees.hpp"
#include "ui/views/convert/model.hpp"
#include "ui/views/convert/scan.hpp"
#include "ui/views/convert/validation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <random>

namespace plexa {
namespace {

namespace va = ui::views::convert::validation;
namespace sc = ui::views::convert::scan;
namespace md = ui::views::convert::model;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Writes two lower-case digits per byte, for example C3 as "c3", so names with arbitrary bytes can
// travel in a line of text. The loop variable is unsigned because a negative char would index
// outside the digit table.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Python's fnmatchcase serves as the reference, called on bytes so that "?" stands for one byte,
// as in glob_match. No case contains a bracket, which Python would read as a character class; the
// next test covers those.
TEST(ConvertPattern, GlobAgreesWithPythonFnmatchcase) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"sub-01_ses-002.db", "sub*002*"},
      {"sub-002.db", "sub*002"},
      {"a.bdf", "*.bdf"},
      {"a.BDF", "*.bdf"},
      {"", "*"},
      {"", ""},
      {"x", ""},
      {"abc", "a?c"},
      {"\xC3\xA9", "?"},
      {"\xC3\xA9", "??"},
      {"aaab", "*a*b"},
      {"mississippi", "m*iss*ppi"},
      {"ab", "a**b"},
      {"abc", "*?"},
      {"a*b", "a*b"},
  };
  // The fixed seed gives the same 3000 cases in each run, so a mismatch can be repeated.
  std::mt19937 rng(11);
  const std::string alphabet[] = {"a", "b", ".", "*", "?", "\xC3\xA9"};
  for (int i = 0; i < 3000; ++i) {
    std::string n, p;
    int ln = rng() % 8, lp = rng() % 7;
    for (int k = 0; k < ln; ++k) {
      std::string c = alphabet[rng() % 6];
      // Random names get an "a" in place of a wildcard character; only patterns carry "*" and "?".
      // Names have up to seven pieces and patterns up to six, short enough that matches do occur.
      n += (c == "*" || c == "?") ? "a" : c;
    }
    for (int k = 0; k < lp; ++k) p += alphabet[rng() % 6];
    cases.emplace_back(n, p);
  }
  std::string input;
  // One case per line, name and pattern in hex with a space between. Hex keeps the separators
  // unambiguous, and an empty name or pattern simply leaves its side of the space blank.
  for (const auto& [n, p] : cases) input += hex(n) + " " + hex(p) + "\n";
  std::string out =
      test::python({"-c",
                    "import sys, fnmatch\n"
                    "for line in sys.stdin.read().splitlines():\n"
                    "    parts = line.split(' ')\n"
                    "    n, p = bytes.fromhex(parts[0]), bytes.fromhex(parts[1]) if len(parts) > 1 else b''\n"
                    "    sys.stdout.write('1' if fnmatch.fnmatchcase(n, p) else '0')\n"},
                   input);
  // The script prints one digit per case. The count is asserted first because the loop below
  // indexes out by case number.
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(va::glob_match(cases[i].first, cases[i].second), out[i] == '1')
        << "name " << cases[i].first << " pattern " << cases[i].second;
  }
}

// Brackets and backslashes are plain bytes and "?" is one byte under any locale: fnmatch(3) reads
// the first two as a class and an escape, and under a UTF-8 locale (the window toolkit sets one
// from the environment) matches "?" against a whole character.
TEST(ConvertPattern, GlobIsBytewiseWhateverTheLocale) {
  const struct {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"a[1].db", "a[1].db", true}, {"a1.db", "a[1].db", false},    {"a\\b", "a\\b", true}, {"ab", "a\\b", false},
      {"\xC3\xA9", "?", false},     {"\xC3\xA9.db", "??.db", true}, {"[!x]", "[!x]", true}, {"y", "[!x]", false},
  };
  // The name is copied into a string because a later setlocale call may overwrite the text that
  // the returned pointer refers to.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  for (const auto& c : cases)
    EXPECT_EQ(va::glob_match(c.name, c.pattern), c.match) << "name " << c.name << " pattern " << c.pattern;
  // The locale belongs to the whole process, so it is restored before the test ends. Whether the
  // UTF-8 locale could be set is checked last, so the cases run either way.
  std::setlocale(LC_CTYPE, before.c_str());
  EXPECT_TRUE(utf8) << "no C.UTF-8 locale: the cases ran in the C locale only";
}

// A blank pattern means every file. Trimming covers Unicode spaces as well as ASCII ones: the
// ideographic space U+3000 in front and the no-break space U+00A0 behind both go.
TEST(ConvertPattern, Normalised) {
  EXPECT_EQ(va::normalized_pattern("   "), "*");
  EXPECT_EQ(va::normalized_pattern(" sub* "), "sub*");
  EXPECT_EQ(va::normalized_pattern("\u3000a\u00A0"), "a");
}

// Keeps the scan's own order, so a test that cares only about which files were found has to sort
// the result first.
std::vector<std::string> names(const sc::ScanOutcome& o) {
  std::vector<std::string> v;
  for (const auto& f : o.files) v.push_back(f.name);
  return v;
}

TEST(ConvertScan, ExtensionsPatternAndSourceFormats) {
  fs::path in = test::fresh_dir("cscan");
  // The extension counts in any letter case and must be the last one, which rules out "c.db.bak".
  // ".db" has nothing before its dot and "d." nothing after it, so neither is listed.
  for (auto n : {"a.DB", "b.Bdf", "c.db.bak", ".db", "d.", "e.txt", "sub-1.db"}) test::touch(in / n);
  auto all = sc::scan_with_caps(in.string(), "*", true, true);
  auto got = names(all);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.DB", "b.Bdf", "sub-1.db"}));
  for (const auto& f : all.files) {
    EXPECT_EQ(f.kind, f.name == "b.Bdf" ? "BDF" : "Corvana_db");
    EXPECT_FALSE(f.montage);  // none is a recording database
    EXPECT_EQ(f.path, (in / f.name).string());
  }
  EXPECT_FALSE(all.truncated);
  // The two flags choose the source formats, databases first and BDF second. With both off the
  // result is empty but not marked as truncated, since nothing was cut by a limit.
  EXPECT_EQ(names(sc::scan_with_caps(in.string(), "sub*", true, true)), std::vector<std::string>{"sub-1.db"});
  EXPECT_EQ(names(sc::scan_with_caps(in.string(), "*", false, true)), std::vector<std::string>{"b.Bdf"});
  auto none = sc::scan_with_caps(in.string(), "*", false, false);
  EXPECT_TRUE(none.files.empty());
  EXPECT_FALSE(none.truncated);
  // A path that names a file and a blank path both give an empty list rather than an error.
  EXPECT_TRUE(sc::scan_with_caps((in / "a.DB").string(), "*", true, true).files.empty());
  EXPECT_TRUE(sc::scan_with_caps("  ", "*", true, true).files.empty());
  // Unlike the subject pattern "sub*" the literal pattern must cover the extension.
  EXPECT_TRUE(sc::scan_with_caps(in.string(), "sub-1", true, true).files.empty());
}

// A file four folders below the root is found, one five folders below is not. Reaching the limit
// must also set truncated, so that the shorter list is not taken for the complete one.
TEST(ConvertScan, DepthCapInFourOutFive) {
  fs::path in = test::fresh_dir("cdepth");
  test::touch(in / "1/2/3/4/f4.db");
  auto four = sc::scan_with_caps(in.string(), "*", true, true);
  EXPECT_EQ(names(four), std::vector<std::string>{"f4.db"});
  EXPECT_FALSE(four.truncated);
  test::touch(in / "1/2/3/4/5/f5.db");
  auto five = sc::scan_with_caps(in.string(), "*", true, true);
  EXPECT_EQ(names(five), std::vector<std::string>{"f4.db"});
  EXPECT_TRUE(five.truncated);
}

TEST(ConvertScan, LinkLoopsAndSecondNamesListEachFileOnce) {
  fs::path root = test::fresh_dir("cloops");
  test::link_maze(root);
  auto out = sc::scan_with_caps(root.string(), "*", true, true);
  // A loop is no lost folder: the walk meets nothing new, so nothing was cut.
  EXPECT_FALSE(out.truncated);
  std::vector<std::string> got;
  for (const auto& f : out.files) got.push_back(f.name);
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  // Only the start of this name is checked, so any of the file's names may be the one that is
  // listed.
  EXPECT_TRUE(got[0].starts_with("subj-1_run-")) << got[0];
  EXPECT_EQ(got[1], "subj-2_run-1.db");
}

TEST(ConvertScan, AFolderNameThatIsNotUtf8MakesItsFilesUnconvertible) {
  fs::path root = test::fresh_dir("cnotutf8");
  fs::path odd = root / std::string("caf\xE9");  // Latin-1, not UTF-8
  test::touch(odd / "sub-1.db", "x");
  test::touch(root / "sub-2.db", "y");
  auto out = sc::scan_with_caps(root.string(), "*", true, true);
  ASSERT_EQ(out.files.size(), 2u);
  auto odd_it = std::find_if(out.files.begin(), out.files.end(), [](const auto& f) { return f.name == "sub-1.db"; });
  ASSERT_NE(odd_it, out.files.end());
  EXPECT_FALSE(odd_it->convertible());
  EXPECT_EQ(odd_it->not_convertible, std::string(sc::kNotUtf8Reason));
  EXPECT_NE(odd_it->path, (odd / "sub-1.db").string());  // the shown text is not the file's path
  std::string good = (root / "sub-2.db").string();

  // Never ticked, not by a new list nor by "Select all", and never sent even if put in the set.
  auto s = md::ConvertUiState::make_default();
  // The state holds a shared pointer to a constant list, so the entries are copied here and out
  // stays usable for the checks below.
  s.files = std::make_shared<const std::vector<sc::ConvertFileEntry>>(out.files);
  md::reconcile_selection(s);
  EXPECT_EQ(s.selected, (std::set<std::string>{good}));
  // Cleared first so that select_all has to tick the good file by itself instead of finding it
  // ticked by reconcile_selection.
  s.selected.clear();
  md::select_all(s);
  EXPECT_EQ(s.selected, (std::set<std::string>{good}));
  s.selected.insert(odd_it->path);
  EXPECT_EQ(md::start_command(s).selected_files, (std::vector<std::string>{good}));
}

TEST(ConvertScan, FileCapAndOrder) {
  fs::path in = test::fresh_dir("ccap");
  // One file more than the limit: 10001 on disk must give 10000 entries with truncated set.
  for (int i = 0; i < 10001; ++i) test::touch(in / fmt::format("r{}.bdf", i));
  auto o = sc::scan_with_caps(in.string(), "*", true, true);
  EXPECT_EQ(o.files.size(), 10000u);
  EXPECT_TRUE(o.truncated);
  fs::path ord = test::fresh_dir("corder");
  test::touch(ord / "old.db");
  test::touch(ord / "new.db");
  // The times are set by hand because two files created one after the other could get the same
  // time stamp. The list has the newest first.
  test::set_mtime(ord / "old.db", 1'600'000'000);
  test::set_mtime(ord / "new.db", 1'700'000'000);
  EXPECT_EQ(names(sc::scan_with_caps(ord.string(), "*", true, true)), (std::vector<std::string>{"new.db", "old.db"}));
  // A dangling link has no modification time: listed last.
  fs::create_symlink(ord / "gone", ord / "dangling.db");
  auto l = sc::scan_with_caps(ord.string(), "*", true, true);
  ASSERT_EQ(l.files.size(), 3u);
  EXPECT_EQ(l.files.back().name, "dangling.db");
  EXPECT_FALSE(l.files.back().modified);
}

// A file shows a montage only when it holds a single device and that device has one. two.db has a
// montage on device A, but device B makes one label for the whole file misleading, so it shows
// none.
TEST(ConvertScan, MontageOnlyForOneDeviceWithOne) {
  fs::path in = test::fresh_dir("cmontage");
  json mont = {{"template_name", "template_orven"}, {"template", "orven"}, {"reference", "Cz"}};
  test::write_recording(
      in / "one.db",
      {{"devices",
        json::array(
            {{{"id", "A"}, {"sf", 250.0}, {"channels", {"a"}}, {"montage", mont}, {"chunks", {{1.0, 2.0}}}}})}});
  test::write_recording(
      in / "two.db",
      {{"devices",
        json::array({{{"id", "A"}, {"sf", 250.0}, {"channels", {"a"}}, {"montage", mont}, {"chunks", {{1.0}}}},
                     {{"id", "B"}, {"sf", 250.0}, {"channels", {"a"}}, {"chunks", {{1.0}}}}})}});
  test::write_recording(
      in / "bare.db",
      {{"devices", json::array({{{"id", "A"}, {"sf", 250.0}, {"channels", {"a"}}, {"chunks", {{1.0}}}}})}});
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // scan must list the entry without waiting on it, or this test would hang.
  ASSERT_EQ(::mkfifo((in / "fifo.db").c_str(), 0600), 0);
  auto o = sc::scan_with_caps(in.string(), "*", true, true);
  std::map<std::string, std::optional<std::string>> by;
  for (const auto& f : o.files) by[f.name] = f.montage;
  // Counted before the lookups below, because operator[] on a map adds an entry for a name that is
  // not there and would hide a missing file.
  EXPECT_EQ(by.size(), 4u);
  EXPECT_EQ(by["one.db"], std::optional<std::string>("Default \u00B7 ref Cz"));
  EXPECT_FALSE(by["two.db"]);
  EXPECT_FALSE(by["bare.db"]);
  EXPECT_FALSE(by["fifo.db"]);
}

// Takes the place of the code that queues a scan: it notes the generation and answers with accept,
// but scans nothing. A refused start is noted too, so gens counts attempts. The returned function
// captures this, so the object must outlive it.
struct Starts {
  std::vector<std::uint64_t> gens;
  bool accept = true;
  sc::ScanScheduler::Starter fn() {
    return [this](sc::ConvertQuery, sc::Slot, std::uint64_t g) {
      gens.push_back(g);
      return accept;
    };
  }
};

// step() returns true when it started a scan. Pattern edits wait for a pause in typing, while the
// first query and a format toggle start at once.
TEST(ConvertScheduler, DebounceImmediateTogglesAndGenerations) {
  sc::ScanScheduler s;
  Starts st;
  auto t = Clock::time_point{} + 1h;
  sc::ConvertQuery q{"/in", "*", true, true};
  EXPECT_TRUE(s.step(q, t, st.fn()));  // first query: at once
  EXPECT_FALSE(s.step(q, t + 10ms, st.fn()));
  // Three pattern edits within 200 ms: one scan, 300 ms after the last.
  for (auto [p, dt] : {std::pair{"s", 0ms}, {"su", 100ms}, {"sub", 200ms}}) {
    q.pattern = p;
    EXPECT_FALSE(s.step(q, t + 1s + dt, st.fn()));
  }
  // The last edit came at 1.2 s, so the scan is due at 1.5 s; asked at 1.25 s, the scheduler wants
  // a repaint in 250 ms. Without that wake-up an idle page might not draw when the wait ends.
  EXPECT_EQ(s.repaint_after(t + 1s + 250ms), std::optional<std::chrono::milliseconds>(250ms));
  EXPECT_FALSE(s.step(q, t + 1s + 499ms, st.fn()));
  EXPECT_TRUE(s.step(q, t + 1s + 500ms, st.fn()));
  // The three edits used up one generation between them: 1 is the first query and 2 the debounced
  // pattern.
  EXPECT_EQ(st.gens, (std::vector<std::uint64_t>{1, 2}));
  // A source-format toggle rescans in the same frame.
  q.include_bdf = false;
  EXPECT_TRUE(s.step(q, t + 2s, st.fn()));
  // The slow generation 1 result arriving after generation 3's is kept out by the worker and the intake.
  sc::hand_over(s.slot, 3, sc::ScanOutcome{{}, true});
  // Generation 1 arrives late while 3 is still waiting in the slot. Only the outcome of 3 has
  // truncated set, so the flag tells which of the two was kept.
  sc::hand_over(s.slot, 1, sc::ScanOutcome{});
  auto got = s.intake();
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->truncated);
  EXPECT_FALSE(s.scanning);
  // Generation 3 has already been taken in, so an older result that reaches the empty slot
  // afterwards must not replace the newer list.
  sc::hand_over(s.slot, 2, sc::ScanOutcome{});
  EXPECT_FALSE(s.intake());
  // The query is the same as at the last start, which on its own would start nothing, so the scan
  // that follows comes from the forced rescan.
  s.force_rescan();
  EXPECT_TRUE(s.step(q, t + 3s, st.fn()));
}

TEST(ConvertScheduler, AStartThatCannotBeQueuedIsRetried) {
  sc::ScanScheduler s;
  Starts st;
  st.accept = false;
  auto t = Clock::time_point{} + 1h;
  sc::ConvertQuery q{"/in", "*", true, true};
  EXPECT_FALSE(s.step(q, t, st.fn()));
  EXPECT_TRUE(s.start_failed);
  // A refused start is not tried again at once: one second later the starter is not even called,
  // and gens stays at one. By two seconds the same query is tried again, and success clears
  // start_failed.
  EXPECT_FALSE(s.step(q, t + 1s, st.fn()));
  EXPECT_EQ(st.gens.size(), 1u);
  st.accept = true;
  EXPECT_TRUE(s.step(q, t + 2s, st.fn()));
  EXPECT_FALSE(s.start_failed);
}

// Each call builds a new list object, even for the same paths. That matters because
// reconcile_selection skips a list object it has already handled.
md::FileList files_of(std::initializer_list<const char*> paths) {
  auto v = std::make_shared<std::vector<sc::ConvertFileEntry>>();
  for (auto p : paths) v->push_back({p, p, "Corvana_db", std::nullopt, std::nullopt, std::nullopt});
  return v;
}

TEST(ConvertSelection, NewPathsTickedUnticksOfKnownPathsKept) {
  auto s = md::ConvertUiState::make_default();
  s.files = files_of({"/a", "/b"});
  md::reconcile_selection(s);
  EXPECT_EQ(s.selected, (std::set<std::string>{"/a", "/b"}));
  s.selected.erase("/a");  // the user un-ticks /a
  // Same paths in a new list object: /a is known from the list before, so the user's un-tick
  // holds. Only /c, new in the next list, gets ticked by itself.
  s.files = files_of({"/a", "/b"});
  md::reconcile_selection(s);
  EXPECT_EQ(s.selected, (std::set<std::string>{"/b"}));
  s.files = files_of({"/a", "/b", "/c"});
  md::reconcile_selection(s);
  EXPECT_EQ(s.selected, (std::set<std::string>{"/b", "/c"}));
  // /b has left the list, so its tick goes too and cannot be sent by a later start.
  s.files = files_of({"/c"});
  md::reconcile_selection(s);
  EXPECT_EQ(s.selected, (std::set<std::string>{"/c"}));
  auto same = s.files;
  s.selected.clear();
  md::reconcile_selection(s);  // same list object: nothing to do
  EXPECT_TRUE(s.selected.empty());
}

// Who may write where: folder_access_test.cpp (record tests), as root and as an ordinary user.
// The backend reads a relative folder against its own working folder: as on the Record view, ~ is the
// home folder and a relative path is refused, and what is sent is the full path.
TEST(ConvertRules, FoldersAreFullPathsAsOnTheRecordView) {
  const fs::path home = paths::home_dir();
  // The input check requires an existing folder, so the folders that the accepted cases name are
  // made under the home folder first.
  fs::create_directories(home / "recs" / "out");
  struct Case {
    const char* typed;
    std::optional<std::string> input_error, output_error;
  } cases[] = {
      {"~/recs", std::nullopt, std::nullopt},
      {" ~/recs/out ", std::nullopt, std::nullopt},
      {"recs", "Input directory must be a full path, starting with / or ~/",
       "Output directory must be a full path, starting with / or ~/"},
      {"./out", "Input directory must be a full path, starting with / or ~/",
       "Output directory must be a full path, starting with / or ~/"},
      {"~user/recs", "Input directory must be a full path, starting with / or ~/",
       "Output directory must be a full path, starting with / or ~/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(va::check_input_dir(c.typed), c.input_error);
    EXPECT_EQ(va::check_output_dir(c.typed), c.output_error);
  }
  // Typed text is trimmed and "~" expanded in the command, and the scan query is built to the same
  // full path. If the two differed, the list could show files from another folder than the one
  // converted.
  auto s = md::ConvertUiState::make_default();
  s.input_dir = " ~/recs ";
  s.output_dir = "~/recs/out";
  const auto cmd = md::start_command(s);
  EXPECT_EQ(cmd.input_dir, (home / "recs").string());
  EXPECT_EQ(cmd.output_dir, (home / "recs" / "out").string());
  EXPECT_EQ(s.query().input_dir, (home / "recs").string()) << "the list is of the folder that is sent";
}

// A start on its way, unanswered or not shown by the status is said over the last job's status, and
// the button waits while it may still take effect.
TEST(ConvertRules, TheLastStartIsSaidUntilTheStatusSettlesIt) {
  const std::string w = "convert_start: no response (timeout after 12000 ms)";
  struct Case {
    state::CommandPhase phase;
    std::optional<std::string> line;
    bool open;
  } cases[] = {
      {state::CommandPhase::Sent, "Starting the conversion\u2026", true},
      {state::CommandPhase::Answered, "Starting the conversion\u2026", true},
      {state::CommandPhase::NotKnownYet,
       "No answer yet to the conversion start (" + w + "). Waiting for the backend's status to show whether it runs.",
       true},
      {state::CommandPhase::NoEffect,
       "Conversion did not start: no answer came (" + w + ") and the backend reports no conversion", false},
      {state::CommandPhase::Confirmed, std::nullopt, false},
      {state::CommandPhase::Refused, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    state::CommandOutcome o;
    o.phase = c.phase;
    // The same words are set for each phase, so the table also shows which lines quote them: only
    // those for an answer that is overdue and for a start without effect.
    o.words = w;
    EXPECT_EQ(md::start_line(o), c.line);
    EXPECT_EQ(md::start_open(o), c.open);
  }
  // With no start made yet there is no line to show and nothing to hold the button back.
  EXPECT_FALSE(md::start_line(std::nullopt));
  EXPECT_FALSE(md::start_open(std::nullopt));
}

TEST(ConvertRules, StatusViewUnderTheButtons) {
  // A peer's percent past 100, a start still open while the status already runs, an error over both.
  state::CommandOutcome sent;
  // A default-constructed outcome stands for a start on its way. The check on v.line dereferences
  // its start_line, so the default phase must be one that has a line.
  struct Case {
    const char* what;
    std::uint32_t percent;
    bool running;
    std::optional<std::string> error;
    bool start_open;
    float progress;
    md::StatusView::Tone tone;
    bool shows_start;
  } cases[] = {
      {"idle", 0, false, std::nullopt, false, 0.f, md::StatusView::Tone::Plain, false},
      {"half way", 50, true, std::nullopt, false, 0.5f, md::StatusView::Tone::Running, false},
      {"past the end", 4000000000u, true, std::nullopt, false, 1.f, md::StatusView::Tone::Running, false},
      {"start on its way", 0, false, std::nullopt, true, 0.f, md::StatusView::Tone::Plain, true},
      {"start on its way, already running", 10, true, std::nullopt, true, 0.1f, md::StatusView::Tone::Running, false},
      {"failed", 0, false, "disk full", false, 0.f, md::StatusView::Tone::Error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    md::ConvertUiState s;
    state::ConvertStatus st;
    st.progress_percent = c.percent;
    st.running = c.running;
    const auto start = c.start_open ? std::optional(sent) : std::nullopt;
    const md::StatusView v = md::status_view(s, st, c.error, start);
    // Percent becomes a fraction held at 1, so 50 gives 0.5 and 4000000000 gives 1 instead of
    // running past the end of the bar.
    EXPECT_FLOAT_EQ(v.progress, c.progress);
    EXPECT_EQ(v.tone, c.tone);
    // The start's line is shown only while the status does not yet say running; after that the
    // status speaks for itself. The full text stays in line, and shown is its shortened form.
    EXPECT_EQ(v.line, c.shows_start ? *md::start_line(sent) : md::status_line(st, c.error, s.notice));
    EXPECT_EQ(v.shown, md::cut_status(v.line));
  }
  md::ConvertUiState s;
  // 400 characters are past the limit of cut_status, so the shown text has to differ from the full
  // one.
  s.notice = std::string(400, 'n');
  const md::StatusView cut = md::status_view(s, {}, std::nullopt, std::nullopt);
  EXPECT_NE(cut.shown, cut.line);
  EXPECT_EQ(cut.shown, md::cut_status(cut.line));
}

TEST(ConvertRules, FormTexts) {
  EXPECT_EQ(md::target_label(""), "No backend formats");
  // Only the lower-case spelling "fiff" is shown as "fif"; "FIFF" is left as it is. An empty
  // target means that the backend has offered no formats yet.
  EXPECT_EQ(md::target_label("fiff"), "fif");
  EXPECT_STREQ(md::line_freq_label(std::nullopt), "Unknown");
  EXPECT_STREQ(md::line_freq_label(60u), "60 Hz");
  EXPECT_STREQ(md::line_freq_label(50u), "50 Hz");
  EXPECT_STREQ(md::line_freq_label(0u), "50 Hz");  // only the combo's choices are ever set
  md::ConvertUiState s;
  EXPECT_FALSE(md::bids_root_holds_sources(s));  // no output directory yet
  // Output in the recordings' own folder is what the check looks for; a sibling folder such as
  // /data/bids does not count.
  s.input_dir = s.output_dir = "/data/rec";
  EXPECT_TRUE(md::bids_root_holds_sources(s));
  s.output_dir = "/data/bids";
  EXPECT_FALSE(md::bids_root_holds_sources(s));
}

TEST(ConvertRules, PathChecksConvertRuleAndTargets) {
  fs::path base = test::fresh_dir("cpaths");
  fs::create_directories(base / "open");
  test::touch(base / "file");
  fs::permissions(base / "open", fs::perms(0755));
  EXPECT_EQ(va::check_input_dir(""), std::optional<std::string>("Input directory is required"));
  EXPECT_EQ(va::check_input_dir((base / "nope").string()),
            std::optional<std::string>("Input directory does not exist"));
  EXPECT_EQ(va::check_input_dir((base / "file").string()),
            std::optional<std::string>("Input path exists but is not a directory"));
  // The path runs through a plain file. For input that reads as a missing directory, while for
  // output the same path is blamed on the parent, since the folder would have to be created there.
  EXPECT_EQ(va::check_input_dir((base / "file/x").string()),
            std::optional<std::string>("Input directory does not exist"));
  EXPECT_FALSE(va::check_input_dir(" " + base.string() + " "));
  // A folder name or path the file system cannot hold is said as Record says it, not taken for missing.
  const std::string long_name(300, 'a');
  const std::string too_long =
      "Folder name too long: 300 bytes, the file system holds at most 255. Choose a shorter directory.";
  EXPECT_EQ(va::check_input_dir((base / long_name).string()), std::optional<std::string>(too_long));
  EXPECT_EQ(va::check_output_dir((base / long_name / "x").string()), std::optional<std::string>(too_long));
  // Each step adds 201 bytes, a slash and a 200-byte name, until the path passes 4095. The single
  // names stay below 255 bytes, so only the limit on the whole path can be the one reported.
  std::string deep = base.string();
  while (deep.size() <= 4095) deep += "/" + std::string(200, 'b');
  const std::string path_long = "Path too long: " + std::to_string(deep.size()) +
                                " bytes, the file system holds at most 4095. Choose a shorter directory.";
  EXPECT_EQ(va::check_input_dir(deep), std::optional<std::string>(path_long));
  EXPECT_EQ(va::check_output_dir(deep), std::optional<std::string>(path_long));
  // A null text means that no error is expected. "open/x/y" does not exist, but it is accepted
  // because its nearest existing folder is a directory.
  const std::pair<fs::path, const char*> out[] = {
      {"", "Output directory is required"},
      {base / "open", nullptr},
      {base / "file", "Output path exists but is not a directory"},
      {base / "open/x/y", nullptr},
      {base / "file/x", "Output path parent is not a directory"},
      {"no-such-first/x", "Output directory must be a full path, starting with / or ~/"},
  };
  for (const auto& [p, want] : out) {
    auto e = va::check_output_dir(p.string());
    // The null case is handled apart because a std::string must not be built from a null pointer.
    EXPECT_EQ(e, want ? std::optional<std::string>(want) : std::nullopt) << p;
  }

  auto s = md::ConvertUiState::make_default();
  s.input_dir = base.string();
  s.output_dir = (base / "open").string();
  // Runs after both folders are set, so the stored validation belongs to them when convert_allowed
  // is asked.
  md::refresh_validation(s);
  s.selected = {"/a"};
  s.to_format = "  ";
  EXPECT_FALSE(md::convert_allowed(s, true, false));
  s.to_format = "fif";
  // This is the one allowed combination; the checks around it each spoil a single condition: a
  // blank target, one of the two flags, or an empty selection.
  EXPECT_TRUE(md::convert_allowed(s, true, false));
  EXPECT_FALSE(md::convert_allowed(s, false, false));
  EXPECT_FALSE(md::convert_allowed(s, true, true));
  s.selected.clear();
  EXPECT_FALSE(md::convert_allowed(s, true, false));

  // The database format is a source only, so it is dropped from the targets and the others keep
  // their order.
  auto t = md::target_formats({"Corvana_db", "FIFF", "EDF"});
  EXPECT_EQ(t, (std::vector<std::string>{"FIFF", "EDF"}));
  std::string f;
  md::default_target(f, t);
  EXPECT_EQ(f, "FIFF");
  // A remembered target that is only a source format is replaced by the first one offered. "gone"
  // below is not on offer either, but it is kept.
  f = "Corvana_db";
  md::default_target(f, {"EDF", "BIDS"});
  EXPECT_EQ(f, "EDF");
  f = "gone";
  md::default_target(f, {"EDF"});
  EXPECT_EQ(f, "gone");
  EXPECT_EQ(md::format_display("fiff"), "fif");
  EXPECT_EQ(md::format_display("FIFF"), "FIFF");
}

TEST(ConvertRules, ThrottlesStatusTextsAndLines) {
  auto s = md::ConvertUiState::make_default();
  auto t = Clock::time_point{} + 1h;
  // No request has been made yet, so the first one is due at once. After that the interval must be
  // exceeded: 5 s is too early and 5001 ms is due.
  EXPECT_TRUE(md::info_due(s, t));
  s.last_info_request = t;
  EXPECT_FALSE(md::info_due(s, t + 5s));
  EXPECT_TRUE(md::info_due(s, t + 5001ms));
  s.last_status_request = t;
  EXPECT_FALSE(md::status_due(s, t + 750ms));
  EXPECT_TRUE(md::status_due(s, t + 751ms));
  EXPECT_TRUE(md::note_frame(s, t));
  // A gap of 800 ms is still within the limit. The next call comes 801 ms after this one and
  // returns true.
  EXPECT_FALSE(md::note_frame(s, t + 800ms));
  EXPECT_TRUE(md::note_frame(s, t + 1601ms));
  EXPECT_FALSE(md::note_frame(s, t));  // clock went back: nothing forgotten

  std::string long_text(400, 'x');
  EXPECT_EQ(md::cut_status(long_text), std::string(320, 'x') + "\u2026");
  EXPECT_EQ(md::cut_status("short"), "short");
  std::string wide;
  for (int i = 0; i < 330; ++i) wide += "\u00E9";
  // The limit counts characters, not bytes: 320 two-byte characters and the three-byte ellipsis
  // make 643 bytes. Cutting by bytes could split a character.
  EXPECT_EQ(md::cut_status(wide).size(), 320 * 2 + 3);

  state::ConvertStatus st;
  st.running = true;
  st.completed_files = 1;
  st.total_files = 4;
  st.progress_percent = 25;
  EXPECT_EQ(md::header_text(s, st, std::nullopt), "Converting 1 of 4 files (25%)");
  // While a conversion runs, an error from before is held back; once running is false the same
  // text comes through and leads the header.
  EXPECT_EQ(md::effective_error(st, std::string("bad")), std::nullopt);
  st.running = false;
  auto err = md::effective_error(st, std::string("bad"));
  EXPECT_EQ(md::header_text(s, st, err), "Conversion error: bad");
  s.files = files_of({"/a", "/b"});
  s.selected = {"/b"};
  EXPECT_EQ(md::header_text(s, st, std::nullopt), "1 selected - 2 visible");
  s.to_format = "BIDS";
  s.bids_task = " rest ";
  // Without a value the power line reads as "Unknown" and is sent as no value. The task is
  // trimmed, so " rest " becomes "rest" both in the lines below and in the command.
  s.bids_line_freq.reset();
  s.include_db = false;
  s.pattern = "sub*";
  s.notice = "Conversion started";
  // The lines come in a fixed order. The filter names just "bdf" because databases are switched
  // off, and the count of converted files is still the 1 set earlier, although the job no longer
  // runs.
  auto lines = md::view_state_lines(s, st, std::nullopt);
  EXPECT_EQ(lines, (std::vector<std::string>{"target format: BIDS",
                                             "bids: task for files without one: rest, power line: Unknown",
                                             "files: 1 selected of 2", "filter: \"sub*\" (bdf)", "converted: 1 files",
                                             "status: Conversion started"}));
  // The ticked paths are kept in a sorted set, so they are sent in path order, not in the order of
  // ticking. /m and /z are not in the list and are sent all the same.
  s.selected = {"/z", "/a", "/m"};
  auto cmd = md::start_command(s);
  EXPECT_EQ(cmd.selected_files, (std::vector<std::string>{"/a", "/m", "/z"}));
  EXPECT_EQ(cmd.bids_task, "rest");
  EXPECT_EQ(cmd.bids_line_freq, std::nullopt);
  EXPECT_EQ(cmd.pattern, "sub*");
}

}  // namespace
}  // namespace plexa
