// Files of our own that are not what they should be are kept beside the original, never written
// over, and named once on screen.
#include "backend/blog_fetch/fetch.hpp"
#include "backend/chat_client/history.hpp"
#include "banners/banners.hpp"
#include "paths/set_aside.hpp"
#include "platform/window_shell.hpp"
#include "state/state.hpp"
#include "support/test_env.hpp"
#include "ui/views/record/prefs.hpp"
#include "viewer/prefs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

namespace plexa {
namespace {

namespace fs = std::filesystem;

// Lists the copies kept beside a file by matching the prefix of their names, whatever follows it.
// The order is that of the directory, which is unspecified, so callers expect a single copy or
// sort what they read.
std::vector<fs::path> kept_copies(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".bad-")) out.push_back(e.path());
  return out;
}

// Each case plants the same cut-off JSON under an owner's file name and lets that owner open and
// save it. The checks are then common to all: one copy with the old bytes, new content in the
// original place, one mention in the log and one entry in the list.
TEST(SetAside, EveryOwnerKeepsACorruptFileAsideAndStartsFromDefaults) {
  struct Case {
    const char* name;
    const char* file;
    // Opens the file the way its owner does at start, then saves the way it does later.
    std::function<void(const fs::path&)> open_then_save;
  };
  const Case cases[] = {
      {"window storage", "CorvanaPlexa.json",
       [](const fs::path& f) {
         platform::Storage s(f);
         s.take_baseline();
         EXPECT_FALSE(s.get_string("plexa_ui.ui_prefs"));
         EXPECT_TRUE(s.flush());
       }},
      {"viewer prefs", "plexa_ui_viewer_prefs.json",
       [](const fs::path& f) {
         namespace vp = plexa::viewer::prefs;
         plexa::viewer::ViewerSettings settings;
         vp::ViewerPrefsState st;
         vp::read_at(f, settings, st);
         vp::save_at(f, settings, st);
       }},
      {"record prefs", "plexa_ui_record_prefs.json",
       [](const fs::path& f) {
         namespace rp = ui::views::record::prefs;
         // Saving reads the file too, in order to keep other profiles, so load and save together
         // must still yield one copy and one log line.
         EXPECT_FALSE(rp::RecordPrefsStore::load_from(f));
         EXPECT_EQ(rp::RecordPrefsStore::save_to(f, rp::RecordForm{"/data", "1", "1", "rest", "1"}),
                   rp::SaveOutcome::Saved);
       }},
      {"news cache", "blog_posts.json",
       [](const fs::path& f) {
         namespace bf = backend::blog_fetch;
         bf::Environment env;
         // The cache file sits in a "cvplexa" folder below the cache root, hence two steps up from
         // the file. The clock and the download are replaced, so the case needs no network.
         env.cache_root = f.parent_path().parent_path();
         env.feed_url = "https://site.test/feed";
         env.now_epoch_secs = [] { return std::uint64_t{1'800'000'000}; };
         env.get = [](const std::string&) -> std::expected<std::string, std::string> {
           return R"([{"title":{"rendered":"New"},"excerpt":{"rendered":""},"date":"2026-03-05T10:20:30",)"
                  R"("link":"https://site.test/p"}])";
         };
         bf::run_with(state::make_state(), env);
       }},
      {"chat history", "chat_history.json",
       [](const fs::path& f) {
         backend::chat_client::history::History h(backend::chat_client::ChatEnvironment::Production, f.parent_path());
         EXPECT_TRUE(h.payload().by_user.empty());
         h.ensure_active();
       }},
  };
  const std::string corrupt = R"({"is_dark_mode": tru)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list of files set aside is process-wide, so entries from earlier cases are cleared
    // first. Leftover copies from an earlier run would spoil the count as well, which is why the
    // folder is emptied.
    paths::acknowledge_set_aside();
    fs::path dir = test::temp_home() / "set_aside" / c.name / "cvplexa";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path file = dir / c.file;
    test::write_file(file, corrupt);
    test::clear_log();
    c.open_then_save(file);

    auto kept = kept_copies(file);
    ASSERT_EQ(kept.size(), 1u) << test::log_text();
    // The inner replace escapes the dots of the file name, so they match only dots. A fitting name
    // is chat_history.json.bad-20260305T102030Z, with nothing after the Z.
    EXPECT_TRUE(std::regex_match(
        kept[0].filename().string(),
        std::regex(std::regex_replace(c.file, std::regex(R"(\.)"), R"(\.)") + R"(\.bad-\d{8}T\d{6}Z)")));
    EXPECT_EQ(test::read_file(kept[0]), corrupt);
    EXPECT_NE(test::read_file(file), corrupt);  // the save wrote a new file beside it
    std::string log = test::log_text();
    auto at = log.find("; kept as " + kept[0].string());
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("; kept as ", at + 1), std::string::npos) << "said once: " << log;

    auto listed = paths::files_set_aside();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].original, file);
    EXPECT_EQ(listed[0].kept, kept[0]);
  }
}

// Constructing a Storage is enough to set a corrupt file aside. The stamp in the name counts whole
// seconds and both constructions can fall within the same one, so the second copy must find a free
// name instead of replacing the first.
TEST(SetAside, AnEarlierKeptCopyIsNeverReplaced) {
  fs::path dir = test::temp_home() / "set_aside_twice";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "CorvanaPlexa.json";
  test::write_file(file, "first");
  platform::Storage first(file);
  test::write_file(file, "second");
  platform::Storage second(file);
  auto kept = kept_copies(file);
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> texts{test::read_file(kept[0]), test::read_file(kept[1])};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
}

TEST(SetAside, TheBannerNamesEachFileUntilDismissed) {
  paths::acknowledge_set_aside();
  fs::path dir = test::temp_home() / "set_aside_banner";
  fs::remove_all(dir);
  fs::create_directories(dir);
  test::write_file(dir / "CorvanaPlexa.json", "[");
  platform::Storage storage(dir / "CorvanaPlexa.json");

  banners::BannerInputs in;
  in.is_connected = true;
  banners::BannerStrings cache;
  // Passes the current generation number on each call while the cache lives on between calls, as
  // it would from frame to frame. An unchanged number lets build_banners reuse its strings.
  auto shown = [&] {
    in.set_aside_generation = paths::set_aside_generation();
    return banners::build_banners(in, cache, state::Clock::now());
  };
  auto specs = shown();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_TRUE(std::regex_match(specs[0].text, std::regex(R"(Could not read CorvanaPlexa\.json \(kept as )"
                                                         R"(CorvanaPlexa\.json\.bad-\d{8}T\d{6}Z\); its settings )"
                                                         R"(start from defaults\.)")))
      << specs[0].text;
  EXPECT_EQ(specs[0].label, "Dismiss");
  auto rebuilt = cache.rebuilds;
  shown();
  EXPECT_EQ(cache.rebuilds, rebuilt);  // the list is read when it changes, not every frame
  // The state given here is a new one that the banner inputs never see. The dismissal therefore
  // has to show through the process-wide list and its generation, which shown() reads again.
  banners::apply_action(state::make_state(), specs[0].action);
  EXPECT_TRUE(shown().empty());
}

}  // namespace
}  // namespace plexa
