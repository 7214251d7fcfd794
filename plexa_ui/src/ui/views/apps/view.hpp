#pragma once
#include "backend/backend.hpp"
#include "theme/theme.hpp"

#include <set>
#include <string>

namespace plexa::ui::views::apps {

// The apps pinned when nothing is stored, in ascending order.
std::set<std::string> default_pinned_apps();

}  // namespace plexa::ui::views::apps

namespace plexa::ui::views::apps::view {

void show(const Theme& theme, const backend::Backend& backend, std::set<std::string>& pinned_apps);

}  // namespace plexa::ui::views::apps::view
