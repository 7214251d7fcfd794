/*
 * Checks the log's line format, filter, panic report and file descriptor, then the atomic file
 * writes, the storage built for linked files, and the choice of folders. The file tests work in
 * folders of their own below the test home and inspect what is left on disk, so a stray temporary
 * is noticed. The folder and log file tests rely on the locations that the test environment has
 * set up for the process.
 */
#include "logging/logging.hpp"
#include "logging/panic.hpp"
#include "paths/paths.hpp"
#include "platform/storage.hpp"
#include "platform/window_shell.hpp"
#include "support/failing_thread.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <regex>

namespace plexa {
namespace {

namespace fs = std::filesystem;

TEST(LogLine, Format) {
  using namespace std::chrono;
  // The 7 milliseconds must appear as ",007", padded to three digits. Date and time are matched
  // only as digits, so the time zone does not matter.
  auto t = system_clock::from_time_t(1700000000) + milliseconds(7);
  std::string line = logging::format_line(t, logging::Level::Warn, "cv.zmq", "plexa_ui::x", "hello");
  // Level names are padded to five characters, hence two spaces after WARN and one after ERROR.
  std::regex re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},007 WARN  \[cv\.zmq\] plexa_ui::x: hello\n$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  EXPECT_NE(
      logging::format_line(t, logging::Level::Error, "<unnamed>", "", "m").find(" ERROR [<unnamed>] <unknown>: m"),
      std::string::npos);
}

TEST(LogFilter, ParseAndMatch) {
  using logging::Filter;
  using logging::Level;
  // Without a setting, this program's own targets log from Info up and the zmq library's are off.
  auto d = Filter::default_filter();
  EXPECT_EQ(d.max_for("plexa_ui::backend"), Level::Info);
  EXPECT_EQ(d.max_for("zmq"), Level::Off);
  // The most specific entry wins: the session target below matches both plexa_ui=info and the
  // longer zmq_client=trace, and gets Trace. The bare "warn" covers targets that no entry names.
  auto f = Filter::parse("warn,plexa_ui=info,plexa_ui::backend::zmq_client=trace");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->max_for("plexa_ui::backend::zmq_client::session"), Level::Trace);
  EXPECT_EQ(f->max_for("plexa_ui::state"), Level::Info);
  EXPECT_EQ(f->max_for("other"), Level::Warn);
  // An empty text, an unknown level and a target with a space are refused as a whole.
  EXPECT_FALSE(Filter::parse(""));
  EXPECT_FALSE(Filter::parse("plexa_ui=loud"));
  EXPECT_FALSE(Filter::parse("a b=info"));
  EXPECT_EQ(Filter::parse("debug")->max_for("anything"), Level::Debug);
}

TEST(LogPanic, ReportText) {
  // A payload that is not text arrives as nullopt and is replaced by a placeholder; the backtrace
  // starts on a new line.
  auto r = logging::format_panic_report("cv.chat", "a.cpp:3:1", std::nullopt, "  0: frame");
  EXPECT_EQ(r, "panic in thread 'cv.chat' at a.cpp:3:1: <non-string panic payload>\n  0: frame");
}

TEST(LogPanic, ThreadBodyFailureIsLoggedAndEndsOnlyThatThread) {
  const std::string line = "ERROR [cv.test-panic] plexa_ui::logging: panic in thread 'cv.test-panic' at ";
  const auto found = test::log_after_failing_thread(
      "cv.test-panic", [] { throw logging::Panic("boom"); }, line);
  ASSERT_TRUE(found);
  const std::string& log = *found;
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The reported place is where the Panic was made, here in this test.
  EXPECT_NE(log.find("logging_paths_test.cpp:"), std::string::npos);
  EXPECT_NE(log.find(": boom\n"), std::string::npos);
}

TEST(WriteAtomic, ReplacesAndLeavesNoTemporary) {
  fs::path dir = test::temp_home() / "atomic";
  fs::create_directories(dir);
  fs::path target = dir / "history.json";
  ASSERT_TRUE(paths::write_atomic(target, "one"));
  ASSERT_TRUE(paths::write_atomic(target, "two"));
  EXPECT_EQ(test::read_file(target), "two");
  // Counting the entries as well as checking their names shows that the file exists and stands
  // alone.
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++n;
    EXPECT_EQ(e.path().filename(), "history.json");
  }
  EXPECT_EQ(n, 1u);
  // A planted link at a temporary-looking name is never followed: names are unique and O_EXCL.
  fs::create_symlink("/etc/passwd", dir / "history.json.tmp");
  ASSERT_TRUE(paths::write_atomic(target, "three"));
  // Still being a link shows that the write neither replaced nor removed it.
  EXPECT_TRUE(fs::is_symlink(dir / "history.json.tmp"));
  EXPECT_EQ(test::read_file(target), "three");
}

