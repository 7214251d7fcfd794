#pragma once
// Markdown of assistant replies: parsed once (CommonMark with tables, strikethrough and task lists)
// into blocks of styled runs, then laid out every frame.
#include "theme/theme.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::chat::markdown {

struct Run {
  std::string text;
  bool strong = false;
  bool em = false;
  bool code = false;
  bool strike = false;
  std::string link;   // absolute http(s) only; anything else stays plain text
  std::string image;  // destination of an image run (its alternative text is `text`)
  bool operator==(const Run&) const = default;
};

enum class BlockKind { Paragraph, Heading, Code, ListItem, Quote, Rule, TableRow };

struct Block {
  BlockKind kind = BlockKind::Paragraph;
  int level = 0;                        // heading level; list depth (1 = top)
  std::string marker;                   // "•", "1.", "☐", "☑"
  bool header = false;                  // table header row
  std::vector<std::vector<Run>> cells;  // table rows
  std::vector<Run> runs;
  std::string code;      // code block text, without trailing line breaks
  std::string language;  // info string of a fenced code block
  float indent = 0;      // gap before the block: 14 per open quote, 18 per open list
  bool operator==(const Block&) const = default;
};

using ParsedMarkdown = std::vector<Block>;

ParsedMarkdown parse(std::string_view text);
bool is_safe_link(std::string_view url);
// A plain-text form of the parsed blocks, one line per block (the writer's output in tests).
std::string to_debug_text(const ParsedMarkdown& md);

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

// Draws the blocks at the current cursor, wrapping at `max_width`.
void render(const theme::Theme& theme, const ParsedMarkdown& md, const RenderContext& rc);

}  // namespace plexa::ui::views::chat::markdown
