/*
 * Keeps a pen position from which item sets the ImGui cursor, and breaks the line at the right
 * edge. Line heights pass from one frame to the next through the current window's storage, so a
 * row must begin and end in the same window.
 */
#include "ui/components/flow_row.hpp"

#include <algorithm>

namespace plexa::ui::components {

namespace {
ImGuiID line_key(ImGuiID id, int line) { return id + 0x9E3779B9u * static_cast<ImGuiID>(line + 1); }
}  // namespace

FlowRow::FlowRow(const char* id, float width, float spacing_x, float spacing_y, float min_line_height)
    : id_(ImGui::GetID(id)),
      origin_(ImGui::GetCursorScreenPos()),
      right_(origin_.x + std::max(width, 0.0f)),
      sx_(spacing_x),
      sy_(spacing_y),
      min_h_(min_line_height),
      x_(origin_.x),
      y_(origin_.y) {
  prev_h_ = ImGui::GetStateStorage()->GetFloat(line_key(id_, 0), 0.0f);
}

FlowRow::~FlowRow() {
  if (!ended_) end();
}

float FlowRow::line_height() const { return std::max({prev_h_, min_h_, cur_h_}); }

// Leaves out prev_h_: stored with it, a line could never shrink.
void FlowRow::finish_line() { ImGui::GetStateStorage()->SetFloat(line_key(id_, line_), std::max(cur_h_, min_h_)); }

void FlowRow::item(ImVec2 size) {
  float gap = empty_line_ ? 0.0f : sx_ + gap_;
  // An item too wide for the row stays on an empty line. From x 60 with gap 6 and right edge 100,
  // width 34 fits and 35 wraps.
  if (!empty_line_ && x_ + gap + size.x > right_) {
    float h = line_height();
    finish_line();
    ++line_;
    y_ += h + sy_;
    x_ = origin_.x;
    cur_h_ = 0.0f;
    prev_h_ = ImGui::GetStateStorage()->GetFloat(line_key(id_, line_), 0.0f);
    gap = 0.0f;
  }
  gap_ = 0.0f;
  float h = std::max({prev_h_, min_h_, size.y});
  ImGui::SetCursorScreenPos(ImVec2(x_ + gap, y_ + std::max((h - size.y) * 0.5f, 0.0f)));
  x_ += gap + size.x;
  cur_h_ = std::max(cur_h_, size.y);
  empty_line_ = false;
}

void FlowRow::space(float w) {
  if (!empty_line_) gap_ += w;
}

void FlowRow::end() {
  if (ended_) return;
  ended_ = true;
  // A row without items takes no height, even with a minimum set.
  float h = empty_line_ && line_ == 0 ? 0.0f : line_height();
  finish_line();
  ImGui::SetCursorScreenPos(ImVec2(origin_.x, y_ + h));
  // Registers the row's extent without adding height; the caller's item spacing follows.
  ImGui::Dummy(ImVec2(std::max(right_ - origin_.x, 0.0f), 0.0f));
}

}  // namespace plexa::ui::components
