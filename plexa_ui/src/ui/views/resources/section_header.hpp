/*
 * Declares the heading and the empty-result line that the sections share.
 */
#pragma once
#include "ui/views/frame_context.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace plexa::ui::views::resources::section_header {

using Count = std::optional<std::pair<std::size_t, std::size_t>>;  // (shown, total)

// The link appears only if both its label and its address are given; an empty count draws no
// count.
void render_section_header(const FrameContext& ctx, const theme::Palette& p, std::string_view title,
                           std::string_view subtitle, std::optional<std::string_view> link_label,
                           std::optional<std::string_view> link_url, Count count);
void render_no_matches(theme::Color32 colour, std::string_view query);

}  // namespace plexa::ui::views::resources::section_header
