#pragma once
// Panels in the style of a docked layout: each panel takes a strip off the window's remaining
// rectangle and is drawn as one borderless ImGui window.
#include "theme/theme.hpp"

#include <imgui.h>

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
  Color32 fill;
  Margins margins;
  std::optional<Color32> edge;  // 1-point edge
  bool scroll_x = false;
  bool scroll_y = false;
  ImVec2 content_min{0, 0};  // minimum content size (scrolls when larger than the panel)
};

// Begins the panel window; always call end_panel().
void begin_panel(const char* id, Rect rect, const PanelStyle& style);
void end_panel();

}  // namespace plexa::ui::layout
