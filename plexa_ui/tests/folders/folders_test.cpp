/*
 * Checks the folder cards: how many columns fit a width, which path each card gets, and what
 * opening one does on disk. Paths reported by the backend replace the local defaults only under
 * certain conditions. Opening takes the reveal step as a callback, so the test records the paths
 * instead of starting a file manager.
 */
#include "paths/paths.hpp"
#include "support/test_env.hpp"
#include "ui/views/folders/cards.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace plexa {
namespace {

namespace cd = ui::views::folders::cards;
namespace fs = std::filesystem;

TEST(FolderCards, ColumnsForWidth) {
  // The steps fit cards of 340 with gaps of 16: two need 696 and three need 1052, so 695 still
  // gives one. Zero, negative and NaN widths give one column, and a huge width stops at 64.
  const std::pair<float, int> cases[] = {{700, 2}, {1052, 3}, {300, 1}, {340, 1},           {696, 2},
                                         {695, 1}, {0, 1},    {-50, 1}, {std::nanf(""), 1}, {1e30f, 64}};
  for (auto [w, c] : cases) EXPECT_EQ(cd::columns_for(w), c) << w;
}

TEST(FolderCards, BackendFoldersOnlyWhenAbsolute) {
  state::UserPaths none;
  auto cards = cd::build_cards(none);
  ASSERT_EQ(cards.size(), 4u);
  const auto& dirs = paths::project_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(cards[0].title, "Templates");
  EXPECT_EQ(cards[0].path, dirs->data_dir / "templates");
  EXPECT_EQ(cards[1].path, dirs->data_dir / "apps");
  EXPECT_EQ(cards[2].path, paths::log_dir());
  EXPECT_EQ(cards[3].path, paths::default_recordings_dir());
  EXPECT_EQ(cards[3].description, "Default destination for recorded EEG sessions.");

  state::UserPaths reported;
  // The relative and the empty path fall back to the local defaults; the two absolute ones are
  // used as given.
  reported.template_dir = "/srv/templates";
  reported.app_dir = "relative/apps";
  reported.log_dir = "";
  reported.recordings_dir = "/data/rec";
  cards = cd::build_cards(reported);
  EXPECT_EQ(cards[0].path, fs::path("/srv/templates"));
  EXPECT_EQ(cards[1].path, dirs->data_dir / "apps");
  EXPECT_EQ(cards[2].path, paths::log_dir());
  EXPECT_EQ(cards[3].path, fs::path("/data/rec"));
}

TEST(FolderCards, OpeningCreatesFoldersRevealsParentsOfFilesAndRefusesEmpty) {
  fs::path base = test::temp_home() / "folders";
  std::vector<fs::path> revealed;
  auto reveal = [&](const fs::path& p) { revealed.push_back(p); };

  auto plan = cd::open_folder(base / "a/b/c", reveal);
  EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], base / "a/b/c");
  EXPECT_FALSE(plan.message);

  std::ofstream(base / "a/file.txt") << "x";
  // Opening a file reveals its parent and leaves the file itself in place.
  cd::open_folder(base / "a/file.txt", reveal);
  ASSERT_EQ(revealed.size(), 2u);
  EXPECT_EQ(revealed[1], base / "a");
  EXPECT_TRUE(fs::is_regular_file(base / "a/file.txt"));

  plan = cd::open_folder("", reveal);
  EXPECT_EQ(plan.message, std::optional<std::string>("No folder path to open"));
  // An empty path is refused before the reveal, so the count stays at two.
  EXPECT_EQ(revealed.size(), 2u);

  // Below a file nothing can be created: the message says so and the reveal still goes ahead.
  plan = cd::open_folder(base / "a/file.txt/sub", reveal);
  ASSERT_TRUE(plan.message);
  EXPECT_NE(plan.message->find("Could not create"), std::string::npos);
  EXPECT_EQ(revealed.size(), 3u);
}

}  // namespace
}  // namespace plexa
