// Every file the program reads, fed what a hostile or broken home directory can hold in its place: each
// reader returns at once with its usual refusal and the defaults, and costs no memory to speak of.
#include "app/ui_prefs.hpp"
#include "backend/blog_fetch/fetch.hpp"
#include "backend/chat_client/auth.hpp"
#include "backend/chat_client/history.hpp"
#include "platform/window_shell.hpp"
#include "state/lock.hpp"
#include "state/state.hpp"
#include "support/peak_rss.hpp"
#include "support/test_env.hpp"
#include "ui/views/record/prefs.hpp"
#include "viewer/prefs.hpp"
#include "viewer/types.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace plexa {
namespace {

namespace fs = std::filesystem;
namespace cc = backend::chat_client;

// Puts `levels` containers around the number 1: nested(2, false) gives [[1]] and nested(2, true)
// gives {"a":{"a":1}}. The text is well formed, so a reader that refuses it does so for its depth
// and not for a syntax error.
std::string nested(std::size_t levels, bool objects) {
  std::string s;
  // An object level takes six bytes, five to open and one to close, so 100000 levels come to about
  // 600 kB. Arrays need only two bytes a level and fit as well.
  s.reserve(levels * 6);
  for (std::size_t i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (std::size_t i = 0; i < levels; ++i) s += objects ? '}' : ']';
  return s;
}

// What takes the file's place, and the words each reader's refusal must contain.
struct Hostile {
  const char* name;
  // Expects the parent folder to exist and the path itself to be free. An ASSERT inside a maker
  // returns from that maker only; the calling test carries on with the failure recorded.
  std::function<void(const fs::path&)> make;
  const char* reason;          // through the shared reader (links are followed)
  // In either reason column an empty string means that no reason is looked for in the log.
  const char* private_reason;  // through the chat's owner-only reader (links are not)
};

// Built on the first call and shared by reference afterwards. The first test pairs each of these
// seven entries with each of the six readers, so a new entry here adds six runs.
const std::vector<Hostile>& hostiles() {
  static const std::vector<Hostile> h = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file",
       "not a regular file"},
      {"link_to_dev_zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file",
       "symbolic link"},
      {"sparse_1g",
       [](const fs::path& p) {
         // The file gets a length of 1 GiB with no data written to it, so making it is quick. A
         // reader that loaded it whole would go far past the 32 MiB the test allows.
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
         ::close(fd);
       },
       "larger than", "larger than"},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory", "a directory"},
      // Unreadable even for root: the link resolves to itself.
      {"link_loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, "Too many levels of symbolic links",
       "symbolic link"},
      {"deep_arrays", [](const fs::path& p) { test::write_file(p, nested(100000, false)); },
       "nesting deeper than 256 levels", ""},
      {"deep_objects", [](const fs::path& p) { test::write_file(p, nested(100000, true)); },
       "nesting deeper than 256 levels", ""},
  };
  // A reference to the static list stays valid after the return, so the loop over it needs no
  // copy.
  return h;
}

// One reader: where its file lives in a folder, and a run that says whether the defaults came out.
struct Reader {
  const char* name;
  std::function<fs::path(const fs::path& dir)> file;
  std::function<bool(const fs::path& dir)> run;  // true: the defaults, nothing read
  const char* log;                               // its refusal in the log; "" when it is silent
  // Picks the column of Hostile to check: private_reason when true, reason when false.
  bool private_file = false;
  // Consulted only for the cases whose name starts with "deep". When false, the reader's own words
  // in `log` are still required, but the nesting reason is not.
  bool deep_reason_logged = true;
};

