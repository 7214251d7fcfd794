#pragma once
// A left-to-right row of items that wraps onto a further line when the next item does not fit,
// for ImGui 1.86, which has no wrapping layout of its own. Items of one line are centred vertically
// on the line's height; a line's height is known only once it is drawn, so centring uses the
// height that line had on the previous frame (kept in the window's state storage under the id).
#include <imgui.h>

#include <vector>

namespace plexa::ui::components {

class FlowRow {
 public:
  // Starts at the cursor, `width` wide (at least one item per line whatever its width).
  FlowRow(const char* id, float width, float spacing_x = 6.0f, float spacing_y = 6.0f, float min_line_height = 0.0f);
  FlowRow(const FlowRow&) = delete;
  FlowRow& operator=(const FlowRow&) = delete;
  ~FlowRow();

  // Puts the cursor where an item of `size` goes; the caller then draws the item.
  void item(ImVec2 size);
  // An empty gap before the next item; dropped when that item starts a new line.
  void space(float w);
  // Moves the cursor below the last line and registers the row's extent with the window. Called by
  // the destructor when not called before.
  void end();

  int lines() const { return line_ + 1; }

 private:
  float line_height() const;
  void finish_line();

  ImGuiID id_;
  ImVec2 origin_;
  float right_;
  float sx_, sy_, min_h_;
  float x_, y_;
  float gap_ = 0.0f;
  float cur_h_ = 0.0f;   // tallest item of the current line so far
  float prev_h_ = 0.0f;  // this line's height on the previous frame
  int line_ = 0;
  bool empty_line_ = true;
  bool ended_ = false;
};

}  // namespace plexa::ui::components
