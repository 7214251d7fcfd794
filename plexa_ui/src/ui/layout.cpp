/*
 * Cuts a rectangle into docked strips and draws ImGui panels in them, with helpers for long lists
 * and for a page's main view. Each take moves one edge of the remaining rectangle inward, so the
 * order of the calls decides which panel gets the corners. begin_panel and begin_page_view open
 * ImGui windows that their end partners must close. A stacked page view carries its height from
 * one frame to the next in ImGui's state storage.
 */
#include "ui/layout.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>

namespace plexa::ui::layout {

Rect Remaining::take_left(float w) {
  // Cut to what is left: asking for 400 of a remaining 300 returns 300, and the next strip from
  // the left or right has no width.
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
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(style.margins.left, style.margins.top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, style.fill.vec4());
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing;
  if (style.scroll_x) flags |= ImGuiWindowFlags_HorizontalScrollbar;
  if (!style.scroll_x && !style.scroll_y) flags |= ImGuiWindowFlags_NoScrollWithMouse;
  // NoDecoration includes NoScrollbar, so a scrolling panel has to take that bit out again.
  if (style.scroll_y || style.scroll_x) flags &= ~ImGuiWindowFlags_NoScrollbar;
  ImGui::Begin(id, nullptr, flags);
  // Begin has already used the pushed values; popping here keeps them from reaching windows opened
  // inside the panel.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  if (style.content_min.x > 0 || style.content_min.y > 0) {
    // The content area is the larger of the minimum and what the window shows (less its scroll
    // bars). Scrolling follows what the page really drew, so content beyond it stays reachable.
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    ImVec2 start = ImGui::GetCursorPos();
    // The dummy enters the minimum size into the window's content extent, then the cursor goes
    // back so the page draws from the top.
    ImGui::Dummy(ImVec2(style.content_min.x, std::max(style.content_min.y, 1.f)));
    ImGui::SetCursorPos(start);
    ImVec2 visible(w->Size.x - style.margins.left - style.margins.right - w->ScrollbarSizes.x,
                   w->Size.y - style.margins.top - style.margins.bottom - w->ScrollbarSizes.y);
    // A panel 800 wide with margins of 10 and 10 and a 14 wide scroll bar shows 766; a minimum of
    // 1000 makes the area 1000, one of 500 leaves it at 766.
    ImVec2 area(std::max(style.content_min.x, visible.x), std::max(style.content_min.y, visible.y));
    w->ContentRegionRect.Max = ImVec2(w->ContentRegionRect.Min.x + area.x, w->ContentRegionRect.Min.y + area.y);
    w->WorkRect.Max = ImVec2(w->WorkRect.Min.x + area.x, w->WorkRect.Min.y + area.y);
    w->ParentWorkRect = w->WorkRect;
  }
  if (style.edge) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRect(rect.min, rect.max, style.edge->u32(), 0.f, 0, 1.f);
  }
}

void end_panel() { ImGui::End(); }

void clipped_rows(std::size_t count, const std::function<float(std::size_t)>& height,
                  const std::function<void(std::size_t)>& draw) {
  const float x = ImGui::GetCursorPosX();
  const float y0 = ImGui::GetCursorPosY();
  const float screen0 = ImGui::GetCursorScreenPos().y;
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  float offset = 0.f;
  for (std::size_t i = 0; i < count; ++i) {
    // height is asked for every row on each call, even those off screen, so it should be cheap.
    float h = std::max(height(i), 0.f);
    float top = screen0 + offset;
    if (top < clip.Max.y && top + h > clip.Min.y) {
      ImGui::SetCursorPos(ImVec2(x, y0 + offset));
      draw(i);
    }
    offset += h;
  }
  // Lays claim to the whole list so that the scroll range covers the rows not drawn.
  ImGui::SetCursorPos(ImVec2(x, y0 + offset));
  ImGui::Dummy(ImVec2(0, 0));
  // Dummy moved the cursor on by the item spacing; this puts it back at the exact sum of the
  // heights.
  ImGui::SetCursorPos(ImVec2(x, y0 + offset));
}

PageView begin_page_view(const char* id, float stack_below) {
  PageView v;
  // Taken before BeginChild, so the id and the storage belong to the parent window, where
  // end_page_view writes after EndChild.
  v.height_id = ImGui::GetID((std::string(id) + "_stacked_h").c_str());
  v.stacked = ImGui::GetContentRegionAvail().x - 44.f < stack_below;
  // With nothing stored yet the view takes the available height, and the measured one applies from
  // the next frame. Unstacked, 0 lets the child fill the room left.
  const float height =
      v.stacked ? std::max(ImGui::GetStateStorage()->GetFloat(v.height_id, 0.f), ImGui::GetContentRegionAvail().y)
                : 0.f;
  ImGui::BeginChild(id, ImVec2(0, height), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding |
                        (v.stacked ? ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse : 0));
  return v;
}

void end_page_view(const PageView& view) {
  // Must be read before EndChild, while the cursor is still the child's. The spacing after the
  // last item is taken off.
  const float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 18.f;
  ImGui::EndChild();
  if (view.stacked) ImGui::GetStateStorage()->SetFloat(view.height_id, used);
}

}  // namespace plexa::ui::layout
