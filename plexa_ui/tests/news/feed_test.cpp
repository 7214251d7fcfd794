/*
 * Runs the news job with scripted replies, a fixed clock and cache folders under the test home, so
 * no case reaches the network. Fixture holds one run's folder, state, reply and request count: a
 * test may write a cache, sets the reply, calls run, then compares the posts shown, the log and
 * the file left behind. The remaining tests call the text, thumbnail and date helpers directly
 * with tables of inputs. The date test takes its expected labels from a Python process, so it
 * needs /usr/bin/python3.
 */
#include "backend/blog_fetch/fetch.hpp"
#include "state/state.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace plexa::backend::blog_fetch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cache ages in the tests are offsets from this instant, which is also the stamp expected in a
// rewritten cache.
constexpr std::uint64_t kNow = 1'800'000'000;

// The excerpt carries a tag and an entity so that the cleaning shows in the result. There is no
// embedded media, and the title goes in as given, markup included.
std::string post_json(const std::string& title, const std::string& link = "https://site.test/p") {
  return json{{"title", {{"rendered", title}}},
              {"excerpt", {{"rendered", "<p>Short &amp; sweet</p>"}}},
              {"date", "2026-03-05T10:20:30"},
              {"link", link}}
      .dump();
}

// `at` is the time of the saved fetch and `version` can be set wrong on purpose. The json type
// sorts its keys, so this text starts with fetched_at_epoch_secs while the job's own file starts
// with version; the reader has to accept both orders.
std::string cache_json(std::uint64_t at, int posts, int version = 1) {
  json p = json::array();
  for (int i = 0; i < posts; ++i)
    p.push_back({{"title", "Cached " + std::to_string(i)},
                 {"excerpt", "e"},
                 {"date_label", "1 Jan 2026"},
                 {"url", "https://site.test/c" + std::to_string(i)},
                 {"thumb_url", ""}});
  return json{{"version", version}, {"fetched_at_epoch_secs", at}, {"posts", p}}.dump(2);
}

// One run of the job against a cache folder of its own and a scripted feed.
struct Fixture {
  fs::path root;
  state::StateHandle state = state::make_state();
  int requests = 0;
  // A failed request is the default, so a test that sets no reply can show posts only if they came
  // from the cache.
  std::expected<std::string, std::string> reply = std::unexpected(std::string("request: network is down"));

  // Empties the folder first, so a cache left by an earlier run of the tests cannot make this one
  // look fresh.
  explicit Fixture(const std::string& name) {
    root = test::temp_home() / "feed" / name;
    fs::remove_all(root);
    fs::create_directories(root);
  }
  fs::path file() const { return root / "cvplexa" / "blog_posts.json"; }
  void write_cache(const std::string& text) const { test::write_file(file(), text); }
  // Clears the log but keeps `state` and `requests`, so a second call on the same fixture would
  // add to them.
  void run() {
    test::clear_log();
    Environment env;
    env.cache_root = root;
    env.feed_url = "https://site.test/wp-json/wp/v2/posts?per_page=3&_embed=1";
    env.now_epoch_secs = [] { return kNow; };
    // Returns a copy of `reply`, so the same answer is there for a further request. The lambda
    // holds `this`, and `env` ends with this call, before the fixture does.
    env.get = [this](const std::string&) {
      ++requests;
      return reply;
    };
    run_with(state, env);
  }
  std::vector<BlogPost> shown() const { return *state::read_state(state)->blog_posts; }
};

