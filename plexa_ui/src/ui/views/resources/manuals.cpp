/*
 * Draws the manuals part of the page: a row of filter chips and, below it, cards split into
 * devices and accessories. render filters with the chip chosen in an earlier frame and then lets
 * render_chip_row change it, so a click shows its effect on the next frame. The cards are framed
 * to their content, and their buttons wrap the same way the chips do.
 */
#include "ui/fonts.hpp"
#include "ui/views/resources/common.hpp"
#include "ui/views/resources/section_header.hpp"
#include "ui/views/resources/sections.hpp"
#include "util/site_links.hpp"

namespace plexa::ui::views::resources::manuals {

// The height of 28 matches the chips; a width of 0 lets the button fit its label.
bool link_button(const char* label) {
  fonts::Scope f(fonts::Family::Proportional, 13);
  return ImGui::Button(label, ImVec2(0.f, 28.f));
}

void render_chip_row(const theme::Palette& p, std::string& chip) {
  float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.f, 6.f));
  // Clicks go into a copy, so chip stays the same while the row is drawn and every chip is
  // compared with the same selection.
  std::string next = chip;
  auto one = [&](std::string_view label, bool first) {
    fonts::Scope f(fonts::Family::Proportional, 13);
    std::string l(label);
    // This is the width the button will take, text plus padding on both sides. It must be known
    // beforehand to decide whether the chip still fits on the line.
    float bw = ImGui::CalcTextSize(l.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
    if (!first && ImGui::GetItemRectMax().x + 6.f + bw <= right) ImGui::SameLine(0.f, 6.f);
    bool selected = first ? chip.empty() : chip == label;
    // The three colours pushed here are popped right after the button under the same condition;
    // the two must stay in step.
    if (selected) {
      ImGui::PushStyleColor(ImGuiCol_Button, p.accent_strong.vec4());
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, p.accent_strong.vec4());
      ImGui::PushStyleColor(ImGuiCol_Text, p.on_accent.vec4());
    }
    // A fixed id for the first chip keeps it distinct even from a device with the same label.
    ImGui::PushID(first ? "all" : l.c_str());
    bool click = ImGui::Button(l.c_str(), ImVec2(0.f, 28.f));
    ImGui::PopID();
    if (selected) ImGui::PopStyleColor(3);
    // Clicking the selected chip again clears the filter, just as the first chip does.
    if (click) next = (first || selected) ? std::string() : l;
  };
  one("All", true);
  for (const auto& m : data::manuals()) one(m.short_name, false);
  ImGui::PopStyleVar();
  chip = next;
  common::gap(10.f);
}

void render_card(const FrameContext& ctx, const theme::Palette& p, const data::ManualItem& item, float width) {
  common::framed(
      p, width, 16.f, 14.f,
      [&] {
        common::label(14, p.text, item.name);
        common::gap(10.f);
        // The button labels repeat from card to card, so the manual's name is needed to tell them
        // apart.
        ImGui::PushID(item.name.data(), item.name.data() + item.name.size());
        // 32 is the frame's side padding of 16 taken twice.
        float right = ImGui::GetCursorScreenPos().x + width - 32.f;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.f, 6.f));
        auto button = [&](const char* label, std::string_view url, bool first) {
          fonts::Scope f(fonts::Family::Proportional, 13);
          float bw = ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
          if (!first && ImGui::GetItemRectMax().x + 6.f + bw <= right) ImGui::SameLine(0.f, 6.f);
          if (link_button(label)) common::open(ctx, url);
        };
        button("Extended manual", item.manual_url, true);
        if (item.quick_start_url) button("Quick-start", *item.quick_start_url, false);
        button("Website", item.page_url, false);
        ImGui::PopStyleVar();
        ImGui::PopID();
      },
      p.card_bg, p.border);
}

void render_subgroup(const FrameContext& ctx, const theme::Palette& p, std::string_view title,
                     const std::vector<const data::ManualItem*>& rows) {
  common::label(15, p.text_muted, title);
  common::gap(6.f);
  float w = ImGui::GetContentRegionAvail().x;
  common::grid(rows.size(), data::manual_columns(w), w,
               [&](std::size_t i, float cw) { render_card(ctx, p, *rows[i], cw); });
}

void render(const FrameContext& ctx, const theme::Palette& p, std::string_view query, std::string& chip) {
  auto rows = data::filter_manuals(chip, query);
  section_header::Count count;
  // A chip also narrows the list, so either filter brings up the count.
  if (!query.empty() || !chip.empty()) count = std::pair{rows.size(), data::manuals().size()};
  section_header::render_section_header(ctx, p, "Manuals & Quick-Start Guides",
                                        "Pick a device to open its extended manual or quick-start PDF.",
                                        "See all documents →", util::site_links::kDocuments, count);
  // Kept before the chip row can change it: the rows were filtered with this value, and the
  // message for an empty result has to name it.
  std::string selection = chip;
  render_chip_row(p, chip);
  if (rows.empty()) return section_header::render_no_matches(p.text_faint, query.empty() ? selection : query);
  std::vector<const data::ManualItem*> devices, accessories;
  // Rows are appended in the order they come, so each subgroup keeps the table's order.
  for (auto* r : rows) (r->group == data::ManualGroup::Devices ? devices : accessories).push_back(r);
  if (!devices.empty()) render_subgroup(ctx, p, "Devices", devices);
  // The gap belongs between the subgroups and is left out when only one is shown.
  if (!devices.empty() && !accessories.empty()) common::gap(12.f);
  if (!accessories.empty()) render_subgroup(ctx, p, "Accessories", accessories);
}

}  // namespace plexa::ui::views::resources::manuals
