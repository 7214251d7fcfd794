/*
 * Lets the page draw its sections through one render function each, all taking the frame context
 * and the palette, and most of them the normalised query. The sections keep no state of their own:
 * the chip is owned by the caller, and the versions are passed in.
 */
#pragma once
// The catalogue sections of the resources page, each in its own file.
#include "ui/views/frame_context.hpp"
#include "ui/views/resources/data.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace plexa::ui::views::resources::manuals {
// `chip` is the device filter (empty: all), changed by this frame's clicks.
void render(const FrameContext& ctx, const theme::Palette& p, std::string_view query, std::string& chip);
// Writes the new selection to `chip` after the whole row is drawn; an empty string means no
// filter.
void render_chip_row(const theme::Palette& p, std::string& chip);
// Expects rows that are already filtered and not empty, since the title is drawn in any case.
void render_subgroup(const FrameContext& ctx, const theme::Palette& p, std::string_view title,
                     const std::vector<const data::ManualItem*>& rows);
void render_card(const FrameContext& ctx, const theme::Palette& p, const data::ManualItem& item, float width);
// Returns true in the frame the button is clicked; opening the address is up to the caller.
bool link_button(const char* label);
}  // namespace plexa::ui::views::resources::manuals

namespace plexa::ui::views::resources::docs {
void render(const FrameContext& ctx, const theme::Palette& p, std::string_view query);
// The card has a fixed height, so a long description is clipped.
void render_card(const FrameContext& ctx, const theme::Palette& p, const data::DocItem& item, float width);
}  // namespace plexa::ui::views::resources::docs

namespace plexa::ui::views::resources::tutorials {
void render(const FrameContext& ctx, const theme::Palette& p, std::string_view query);
void render_card(const FrameContext& ctx, const theme::Palette& p, const data::TutorialItem& item, float width);
}  // namespace plexa::ui::views::resources::tutorials

namespace plexa::ui::views::resources::hardware {
void render(const FrameContext& ctx, const theme::Palette& p, std::string_view query);
}  // namespace plexa::ui::views::resources::hardware

namespace plexa::ui::views::resources::downloads {
// `latest` is empty when no newer version is to be announced, and the banner is then left out.
void render(const FrameContext& ctx, const theme::Palette& p, std::string_view query, const std::string& current,
            const std::optional<std::string>& latest);
// Draws only the items kept by the filter, not all those of the group.
void render_group(const FrameContext& ctx, const theme::Palette& p, const data::ShownGroup& group, float width);
void render_update_banner(const FrameContext& ctx, const theme::Palette& p, std::string_view current,
                          std::string_view latest);
}  // namespace plexa::ui::views::resources::downloads

namespace plexa::ui::views::resources::footer {
// The versions for the product line; without a latest version the line says that the program is up
// to date.
struct FooterContext {
  std::string current_version;
  std::optional<std::string> latest_version;
};
void render(const FrameContext& ctx, const theme::Palette& p, const FooterContext& f);
void quiet_link_with_icon(const FrameContext& ctx, const theme::Palette& p, std::string_view label,
                          std::string_view url, std::string_view glyph);
}  // namespace plexa::ui::views::resources::footer
