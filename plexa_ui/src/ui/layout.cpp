#include "ui/layout.hpp"

#include <algorithm>

namespace plexa::ui::layout {

Rect Remaining::take_left(float w) {
  w = std::min(w, r_.width());
  Rect out{r_.min, ImVec2(r_.min.x + w, r_.max.y)};
  r_.min.x += w;
  return out;
}
Rect Remaining::take_right(float w) {
  w = std::min(w, r_.width());
  Rect out{ImVec2(r_.max.x - w, r_.min.y), r_.max};
  r_.max.x -= w;
  return out;
}
Rect Remaining::take_top(float h) {
  h = std::min(h, r_.height());
  Rect out{r_.min, ImVec2(r_.max.x, r_.min.y + h)};
  r_.min.y += h;
  return out;
}
Rect Remaining::take_bottom(float h) {
  h = std::min(h, r_.height());
  Rect out{ImVec2(r_.min.x, r_.max.y - h), r_.max};
  r_.max.y -= h;
  return out;
}

void begin_panel(const char* id, Rect rect, const PanelStyle& style) {
  ImGui::SetNextWindowPos(rect.min);
  ImGui::SetNextWindowSize(ImVec2(rect.width(), rect.height()));
  ImVec2 avail(rect.width() - style.margins.left - style.margins.right,
               rect.height() - style.margins.top - style.margins.bottom);
  if (style.content_min.x > 0 || style.content_min.y > 0) {
    ImGui::SetNextWindowContentSize(ImVec2(std::max(style.content_min.x, avail.x), std::max(style.content_min.y, 0.f)));
  }
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(style.margins.left, style.margins.top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, style.fill.vec4());
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing;
  if (style.scroll_x) flags |= ImGuiWindowFlags_HorizontalScrollbar;
  if (!style.scroll_x && !style.scroll_y) flags |= ImGuiWindowFlags_NoScrollWithMouse;
  if (style.scroll_y || style.scroll_x) flags &= ~ImGuiWindowFlags_NoScrollbar;
  ImGui::Begin(id, nullptr, flags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  if (style.edge) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRect(rect.min, rect.max, style.edge->u32(), 0.f, 0, 1.f);
  }
}

void end_panel() { ImGui::End(); }

}  // namespace plexa::ui::layout
