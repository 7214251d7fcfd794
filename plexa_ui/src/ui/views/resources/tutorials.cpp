/*
 * Draws the tutorials section of the resources page as a grid of clickable cards. `render` filters
 * the tutorial table by the query, gives the header a match count while a query is active, and
 * then either shows the no-match line or hands the grid a callback that draws one kept row through
 * `render_card`.
 */
#include "ui/views/resources/common.hpp"
#include "ui/views/resources/section_header.hpp"
#include "ui/views/resources/sections.hpp"
#include "util/site_links.hpp"

namespace plexa::ui::views::resources::tutorials {

void render_card(const FrameContext& ctx, const theme::Palette& p, const data::TutorialItem& item, float w) {
  // Taken before the frame moves the cursor, this is the card's top-left corner; paired with the
  // last item's bottom-right corner below, it forms the click area.
  ImVec2 o = ImGui::GetCursorScreenPos();
  common::framed(
      p, w, 16.f, 16.f,
      [&] {
        common::label(15, p.text, item.title);
        common::gap(4.f);
        common::label(14, p.text_muted, item.description);
      },
      p.card_bg, p.border);
  ImVec2 max = ImGui::GetItemRectMax();
  // Every card passes the same "tutorial" string, so the url's characters scope the ImGui ID; two
  // items sharing a url would share that scope.
  ImGui::PushID(item.url.data(), item.url.data() + item.url.size());
  if (common::card_interaction(p, "tutorial", o, max)) common::open(ctx, item.url);
  ImGui::PopID();
}

void render(const FrameContext& ctx, const theme::Palette& p, std::string_view query) {
  std::vector<const data::TutorialItem*> rows;
  for (const auto& t : data::tutorials())
    if (data::matches({t.title, t.description}, query)) rows.push_back(&t);
  section_header::Count count;
  if (!query.empty()) count = std::pair{rows.size(), data::tutorials().size()};
  section_header::render_section_header(
      ctx, p, "Tutorials",
      "Hands-on walkthroughs: first-run setup, ORVEN fitting, the signal viewer, hyperscanning, and Mirel.",
      "More tutorials →", util::site_links::kTutorials, count);
  if (rows.empty()) return section_header::render_no_matches(p.text_faint, query);
  float w = ImGui::GetContentRegionAvail().x;
  common::grid(rows.size(), data::tutorial_columns(w), w,
               [&](std::size_t i, float cw) { render_card(ctx, p, *rows[i], cw); });
}

}  // namespace plexa::ui::views::resources::tutorials
