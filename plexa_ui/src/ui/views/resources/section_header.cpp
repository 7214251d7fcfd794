/*
 * Draws the heading above each section and the line shown when a filter leaves nothing. The title,
 * optional count and subtitle form a group on the left, and the link is placed at the right edge
 * outside that flow.
 */
#include "ui/views/resources/section_header.hpp"

#include "ui/fonts.hpp"
#include "ui/views/resources/common.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace plexa::ui::views::resources::section_header {

void render_section_header(const FrameContext& ctx, const theme::Palette& p, std::string_view title,
                           std::string_view subtitle, std::optional<std::string_view> link_label,
                           std::optional<std::string_view> link_url, Count count) {
  float avail = ImGui::GetContentRegionAvail().x;
  bool link = link_label && link_url;
  // Keeps 200 free for the link but never goes below 220: 900 available gives 700, while 300 gives
  // 220.
  float title_w = std::max(link ? avail - 200.f : avail, 220.f);
  ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  common::label(20, p.text, title, title_w);
  if (count) {
    std::string c = fmt::format("({} of {})", count->first, count->second);
    fonts::Scope f(fonts::Family::Proportional, 13);
    float need = ImGui::CalcTextSize(c.c_str()).x;
    // The count joins the title if it fits, lowered by 5 because its font is smaller; otherwise it
    // goes below.
    if (ImGui::GetItemRectMax().x + 8.f + need <= start.x + title_w) {
      ImGui::SameLine(0.f, 8.f);
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 5.f);
    }
    common::label(13, p.text_faint, c);
  }
  common::gap(2.f);
  common::label(13, p.text_muted, subtitle, title_w);
  ImGui::EndGroup();
  // Remembered because drawing the link moves the cursor back up to the title's height.
  ImVec2 after = ImGui::GetCursorScreenPos();
  if (link) {
    fonts::Scope f(fonts::Family::Proportional, 15);
    float lw = ImGui::CalcTextSize(link_label->data(), link_label->data() + link_label->size()).x;
    ImGui::SetCursorScreenPos(ImVec2(start.x + avail - lw, start.y + 4.f));
    common::hyperlink(ctx, 15, p.accent_text, *link_label, *link_url, 1.f, p.accent_text);
    ImGui::SetCursorScreenPos(after);
  }
  common::gap(14.f);
}

void render_no_matches(theme::Color32 colour, std::string_view query) {
  common::label(15, colour, fmt::format("No matches for \u201c{}\u201d", query));
  common::gap(6.f);
}

}  // namespace plexa::ui::views::resources::section_header
