#pragma once
// Small drawing pieces every section of the resources page shares.
#include "theme/theme.hpp"
#include "ui/views/frame_context.hpp"

#include <imgui.h>

#include <functional>
#include <string_view>

namespace plexa::ui::views::resources::common {

// Wraps at `wrap_width` from the cursor, or at the content edge when it is 0.
void label(float size, theme::Color32 colour, std::string_view text, float wrap_width = 0.f);
void gap(float h);
// Opens the URL in the default handler; the outcome is ignored.
void open(const FrameContext& ctx, std::string_view url);
// A label that opens `url` when clicked; `underline` is the hover line width (0: none).
bool hyperlink(const FrameContext& ctx, float size, theme::Color32 colour, std::string_view text, std::string_view url,
               float underline, theme::Color32 line_colour, const char* tooltip = nullptr);
// Cards of one grid: n per row, each `col_w` wide, top-aligned, every row followed by 12.
void grid(std::size_t count, int n, float width, const std::function<void(std::size_t, float)>& card);
// A card frame (fill, 0.5 border, radius 12) around what `content` draws with the given margins.
void framed(const theme::Palette& p, float width, float mx, float my, const std::function<void()>& content,
            theme::Color32 fill, theme::Color32 edge, float radius = 12.f, float min_height = 0.f);
// Makes the rect one click target with the hover outline and hand cursor; true on click.
bool card_interaction(const theme::Palette& p, const char* id, ImVec2 min, ImVec2 max);

}  // namespace plexa::ui::views::resources::common
