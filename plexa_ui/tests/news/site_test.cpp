// The feed client and the image fetcher against the stand-in web site (tests/peers/site) over
// HTTPS with its test CA.
#include "backend/blog_fetch/fetch.hpp"
#include "support/peak_rss.hpp"
#include "support/test_env.hpp"
#include "support/own_process.hpp"
#include "ui/image/image.hpp"
#include "util/site_links.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace plexa::backend::blog_fetch {
namespace {

namespace fs = std::filesystem;

// One server process serves the whole suite: SetUpTestSuite starts it and keeps its address, CA
// path and pid in statics, and TearDownTestSuite ends it. A feed test calls run(), which gives it
// a state and cache folder of its own, while the image test joins paths to base_ itself.
class Site : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = test::temp_home() / "site";
    fs::create_directories(work_);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The script's standard output becomes the pipe, so its first line reaches the parent as the
      // start-up message.
      dup2(fds[1], 1);
      close(fds[0]);
      // Set after the fork, so these change the server's environment and not that of the tests.
      setenv("SLOW_SECONDS", "12", 1);
      setenv("TRICKLE_SECONDS", "0.2", 1);
      std::string script = std::string(PLEXA_SOURCE_DIR) + "/tests/peers/site/site.py";
      execl("/usr/bin/python3", "python3", script.c_str(), work_.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit skips the exit handlers and buffered output copied
      // from the parent, and the closed pipe then ends the parent's read with an empty line.
      _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see end of file if the
    // child died before writing a line.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    // With exceptions off, bad or empty text parses to a discarded value, which is not an object,
    // so the assertion can show what was received.
    auto info = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(info.is_object()) << "site did not start: " << line;
    base_ = info["base"].get<std::string>();
    ca_ = info["ca"].get<std::string>();
  }
  static void TearDownTestSuite() {
    // The check matters because pid_ starts at -1, and kill(-1) would signal every process this
    // user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void SetUp() override { setenv("CURL_CA_BUNDLE", ca_.c_str(), 1); }
  void TearDown() override { unsetenv("CURL_CA_BUNDLE"); }

  struct Run {
    state::StateHandle state = state::make_state();
    fs::path root;
    std::vector<BlogPost> shown() const { return *state::read_state(state)->blog_posts; }
    fs::path file() const { return root / "cvplexa" / "blog_posts.json"; }
  };
  // The mode is a path prefix that picks the server's behaviour: "/slow" makes the feed base base_
  // + "/slow/", and "" leaves the plain site. An empty cache argument means that no cache file
  // exists before the fetch. The fetch has ended when this returns, so callers check state, file
  // and log at once.
  Run run(const std::string& name, const std::string& mode, const std::string& cache = {}) {
    Run r;
    r.root = test::temp_home() / "site_runs" / name;
    // Leftovers of an earlier run would spoil the checks that no cache file was written.
    fs::remove_all(r.root);
    if (!cache.empty()) test::write_file(r.file(), cache);
    // The variable has to be set only around default_environment(), which takes the base from it;
    // it is gone again before the fetch runs.
    setenv(util::site_links::kFeedBaseEnv, (base_ + mode + "/").c_str(), 1);
    Environment env = default_environment();
    unsetenv(util::site_links::kFeedBaseEnv);
    env.cache_root = r.root;
    test::clear_log();
    run_with(r.state, env);
    return r;
  }

  static inline fs::path work_;
  static inline pid_t pid_ = -1;
  static inline std::string base_, ca_;
};

TEST_F(Site, FetchFillsCacheAndState) {
  Run r = run("fresh", "");
  auto shown = r.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Plexa 3.1 is out: faster viewer & Mirel");
  EXPECT_EQ(shown[0].date_label, "28 Nov 2026");
  EXPECT_EQ(shown[0].thumb_url, base_ + "/media/thumb-1.png");
  EXPECT_EQ(shown[1].title, "Measuring focus with the ORVEN headband");
  EXPECT_EQ(shown[1].date_label, "3 Nov 2026");
  EXPECT_EQ(shown[1].thumb_url, base_ + "/media/thumb-2.png");
  // A post without a picture is still shown, with an empty thumbnail address.
  EXPECT_EQ(shown[2].thumb_url, "");
  EXPECT_EQ(shown[2].date_label, "17 Oct 2026");
  const std::string url = base_ + std::string(util::site_links::kFeedPath);
  EXPECT_NE(test::log_text().find("blog fetch: refreshed 3 posts from " + url), std::string::npos) << test::log_text();
  auto cached = parse_cache(test::read_file(r.file()));
  ASSERT_TRUE(cached) << cached.error();
  ASSERT_EQ(cached->posts.size(), 3u);
  EXPECT_EQ(cached->posts[1].url, base_ + "/blog/focus-orven");
  // The server's own request log shows what was really asked for: three posts with their embedded
  // data.
  EXPECT_NE(test::read_file(work_ / "requests.log").find("/wp-json/wp/v2/posts?per_page=3&_embed=1"),
            std::string::npos);
}

TEST_F(Site, FailuresKeepTheCachedPosts) {
  // Kept as text because the cache file is compared with it byte for byte after each failed fetch.
  const std::string stale = nlohmann::json{
      {"version", 1},
      {"fetched_at_epoch_secs", 1000},
      {"posts",
       {{{"title", "Kept"},
         {"excerpt", ""},
         {"date_label", "1 Jan 2026"},
         {"url", "https://x.test/"},
         {"thumb_url", ""}}}}}.dump(2);
  struct Case {
    const char* mode;
    const char* reason;
  } cases[] = {
      {"/failing", "network failure (request: The requested URL returned error: 500"},
      {"/object", "network failure (response is not a JSON array)"},
      {"/empty", "blog fetch: remote returned an empty list"},
      {"/slow", "network failure (request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Adding 1 to the mode skips its slash, so "/failing" runs in the folder "failfailing".
    Run r = run(std::string("fail") + (c.mode + 1), c.mode, stale);
    ASSERT_EQ(r.shown().size(), 1u);
    EXPECT_EQ(r.shown()[0].title, "Kept");
    EXPECT_NE(test::log_text().find(c.reason), std::string::npos) << test::log_text();
    EXPECT_EQ(test::read_file(r.file()), stale);
  }
}

TEST_F(Site, HostileBodiesEndAtTheirCapOrDeadline) {
  struct Case {
    const char* mode;
    const char* reason;
  } cases[] = {
      // 8 MiB of "[" and then some: cut at the cap, never parsed.
      {"/endless", "network failure (decode: reply too large (8388608 bytes))"},
      // One byte at a time, forever: the exchange's time limit ends it.
      {"/trickle", "network failure (request: "},
      // Small, but nested past any real feed.
      {"/deep", "network failure (json: nesting deeper than 256 levels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The peak is reset for each case, so an earlier body cannot hide or add to the growth
    // measured below.
    const std::size_t before = test::reset_peak_rss();
    Run r = run(std::string("hostile") + (c.mode + 1), c.mode);
    EXPECT_TRUE(r.shown().empty());
    EXPECT_NE(test::log_text().find(c.reason), std::string::npos) << test::log_text();
    EXPECT_FALSE(fs::exists(r.file()));
    // 64 << 20 is 67108864 bytes, eight times the 8388608-byte cap on a reply.
    EXPECT_LT(test::peak_rss_growth(before), std::size_t{64} << 20);
  }
}

TEST_F(Site, UntrustedCertificateIsAFailure) {
  if (test::ran_in_own_process()) return;
  // SetUp has just set this variable; without it nothing vouches for the server's test
  // certificate.
  unsetenv("CURL_CA_BUNDLE");
  Run r = run("untrusted", "");
  EXPECT_TRUE(r.shown().empty());
  EXPECT_NE(test::log_text().find("blog fetch: network failure (request: "), std::string::npos);
  EXPECT_FALSE(fs::exists(r.file()));
}

TEST_F(Site, ImageFetches) {
  using namespace ui::image;
  Loader loader;
  // Counts the uploads and also supplies the texture ids: the first is 1, so no id is null.
  int uploads = 0;
  loader.set_uploader(
      {[&](const Decoded&) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++uploads)); },
       [](ImTextureID) {}});
  // The first get() starts the load and later ones report on it. After 60 seconds the entry is
  // returned as it stands, so a stuck load fails the status check instead of hanging the test.
  auto settle = [&](const std::string& uri, const FetchRules& rules) -> const Entry& {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (loader.get(uri, rules).status == Status::Loading && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return loader.get(uri, rules);
  };
  const std::string authority = base_.substr(std::string("https://").size());
  FetchRules only_here;
  only_here.only_authority = authority;
  FetchRules short_wait;
  short_wait.timeout_ms = 1500;
  // A positive width must match exactly, 0 means the load must fail with the given text in its
  // error, and -1 accepts any width but checks the filter work.
  struct Case {
    std::string path;
    FetchRules rules;
    int width;
    const char* error;
  } cases[] = {
      {"/media/thumb-1.png", FetchRules::https(), 320, ""},
      {"/media/thumb-2.png", only_here, 320, ""},
      {"/media/big.png", only_here, 0, "image is larger than 8388608 bytes"},
      {"/media/huge.png", {}, 0, "9000 x 9000 pixels"},
      {"/media/garbage.png", {}, 0, "unsupported or corrupt image"},
      {"/media/none.png", {}, 0, "404"},
      {"/media/endless.png", {}, 0, "image is larger than 8388608 bytes"},
      {"/media/trickle.png", short_wait, 0, "timed out"},
      // 64 MiB of zero pixels as a thumbnail costs a thumbnail's texture.
      {"/media/zeros.png", {}, 1024, ""},
      // A drawing that embeds a 30000 x 30000 picture is refused from its text; one under a wide
      // filter that declares 4096 x 4096 is drawn at a size whose filter work is bounded.
      {"/media/embedded.svg", FetchRules::https(), 0, "embeds data: addresses"},
      {"/media/filtered.svg", FetchRules::https(), -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Entry& e = settle(base_ + c.path, c.rules);
    if (c.width < 0) {
      ASSERT_EQ(e.status, Status::Ready) << e.error;
      // The radius grows with the drawn width: at 100 x 100 pixels it is 50, the window is 101 x
      // 101, and the work is 102010000 pixel reads.
      const double r = 5.0 * e.texture.width / 10.0;  // its morphology radius in pixels
      EXPECT_LE(double(e.texture.width) * e.texture.height * (2 * r + 1) * (2 * r + 1), kMaxSvgFilterWork);
    } else if (c.width) {
      ASSERT_EQ(e.status, Status::Ready) << e.error;
      EXPECT_EQ(e.texture.width, c.width);
    } else {
      ASSERT_EQ(e.status, Status::Failed);
      EXPECT_NE(e.error.find(c.error), std::string::npos) << e.error;
    }
  }
  // The two thumbnails, the zero-pixel picture and the filtered drawing make four; refused images
  // never reach the uploader, and asking again for a ready one uploads nothing.
  EXPECT_EQ(uploads, 4);
}

}  // namespace
}  // namespace plexa::backend::blog_fetch
