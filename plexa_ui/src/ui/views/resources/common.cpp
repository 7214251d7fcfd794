/*
 * Layout and drawing helpers built on ImGui's cursor and last-item state. The containers, grid and
 * framed, place the cursor, narrow the content edge with RightEdge, let a callback draw inside a
 * group and then read the group's rectangle to learn its height. Text and links drawn by the
 * callback wrap or size themselves against what the container has set. The containers finish with
 * a Dummy, so that the surrounding layout knows how much room was used.
 */
#include "ui/views/resources/common.hpp"

#include "ui/components/peer_text.hpp"
#include "ui/fonts.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>

namespace plexa::ui::views::resources::common {
namespace {

// Narrows the window's content region to `right` for a scope, so available widths and wrapping
// follow a card instead of the whole window.
class RightEdge {
 public:
  explicit RightEdge(float right) : w_(ImGui::GetCurrentWindow()) {
    saved_content_ = w_->ContentRegionRect.Max.x;
    saved_work_ = w_->WorkRect.Max.x;
    // The smaller edge wins, so a nested scope can narrow the region but not widen it.
    w_->ContentRegionRect.Max.x = std::min(saved_content_, right);
    w_->WorkRect.Max.x = std::min(saved_work_, right);
  }
  // Puts both edges back on the window remembered at construction. Nested scopes must end in
  // reverse order, which block scope ensures.
  ~RightEdge() {
    w_->ContentRegionRect.Max.x = saved_content_;
    w_->WorkRect.Max.x = saved_work_;
  }

 private:
  ImGuiWindow* w_;
  float saved_content_, saved_work_;
};

}  // namespace

void label(float size, theme::Color32 colour, std::string_view text, float wrap_width) {
  fonts::Scope f(fonts::Family::Proportional, size);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  // Without a width of its own a label wraps at the content edge (a card's, inside a grid or a
  // frame), so no text reaches past the column it is given.
  ImGui::PushTextWrapPos(wrap_width > 0.f ? ImGui::GetCursorPosX() + wrap_width : 0.f);
  components::peer_text(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// ImGui adds the item spacing after the Dummy, so it is taken off first: with a spacing of 4,
// gap(6) makes a Dummy of 2. A gap below the spacing still comes out as the spacing.
void gap(float h) { ImGui::Dummy(ImVec2(0.f, std::max(0.f, h - ImGui::GetStyle().ItemSpacing.y))); }

void open(const FrameContext& ctx, std::string_view url) { ctx.shell.open_url(std::string(url)); }

bool hyperlink(const FrameContext& ctx, float size, theme::Color32 colour, std::string_view text, std::string_view url,
               float underline, theme::Color32 line_colour, const char* tooltip) {
  fonts::Scope f(fonts::Family::Proportional, size);
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  // The text is the link's id, so two links with the same text need different ids pushed around
  // them.
  ImGui::PushID(text.data(), text.data() + text.size());
  // ImGui asserts on a button of zero width, which an empty text would give. The button draws
  // nothing itself; the text is painted over it below.
  bool click = ImGui::InvisibleButton("link", ImVec2(std::max(ts.x, 1.f), ts.y));
  ImGui::PopID();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(pos, colour.u32(), text.data(), text.data() + text.size());
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (underline > 0.f)
      dl->AddLine(ImVec2(pos.x, pos.y + ts.y), ImVec2(pos.x + ts.x, pos.y + ts.y), line_colour.u32(), underline);
    if (tooltip) ImGui::SetTooltip("%s", tooltip);
  }
  if (click) open(ctx, url);
  return click;
}

void grid(std::size_t count, int n, float width, const std::function<void(std::size_t, float)>& card) {
  // Gaps of 12 lie between columns but not at the edges: width 1000 with 3 columns gives (1000 -
  // 24) / 3, about 325.3.
  const float col_w = n <= 1 ? width : (width - 12.f * static_cast<float>(n - 1)) / static_cast<float>(n);
  ImVec2 start = ImGui::GetCursorScreenPos();
  float y = start.y;
  // `n` must be at least 1, since with 0 the condition would hold forever for a non-empty grid.
  for (std::size_t row = 0; row * n < count; ++row) {
    float bottom = y;
    for (int c = 0; c < n && row * n + c < count; ++c) {
      ImGui::SetCursorScreenPos(ImVec2(start.x + static_cast<float>(c) * (col_w + 12.f), y));
      ImGui::BeginGroup();
      RightEdge edge(start.x + static_cast<float>(c) * (col_w + 12.f) + col_w);
      card(row * n + c, col_w);
      ImGui::EndGroup();
      // After EndGroup the last item is the whole group, so this is the card's lower edge; the
      // tallest card sets where the next row starts.
      bottom = std::max(bottom, ImGui::GetItemRectMax().y);
    }
    y = bottom + 12.f;
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, y));
  // Moving the cursor alone does not extend the parent's content in ImGui; an item has to follow.
  ImGui::Dummy(ImVec2(width, 0.f));
}

void framed(const theme::Palette&, float width, float mx, float my, const std::function<void()>& content,
            theme::Color32 fill, theme::Color32 edge, float radius, float min_height) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 origin = ImGui::GetCursorScreenPos();
  // The fill must lie under the content, but its height is known only once the content is drawn.
  // So the content goes to channel 1 first, the frame to channel 0 after, and Merge puts them in
  // order. A splitter of its own lets frames nest.
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  ImGui::SetCursorScreenPos(ImVec2(origin.x + mx, origin.y + my));
  ImGui::BeginGroup();
  {
    RightEdge edge(origin.x + width - mx);
    content();
  }
  ImGui::EndGroup();
  float bottom = std::max(ImGui::GetItemRectMax().y + my, origin.y + min_height);
  ImVec2 max(origin.x + width, bottom);
  layers.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(origin, max, fill.u32(), radius);
  if (edge.a) dl->AddRect(origin, max, edge.u32(), radius, 0, 0.5f);
  layers.Merge(dl);
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, bottom - origin.y));
}

bool card_interaction(const theme::Palette& p, const char* id, ImVec2 min, ImVec2 max) {
  // The cursor is put back at the end, so a caller's layout is not moved by the button.
  ImVec2 back = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(min);
  ImGui::PushID(id);
  // Kept at 1 or more because ImGui refuses a zero size. The id has to be unique within the
  // caller's id scope.
  bool click = ImGui::InvisibleButton("card", ImVec2(std::max(1.f, max.x - min.x), std::max(1.f, max.y - min.y)));
  ImGui::PopID();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::GetWindowDrawList()->AddRect(min, max, p.border_strong.u32(), 12.f, 0, 1.5f);
  }
  ImGui::SetCursorScreenPos(back);
  return click;
}

}  // namespace plexa::ui::views::resources::common
