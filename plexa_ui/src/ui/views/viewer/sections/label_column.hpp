#pragma once
// The label column left of a plot, shared by the scope and the motion panel: a child of fixed width
// in the raised surface colour, rows laid top to bottom, each with its trace-style swatch, and a
// faint line along its right edge.
#include "ui/views/viewer/colors.hpp"
#include "viewer/trace_style/schemes.hpp"
#include "viewer/types.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace plexa::ui::views::viewer::sections::label_column {

inline constexpr float kWidth = 122.0f;

// Begins the column `height` high at the cursor; the destructor draws the edge and ends it.
class Frame {
 public:
  Frame(const char* id, const ViewerColors& colors, float height);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ImDrawList* draw_list() const { return dl_; }
  ImVec2 origin() const { return origin_; }

 private:
  const ViewerColors& colors_;
  float height_;
  ImDrawList* dl_;
  ImVec2 origin_;
};

struct Row {
  ImVec2 a, b;  // corners
  float h;      // height
  float cy;     // vertical centre
};

// Lays n rows r high down from `top` to `bottom` (the last takes what is left) at `left`; each is
// clipped to its inside, 1 point in, while f(i, row) draws it.
template <class F>
void rows(ImDrawList* dl, float left, float top, float bottom, std::size_t n, float r, F&& f) {
  for (std::size_t i = 0; i < n; ++i) {
    const float h = i + 1 == n ? bottom - top : std::min(r, bottom - top);
    const Row row{ImVec2(left, top), ImVec2(left + kWidth, top + h), h, top + h * 0.5f};
    dl->PushClipRect(ImVec2(row.a.x + 1, row.a.y + 1), ImVec2(row.b.x - 1, row.b.y - 1), true);
    f(i, row);
    dl->PopClipRect();
    top += h;
  }
}

// The row's trace-style swatch, for row i of the panel `panel_tag`, when the row has a style.
void swatch(ImDrawList* dl, const Row& row, const char* panel_tag, std::size_t i, const std::string& name,
            const std::vector<plexa::viewer::trace_style::ResolvedTraceStyle>& styles,
            std::map<std::string, plexa::viewer::ChannelStyle>& channels);

}  // namespace plexa::ui::views::viewer::sections::label_column
