/*
 * Puts the whole resources page together for one frame. show handles Escape, copies what it needs
 * from the shared state, refreshes the cached posts and then draws the search box and the sections
 * from top to bottom in one framed panel. The trimmed, lower-cased query is made once and passed
 * to every section, while the typed text stays in the page's state.
 */
#include "ui/views/resources/resources.hpp"

#include "ui/components/search_box.hpp"
#include "ui/views/resources/blog.hpp"
#include "ui/views/resources/common.hpp"
#include "ui/views/resources/sections.hpp"

#include <imgui.h>

#include <algorithm>
#include <memory>

namespace plexa::ui::views::resources {

void show(const FrameContext& ctx, ResourcesState& s) {
  const theme::Palette& p = ctx.palette;
  // search_focused still holds the previous frame's value here, as the box is drawn later. Escape
  // clears the query if the box had focus or no item is active, so it is not taken from another
  // active item.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) && !s.query.empty() &&
      (s.search_focused || !ImGui::IsAnyItemActive()))
    s.query.clear();

  std::string current;
  std::optional<std::string> latest;
  std::shared_ptr<const std::vector<backend::blog_fetch::BlogPost>> posts;
  backend::blog_fetch::FetchStatus fetch_status;
  {
    // The state is held only inside this block; the drawing below works on the copies.
    auto st = ctx.read_state();
    current = st->desktop_version;
    latest = st->latest_version;
    posts = st->blog_posts;
    fetch_status = st->blog_fetch_status;
  }
  // A gap in the frame numbers means the page was just opened: last 41 and now 42 is a continued
  // view, last 30 and now 42 is an opening. This limits the retry below to once per opening
  // instead of once per frame.
  const bool opened = s.last_frame != ImGui::GetFrameCount() - 1;
  s.last_frame = ImGui::GetFrameCount();
  if (opened && fetch_status == backend::blog_fetch::FetchStatus::Failed && s.refetch) s.refetch(ctx.backend.state);
  // Comparing the pointers is enough to notice a new list, so the posts are prepared again only
  // when it is replaced.
  if (posts != s.posts_source) {
    s.posts_source = posts;
    s.shown_posts = posts ? blog::shown_posts(*posts) : std::vector<blog::ShownPost>{};
  }
  // A blank version would leave gaps in the texts, so a fixed one stands in.
  if (current.find_first_not_of(" \t\r\n\f\v") == std::string::npos) current = "3.1.0";
  const std::string query = data::normalise_query(s.query);

  float avail = ImGui::GetContentRegionAvail().x;
  float width = std::min(avail, 1100.f);
  ImVec2 start = ImGui::GetCursorScreenPos();
  // Centres the panel: 1300 available and a width of 1100 leave 100 on each side.
  ImGui::SetCursorScreenPos(ImVec2(start.x + (avail - width) / 2.f, start.y));
  ImGui::PushID("resources_page");
  common::framed(
      p, width, 22.f, 18.f,
      [&] {
        ImGui::PushItemWidth(width - 44.f);
        auto r = components::search_box::show(ctx.theme, s.query, "Search across sections", width - 44.f);
        ImGui::PopItemWidth();
        common::gap(22.f);
        s.search_focused = r.has_focus;
        // Sections lay out in the panel's inner width.
        ImGui::BeginGroup();
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImGui::GetStyle().ItemSpacing);
        auto section_gap = [] { common::gap(32.f); };
        manuals::render(ctx, p, query, s.manual_chip);
        section_gap();
        docs::render(ctx, p, query);
        section_gap();
        blog::render(ctx, p, s.shown_posts, fetch_status, query);
        section_gap();
        tutorials::render(ctx, p, query);
        section_gap();
        hardware::render(ctx, p, query);
        section_gap();
        downloads::render(ctx, p, query, current, latest);
        common::gap(10.f);
        common::gap(6.f);
        ImVec2 a = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddLine(a, ImVec2(a.x + width - 44.f, a.y), p.divider.u32(), 1.f);
        common::gap(14.f);
        footer::render(ctx, p, {current, latest});
        ImGui::PopStyleVar();
        ImGui::EndGroup();
      },
      p.panel_bg, theme::Color32::transparent());
  ImGui::PopID();
}

}  // namespace plexa::ui::views::resources
