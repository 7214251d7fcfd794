/*
 * Draws the shared pieces of the device lists and starts connects for them. A list normally sits
 * in show_list_container, and show_filtered_device_list puts the filter box, header and scrolled
 * rows in it, calling back to its owner to count and draw the matches. Filter text and measured
 * row height are carried from one frame to the next, in the shell's temporary store and in the
 * window's ImGui storage. request_connect changes the shared connection state under the write lock
 * and sends the command outside it.
 */
#include "ui/views/connect/common.hpp"
#include "ui/components/peer_text.hpp"
#include "ui/style.hpp"

#include "ui/components/item_probe.hpp"
#include "ui/components/search_box.hpp"
#include "ui/components/spinner.hpp"
#include "ui/fonts.hpp"
#include "ui/views/connect/rules.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <climits>
#include <vector>
#include <cmath>

namespace plexa::ui::views::connect::common {

theme::Color32 error_red(const theme::Theme& theme) {
  return theme.dark ? theme::Color32::rgb(220, 60, 60) : theme::Color32::rgb(176, 32, 32);
}

ItemProbe& item_probe() { return components::item_probe::hook(); }

void probe_last_item(std::string_view name) { components::item_probe::probe_last_item(name); }

void label(std::string_view text, float size, theme::Color32 colour) {
  fonts::Scope f(fonts::Family::Proportional, size);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  // Wraps at the column's right edge, so a narrow page grows taller instead of wider.
  ImGui::PushTextWrapPos(0.f);
  components::peer_text(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

bool action_card(const theme::Theme& theme, const char* title, const char* subtitle, bool selected, float width,
                 float height) {
  // Every card uses the same "##card" button, so the title keeps their IDs apart; two cards in one
  // ID scope need different titles.
  ImGui::PushID(title);
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImVec2 size(width, height);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The button comes before the painting because its hover state picks the colours. It also moves
  // the cursor on, which is why p0 is taken first.
  bool clicked = ImGui::InvisibleButton("##card", size);
  probe_last_item(std::string("card:") + title);
  bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImVec2 p1(p0.x + size.x, p0.y + size.y);
  dl->AddRectFilled(p0, p1, (selected ? theme.accent_strong : theme.card_bg).u32(), 8.f);
  if (!selected) dl->AddRect(p0, p1, (hovered ? theme.accent : theme.border).u32(), 8.f, 0, hovered ? 1.f : 0.5f);
  theme::Color32 title_c = selected ? theme::Color32::white() : theme.text;
  // White at full strength on the strong fill: a see-through white would not read there.
  theme::Color32 sub_c = selected ? theme::Color32::white() : theme.text;
  // Text on the draw list takes no layout space, so the card occupies just the button's size
  // whatever its texts need.
  dl->AddText(fonts::get(fonts::Family::RobotoMedium, 18.f), 18.f, ImVec2(p0.x + 15, p0.y + 15), title_c.u32(), title);
  // A narrow card wraps its subtitle inside its margins instead of running past its edge.
  dl->AddText(fonts::get(fonts::Family::Proportional, 15.f), 15.f, ImVec2(p0.x + 15, p0.y + 38), sub_c.u32(), subtitle,
              nullptr, std::max(size.x - 30.f, 1.f));
  ImGui::PopID();
  return clicked;
}

void show_list_container(const theme::Theme& theme, const char* id, const std::function<void()>& body) {
  ImGui::PushID(id);
  float w = ImGui::GetContentRegionAvail().x;
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The frame's height is known only after the body has run. The body therefore draws into channel
  // 1, the background goes into channel 0 afterwards, and the merge puts it underneath.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  // The list spans its frame, so its rows start at the frame's margin like every section under its title.
  float col = std::max(w - 48.f, 1.f);
  ImGui::SetCursorScreenPos(ImVec2(p0.x + 24.f, p0.y + 24.f));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(col);
  // Narrow the window's content region to the column so the body lays out within it.
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  // Both rectangles belong to the window, not to the group, so they must be put back after the
  // body or everything drawn later would stay narrowed.
  ImRect saved_work = win->WorkRect, saved_content = win->ContentRegionRect;
  float right = ImGui::GetCursorScreenPos().x + col;
  win->WorkRect.Max.x = right;
  win->ContentRegionRect.Max.x = right;
  body();
  win->WorkRect = saved_work;
  win->ContentRegionRect = saved_content;
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // The group's height plus the 24 point margin above and below: a body 200 high gets a frame of
  // 248.
  float h = ImGui::GetItemRectSize().y + 48.f;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(p0, ImVec2(p0.x + w, p0.y + h), theme.panel_bg.u32(), style::kCardRounding);
  dl->AddRect(p0, ImVec2(p0.x + w, p0.y + h), theme.border.u32(), style::kCardRounding, 0, style::kCardEdge);
  dl->ChannelsMerge();
  // The cursor goes back to the corner and one Dummy claims the whole frame, margins included, so
  // the next widget starts below it.
  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(ImVec2(w, h));
  ImGui::PopID();
}

void render_header(const theme::Theme& theme, bool extended) {
  float w = ImGui::GetContentRegionAvail().x;
  // Column widths come from the same rules module that decides on stacking, worked out from the
  // width available here.
  auto c = rules::card_columns(w);
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImFont* font = fonts::get(fonts::Family::Proportional, 15.f);
  if (rules::card_stacks(w, extended)) {
    // Stacked cards have no columns to name.
    dl->AddText(font, 15.f, ImVec2(p0.x, p0.y + 2.f), theme.text_muted.u32(), "Device");
    ImGui::Dummy(ImVec2(w, 20.f));
    return;
  }
  float x = p0.x + w;
  // Each name sits where its cells' content does: over the middle of centred cells, at the left of
  // the template cell, whose text or button starts at the cell's left edge.
  auto cell = [&](float width, const char* text, bool centred = true) {
    // Columns are laid from the right edge inwards, x being the left edge of the current one. With
    // w 800, a first width of 100 and a gap of 10, that column spans 700 to 800 and the next ends
    // at 690.
    x -= width;
    float tw = font->CalcTextSizeA(15.f, FLT_MAX, 0.f, text).x;
    dl->AddText(font, 15.f, ImVec2(centred ? x + (width - tw) / 2.f : x, p0.y + 2.f), theme.text_muted.u32(), text);
    x -= c.gap;
  };
  // The calls must follow the columns from right to left, since each one starts where the previous
  // one stopped.
  cell(c.action, "Action");
  if (extended) cell(c.source_id, "LSL ID");
  cell(c.template_cell, "Template", false);
  cell(c.status, "Status");
  if (extended) {
    cell(c.battery, "Battery");
    cell(c.firmware, "");
  }
  dl->AddText(font, 15.f, ImVec2(p0.x, p0.y + 2.f), theme.text_muted.u32(), "Device");
  ImGui::Dummy(ImVec2(w, 20.f));
}

void show_pending_card(const theme::Theme& theme, std::string_view text) {
  float w = ImGui::GetContentRegionAvail().x;
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float h = 10.f + 30.f + 10.f;
  dl->AddRectFilled(p0, ImVec2(p0.x + w, p0.y + h), theme.surface_alt.u32(), 8.f);
  // The extra 7 centres the 16 point spinner in the 30 point content row: (30 - 16) / 2.
  ImGui::SetCursorScreenPos(ImVec2(p0.x + 15.f, p0.y + 10.f + 7.f));
  components::spinner(16.f, theme.text_muted);
  ImGui::SameLine(0.f, 8.f);
  label(text, 15.f, theme.text_muted);
  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(ImVec2(w, h));
}

void show_filtered_device_list(const FrameContext& ctx, const ListSpec& spec,
                               const std::function<std::size_t(const std::string&)>& count_matches,
                               const std::function<std::size_t(const std::string&)>& draw_rows) {
  ImGui::PushID(spec.id);
  // The key includes an ID made under spec.id, so each list remembers its own filter. The text is
  // read here and written back at the end of the function.
  platform::TempKey<std::string> key("device_list_filter", ImGui::GetID("filter"));
  std::string filter;
  if (auto* f = ctx.shell.temp().get(key)) filter = *f;
  components::search_box::show(ctx.theme, filter, "Filter devices\u2026", INFINITY);
  ImGui::Dummy(ImVec2(0, 8));
  std::string search = rules::search_text(filter);
  // Without a search text every item counts as matching and count_matches is not called.
  std::size_t matched = search.empty() ? spec.item_count : count_matches(search);
  // The rows take more than their nominal height (the widget spacing after each), so the area is as
  // tall as what they drew in the last frame, up to the same limit. A list whose rows all fit
  // shows no scroll bar, and its header then spans the rows' full width.
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID drawn_h_id = ImGui::GetID("rows_drawn_h");
  const float drawn_h = store->GetFloat(drawn_h_id, 0.f);
  // The nominal height serves until a height has been measured. Four rows of 55 give 220
  // nominally; with a spacing of 4 between them they draw 232, and if that is within the limit the
  // next frame uses 232 without a scroll bar.
  float h = rules::list_height(matched, spec.row_height);
  bool scrolls = static_cast<double>(matched) * spec.row_height > h;
  if (matched > 0 && drawn_h > 0.f) {
    h = std::min(drawn_h, rules::kListMaxHeight);
    scrolls = drawn_h > rules::kListMaxHeight + 0.5f;
  }
  {
    // Room for the scroll bar is taken off only when there is one, so the header's columns keep to
    // the rows' width. The 30 taken off below is the 15 point inset on both sides.
    float avail = ImGui::GetContentRegionAvail().x - (scrolls ? 20.f : 0.f);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 15.f);
    ImGui::BeginGroup();
    ImGui::PushItemWidth(avail - 30.f);
    ImGui::BeginChild("##header", ImVec2(std::max(avail - 30.f, 1.f), 30.f), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
    ImGui::SetCursorPosY(5.f);
    render_header(ctx.theme, spec.extended);
    ImGui::EndChild();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
  }
  ImGui::Dummy(ImVec2(0, 5));
  // Must be set before the child begins, because the child lays out its scroll bar then; it is
  // popped after the child ends.
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 12.f);
  ImGui::BeginChild("##rows", ImVec2(ImGui::GetContentRegionAvail().x, h), false,
                    (scrolls ? ImGuiWindowFlags_AlwaysVerticalScrollbar
                             : ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse) |
                        ImGuiWindowFlags_NoBackground);
  std::size_t drawn = draw_rows(search);
  if (drawn == 0) {
    // The no-match text needs a search that ruled out existing items; a list with no items shows
    // its empty text even while a filter is typed.
    const char* text = !search.empty() && matched == 0 && spec.item_count > 0 ? spec.no_match_text : spec.empty_text;
    label(text, 15.f, ctx.theme.text_muted);
  }
  // Read before EndChild, while the cursor is still the child's. The position counts from the top
  // of the content whatever the scroll offset, and the spacing added after the last row is taken
  // off.
  const float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  store->SetFloat(drawn_h_id, used);
  ImGui::PopStyleVar();
  ctx.shell.temp().insert(key, filter);
  ImGui::PopID();
}

void clipped_rows(std::size_t count, const std::function<void(std::size_t)>& draw_row,
                  const std::function<bool(std::size_t)>& keep_drawing) {
  if (count == 0) return;
  // The clipper counts in int, so longer lists are cut at INT_MAX.
  const int n = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
  const float top = ImGui::GetCursorPosY();
  // Remembers what the clipper already drew, so no row is submitted twice in a frame with the same
  // IDs.
  std::vector<bool> drawn(static_cast<std::size_t>(n), false);
  ImGuiListClipper clipper;
  clipper.Begin(n);
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      draw_row(static_cast<std::size_t>(i));
      drawn[static_cast<std::size_t>(i)] = true;
    }
  const float row_h = clipper.ItemsHeight > 0 ? clipper.ItemsHeight : 0.f;
  // The clipper leaves the cursor below the full list. It is saved here because the kept rows move
  // it, and restored so that the content height stays right.
  const ImVec2 end = ImGui::GetCursorPos();
  for (int i = 0; i < n; ++i) {
    if (drawn[static_cast<std::size_t>(i)] || !keep_drawing(static_cast<std::size_t>(i))) continue;
    // Rows are taken as equally high: with a height of 59, row 10 is placed 590 below the top.
    ImGui::SetCursorPosY(top + row_h * static_cast<float>(i));
    draw_row(static_cast<std::size_t>(i));
  }
  ImGui::SetCursorPos(end);
}

void request_connect(const backend::Backend& backend, const std::string& port, const std::string& template_key,
                     const std::string& device_type, state::ConnectMode mode, bool digital_input, const char* reason,
                     bool releasing, const std::function<void(state::AppState&)>& also_under_lock) {
  // While the port is being released nothing is sent; the request is only stored with its time.
  // The callback runs under the same lock, so readers see both changes together, and it must not
  // lock the state itself.
  if (releasing) {
    auto g = state::write_state(backend.state);
    g->connection.begin_queued_connect(
        state::QueuedConnect{template_key, port, device_type, state::Clock::now(), mode, digital_input});
    if (also_under_lock) also_under_lock(*g);
    return;
  }
  {
    auto g = state::write_state(backend.state);
    // Set before the command goes out, so whoever handles it already finds the port pending. The
    // guard ends with this block, and the send runs without the lock.
    g->connection.begin_pending(port);
    if (also_under_lock) also_under_lock(*g);
  }
  bool sent = backend.send_ui_command(
      reason, state::UiCommand::ConnectDevice{template_key, port, device_type, mode, digital_input});
  // Only the pending fields are cleared; what also_under_lock changed stays.
  if (!sent) {
    auto g = state::write_state(backend.state);
    g->connection.pending_connection.reset();
    g->connection.pending_since.reset();
    g->connection.server_acknowledged = false;
  }
}

}  // namespace plexa::ui::views::connect::common
