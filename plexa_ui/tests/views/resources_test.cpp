/*
 * Checks the resources page at two levels: its search, filters, tables and column counts as plain
 * functions, and the page itself in headless ImGui frames. The frame tests write a fetch status or
 * posts into shared state, call show, and then look at fetch counts or at how far the layout
 * reached. They replace the page's refetch hook, so no network is used, and PageFrames supplies
 * the context that show needs.
 */
#include "state/state.hpp"
#include "support/headless_imgui.hpp"
#include "ui/image/image.hpp"
#include "ui/text.hpp"
#include "ui/views/resources/blog.hpp"
#include "ui/views/resources/data.hpp"
#include "ui/views/resources/resources.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <set>

namespace plexa::ui::views::resources {
namespace {

// A query matches when it occurs inside one of the fields, blanks included, so "k st" is found in
// "Quick Start". Case is ignored for ASCII letters alone: a capital accented letter does not match
// its small form.
TEST(ResourcesData, Matches) {
  struct Case {
    std::vector<std::string_view> fields;
    const char* query;
    bool hit;
  } cases[] = {
      {{"Hello"}, "", true},        {{""}, "a", false},     {{"Quick Start"}, "k st", true},
      {{"abc", "XYZ"}, "xy", true}, {{"abc"}, "ABC", true}, {{"\u00e9t\u00e9"}, "\u00c9", false},
      {{"abc"}, "abcd", false},
  };
  for (const auto& c : cases) {
    bool got = false;
    // matches is given a braced list, whose length is fixed when the code is compiled, so each
    // field count needs its own call.
    switch (c.fields.size()) {
      case 1: got = data::matches({c.fields[0]}, c.query); break;
      case 2: got = data::matches({c.fields[0], c.fields[1]}, c.query); break;
    }
    EXPECT_EQ(got, c.hit) << c.query;
  }
  EXPECT_EQ(data::normalise_query("  ORVEN "), "orven");
  EXPECT_EQ(data::normalise_query("   "), "");
}

// The chip and the query must both hold: "Cap" has one manual, but none of its text matches
// "orven", so the pair finds nothing.
TEST(ResourcesData, ManualChipAndQuery) {
  auto orven = data::filter_manuals("ORVEN", "");
  ASSERT_EQ(orven.size(), 1u);
  EXPECT_EQ(orven[0]->short_name, "ORVEN");
  EXPECT_EQ(data::filter_manuals("", "quick start").size(), 6u);  // the accessories too
  EXPECT_EQ(data::filter_manuals("", "").size(), 6u);
  EXPECT_TRUE(data::filter_manuals("Cap", "orven").empty());
  auto cap = data::filter_manuals("Cap", "");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap[0]->group, data::ManualGroup::Accessories);
}

TEST(ResourcesData, DownloadGroups) {
  // Adds up the items across the groups, since a filter can thin out a group as well as drop it.
  auto count = [](const std::vector<data::ShownGroup>& gs) {
    std::size_t n = 0;
    for (const auto& g : gs) n += g.items.size();
    return n;
  };
  EXPECT_EQ(count(data::filter_downloads("")), 5u);
  auto store = data::filter_downloads("app store");  // one item's platform only
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store[0].items.size(), 1u);
  EXPECT_EQ(store[0].items[0]->extension, "");
  auto windows = data::filter_downloads("windows");
  EXPECT_EQ(windows.size(), 2u);
  EXPECT_EQ(count(windows), 2u);
  auto desc = data::filter_downloads("libraries and examples");  // a group description: all its items
  ASSERT_EQ(desc.size(), 1u);
  EXPECT_EQ(desc[0].items.size(), 2u);
  EXPECT_TRUE(data::filter_downloads("nothing like this").empty());
}

// A threshold belongs to the wider layout: at 519 there is one column and at 520 there are two.
TEST(ResourcesData, ColumnThresholds) {
  struct {
    int (*fn)(float);
    float w;
    int n;
  } cases[] = {{data::manual_columns, 519, 1},    {data::manual_columns, 520, 2},   {data::manual_columns, 880, 3},
               {data::hardware_columns, 519, 1},  {data::hardware_columns, 520, 2}, {data::hardware_columns, 800, 3},
               {data::hardware_columns, 1100, 4}, {data::news_columns, 759, 1},     {data::news_columns, 760, 3},
               {data::docs_columns, 539, 1},      {data::docs_columns, 920, 3},     {data::tutorial_columns, 560, 2},
               {data::download_columns, 699, 1},  {data::download_columns, 980, 3}};
  for (auto c : cases) EXPECT_EQ(c.fn(c.w), c.n) << c.w;
  // Three columns have two gaps of 12 between them, so (760 - 24) / 3 is left for each.
  EXPECT_FLOAT_EQ(data::column_width(760, 3), (760.f - 24.f) / 3.f);
  EXPECT_FLOAT_EQ(data::hardware_image_height(400), 180.f);
  EXPECT_FLOAT_EQ(data::hardware_image_height(110), 120.f);
}

