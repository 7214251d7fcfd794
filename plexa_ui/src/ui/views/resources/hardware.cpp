/*
 * Draws the hardware part of the page as a grid of picture cards. render filters the devices by
 * name, channels and tagline, shows the header, and passes the remaining rows to render_card. Each
 * card asks picture for its image on every frame and paints it once the shared loader reports it
 * ready, so drawing never waits for decoding.
 */
#include "ui/fonts.hpp"
#include "ui/image/image.hpp"
#include "ui/views/resources/common.hpp"
#include "ui/views/resources/section_header.hpp"
#include "ui/views/resources/sections.hpp"
#include "util/site_links.hpp"

#include <algorithm>

namespace plexa::ui::views::resources::hardware {
namespace {

// The product picture through the shared loader, registered under the item's name on first use.
const image::Entry* picture(const data::HardwareItem& item) {
  // An item without bytes gives null, and the card then keeps its plain white picture area.
  if (item.image_bytes.empty()) return nullptr;
  auto& images = image::loader();
  std::string uri(item.image_uri);
  // Checked first so the bytes are copied into a string only once per name and not on every frame.
  if (!images.contains(uri))
    images.include_bytes(uri,
                         std::string(reinterpret_cast<const char*>(item.image_bytes.data()), item.image_bytes.size()));
  return &images.get(uri);
}

void render_card(const FrameContext& ctx, const theme::Palette& p, const data::HardwareItem& item, float w) {
  const float h = data::hardware_image_height(w);
  ImVec2 o = ImGui::GetCursorScreenPos();
  // The card is the picture height plus 64 for the name and the tagline.
  ImVec2 max(o.x + w, o.y + h + 64.f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(o, max, p.card_bg.u32(), 12.f);
  dl->AddRect(o, max, p.border.u32(), 12.f, 0, 0.5f);
  // The white area lies under the picture and fills its place until it is ready. Only the top
  // corners are rounded, since the text part continues below.
  dl->AddRectFilled(o, ImVec2(max.x, o.y + h), theme::Color32::white().u32(), 12.f, ImDrawFlags_RoundCornersTop);
  if (const image::Entry* e = picture(item); e && e->status == image::Status::Ready) {
    dl->AddImageRounded(e->texture.id, o, ImVec2(max.x, o.y + h), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 12.f,
                        ImDrawFlags_RoundCornersTop);
  }
  dl->AddRect(o, ImVec2(max.x, o.y + h), p.border.u32(), 12.f, ImDrawFlags_RoundCornersTop, 0.5f);
  {
    fonts::Scope f(fonts::Family::Proportional, 13);
    ImVec2 ts = ImGui::CalcTextSize(item.channels.data(), item.channels.data() + item.channels.size());
    ImVec2 pos(o.x + 8.f, o.y + 8.f);
    // The badge grows with its text up to 120 by 20: a text 40 wide gives a badge 54 wide, one 200
    // wide stops at 120.
    ImVec2 pmax(std::min(pos.x + ts.x + 14.f, pos.x + 120.f), std::min(pos.y + ts.y + 4.f, pos.y + 20.f));
    dl->AddRectFilled(pos, pmax, p.input_bg.u32(), 255.f);
    dl->AddText(ImVec2(pos.x + 7.f, pos.y + 2.f), p.text_muted.u32(), item.channels.data(),
                item.channels.data() + item.channels.size());
  }
  dl->AddLine(ImVec2(o.x, o.y + h), ImVec2(max.x, o.y + h), p.border.u32(), 0.5f);
  ImGui::SetCursorScreenPos(ImVec2(o.x + 13.f, o.y + h + 11.f));
  ImGui::BeginGroup();
  // 13 on each side is taken off; the lower bound of 1 keeps the wrap width positive in a very
  // narrow column.
  const float tw = std::max(1.f, w - 26.f);
  common::label(15, p.text, item.name, tw);
  common::gap(3.f);
  // Cuts a long tagline at the inner margin, as the card does not grow with it.
  ImGui::PushClipRect(o, ImVec2(max.x - 13.f, max.y - 11.f), true);
  common::label(13, p.text_muted, item.tagline, tw);
  ImGui::PopClipRect();
  ImGui::EndGroup();
  // Separates the cards, which all use the id "hardware".
  ImGui::PushID(item.page_url.data(), item.page_url.data() + item.page_url.size());
  if (common::card_interaction(p, "hardware", o, max)) common::open(ctx, item.page_url);
  ImGui::PopID();
  // Returns to the corner and reserves the full card, so the grid sees its real size and not just
  // that of the text.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(ImVec2(w, max.y - o.y));
}

}  // namespace

void render(const FrameContext& ctx, const theme::Palette& p, std::string_view query) {
  std::vector<const data::HardwareItem*> rows;
  for (const auto& h : data::hardware())
    if (data::matches({h.name, h.channels, h.tagline}, query)) rows.push_back(&h);
  section_header::Count count;
  if (!query.empty()) count = std::pair{rows.size(), data::hardware().size()};
  section_header::render_section_header(ctx, p, "Hardware", "Corvana devices for research and education.",
                                        "Compare specs →", util::site_links::kHardwareCompare, count);
  if (rows.empty()) return section_header::render_no_matches(p.text_faint, query);
  float w = ImGui::GetContentRegionAvail().x;
  common::grid(rows.size(), data::hardware_columns(w), w,
               [&](std::size_t i, float cw) { render_card(ctx, p, *rows[i], cw); });
}

}  // namespace plexa::ui::views::resources::hardware