// A storage file the user replaced by a link stays a link: the file it names is written, in its own
// folder, whether the link is relative, a chain, or names a file not made yet.
TEST(Storage, WritesThroughALinkAndReportsFailures) {
  const fs::path home = test::temp_home() / "storage-link";
  const fs::path data = home / "data", real = home / "synced";
  fs::create_directories(data);
  fs::create_directories(real);
  struct Case {
    const char* name;
    // Called inside the loop, before the Storage is built, so the link is in place when the file
    // is opened.
    std::function<fs::path()> make;  // answers the file that must receive the write
  };
  const Case cases[] = {
      {"relative link",
       [&] {
         test::write_file(real / "a.json", "{}");
         // A relative link is resolved from the folder that holds it, data, and not from the
         // working directory.
         fs::create_symlink("../synced/a.json", data / "a.json");
         return real / "a.json";
       }},
      {"chain",
       [&] {
         test::write_file(real / "b.json", "{}");
         fs::create_symlink(real / "b.json", real / "b-link.json");
         fs::create_symlink(real / "b-link.json", data / "b.json");
         return real / "b.json";
       }},
      {"dangling",
       [&] {
         fs::create_symlink(real / "c.json", data / "c.json");
         return real / "c.json";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path written = c.make();
    // Link and final file share a name: real/a.json is reached through data/a.json.
    const fs::path file = data / written.filename();
    platform::Storage s(file);
    s.set_string("k", "v");
    ASSERT_TRUE(s.flush()) << platform::storage_write_error().value_or("");
    // Renaming a temporary onto the link itself would leave a plain file here and the synced one
    // unchanged.
    EXPECT_TRUE(fs::is_symlink(file)) << "the user's link was replaced";
    EXPECT_NE(test::read_file(written).find("\"k\": \"v\""), std::string::npos);
  }
  // Both folders are searched, since a temporary could be left beside the link or beside the file
  // it names.
  for (const auto& dir : {data, real})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

  // A failing write says why until one works again.
  fs::create_symlink(home / "missing" / "d.json", data / "d.json");
  // The link names a file in a folder that does not exist, so the write has nowhere to go.
  platform::Storage s(data / "d.json");
  s.set_string("k", "v");
  EXPECT_FALSE(s.flush());
  const auto why = platform::storage_write_error();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("No such file or directory"), std::string::npos) << *why;
  fs::create_directories(home / "missing");
  // The same object succeeds once the folder exists, with no new set_string, and that success
  // clears the stored reason.
  EXPECT_TRUE(s.flush());
  EXPECT_FALSE(platform::storage_write_error());
}

TEST(WriteAtomic, FailedRenameKeepsTargetAndRemovesTemporary) {
  fs::path dir = test::temp_home() / "atomic-fail";
  // A file cannot be renamed over a directory, so the write fails at its last step, when the
  // temporary already exists.
  fs::create_directories(dir / "target-is-a-dir" / "child");
  auto r = paths::write_atomic(dir / "target-is-a-dir", "x");
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(dir / "target-is-a-dir" / "child"));
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  // The one entry is the directory itself, so the temporary was removed.
  EXPECT_EQ(n, 1u);
  // write_atomic does not create missing parent folders.
  EXPECT_FALSE(paths::write_atomic(dir / "missing-dir" / "f.json", "x"));
}

TEST(Paths, XdgLocationsAndDefaults) {
  const auto& home = test::temp_home();
  EXPECT_EQ(paths::home_dir(), home);
  EXPECT_EQ(paths::log_dir(), home / "state" / "cvplexa" / "log");
  ASSERT_TRUE(paths::project_dirs());
  EXPECT_EQ(paths::project_dirs()->config_dir, home / "config" / "cvplexa");
  // Unlike the config folder, this one comes without "cvplexa"; the caller adds it.
  EXPECT_EQ(*paths::user_cache_dir(), home / "cache");
  // Made before the next call so that the Documents folder is there to be chosen.
  fs::create_directories(home / "Documents");
  EXPECT_EQ(paths::default_recordings_dir(), home / "Documents" / "CorvanaData");
  EXPECT_EQ(logging::current_log_file(), home / "state" / "cvplexa" / "log" / "ui_rCURRENT.log");
}

TEST(Paths, ExistingDirOrDefault) {
  fs::path dir = test::temp_home() / "exist";
  fs::create_directories(dir);
  test::write_file(dir / "file.txt", "x");
  // Blanks around the path are trimmed.
  EXPECT_EQ(paths::existing_dir_or_default("  /tmp  "), fs::path("/tmp"));
  // A path to a file gives the folder that holds it.
  EXPECT_EQ(paths::existing_dir_or_default((dir / "file.txt").string()), dir);
  // A missing path gives the default folder, even though its ancestor dir exists.
  EXPECT_EQ(paths::existing_dir_or_default((dir / "nope" / "deeper").string()), paths::default_recordings_dir());
  EXPECT_EQ(paths::existing_dir_or_default(""), paths::default_recordings_dir());
}

TEST(Paths, LossyText) {
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(paths::to_lossy_string(fs::path("a\xff"
                                            "b")),
            "a\uFFFDb");
  EXPECT_EQ(paths::to_lossy_string(fs::path("\u00E9")), "\u00E9");
}

}  // namespace
}  // namespace plexa

// Children (xdg-open, zenity, browsers) must not inherit the log file: every descriptor of this
// process that names it is close-on-exec.
TEST(LogFile, DescriptorIsCloseOnExec) {
  namespace fs = std::filesystem;
  plexa::logging::info("plexa_ui::tests", "make sure the file is open");
  plexa::logging::flush();
  // The links in /proc/self/fd show resolved paths, so the expected path must be resolved too.
  const fs::path log = fs::canonical(plexa::test::temp_home() / "testlog" / "ui_rCURRENT.log");
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    // Descriptors whose link cannot be read, or that name something else, are passed over.
    if (ec || target != log) continue;
    // The entry's name is the descriptor number.
    int fd = std::stoi(e.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
    ++found;
  }
  // Without this the test would pass when no descriptor of the log was found at all.
  EXPECT_GE(found, 1);
}
