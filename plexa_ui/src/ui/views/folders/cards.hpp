#pragma once
// The Folders view's cards and the checks before a folder is revealed.
#include "state/app_state.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::folders::cards {

struct FolderCard {
  std::string title;
  std::string description;
  std::filesystem::path path;
};

// Backend folders count only when absolute; others fall back to the local defaults.
std::vector<FolderCard> build_cards(const state::UserPaths& reported);
int columns_for(float available_width);

// What a click does: the folder to reveal (created first when missing; a file reveals its parent),
// or the message shown instead.
struct OpenPlan {
  std::optional<std::filesystem::path> reveal;
  std::optional<std::string> message;
};
OpenPlan plan_open(const std::filesystem::path& path);
// Runs the plan: creates the folder if needed and hands it to `reveal`.
OpenPlan open_folder(const std::filesystem::path& path,
                     const std::function<void(const std::filesystem::path&)>& reveal);

}  // namespace plexa::ui::views::folders::cards
