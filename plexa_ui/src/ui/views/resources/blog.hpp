#pragma once
#include "backend/blog_fetch/types.hpp"
#include "ui/views/frame_context.hpp"

#include <string_view>
#include <vector>

namespace plexa::ui::views::resources::blog {

void render(const FrameContext& ctx, const theme::Palette& p, const std::vector<backend::blog_fetch::BlogPost>& posts,
            std::string_view query);
void render_card(const FrameContext& ctx, const theme::Palette& p, const backend::blog_fetch::BlogPost& post,
                 float width);
void render_placeholder(const FrameContext& ctx, const theme::Palette& p);
// Absolute https address: the only kind of post address a card loads or opens.
bool is_https_url(std::string_view url);
// Characters of the title and excerpt a card of width W keeps.
std::size_t title_chars(float width);
std::size_t excerpt_chars(float width, int rows);

}  // namespace plexa::ui::views::resources::blog