TEST(ResourcesData, TablesAndInitials) {
  EXPECT_EQ(data::docs().size(), 6u);
  EXPECT_EQ(data::manuals().size(), 6u);
  EXPECT_EQ(data::hardware().size(), 4u);
  EXPECT_EQ(data::tutorials().size(), 5u);
  EXPECT_EQ(data::download_items().size(), 5u);
  EXPECT_EQ(data::download_groups().size(), 3u);
  // The views compare by content, so two products that share one picture would leave fewer than
  // four entries.
  std::set<std::string_view> pictures;
  for (const auto& h : data::hardware()) {
    std::string lower(h.name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(h.image_uri, "bytes://hardware/" + lower + ".png");
    std::string_view png(reinterpret_cast<const char*>(h.image_bytes.data()), h.image_bytes.size());
    auto size = image::probe_size(png);
    // Stops here on failure, because the size is read on the next line.
    ASSERT_TRUE(size) << h.name << ": " << size.error();
    EXPECT_EQ(*size, std::make_pair(1242, 864)) << h.name;
    EXPECT_TRUE(image::decode(png)) << h.name;
    pictures.insert(png);
  }
  EXPECT_EQ(pictures.size(), 4u);  // one picture per product
  EXPECT_EQ(data::initials("Release"), "R");
  // The double blank yields no empty initial, and the fifth word is dropped along with the fourth:
  // three initials are the limit.
  EXPECT_EQ(data::initials("new  sleep study results today"), "NSS");
  EXPECT_EQ(data::initials("\u00e9t\u00e9 news"), "\u00c9N");
  EXPECT_EQ(blog::title_chars(100), 24u);
  EXPECT_EQ(blog::title_chars(1000), 70u);
  EXPECT_EQ(blog::excerpt_chars(300, 3), 110u);
}

TEST(ResourcesNews, PostsAreCutOnceAndEveryWidthShowsWhatTheWholeTextGave) {
  using backend::blog_fetch::BlogPost;
  // A title of more than seven million characters stands for a feed entry far larger than a card
  // can show. It starts with two-byte letters, so a cut that counted bytes would give a different
  // result.
  const std::string long_title = "\u00c9t\u00e9 " + std::string(7u << 20, 'x') + " end";
  const std::vector<BlogPost> posts = {
      {long_title, std::string(200, 'e') + " tail", "1 Jan 2026", "https://site.test/a", ""},
      {"Short one", "tiny", "2 Jan 2026", "https://site.test/b", ""},
      {std::string(blog::kMostTitleChars, 't'), std::string(blog::kMostExcerptChars + 1, 'e'), "", "", ""},
  };
  auto shown = blog::shown_posts(posts);
  ASSERT_EQ(shown.size(), posts.size());
  for (std::size_t i = 0; i < posts.size(); ++i) {
    SCOPED_TRACE(i);
    // A UTF-8 character takes at most four bytes, so this allows the largest cut plus one
    // character. The kept text stays small however long the post is.
    EXPECT_LE(shown[i].post.title.size(), 4 * (blog::kMostTitleChars + 1));
    EXPECT_EQ(shown[i].initials, data::initials(posts[i].title));
    // Every cut a card can ask for, each once.
    std::set<std::size_t> title_cuts, excerpt_cuts;
    // Walks the widths from 0 to 1200 and up to eight rows, and gathers the cut lengths in sets,
    // so a length that many widths share is compared once.
    for (float w = 0.f; w <= 1200.f; w += 1.f) {
      title_cuts.insert(blog::title_chars(w));
      for (int rows = 1; rows <= 8; ++rows) excerpt_cuts.insert(blog::excerpt_chars(w, rows));
    }
    // Cutting the stored title must give the same text as cutting the whole one, or a card would
    // change with the shortening.
    for (std::size_t n : title_cuts)
      EXPECT_EQ(text::truncate_chars(shown[i].post.title, n), text::truncate_chars(posts[i].title, n)) << n;
    for (std::size_t n : excerpt_cuts)
      EXPECT_EQ(text::truncate_chars(shown[i].post.excerpt, n), text::truncate_chars(posts[i].excerpt, n)) << n;
  }
  // A search still looks at the whole text.
  EXPECT_NE(shown[0].search_text.find("x end"), std::string::npos);
  EXPECT_NE(shown[0].search_text.find("e tail"), std::string::npos);
}

// The page in a headless frame, dark, against fresh shared state and no textures.
struct PageFrames {
  explicit PageFrames(ImVec2 display = ImVec2(1280, 800)) : gui(display) {
    backend.state = state::make_state();
    // The uploader returns an empty texture id, so the page can run without a graphics device.
    image::loader().set_uploader({[](const image::Decoded&) { return ImTextureID{}; }, [](ImTextureID) {}});
  }
  FrameContext context() { return FrameContext{shell, theme, palette, backend, route}; }
  test::HeadlessImGui gui;
  platform::Shell shell;
  theme::Theme theme = theme::Theme::dark_theme();
  // Built from theme, so it has to be declared after it: members are initialised in the order of
  // declaration.
  theme::Palette palette = theme::Palette::from_theme(theme);
  backend::Backend backend;
  sidebar::Route route = sidebar::Route::Resources;
};

TEST(ResourcesNews, AFailedFetchRunsAgainWhenThePageIsOpenedLater) {
  using backend::blog_fetch::FetchStatus;
  PageFrames f;
  ResourcesState page;
  int fetches = 0;
  page.refetch = [&](state::StateHandle) { ++fetches; };
  // A frame without the call to show stands for the page being closed, and that gap is how the
  // page can tell a later opening from staying open.
  auto frame = [&](bool shown) {
    test::window_frame("main", ImVec2(1280, 800), [&] {
      if (shown) show(f.context(), page);
    });
  };
  // The steps share one page. The status is still Failed in the fifth step, yet the count stays at
  // 1, because the page has been open since the fetch in the fourth.
  struct Step {
    FetchStatus status;
    bool shown;
    int fetches;  // after the frame
  } steps[] = {
      {FetchStatus::Running, true, 0}, {FetchStatus::Failed, true, 0},  // failed while open: not again at once
      {FetchStatus::Failed, false, 0}, {FetchStatus::Failed, true, 1},  // opened again: fetched again
      {FetchStatus::Failed, true, 1},  {FetchStatus::Done, false, 1},  {FetchStatus::Done, true, 1},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // The write handle lives for this statement alone, so it is released before the frame reads
    // the same state.
    state::write_state(f.backend.state)->blog_fetch_status = steps[i].status;
    frame(steps[i].shown);
    EXPECT_EQ(fetches, steps[i].fetches);
  }
}

// The page reaches no further right than the width it is given, in every state a section can be in
// and across the grids' column thresholds: what it lays out past its column makes the central panel
// scroll sideways beside the docked chat.
TEST(ResourcesLayout, EveryStateLaysOutInTheWidthItIsGiven) {
  using backend::blog_fetch::BlogPost;
  using backend::blog_fetch::FetchStatus;
  PageFrames f(ImVec2(1400, 900));
  const std::string words = "Signal quality across a long session of resting state with many electrodes";
  auto posts = std::make_shared<const std::vector<BlogPost>>(
      std::vector<BlogPost>{{words, words + " " + words, "1 January 2026", "https://site.test/a", ""},
                            {"Short", "tiny", "2 Jan 2026", "https://site.test/b", ""},
                            {words, words, "3 Jan 2026", "https://site.test/c", ""}});
  struct Case {
    const char* what;
    FetchStatus status;
    bool posts;
    std::optional<std::string> latest;
    const char* query;
  } cases[] = {
      {"nothing fetched, the fetch failed", FetchStatus::Failed, false, std::nullopt, ""},
      {"nothing fetched yet", FetchStatus::Running, false, std::nullopt, ""},
      {"three posts", FetchStatus::Done, true, std::nullopt, ""},
      {"an update and a query", FetchStatus::Done, true, "3.2.0", "a"},
      {"a query that matches nothing", FetchStatus::Done, true, "3.2.0", "no such words in any section at all"},
  };
  for (const auto& c : cases) {
    {
      // The block ends the write access before show needs the state.
      auto g = state::write_state(f.backend.state);
      g->blog_fetch_status = c.status;
      g->blog_posts = c.posts ? posts : nullptr;
      g->latest_version = c.latest;
    }
    // The widths fall on both sides of column thresholds such as 520, 760 and 920, and stay below
    // the 1400 of the display.
    for (float width : {400.f, 470.f, 540.f, 600.f, 680.f, 780.f, 860.f, 960.f, 1100.f, 1300.f}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << width << " points");
      // A fresh page for each width, so nothing remembered from the previous size can affect the
      // layout.
      ResourcesState page;
      page.refetch = [](state::StateHandle) {};
      page.query = c.query;
      float reach = 0.f, right = 0.f;
      // ImGui sizes some things from the previous frame's measurements, so the second frame holds
      // the settled layout, and its values are the ones that remain.
      for (int i = 0; i < 2; ++i)
        test::window_frame("main", ImVec2(width, 900), [&] {
          ImGuiWindow* w = ImGui::GetCurrentWindow();
          // The right edge is taken before show moves the cursor.
          right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
          show(f.context(), page);
          // CursorMaxPos is the furthest point that laid-out items have reached, so it also shows
          // items that clipping would hide.
          reach = w->DC.CursorMaxPos.x;
        });
      // Half a point is allowed for rounding in the float layout.
      EXPECT_LE(reach, right + 0.5f);
    }
  }
}

}  // namespace
}  // namespace plexa::ui::views::resources