// The entries are positional: the two flags come last and keep their defaults when left out, so a
// field added to Reader before them would shift their values.
std::vector<Reader> readers() {
  return {
      {"ui_storage", [](const fs::path& d) { return d / "CorvanaPlexa.json"; },
       [](const fs::path& d) {
         platform::Storage s(d / "CorvanaPlexa.json");
         return !s.get_string(app::kUiPrefsKey).has_value();
       },
       "window storage"},
      {"viewer_prefs", [](const fs::path& d) { return d / plexa::viewer::prefs::kPrefsFile; },
       [](const fs::path& d) {
         plexa::viewer::ViewerSettings s;
         const plexa::viewer::ViewerSettings defaults;
         plexa::viewer::prefs::ViewerPrefsState st;
         plexa::viewer::prefs::read_at(d / plexa::viewer::prefs::kPrefsFile, s, st);
         // The loaded flag must be set even though the file was refused, and window_sec stands for
         // the settings as a whole in the comparison with a fresh ViewerSettings.
         return st.prefs_loaded && s.prefs.window_sec == defaults.prefs.window_sec;
       },
       "viewer prefs"},
      {"record_prefs", [](const fs::path& d) { return d / ui::views::record::prefs::kRecordPrefsFile; },
       [](const fs::path& d) {
         return !ui::views::record::prefs::RecordPrefsStore::load_from(d / ui::views::record::prefs::kRecordPrefsFile)
                     .has_value();
       },
       "record prefs"},
      {"chat_token", [](const fs::path& d) { return d / cc::auth::token_file_name(cc::ChatEnvironment::Production); },
       [](const fs::path& d) {
         // This reader has an empty `log`, so its result, time and memory are checked but its log
         // text is not.
         return cc::auth::load_tokens(cc::ChatEnvironment::Production, d) == cc::auth::Tokens{};
       },
       "", true},
      {"chat_history", [](const fs::path& d) { return d / "chat_history.json"; },
       [](const fs::path& d) {
         cc::history::History h(cc::ChatEnvironment::Production, d);
         return h.payload().by_user.empty();
       },
       "history file", true, false},
      {"news_cache", [](const fs::path& d) { return d / "cvplexa" / "blog_posts.json"; },
       [](const fs::path& d) {
         auto shared = state::make_state();
         backend::blog_fetch::Environment env;
         env.cache_root = d;
         env.feed_url = "https://site.test/feed";
         env.now_epoch_secs = [] { return std::uint64_t{1'800'000'000}; };
         // A refused cache sends the job on to the feed. The request fails here, so no post can
         // come from the network, and an empty list shows that nothing came from the file either.
         env.get = [](const std::string&) -> std::expected<std::string, std::string> {
           return std::unexpected(std::string("request: offline"));
         };
         backend::blog_fetch::run_with(shared, env);
         return state::read_state(shared)->blog_posts->empty();
       },
       "blog fetch: cache "},
  };
}

// Runs `f` on its own thread; a reader that blocks fails the test instead of hanging it.
template <class F>
auto promptly(F f) {
  // The async policy is required: a deferred task would not start during wait_for, which would
  // then report it as not ready.
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader did not return";
    // Leaves without unwinding. The future's destructor waits for its thread, so a normal return
    // would hang on the very reader that is blocked.
    std::_Exit(1);
  }
  // An exception thrown by `f` is rethrown here, in the test's own thread.
  return fut.get();
}

TEST(HostileFiles, EveryReaderRefusesPromptlyWithItsDefaults) {
  for (const Reader& r : readers()) {
    for (const Hostile& h : hostiles()) {
      SCOPED_TRACE(std::string(r.name) + " / " + h.name);
      // A folder for each pair keeps one case's leftovers from another. Removing it deletes links
      // themselves, not what they point to.
      const fs::path dir = test::temp_home() / "hostile" / r.name / h.name;
      fs::remove_all(dir);
      const fs::path file = r.file(dir);
      // Only the parent is made, since the maker needs the name free. For the news cache this also
      // creates the cvplexa folder.
      fs::create_directories(file.parent_path());
      h.make(file);
      test::clear_log();
      // Measured from after the maker has run, because the deep cases build their large text in
      // this same process.
      const std::size_t before = test::reset_peak_rss();
      EXPECT_TRUE(promptly([&] { return r.run(dir); }));
      // 32 << 20 is 33554432 bytes, room for ordinary allocations but not for the 1 GiB file or an
      // endless device.
      EXPECT_LT(test::peak_rss_growth(before), std::size_t{32} << 20);
      const std::string log = test::log_text();
      if (*r.log) {
        EXPECT_NE(log.find(r.log), std::string::npos) << log;
        const bool deep = std::string(h.name).starts_with("deep");
        const char* reason = r.private_file ? h.private_reason : h.reason;
        if (*reason && (!deep || r.deep_reason_logged)) { EXPECT_NE(log.find(reason), std::string::npos) << log; }
      }
    }
  }
}

TEST(HostileFiles, UnreadablePreferencesAreKeptUntilASettingChanges) {
  // Mode 000 stops every user but root; a link that resolves to itself stops root too.
  std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> makers = {
      {"link_loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
  };
  if (::geteuid() != 0)
    makers.push_back({"mode_000", [](const fs::path& p) {
                        // One text serves both readers below, with an entry for each. If it were
                        // read after all, 17.0 would show up in place of the default window.
                        test::write_file(p, R"({"window_sec": 17.0, "plexa_ui.ui_prefs": "{}"})");
                        fs::permissions(p, fs::perms::none);
                      }});
  auto is_kept = [](const fs::path& p) {
    std::error_code ec;
    // Asks about the link itself, since following one that loops fails. For a missing file the
    // permissions are perms::unknown, which does not equal none under the mask, so a deleted file
    // counts as not kept.
    return fs::symlink_status(p, ec).type() == fs::file_type::symlink ||
           (fs::status(p, ec).permissions() & fs::perms::all) == fs::perms::none;
  };
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    const fs::path dir = test::temp_home() / "kept" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);

    // Viewer preferences: the first frame's save writes nothing; a changed setting is written.
    const fs::path viewer = dir / plexa::viewer::prefs::kPrefsFile;
    make(viewer);
    test::clear_log();
    plexa::viewer::ViewerSettings s;
    plexa::viewer::prefs::ViewerPrefsState st;
    plexa::viewer::prefs::read_at(viewer, s, st);
    EXPECT_EQ(s.prefs.window_sec, plexa::viewer::ViewerSettings{}.prefs.window_sec);
    EXPECT_NE(test::log_text().find("viewer prefs unreadable ("), std::string::npos) << test::log_text();
    // The settings still equal the defaults that read_at left, so repeated saves must not replace
    // the file.
    for (int frame = 0; frame < 3; ++frame) plexa::viewer::prefs::save_at(viewer, s, st);
    EXPECT_TRUE(is_kept(viewer));
    s.prefs.window_sec = 12.0;
    plexa::viewer::prefs::save_at(viewer, s, st);
    EXPECT_FALSE(is_kept(viewer));
    EXPECT_NE(test::read_file(viewer).find("\"window_sec\": 12.0"), std::string::npos) << test::read_file(viewer);

    // UI storage: the saves at start, on the auto-save clock and at exit keep the file while the
    // values are what start-up made of nothing.
    const fs::path storage = dir / "CorvanaPlexa.json";
    make(storage);
    test::clear_log();
    platform::Storage store(storage);
    EXPECT_TRUE(store.keeps_unreadable_file());
    EXPECT_NE(test::log_text().find("window storage unreadable ("), std::string::npos) << test::log_text();
    // The order matters: the start-up value is set first, then taken as the baseline, so that the
    // flushes can tell it from a later change.
    store.set_string(app::kUiPrefsKey, "{\"is_dark_mode\":true}");
    store.take_baseline();
    EXPECT_TRUE(store.flush());
    // Setting the same text again is not a change, so this flush also succeeds and leaves the file
    // alone.
    store.set_string(app::kUiPrefsKey, "{\"is_dark_mode\":true}");
    EXPECT_TRUE(store.flush());
    EXPECT_TRUE(is_kept(storage));
    store.set_string(app::kUiPrefsKey, "{\"is_dark_mode\":false}");
    EXPECT_TRUE(store.flush());
    EXPECT_FALSE(is_kept(storage));
    // Read back through a second Storage, so the value comes from the file and not from the memory
    // of `store`.
    EXPECT_EQ(platform::Storage(storage).get_string(app::kUiPrefsKey), "{\"is_dark_mode\":false}");
  }
}

TEST(HostileFiles, ChatHistoryLinkIsMovedAsideWithItsReason) {
  const fs::path dir = test::temp_home() / "history_link";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The target holds acceptable history, so the link is the only ground for refusing it.
  test::write_file(dir / "elsewhere.json", R"({"by_user":{}})");
  fs::create_symlink(dir / "elsewhere.json", dir / "chat_history.json");
  test::clear_log();
  cc::history::History h(cc::ChatEnvironment::Production, dir);
  EXPECT_NE(test::log_text().find("; kept as "), std::string::npos);
  EXPECT_NE(test::log_text().find("(it is a symbolic link, which is not followed)"), std::string::npos)
      << test::log_text();
  // Looks at the name itself without following it, so a link left behind would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "chat_history.json")));
  // The link's target is untouched.
  EXPECT_EQ(test::read_file(dir / "elsewhere.json"), R"({"by_user":{}})");
}

}  // namespace
}  // namespace plexa
