#pragma once
#include "backend/blog_fetch/types.hpp"
#include "ui/views/frame_context.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::resources::blog {

// A post as its card shows it, made once when the list arrives: title and excerpt cut to one character
// more than the widest card keeps (so every width cuts them as it would the whole text), the initials
// and the lower-case text that a search looks in.
struct ShownPost {
  backend::blog_fetch::BlogPost post;
  std::string initials;
  std::string search_text;
};
std::vector<ShownPost> shown_posts(const std::vector<backend::blog_fetch::BlogPost>& posts);

void render(const FrameContext& ctx, const theme::Palette& p, const std::vector<ShownPost>& posts,
            backend::blog_fetch::FetchStatus status, std::string_view query);
void render_card(const FrameContext& ctx, const theme::Palette& p, const ShownPost& post, float width);
void render_placeholder(const FrameContext& ctx, const theme::Palette& p, backend::blog_fetch::FetchStatus status);
// Absolute https address: the only kind of post address a card loads or opens.
bool is_https_url(std::string_view url);
// Characters of the title and excerpt a card of width W keeps.
std::size_t title_chars(float width);
std::size_t excerpt_chars(float width, int rows);
inline constexpr std::size_t kMostTitleChars = 70;
inline constexpr std::size_t kMostExcerptChars = 110;

}  // namespace plexa::ui::views::resources::blog
