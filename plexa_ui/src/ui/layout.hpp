#pragma once
// Panels in the style of a docked layout: each panel takes a strip off the window's remaining
// rectangle and is drawn as one borderless ImGui window.
#include "theme/theme.hpp"

#include <imgui.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace plexa::ui::layout {

struct Margins {
  float left = 0, right = 0, top = 0, bottom = 0;
};

struct Rect {
  ImVec2 min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

class Remaining {
 public:
  explicit Remaining(Rect r) : r_(r) {}
  Rect take_left(float w);
  Rect take_right(float w);
  Rect take_top(float h);
  Rect take_bottom(float h);
  Rect rest() const { return r_; }

 private:
  Rect r_;
};

struct PanelStyle {
  theme::Color32 fill;
  Margins margins;
  std::optional<theme::Color32> edge;  // 1-point edge
  bool scroll_x = false;
  bool scroll_y = false;
  // Minimum content size: the content area is the larger of it and the visible area, and the panel
  // scrolls when it (or what was drawn) is larger than the panel.
  ImVec2 content_min{0, 0};
};

// Begins the panel window; always call end_panel().
void begin_panel(const char* id, Rect rect, const PanelStyle& style);
void end_panel();

// A vertical list of rows of known heights in the current window: only the rows that meet the
// window's clip rectangle are drawn, the others only take their room, so a long list costs what
// is on screen. `height(i)` is the room row i takes (its trailing spacing included); after
// `draw(i)` the cursor moves to the row's end whatever the row drew.
void clipped_rows(std::size_t count, const std::function<float(std::size_t)>& height,
                  const std::function<void(std::size_t)>& draw);

// A page's main view, its columns side by side when wide and stacked when narrower than
// `stack_below`. Stacked, the view is as tall as what it held in the last frame, so that the page
// scrolls once instead of a scroll area inside a scroll area.
struct PageView {
  ImGuiID height_id = 0;
  bool stacked = false;
};
PageView begin_page_view(const char* id, float stack_below = 900.f);
// Ends the view's child window; stacked, remembers how tall it was.
void end_page_view(const PageView& view);

}  // namespace plexa::ui::layout
