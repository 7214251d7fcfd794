/*
 * Draws the documentation part of the page. render keeps the entries whose title, version or
 * description match the query, puts the header above them, and then either reports no matches or
 * hands the rows to a grid that calls render_card for each cell. Each card paints its background
 * first, lays its text over it and finally makes its whole area clickable.
 */
#include "ui/fonts.hpp"
#include "ui/views/resources/common.hpp"
#include "ui/views/resources/section_header.hpp"
#include "ui/views/resources/sections.hpp"

#include <algorithm>

namespace plexa::ui::views::resources::docs {

void render_card(const FrameContext& ctx, const theme::Palette& p, const data::DocItem& item, float w) {
  ImVec2 o = ImGui::GetCursorScreenPos();
  ImVec2 max(o.x + w, o.y + 152.f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(o, max, p.card_bg.u32(), 12.f);
  dl->AddRect(o, max, p.border.u32(), 12.f, 0, 0.5f);
  ImGui::SetCursorScreenPos(ImVec2(o.x + 14.f, o.y + 13.f));
  ImGui::BeginGroup();
  common::label(15, p.text, item.title, std::max(1.f, w - 28.f));
  common::gap(4.f);
  {
    fonts::Scope f(fonts::Family::Proportional, 13);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    // The texts are string views, so both ends are passed instead of relying on a terminating
    // zero.
    ImVec2 ts = ImGui::CalcTextSize(item.version.data(), item.version.data() + item.version.size());
    ImVec2 pmax(pos.x + ts.x + 16.f, pos.y + ts.y + 2.f);
    dl->AddRectFilled(pos, pmax, p.input_bg.u32(), 255.f);
    dl->AddRect(pos, pmax, p.border_strong.u32(), 255.f, 0, 0.5f);
    dl->AddText(ImVec2(pos.x + 8.f, pos.y + 1.f), p.text_muted.u32(), item.version.data(),
                item.version.data() + item.version.size());
    ImGui::Dummy(ImVec2(pmax.x - pos.x, pmax.y - pos.y));
  }
  common::gap(8.f);
  // The card height is fixed at 152, so a long description is cut off 13 above the bottom edge
  // instead of running out of the card.
  ImGui::PushClipRect(o, ImVec2(max.x, max.y - 13.f), true);
  common::label(14, p.text_muted, item.description, std::max(1.f, w - 28.f));
  ImGui::PopClipRect();
  ImGui::EndGroup();
  // Every card uses the same "doc" id; the address pushed here keeps them apart.
  ImGui::PushID(item.url.data(), item.url.data() + item.url.size());
  if (common::card_interaction(p, "doc", o, max)) common::open(ctx, item.url);
  ImGui::PopID();
  // The text moved the cursor, so it goes back to the corner and one item of the full card size is
  // submitted, giving the layout the same height whatever the text length.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(ImVec2(w, 152.f));
}

void render(const FrameContext& ctx, const theme::Palette& p, std::string_view query) {
  std::vector<const data::DocItem*> rows;
  for (const auto& d : data::docs())
    if (data::matches({d.title, d.version, d.description}, query)) rows.push_back(&d);
  section_header::Count count;
  // The count stays unset without a query, so the header shows it only while filtering.
  if (!query.empty()) count = std::pair{rows.size(), data::docs().size()};
  section_header::render_section_header(
      ctx, p, "Documentation",
      "The Plexa user guide, plus API references for the Plexa, the SDKs, MATLAB, and Android.", std::nullopt,
      std::nullopt, count);
  if (rows.empty()) return section_header::render_no_matches(p.text_faint, query);
  float w = ImGui::GetContentRegionAvail().x;
  common::grid(rows.size(), data::docs_columns(w), w,
               [&](std::size_t i, float cw) { render_card(ctx, p, *rows[i], cw); });
}

}  // namespace plexa::ui::views::resources::docs
