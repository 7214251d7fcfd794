/*
 * Checks the apps page from the bottom up: plain functions turn plugin JSON into models, then
 * sort, filter, pin and expire them, and headless ImGui frames draw the result. The page tests
 * share a fixture that feeds plugins through the backend state, moves a clock by hand and reads
 * the commands a click sends. Two of them swap the uploader of the process-wide image loader to
 * see which textures are drawn, and must clear and reset it before they return. The last test
 * measures the About window's layout alone.
 */
#include "support/fake_backend.hpp"
#include "support/headless_imgui.hpp"
#include "ui/views/apps/card.hpp"
#include "ui/views/apps/data.hpp"
#include "ui/views/apps/icons.hpp"
#include "ui/views/apps/apps.hpp"

#include "ui/image/image.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

namespace plexa::ui::views::apps {
namespace {

using data::AppModel;
using nlohmann::json;

// Sets the three text fields and leaves the rest at their defaults, so a test that needs a path,
// an installed flag or a card height must fill it in itself.
AppModel model(std::string title, std::string category, std::string description = "") {
  AppModel m;
  m.title = std::move(title);
  m.category = std::move(category);
  m.description = std::move(description);
  return m;
}

// Keeps the order of the models, so one comparison checks both which entries survived and how they
// are sorted.
std::vector<std::string> titles(const std::vector<AppModel>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.title);
  return out;
}

// Seven entries go in and three come out: a bare number, a blank title, a blank category and a
// missing title are each dropped. Trimming covers the no-break space after "Viewer" as well as
// ordinary blanks.
TEST(AppModels, UnusableEntriesSkippedAndFieldsTrimmed) {
  auto ms = data::build_app_models(
      plexa::state::records::parse_plugins(
          {json(1), json{{"title", "  "}, {"category", "x"}}, json{{"title", "A"}, {"category", " "}},
           json{{"category", "x"}}, json{{"title", " Viewer\u00a0"}, {"category", " Visualization "}},
           json{{"title", "Empty"}, {"category", "x"}, {"description", "  "}},
           json{{"title", "Chatbot"}, {"category", "x"}, {"description", 5}, {"path", 3}}}),
      std::nullopt);
  // Asserted rather than expected, because the lines below index three models.
  ASSERT_EQ(titles(ms), (std::vector<std::string>{"Viewer", "Empty", "Chatbot"}));
  EXPECT_EQ(ms[0].category, "Visualization");
  EXPECT_EQ(ms[0].description, "No description provided.");
  // A description that is present but blank trims to empty; the placeholder stands for one that is
  // absent or not a string, like the number 5 below.
  EXPECT_EQ(ms[1].description, "");
  EXPECT_EQ(ms[2].description, "No description provided.");
  EXPECT_EQ(ms[2].path, "");
  // The entry has no badge member, so this value is worked out while the model is built.
  EXPECT_EQ(ms[2].badge, std::optional<std::string_view>("beta"));
  EXPECT_FALSE(ms[0].badge);
}

// The second argument of build_app_models is the apps folder: a path inside it makes an app
// installed. The five paths cross that with what the folder holds: nothing, an icon.svg, an
// image.png, or no folder on disk at all. The process id in the root keeps parallel runs apart.
TEST(AppModels, InstalledAndIcons) {
  auto root = std::filesystem::temp_directory_path() / ("apps_icons_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "apps" / "viewer");
  std::filesystem::create_directories(root / "apps" / "own");
  std::filesystem::create_directories(root / "elsewhere" / "thing");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // models look for it.
  std::ofstream(root / "apps" / "own" / "icon.svg") << "<svg/>";
  std::ofstream(root / "elsewhere" / "thing" / "image.png") << "x";
  auto p = [&](auto rel) { return (root / rel).string(); };
  auto ms = data::build_app_models(
      plexa::state::records::parse_plugins({json{{"title", "a"}, {"category", "c"}, {"path", p("apps/viewer")}},
                                            json{{"title", "b"}, {"category", "c"}, {"path", p("apps/own")}},
                                            json{{"title", "c"}, {"category", "c"}, {"path", p("elsewhere/viewer")}},
                                            json{{"title", "d"}, {"category", "c"}, {"path", p("elsewhere/thing")}},
                                            json{{"title", "e"}, {"category", "c"}, {"path", p("appsx/own")}}}),
      root / "apps");
  // Installed: never the built-in table, so a folder without icon files shows nothing.
  EXPECT_TRUE(ms[0].installed);
  // The folder is named like a built-in icon and is empty, which is what tells the two lookups
  // apart.
  EXPECT_EQ(ms[0].icon, data::AppIcon(data::MissingIcon{}));
  EXPECT_EQ(ms[1].icon, data::AppIcon(data::FileIcon{"file://" + p("apps/own/icon.svg")}));
  EXPECT_FALSE(ms[2].installed);
  // Outside the apps folder the last path component picks the built-in icon, even though this
  // folder was not created. The assertion guards the std::get calls, which throw on another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<data::EmbeddedIcon>(ms[2].icon));
  EXPECT_EQ(std::get<data::EmbeddedIcon>(ms[2].icon).uri, "bytes://plugin_icon/viewer");
  EXPECT_GT(std::get<data::EmbeddedIcon>(ms[2].icon).png.size(), 8u);
  EXPECT_EQ(ms[3].icon, data::AppIcon(data::FileIcon{"file://" + p("elsewhere/thing/image.png")}));
  EXPECT_FALSE(ms[4].installed);  // a sibling that only shares a prefix
  std::filesystem::remove_all(root);
}

TEST(AppModels, BuiltinIconsArePngs) {
  ASSERT_EQ(builtin_app_icons().size(), 10u);
  for (const auto& row : builtin_app_icons()) {
    EXPECT_GE(row.folder.size(), 3u);
    EXPECT_LE(row.folder.size(), 14u);
    EXPECT_EQ(row.uri, "bytes://plugin_icon/" + std::string(row.folder));
    // The PNG signature is eight bytes long, so a longer image also keeps the three-byte read
    // below within bounds.
    ASSERT_GT(row.png.size(), 8u);
    // Skips the signature's first byte, 0x89, and compares the three letters after it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.png.data()) + 1, 3), "PNG");
  }
  EXPECT_EQ(find_builtin_icon("Viewer"), nullptr);  // case-sensitive
}

// The letter is a whole code point, not a byte: two bytes of UTF-8 for the umlaut, three for the
// kanji, four for the emoji. An empty title gives an empty string and an invalid byte gives
// U+FFFD.
TEST(AppCard, TileLetterIsTheTitlesFirstCharacter) {
  // The last title is split into two literals because a, b and c are hex digits, which the \xff
  // escape would otherwise swallow.
  const std::pair<std::string, std::string> cases[] = {{"\u00d6lfarbe", "\u00d6"},
                                                       {"viewer", "v"},
                                                       {"\u65e5\u672c", "\u65e5"},
                                                       {"\U0001F9E0 Brain", "\U0001F9E0"},
                                                       {"", ""},
                                                       {"\xff"
                                                        "abc",
                                                        "\ufffd"}};
  for (const auto& [title, want] : cases) EXPECT_EQ(card::first_character(title), want) << title;
}

// Categories compare by byte, so "A" and "B" come before "a". Titles compare in lower case:
// "Alpha" and "alpha" tie and keep their input order, and both go ahead of "beta".
TEST(AppModels, SortByCategoryThenLowerTitleStable) {
  std::vector<AppModel> ms{model("beta", "B"), model("Alpha", "B"), model("zed", "A"), model("alpha", "B"),
                           model("x", "a")};
  data::sort_models(ms);
  EXPECT_EQ(titles(ms), (std::vector<std::string>{"zed", "Alpha", "alpha", "beta", "x"}));
}

// The query is trimmed and lower-cased, then looked for in the title and the description. "visual"
// occurs in the category alone and so finds nothing.
TEST(AppModels, SearchPredicate) {
  struct Case {
    const char* query;
    bool viewer;
  } cases[] = {{"", true}, {"  VIEW  ", true}, {"signal", true}, {"visual", false}, {"zzz", false}};
  auto viewer = model("Viewer", "Visualization", "Live signal traces");
  for (auto c : cases) EXPECT_EQ(data::matches(viewer, data::normalise_query(c.query)), c.viewer) << c.query;
  // Case folding does not reach the accented capital, so the two spellings stay different.
  EXPECT_FALSE(data::matches(model("\u00e9cole", "x"), data::normalise_query("\u00c9COLE")));
}

// An empty list leaves the pins as they are, so they survive until there are models to compare
// with. Once there are, titles match by exact case: "chatbot" does not keep the pin of "Chatbot".
TEST(AppModels, PinPruningLeavesSetAloneWithoutModels) {
  std::set<std::string> pinned = default_pinned_apps();
  data::prune_pinned(pinned, {});
  EXPECT_EQ(pinned, default_pinned_apps());
  data::prune_pinned(pinned, {model("Viewer", "x"), model("chatbot", "x")});
  EXPECT_EQ(pinned, (std::set<std::string>{"Viewer"}));
}

TEST(AppModels, RowsAndGroups) {
  std::vector<AppModel> ms{model("Chatbot", "I/O & tools"),  model("Zeta", "Extra"),
                           model("Lower", "visualization"),  model("Osc", "Stimulation & experiments", "flash"),
                           model("Viewer", "Visualization"), model("Mine", "Alpha")};
  // By byte order of category this gives Mine, Zeta, Chatbot, Osc, Viewer, Lower. The essentials
  // below come out as Viewer, Chatbot, Mine, so that row has an order of its own.
  data::sort_models(ms);
  // "Gone" has no model and must yield no card.
  std::set<std::string> pinned{"Chatbot", "Mine", "Viewer", "Gone"};
  auto rows = data::compute_rows(ms, pinned, data::AppFilter::All, "");
  EXPECT_EQ(titles(rows.essentials), (std::vector<std::string>{"Viewer", "Chatbot", "Mine"}));
  std::vector<std::string> headings;
  for (const auto& g : rows.groups) headings.push_back(g.heading);
  // Fixed headings first (empty ones dropped), then the others in byte order; pinned apps' own
  // categories ("Alpha") do not form a heading.
  EXPECT_EQ(headings, (std::vector<std::string>{"Stimulation & experiments", "Extra", "visualization"}));
  // Zeta matches the text but sits under "Extra", which the filter excludes, and no pinned app
  // matches either.
  auto stim = data::compute_rows(ms, pinned, data::AppFilter::Stimulation, "zeta");
  EXPECT_TRUE(stim.no_match);
  // The category filter does not apply to pinned apps: "Mine" is in "Alpha" and still counts as a
  // hit, so an empty group list is not the same as no match.
  auto pinned_hit = data::compute_rows(ms, pinned, data::AppFilter::Stimulation, "mine");
  EXPECT_FALSE(pinned_hit.no_match);
  EXPECT_TRUE(pinned_hit.groups.empty());
  // Lower's category is spelled in lower case, so the filter passes it over too.
  auto vis = data::compute_rows(ms, pinned, data::AppFilter::Visualization, "");
  EXPECT_TRUE(vis.groups.empty());  // only "Viewer" there, and it is pinned
  EXPECT_FALSE(vis.no_match);
}

TEST(AppModels, FilterKeysLabelsAndColumns) {
  // Each filter must survive the round trip through its key; an unknown key falls back to All.
  for (auto f : data::kFilters) EXPECT_EQ(data::filter_from_key(data::filter_key(f)), f);
  EXPECT_EQ(data::filter_from_key("bogus"), data::AppFilter::All);
  EXPECT_EQ(data::filter_label(data::AppFilter::All, 7), "All | 7");
  EXPECT_EQ(data::filter_label(data::AppFilter::Stimulation, 7), "Stimulation");
  // The steps fit columns of 320 with gaps of 12: two need 2 * 320 + 12 = 652 and three need 3 *
  // 320 + 2 * 12 = 984. A width too small for one column still gets one.
  struct {
    float w;
    int n;
  } cols[] = {{100, 1}, {651, 1}, {652, 2}, {983, 2}, {984, 3}};
  for (auto c : cols) EXPECT_EQ(data::grid_columns(c.w), c.n) << c.w;
}

// A marker goes once its age reaches four seconds exactly; at 3999 ms it stays. One stamped in the
// future has a negative age and stays as well.
TEST(AppModels, LaunchMarkersExpireAtFourSeconds) {
  using namespace std::chrono;
  auto now = data::Clock::time_point(hours(1));
  std::map<std::string, data::Clock::time_point> m{
      {"old", now - seconds(4)}, {"young", now - milliseconds(3999)}, {"future", now + seconds(10)}};
  data::expire_launches(m, now);
  EXPECT_FALSE(m.contains("old"));
  EXPECT_TRUE(m.contains("young"));
  EXPECT_TRUE(m.contains("future"));
}

// A folder is revealed as itself and a file through its parent folder. A missing, relative or
// empty path gives no target.
TEST(AppModels, RevealTarget) {
  auto dir = std::filesystem::temp_directory_path() / ("apps_reveal_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "file.txt") << "x";
  EXPECT_EQ(data::reveal_target(dir.string()), dir);
  EXPECT_EQ(data::reveal_target((dir / "file.txt").string()), dir);
  EXPECT_FALSE(data::reveal_target((dir / "missing").string()));
  EXPECT_FALSE(data::reveal_target("relative/path"));
  EXPECT_FALSE(data::reveal_target(""));
  std::filesystem::remove_all(dir);
}

// Headless frames of the page against a backend handle whose command channel the test reads.
struct PageFixture : ::testing::Test {
  // Declared first, so it is destroyed last and the ImGui context outlives the page and the other
  // members.
  test::HeadlessImGui gui;
  platform::Shell shell;
  theme::Theme theme = theme::Theme::dark_theme();
  // Initialised from the member above, so the theme has to be declared before it.
  theme::Palette palette = theme::Palette::from_theme(theme);
  backend::Backend backend;
  // Empty until SetUp makes the channel; tests read from it what the page sent.
  std::optional<plexa::state::Receiver<plexa::state::UiCommand>> rx;
  sidebar::Route route = sidebar::Route::Apps;
  AppsState page;
  data::Clock::time_point clock_now = data::Clock::time_point(std::chrono::hours(5));

  void SetUp() override {
    backend.state = plexa::state::make_state();
    auto [tx, r] = plexa::state::channel<plexa::state::UiCommand>();
    backend.ui_tx = tx;
    rx.emplace(std::move(r));
    // Keeps the sender alone; the receiving half goes away with the temporary pair.
    backend.chat_tx = plexa::state::channel<plexa::state::ChatCommand>().first;
    // Reads the member at each call, so a test moves the page's time by changing clock_now,
    // without sleeping.
    page.clock = [this] { return clock_now; };
    // The write guard lasts until SetUp returns, so the lock is free again before the first frame
    // reads the state.
    auto st = plexa::state::write_state(backend.state);
    st->connection.is_connected = true;
    st->set_plugins({json{{"title", "Chatbot"}, {"category", "I/O & tools"}},
                     json{{"title", "Oddball"}, {"category", "Stimulation & experiments"}}});
    st->plugins_received = true;
  }

  // One frame; `click` presses and releases the primary button at the point over two frames.
  void frame(std::optional<ImVec2> mouse = std::nullopt, bool down = false) {
    // With no position given the pointer rests at (-1, -1), outside the window, and hovers
    // nothing.
    test::page_frame("page", ImVec2(1100, 780), mouse.value_or(ImVec2(-1, -1)), down, [&] {
      FrameContext ctx{shell, theme, palette, backend, route};
      show(ctx, page);
    });
  }
};

TEST_F(PageFixture, CardClickLaunchesByTitleAndBadgeClearsAfterFourSeconds) {
  frame();
  // Chatbot is pinned by default: the first card of the ESSENTIALS row, top left of the grid.
  ImVec2 at(120, 150);
  // The card's exact height on the page is not assumed: the click moves down in steps of 10, from
  // y = 150 to at most 440, until a launch is marked. Each try takes two frames, since a click is
  // a press and a release on the same item.
  for (int i = 0; i < 30 && !page.launching.contains("Chatbot"); ++i) {
    frame(at, true);
    frame(at, false);
    at.y += 10;
  }
  ASSERT_TRUE(page.launching.contains("Chatbot"));
  auto cmd = rx->try_recv();
  ASSERT_TRUE(cmd);
  auto* launch = cmd->get_if<plexa::state::UiCommand::LaunchPlugin>();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->title, "Chatbot");
  EXPECT_FALSE(launch->device_id);
  clock_now += std::chrono::milliseconds(3900);
  frame();
  EXPECT_TRUE(page.launching.contains("Chatbot"));
  // 3900 + 100 ms reaches the four-second limit exactly. The frame after it is needed because
  // markers are expired while the page is shown.
  clock_now += std::chrono::milliseconds(100);
  frame();
  EXPECT_FALSE(page.launching.contains("Chatbot"));
}

// Textures the page drew this frame.
std::set<ImTextureID> drawn_textures() {
  std::set<ImTextureID> out;
  // Null until a frame has been rendered, which the loop condition allows for.
  ImDrawData* d = ImGui::GetDrawData();
  for (int i = 0; d && i < d->CmdListsCount; ++i)
    for (const auto& cmd : d->CmdLists[i]->CmdBuffer) out.insert(cmd.TextureId);
  return out;
}

TEST_F(PageFixture, CardsDrawTheBuiltinIconAndTheAppsOwnPng) {
  int uploads = 0;
  // Hands out the made-up ids 1001, 1002 and so on in place of GPU textures, so each image can be
  // recognised in the draw commands.
  image::loader().set_uploader({[&](const image::Decoded&) {
                                  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1000 + ++uploads));
                                },
                                [](ImTextureID) {}});
  auto dir = std::filesystem::temp_directory_path() / ("apps_card_icons_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "apps" / "mine");
  const auto* builtin = find_builtin_icon("spectrum");
  ASSERT_TRUE(builtin);
  // Reuses a built-in icon's bytes as the app's own file, which gives a valid PNG that the loader
  // still knows under a different address.
  std::ofstream(dir / "apps" / "mine" / "icon.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(builtin->png.data()), static_cast<std::streamsize>(builtin->png.size()));
  {
    // The scope ends the write lock before the next frame. With this app_dir "Mine" is installed
    // and uses its own file, while "Viewer" lies outside it and gets the built-in icon.
    auto st = plexa::state::write_state(backend.state);
    st->user_paths.app_dir = (dir / "apps").string();
    st->set_plugins(
        {json{{"title", "Viewer"}, {"category", "Visualization"}, {"path", "/opt/backend/apps/viewer"}},
         json{{"title", "Mine"}, {"category", "Visualization"}, {"path", (dir / "apps" / "mine").string()}}});
  }
  frame();
  std::string own = "file://" + (dir / "apps" / "mine" / "icon.png").string();
  // Both decode on the loader's workers (the file is read there too); frames take the results over.
  auto loading = [&] {
    return image::loader().get("bytes://plugin_icon/viewer").status == image::Status::Loading ||
           image::loader().get(own).status == image::Status::Loading;
  };
  // A decode that does not finish ends in the status assertions below instead of hanging the test.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (loading() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    frame();
  }
  const auto& viewer = image::loader().get("bytes://plugin_icon/viewer");
  ASSERT_EQ(viewer.status, image::Status::Ready) << viewer.error;
  const auto& mine = image::loader().get(own);
  ASSERT_EQ(mine.status, image::Status::Ready) << mine.error;
  // Draws once more with both images ready, since earlier frames may have drawn the cards without
  // them.
  frame();
  auto textures = drawn_textures();
  EXPECT_TRUE(textures.contains(viewer.texture.id));
  EXPECT_TRUE(textures.contains(mine.texture.id));
  // The loader outlives this test and its callback refers to the local counter, so the images are
  // dropped and the callback replaced before returning.
  image::loader().clear();
  image::loader().set_uploader({[](const image::Decoded&) { return ImTextureID{}; }, [](ImTextureID) {}});
  std::filesystem::remove_all(dir);
}

TEST_F(PageFixture, AnSvgIconIsDrawnFromItsOwnPixelsWithinTheIconBudget) {
  // Keeps the decoded pixels under the id they were given, so the pixels behind the texture
  // actually drawn can be looked up.
  std::map<ImTextureID, image::Decoded> uploaded;
  image::loader().set_uploader({[&](const image::Decoded& d) {
                                  auto id = reinterpret_cast<ImTextureID>(
                                      static_cast<std::uintptr_t>(2000 + uploaded.size()));
                                  uploaded[id] = d;
                                  return id;
                                },
                                [](ImTextureID) {}});
  auto dir = std::filesystem::temp_directory_path() / ("apps_card_svg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "apps" / "drawn");
  std::ofstream(dir / "apps" / "drawn" / "icon.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24">)"
         R"(<circle cx="12" cy="12" r="8" fill="#e03010"/></svg>)";
  {
    auto st = plexa::state::write_state(backend.state);
    st->user_paths.app_dir = (dir / "apps").string();
    st->set_plugins(
        {json{{"title", "Drawn"}, {"category", "Visualization"}, {"path", (dir / "apps" / "drawn").string()}}});
  }
  frame();
  std::string own = "file://" + (dir / "apps" / "drawn" / "icon.svg").string();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (image::loader().get(own).status == image::Status::Loading && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    frame();
  }
  const auto& icon = image::loader().get(own);
  ASSERT_EQ(icon.status, image::Status::Ready) << icon.error;
  frame();
  EXPECT_TRUE(drawn_textures().contains(icon.texture.id));
  ASSERT_TRUE(uploaded.contains(icon.texture.id));
  const image::Decoded& px = uploaded.at(icon.texture.id);
  // The 24-unit drawing is rasterised at 256 pixels, a scale of about 10.67. The circle's centre
  // at 12 lands on 128 and its radius of 8 becomes about 85, so it spans roughly 43 to 213 and
  // leaves (4, 4) outside.
  EXPECT_EQ(px.width, 256);
  EXPECT_EQ(px.height, 256);
  auto at = [&](int x, int y) {
    // Rows follow one another without padding, four bytes to a pixel in the order red, green,
    // blue, alpha.
    const unsigned char* p = &px.rgba[(static_cast<std::size_t>(y) * px.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(128, 128), (std::array<int, 4>{0xe0, 0x30, 0x10, 255}));  // the circle
  EXPECT_EQ(at(4, 4)[3], 0);                                             // transparent around it
  image::loader().clear();
  image::loader().set_uploader({[](const image::Decoded&) { return ImTextureID{}; }, [](ImTextureID) {}});
  std::filesystem::remove_all(dir);
}

TEST_F(PageFixture, LongGridsDrawOnlyTheRowsInViewAndKeepTheirFullHeight) {
  std::vector<AppModel> models;
  for (int i = 0; i < 100000; ++i) models.push_back(model("App " + std::to_string(i), "Visualization", "An app."));
  // One card with a long title and description: every row of the grid takes its height.
  models[7].title = "An app whose title runs over more than one line of the card";
  models[7].description = std::string(92, 'w');
  // These models are built by hand, so their heights are measured here before the grid uses them.
  for (auto& m : models) m.card_height = card::card_height(m);
  // The tallest card sets the height of every row, plus the gap of 12 between rows.
  const float pitch = models[7].card_height + 12.f;
  EXPECT_GT(models[7].card_height, models[0].card_height);
  EXPECT_FLOAT_EQ(models[0].card_height, 100.f);
  // Rounds up: 100000 cards in three columns take 33334 rows, the last one holding a single card.
  const std::size_t rows = (models.size() + 2) / 3;
  // Draws one frame, scrolled first if asked, and returns the number of cards drawn and the
  // window's scroll range.
  auto grid_frame = [&](std::optional<float> scroll) {
    std::size_t drawn = 0;
    float max_scroll = 0.f;
    test::window_frame("grid", ImVec2(1100, 780), [&] {
      if (scroll) ImGui::SetScrollY(*scroll);
      state::AppsViewState view{std::nullopt, {}, page.pinned_apps, clock_now, page.clock};
      FrameContext ctx{shell, theme, palette, backend, route};
      drawn = render_card_grid(ctx, "g", models, 3, view);
      max_scroll = ImGui::GetScrollMaxY();
    });
    return std::pair{drawn, max_scroll};
  };
  grid_frame(std::nullopt);  // the content size shows in the window from the next frame
  auto [first, max_scroll] = grid_frame(std::nullopt);
  EXPECT_GT(first, 0u);
  // Integer division gives 3 * (7 + 3) = 30 cards at most. Rows are at least 100 high, so about
  // eight fit in 780, and the margin covers rows cut by the edges.
  EXPECT_LE(first, 3u * (780 / 100 + 3));
  // The whole grid is reserved, so every row can be scrolled to.
  EXPECT_NEAR(max_scroll, static_cast<float>(rows) * pitch - 780.f + ImGui::GetStyle().WindowPadding.y * 2, pitch);
  grid_frame(max_scroll);  // the scroll applies from the next frame
  // At the far end the same bound shows that the rows above the view are skipped too.
  auto [last, unused] = grid_frame(std::nullopt);
  EXPECT_GT(last, 0u);
  EXPECT_LE(last, 3u * (780 / 100 + 3));
  (void)unused;
}

// The fixture lists Chatbot and Oddball, so of the default pins Chatbot alone remains. Oddball is
// in the list but does not become pinned.
TEST_F(PageFixture, PinnedTitlesMissingFromTheListArePruned) {
  frame();
  EXPECT_EQ(page.pinned_apps, (std::set<std::string>{"Chatbot"}));
  EXPECT_TRUE(page.cache.valid);
  EXPECT_EQ(page.cache.models.size(), 2u);
}

}  // namespace
}  // namespace plexa::ui::views::apps

namespace plexa::ui::views::apps {
namespace {

// The About window wraps the description and the folder at its width; the title and category stay
// on one line each however long they are.
TEST(AboutWindow, OnlyTheDescriptionAndFolderWrap) {
  test::HeadlessImGui gui;
  theme::Theme theme = theme::Theme::dark_theme();
  // Measures how far the cursor moves down while the window's content is laid out, which grows by
  // a line for each wrap.
  auto height = [&](const AppModel& m) {
    float h = 0;
    test::window_frame("about", ImVec2(800, 780), [&] {
      float top = ImGui::GetCursorPosY();
      card::render_about_window(m, theme);
      h = ImGui::GetCursorPosY() - top;
    });
    return h;
  };
  // 200 characters with spaces to break at, enough to run past the width of an 800-pixel window.
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  AppModel plain = model("Viewer", "Visualization", "Short.");
  plain.installed = true;
  plain.path = "/apps/viewer";
  const float base = height(plain);
  struct Case {
    const char* what;
    std::function<void(AppModel&)> change;
    bool taller;
  } cases[] = {
      {"long title", [&](AppModel& m) { m.title = words; }, false},
      {"long category", [&](AppModel& m) { m.category = words; }, false},
      {"long description", [&](AppModel& m) { m.description = words; }, true},
      {"long folder", [&](AppModel& m) { m.path = "/apps/" + words; }, true},
  };
  for (const auto& c : cases) {
    // Starts from the plain model each time, so a change in height comes from the one field
    // altered.
    AppModel m = plain;
    c.change(m);
    if (c.taller)
      EXPECT_GT(height(m), base) << c.what;
    else
      EXPECT_EQ(height(m), base) << c.what;
  }
}

}  // namespace
}  // namespace plexa::ui::views::apps
