#pragma once
#include "ui/views/frame_context.hpp"

#include <set>
#include <string>

namespace plexa::ui::views::apps {

// The apps pinned when nothing is stored, in ascending order.
std::set<std::string> default_pinned_apps();

}  // namespace plexa::ui::views::apps

namespace plexa::ui::views::apps::view {

// What the Apps page keeps between frames (the pinned apps are also a stored preference).
struct AppsState {
  std::set<std::string> pinned_apps = default_pinned_apps();
};

void show(const FrameContext& ctx, AppsState& state);

}  // namespace plexa::ui::views::apps::view