TEST(NewsFeed, CacheAndNetworkCases) {
  // Only the first entry can be shown: the second title is blank once its tags are gone, and the
  // third has no link. The expected result is "One" alone, because the limit of three is applied
  // before unusable entries are dropped, so "Four" and "Five" do not move up.
  const std::string five = "[" + post_json("One") + "," + post_json("<b> </b>") + "," +
                           json{{"title", {{"rendered", "No link"}}}}.dump() + "," + post_json("Four") + "," +
                           post_json("Five") + "]";
  struct Case {
    const char* name;
    // Without a value no cache file is written, as on a first start.
    std::optional<std::string> cache;
    std::expected<std::string, std::string> reply;
    // Zero when the cache is younger than 86400 seconds. Three hours is 10800, so no request is
    // made; thirty hours is 108000, so one is. A stamp 5000 seconds ahead counts as 0 seconds old,
    // and a fresh cache with no posts still holds back the request.
    int requests;
    std::vector<std::string> titles;
    // Matched as a part of the log, so an entry may give only the words that set its case apart.
    const char* log;
    // True where a usable reply replaced the file. A failed request or an empty list leaves the
    // old posts and their old stamp, so a stale cache stays stale.
    bool cache_rewritten;
  } cases[] = {
      {"fresh",
       cache_json(kNow - 3 * 3600, 2),
       "[]",
       0,
       {"Cached 0", "Cached 1"},
       "blog fetch: cache fresh (10800s old, threshold 86400s); skipping network fetch",
       false},
      {"stale_network_down",
       cache_json(kNow - 30 * 3600, 2),
       std::unexpected(std::string("request: down")),
       1,
       {"Cached 0", "Cached 1"},
       "blog fetch: network failure (request: down); leaving cached posts in place",
       false},
      {"future_stamp", cache_json(kNow + 5000, 1), "[]", 0, {"Cached 0"}, "cache fresh (0s old", false},
      {"fresh_empty", cache_json(kNow - 60, 0), "[]", 0, {}, "cache fresh (60s old", false},
      {"version_2",
       cache_json(kNow - 60, 2, 2),
       "[" + post_json("New") + "]",
       1,
       {"New"},
       "unreadable (cache version mismatch (file=2, expected=1)); will refetch",
       true},
      {"missing_thumb",
       R"({"version":1,"fetched_at_epoch_secs":1,"posts":[{"title":"a","excerpt":"","date_label":"","url":""}]})",
       "[" + post_json("New") + "]",
       1,
       {"New"},
       "(parse failed: missing field `thumb_url`); kept as ",
       true},
      {"duplicate_key",
       R"({"version":1,"version":1,"fetched_at_epoch_secs":1,"posts":[]})",
       "[" + post_json("New") + "]",
       1,
       {"New"},
       "(parse failed: duplicate field `version`",
       true},
      {"trailing_bytes",
       cache_json(kNow - 60, 1) + " x",
       "[" + post_json("New") + "]",
       1,
       {"New"},
       "parse failed: ",
       true},
      {"array_record",
       R"([1, 1799999999, [["t", "e", "d", "https://u.test", ""]]])",
       "[]",
       0,
       {"t"},
       "cache fresh (1s old",
       false},
      {"object_reply",
       std::nullopt,
       R"({"code":"rest_no_route"})",
       1,
       {},
       "blog fetch: network failure (response is not a JSON array); leaving cached posts in place",
       false},
      {"bad_json", std::nullopt, "[{", 1, {}, "blog fetch: network failure (json: ", false},
      {"five_posts",
       std::nullopt,
       five,
       1,
       {"One"},
       "blog fetch: refreshed 1 posts from https://site.test/wp-json",
       true},
      {"empty_list",
       cache_json(kNow - 90000, 1),
       "[]",
       1,
       {"Cached 0"},
       "blog fetch: remote returned an empty list",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.name);
    if (c.cache) f.write_cache(*c.cache);
    // Read before the run so that the file can be compared byte for byte afterwards; where no
    // cache was written, this is the result for a missing file.
    const std::string before = test::read_file(f.file());
    f.reply = c.reply;
    f.run();
    EXPECT_EQ(f.requests, c.requests);
    std::vector<std::string> titles;
    for (const auto& p : f.shown()) titles.push_back(p.title);
    EXPECT_EQ(titles, c.titles);
    EXPECT_NE(test::log_text().find(c.log), std::string::npos) << test::log_text();
    const std::string after = test::read_file(f.file());
    if (c.cache_rewritten) {
      EXPECT_NE(after, before);
      // Reading the new file with the job's own parser shows that the next start can use it.
      auto parsed = parse_cache(after);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->version, 1u);
      EXPECT_EQ(parsed->fetched_at_epoch_secs, kNow);
      // Must stop the test on a mismatch, as the next line indexes the first post. Each case that
      // rewrites the cache expects one title.
      ASSERT_EQ(parsed->posts.size(), c.titles.size());
      EXPECT_EQ(parsed->posts[0].title, c.titles[0]);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(NewsFeed, FivePostsGiveAtMostThree) {
  Fixture f("three");
  std::string arr = "[";
  // A comma goes before each post but the first, which keeps the array valid JSON.
  for (int i = 0; i < 5; ++i) arr += (i ? "," : "") + post_json("Post " + std::to_string(i));
  f.reply = arr + "]";
  f.run();
  auto shown = f.shown();
  // Checked fatally because the lines below index up to shown[2].
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2].title, "Post 2");
  EXPECT_EQ(shown[0].excerpt, "Short & sweet");
  EXPECT_EQ(shown[0].date_label, "5 Mar 2026");
  // The written file is the declared record, pretty-printed in field order.
  std::string file = test::read_file(f.file());
  EXPECT_TRUE(
      file.starts_with("{\n  \"version\": 1,\n  \"fetched_at_epoch_secs\": 1800000000,\n  \"posts\": [\n    {\n"
                       "      \"title\": \"Post 0\",\n      \"excerpt\":"))
      << file;
  // A second start within the day is served from the cache.
  Fixture again("three_again");
  // The constructor has already emptied its own folder, three_again; pointing at the first
  // fixture's root only now leaves that cache in place. The clock is the same, so its age is 0
  // seconds.
  again.root = f.root;
  again.run();
  EXPECT_EQ(again.requests, 0);
  // The state here is new, so equality shows that the posts survive being written and read back.
  EXPECT_EQ(again.shown(), shown);
}

