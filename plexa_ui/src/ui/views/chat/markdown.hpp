#pragma once
// Markdown of assistant replies, laid out every frame from the blocks markdown_parse.hpp made once.
#include "theme/theme.hpp"
#include "ui/views/chat/markdown_parse.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::chat::markdown {

// How one bubble's body is drawn: its content width, a salt that keeps the ids of its code blocks
// and tables apart from other bubbles, where links go and where used image names are kept.
struct RenderContext {
  float max_width = 300;
  std::uint64_t id_salt = 0;
  std::function<void(const std::string&)> open_link;
  std::function<void(const std::string&)> copy_text;  // to the clipboard
  std::set<std::string>* images = nullptr;
};

// Links in replies: the accent, lighter on dark surfaces so it stays readable.
inline theme::Color32 link_colour(const theme::Theme& theme) { return theme.dark ? theme.accent_bright : theme.accent; }

// Where the parts of one body went when it was last drawn at `width` (a part is a block, or all
// rows of a table): parts out of view are then stepped over by their height instead of being laid
// out, so a frame costs what is in view. Heights are measured again whenever a part is drawn.
struct Layout {
  float width = -1;
  float extent = 0;               // widest the body reached, from its left edge
  std::vector<std::size_t> part;  // first block of each part, and md.size() at the end
  std::vector<std::size_t> ids;   // code blocks and tables before each part (their ids)
  std::vector<float> top;         // y of each part from the body's top, and the body's height
};

// Draws the blocks at the current cursor, wrapping at `max_width`. With `layout` only the parts in
// view are laid out once it holds the heights for this width; it is filled or corrected as it goes.
void render(const theme::Theme& theme, const ParsedMarkdown& md, const RenderContext& rc, Layout* layout = nullptr);

}  // namespace plexa::ui::views::chat::markdown
