/*
 * Draws the downloads part of the page: a header, an optional update banner, a grid of framed
 * groups with one button per download, and a closing link to older versions. render filters first,
 * and the result decides both the count in the header and whether anything below it is drawn. The
 * banner and the groups get their width from the space available at the time they are drawn.
 */
#include "ui/colors.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/fonts.hpp"
#include "ui/views/resources/common.hpp"
#include "ui/views/resources/section_header.hpp"
#include "ui/views/resources/sections.hpp"
#include "util/site_links.hpp"

#include <fmt/format.h>

namespace plexa::ui::views::resources::downloads {

// Lays out up to three parts in one row: the notice, the version change and a link at the right
// edge. Each part is measured before it is placed, and wraps when it does not fit.
void render_update_banner(const FrameContext& ctx, const theme::Palette& p, std::string_view current,
                          std::string_view latest) {
  float w = ImGui::GetContentRegionAvail().x;
  common::framed(
      p, w, 14.f, 10.f,
      [&] {
        // 28 is the frame's side padding of 14 taken twice, so this is the right edge of the
        // content.
        float right = ImGui::GetCursorScreenPos().x + w - 28.f;
        ImGui::AlignTextToFramePadding();
        common::label(15, p.warning, "Update available");
        // A wrapping row: what does not fit beside the previous part starts a line of its own.
        // The versions are the peers' texts: one line of the banner at most.
        std::string versions = fmt::format("Corvana Plexa v{} \u2192 v{}", current, latest);
        float vw;
        {
          fonts::Scope f14(fonts::Family::Proportional, 14);
          versions = components::ellipsize(versions, std::max(1.f, w - 28.f));
          // Measured after the shortening and in the font size it is drawn with, because the fit
          // test below depends on the real width.
          vw = ImGui::CalcTextSize(versions.c_str()).x;
        }
        if (ImGui::GetItemRectMax().x + 8.f + vw <= right) ImGui::SameLine(0.f, 8.f);
        ImGui::AlignTextToFramePadding();
        common::label(14, p.text, versions);
        fonts::Scope f(fonts::Family::Proportional, 15);
        const char* link = "Get the latest build";
        float lw = ImGui::CalcTextSize(link).x;
        // The link is right-aligned unless the versions reach too far. With right at 372 and a
        // link 130 wide, versions ending at 200 give x = 242; versions ending at 300 give x = 308,
        // which would end at 438, so the link takes its own line. The extra 0.5 in the test
        // absorbs rounding when the link ends exactly at the edge.
        float x = std::max(ImGui::GetItemRectMax().x + 8.f, right - lw);
        if (x + lw <= right + 0.5f)
          ImGui::SameLine(0.f, 0.f),
              ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y + ImGui::GetStyle().FramePadding.y));
        common::hyperlink(ctx, 15, p.warning, link, util::site_links::kDownloads, 0.f, p.warning);
      },
      colors::mix(p.card_bg, p.warning, 0.16f), p.warning);
  common::gap(10.f);
}

void render_group(const FrameContext& ctx, const theme::Palette& p, const data::ShownGroup& g, float w) {
  common::framed(
      p, w, 14.f, 12.f,
      [&] {
        if (g.group->page_url)
          common::hyperlink(ctx, 15, p.text, g.group->title, *g.group->page_url, 0.f, p.text, "Learn more");
        else
          common::label(15, p.text, g.group->title);
        common::gap(2.f);
        common::label(13, p.text_muted, g.group->description);
        common::gap(10.f);
        for (const auto* it : g.items) {
          std::string label =
              it->extension.empty() ? std::string(it->platform) : fmt::format("{} {}", it->platform, it->extension);
          // The id comes from the item's address, so buttons with equal labels in one group stay
          // distinct.
          ImGui::PushID(it);
          if (ImGui::Button(label.c_str(), ImVec2(w - 28.f, 32.f))) common::open(ctx, it->url);
          ImGui::PopID();
          common::gap(6.f);
        }
      },
      p.card_bg, p.border);
}

void render(const FrameContext& ctx, const theme::Palette& p, std::string_view query, const std::string& current,
            const std::optional<std::string>& latest) {
  auto groups = data::filter_downloads(query);
  section_header::Count count;
  if (!query.empty()) {
    // The count is of single downloads, not groups, to match the total taken from download_items.
    std::size_t n = 0;
    for (const auto& g : groups) n += g.items.size();
    count = std::pair{n, data::download_items().size()};
  }
  section_header::render_section_header(ctx, p, "Downloads", "Latest desktop, SDK, and mobile builds.",
                                        "All downloads →", util::site_links::kDownloads, count);
  // Returning here also leaves out the update banner and the older versions link when the query
  // matches nothing.
  if (groups.empty()) return section_header::render_no_matches(p.text_faint, query);
  if (latest) render_update_banner(ctx, p, current, *latest);
  float w = ImGui::GetContentRegionAvail().x;
  common::grid(groups.size(), data::download_columns(w), w,
               [&](std::size_t i, float cw) { render_group(ctx, p, groups[i], cw); });
  common::gap(2.f);
  common::hyperlink(ctx, 15, p.text_faint, "Previous versions (non-BLE devices)", util::site_links::kDownloads, 0.f,
                    p.text_faint);
}

}  // namespace plexa::ui::views::resources::downloads