TEST(NewsFeed, NoCacheDirectory) {
  test::clear_log();
  auto st = state::make_state();
  // cache_root is left unset, which must stop the job before it asks for anything.
  Environment env;
  env.now_epoch_secs = [] { return kNow; };
  int requests = 0;
  // Counts calls across both runs below; the count must stay at zero, since a reply that cannot be
  // cached is not to be requested.
  env.get = [&](const std::string&) -> std::expected<std::string, std::string> {
    ++requests;
    return "[]";
  };
  run_with(st, env);
  EXPECT_EQ(requests, 0);
  EXPECT_NE(test::log_text().find("blog fetch: no cache dir resolvable; refusing to run"), std::string::npos);
  // A cache root that is a file cannot hold the folder.
  fs::path blocker = test::temp_home() / "feed" / "blocker";
  test::write_file(blocker, "x");
  env.cache_root = blocker;
  // Without this the message from the first run would satisfy the second check.
  test::clear_log();
  run_with(st, env);
  EXPECT_EQ(requests, 0);
  EXPECT_NE(test::log_text().find("no cache dir resolvable"), std::string::npos);
}

TEST(NewsFeed, StripHtml) {
  struct Case {
    // The inputs fix the order of work. Tags go first, so &lt;b&gt; ends up as visible text and is
    // not stripped. An entity uncovered by &amp; is decoded too: &amp;lt; becomes &lt; and then a
    // plain less-than sign. Script and style elements lose their contents, and one never closed
    // swallows the rest, while a longer name such as scripts is an ordinary tag.
    const char* in;
    // A tag ends at the first closing bracket even inside quotes, and a stray one is dropped,
    // which is why the quoted link gives y'link. Inner spaces are kept and outer ones trimmed,
    // including U+00A0 and U+3000. Unknown names and a number without its semicolon stay as
    // written; zero and surrogate codes become U+FFFD.
    const char* out;
  } cases[] = {
      {"<p>Tom &amp; Jerry&#8217;s&nbsp;day</p>\n<br/>", "Tom & Jerry\u2019s day"},
      {"a > b", "a  b"},
      {"&amp;#8217;", "\u2019"},
      {"&amp;amp;", "&"},
      {"&amp;lt;tag&amp;gt; &lt;tag&gt;", "<tag> <tag>"},
      {"&quot;q&quot; &#039;s&#039; &#8216;x&#8217; &#8220;y&#8221; &#8211; &#8212; &hellip;",
       "\"q\" 's' \u2018x\u2019 \u201Cy\u201D \u2013 \u2014 \u2026"},
      {"  <b>bold</b>  text  ", "bold  text"},
      {"&lt;b&gt; &copy; &bogus; &#x1F600; &#128512; &#0; &#xD800; &#12 x & y",
       "<b> \u00A9 &bogus; \U0001F600 "
       "\U0001F600 \uFFFD \uFFFD &#12 x & y"},
      {"a<script>alert(1)</script>b<STYLE media=x>p{}</style >c", "abc"},
      {"a<script type='t'>if (x<y) document.write('</p>')</SCRIPT>b", "ab"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},
      {"<scripts>x</scripts><stylish>y", "xy"},
      {"a<script>never closed", "a"},
      {"<a href='x>y'>link</a>", "y'link"},
      {"&nbsp;&nbsp;x&nbsp;", "x"},
      {"\u00a0x\u3000", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html(c.in), c.out) << c.in;
}

TEST(NewsFeed, ThumbnailChoice) {
  // Wraps one media object in the two levels a post keeps it under, with the list holding just
  // that object.
  auto media = [](json first) { return json{{"_embedded", {{"wp:featuredmedia", json::array({first})}}}}; };
  struct Case {
    const char* name;
    // The json type stores keys sorted, so full comes before large and medium before medium_large.
    // Taking the first stored size would therefore fail the first two cases; the choice has to
    // follow a fixed preference.
    json post;
    // The media's own source_url is used when no listed size has a text value, as with the number
    // 5. An empty text still counts as a value and wins over "own".
    const char* want;
  } cases[] = {
      {"large_before_full",
       media({{"source_url", "own"},
              {"media_details", {{"sizes", {{"full", {{"source_url", "F"}}}, {"large", {{"source_url", "L"}}}}}}}}),
       "L"},
      {"medium_large_first",
       media({{"media_details",
               {{"sizes", {{"medium", {{"source_url", "M"}}}, {"medium_large", {{"source_url", "ML"}}}}}}}}),
       "ML"},
      {"empty_sizes", media({{"source_url", "own"}, {"media_details", {{"sizes", json::object()}}}}), "own"},
      {"unlisted_size_only",
       media({{"source_url", "own"}, {"media_details", {{"sizes", {{"thumbnail", {{"source_url", "T"}}}}}}}}), "own"},
      {"size_without_text",
       media({{"source_url", "own"}, {"media_details", {{"sizes", {{"large", {{"source_url", 5}}}}}}}}), "own"},
      {"no_embedded", json::object(), ""},
      {"empty_media", json{{"_embedded", {{"wp:featuredmedia", json::array()}}}}, ""},
      {"media_not_array", json{{"_embedded", {{"wp:featuredmedia", json::object()}}}}, ""},
      {"empty_text_kept",
       media({{"media_details", {{"sizes", {{"medium", {{"source_url", ""}}}}}}}, {"source_url", "own"}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(thumb_url(c.post), c.want) << c.name;
}

// Labels agree with Python's strptime/strftime of the same two rules.
TEST(NewsFeed, DateLabelsMatchPython) {
  // Covers a full stamp, the date part alone, and neither. A fraction or zone offset fails the
  // full form but passes on its date part, as does "Tgarbage". 29 February 2023, month 13 and a
  // space in place of T fail both, so the text comes back unchanged.
  const std::vector<std::string> dates = {
      "2026-03-05T10:20:30",
      "2024-02-29T23:59:59",
      "2026-12-01T00:00:00.123",
      "2026-12-01T00:00:00+02:00",
      "2026-07-09",
      "2026-7-9T1:2:3",
      "1999-01-31Tgarbage",
      "2023-02-29T10:00:00",
      "2026-13-01",
      "not a date",
      "",
      "2026-03-05 10:20:30",
      "0999-01-01",
  };
  // Tries the whole stamp, then only what stands before the T, and otherwise returns the input.
  std::string script =
      "import sys,datetime\n"
      "def lab(s):\n"
      "  try: return datetime.datetime.strptime(s,'%Y-%m-%dT%H:%M:%S').strftime('%-d %b %Y')\n"
      "  except ValueError: pass\n"
      "  try: return datetime.datetime.strptime(s.split('T')[0],'%Y-%m-%d').strftime('%-d %b %Y')\n"
      "  except ValueError: return s\n"
      "for line in sys.stdin.read().split('\\n')[:-1]: print(lab(line))\n";
  fs::path py = test::temp_home() / "labels.py";
  fs::path in = test::temp_home() / "labels.txt";
  test::write_file(py, script);
  std::string input;
  // The newline after each date gives the empty one a line of its own. The script drops the piece
  // after the last newline, so the number of labels matches the number of dates.
  for (const auto& d : dates) input += d + "\n";
  test::write_file(in, input);
  // The C locale makes Python write English month names, as the labels do.
  std::string cmd = "LC_ALL=C /usr/bin/python3 " + py.string() + " < " + in.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // The exit status is zero only if Python ran to its end, so a missing interpreter or a script
  // error stops the test here.
  ASSERT_EQ(pclose(p), 0);
  std::vector<std::string> want;
  // Cuts the output at each newline: "5 Mar 2026\n\n" gives that label and then an empty one,
  // which the empty date needs.
  for (std::size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1)
    want.push_back(out.substr(i, j - i));
  // The loop below uses one index for both lists, so their lengths must agree first.
  ASSERT_EQ(want.size(), dates.size());
  // Only the capital letter T separates the time (Python's parser would take a small one too).
  EXPECT_EQ(date_label("2026-03-05t10:20:30"), "2026-03-05t10:20:30");
  for (std::size_t i = 0; i < dates.size(); ++i) {
    // Python leaves years below 1000 unpadded; the label keeps four digits.
    if (dates[i] == "0999-01-01") {
      EXPECT_EQ(date_label(dates[i]), "1 Jan 0999");
      continue;
    }
    EXPECT_EQ(date_label(dates[i]), want[i]) << dates[i];
  }
}

}  // namespace
}  // namespace plexa::backend::blog_fetch
