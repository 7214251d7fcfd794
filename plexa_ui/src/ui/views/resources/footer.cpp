/*
 * Draws the last row of the page: a set of small icon links that wrap at the panel's edge,
 * followed by a product line that tells the running version and whether a newer one is known.
 * render measures each link with quiet_link_width before quiet_link_with_icon draws it, so the two
 * must agree on font size, icon size and gap.
 */
#include "ui/components/fit_text.hpp"
#include "ui/fonts.hpp"
#include "ui/image/image.hpp"
#include "ui/views/resources/common.hpp"
#include "ui/views/resources/sections.hpp"
#include "util/site_links.hpp"

#include <fmt/format.h>

namespace plexa::ui::views::resources::footer {
namespace {

// What `quiet_link_with_icon` takes across: the icon, 4 points, the label.
float quiet_link_width(std::string_view label, std::string_view glyph) {
  fonts::Scope f(fonts::Family::Proportional, 14);
  // A site icon counts as 14 wide, the size it is drawn at once loaded; a text glyph is measured.
  float icon = glyph.starts_with("https://") ? 14.f : ImGui::CalcTextSize(glyph.data(), glyph.data() + glyph.size()).x;
  return icon + 4.f + ImGui::CalcTextSize(label.data(), label.data() + label.size()).x;
}

}  // namespace

void quiet_link_with_icon(const FrameContext& ctx, const theme::Palette& p, std::string_view label,
                          std::string_view url, std::string_view glyph) {
  // The group turns icon and label into one item, so render can read the right end of the whole
  // link from GetItemRectMax.
  ImGui::BeginGroup();
  // An icon address shows the site's icon once loaded; until then (or when it fails) a dot.
  if (glyph.starts_with("https://")) {
    const auto& e = image::loader().get(std::string(glyph), image::FetchRules::https(image::kIconPixels));
    if (e.status == image::Status::Ready)
      image::draw(e, ImVec2(14.f, 14.f));
    else
      common::label(14, p.text_faint, "\u25cf");
  } else {
    common::label(14, p.text_faint, glyph);
  }
  ImGui::SameLine(0.f, 4.f);
  common::hyperlink(ctx, 14, p.text_muted, label, url, 0.5f, p.accent_text);
  ImGui::EndGroup();
}

void render(const FrameContext& ctx, const theme::Palette& p, const FooterContext& f) {
  namespace L = util::site_links;
  float avail = ImGui::GetContentRegionAvail().x;
  float left = ImGui::GetCursorScreenPos().x;
  float right = left + avail;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(18.f, 6.f));
  struct Link {
    std::string_view label, url, glyph;
  };
  const Link links[] = {{"Contact us", L::kContactMail, "\u2709"},
                        {L::kNetworkName, L::kNetworkPage, L::kNetworkIcon},
                        {L::kVideoName, L::kVideoPlaylist, L::kVideoIcon},
                        {"Halvenor", L::kCorporate, L::kCorporateIcon},
                        {"Corvana", L::kSite, L::kSiteIcon}};
  // The links run left to right and wrap where the panel ends.
  bool first = true;
  for (const auto& l : links) {
    // Without SameLine the next link starts a new line. The first link has no predecessor in this
    // row and must skip the test.
    if (!first && ImGui::GetItemRectMax().x + 18.f + quiet_link_width(l.label, l.glyph) <= right)
      ImGui::SameLine(0.f, 18.f);
    first = false;
    quiet_link_with_icon(ctx, p, l.label, l.url, l.glyph);
  }
  std::string product =
      f.latest_version ? fmt::format("Corvana Plexa v{} \u00b7 v{} available", f.current_version, *f.latest_version)
                       : fmt::format("Corvana Plexa v{} \u00b7 Up to date", f.current_version);
  // Set before the shortening and the measuring, so both use the size the line is drawn in.
  fonts::Scope font(fonts::Family::Proportional, 14);
  // The versions are the peers' texts: one line of the footer at most.
  product = components::ellipsize(product, std::max(1.f, avail));
  float pw = ImGui::CalcTextSize(product.c_str()).x;
  // If the line fits beside the last link it is pushed to the right edge: with right at 900, a
  // last link ending at 600 and a text 250 wide, 868 fits and the text starts at 650. Otherwise it
  // stays on a new line at the left.
  if (ImGui::GetItemRectMax().x + 18.f + pw <= right) {
    ImGui::SameLine(0.f, 0.f);
    ImGui::SetCursorScreenPos(ImVec2(right - pw, ImGui::GetCursorScreenPos().y));
  }
  // A known newer version switches the line to the warning colour as well as changing its text.
  common::hyperlink(ctx, 14, f.latest_version ? p.warning : p.text_faint, product, L::kProduct, 0.f, p.text_faint,
                    "Open the Corvana Plexa page");
  ImGui::PopStyleVar();
}

}  // namespace plexa::ui::views::resources::footer
