#pragma once
#include "backend/blog_fetch/fetch.hpp"
#include "ui/views/frame_context.hpp"
#include "ui/views/resources/blog.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plexa::ui::views::resources {

// What the Resources page keeps between frames (memory only).
struct ResourcesState {
  std::string query;  // as typed
  bool search_focused = false;
  std::string manual_chip;  // empty: all
  // The shared list the shown posts were made from.
  std::shared_ptr<const std::vector<backend::blog_fetch::BlogPost>> posts_source;
  std::vector<blog::ShownPost> shown_posts;
  int last_frame = -1;  // the frame the page was last drawn in
  // Runs the feed job again; the page calls it when opened after a failed fetch.
  std::function<void(state::StateHandle)> refetch = backend::blog_fetch::trigger;
};

void show(const FrameContext& ctx, ResourcesState& state);

}  // namespace plexa::ui::views::resources
