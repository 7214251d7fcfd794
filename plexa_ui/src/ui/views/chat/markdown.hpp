#pragma once
// Markdown of assistant replies: parsed once (CommonMark with tables, strikethrough and task lists)
// into blocks of styled runs, then laid out every frame.
#include "theme/theme.hpp"

#include <functional>
#include <optional>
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
  std::string code;  // code block text
  bool operator==(const Block&) const = default;
};

using ParsedMarkdown = std::vector<Block>;

ParsedMarkdown parse(std::string_view text);
bool is_safe_link(std::string_view url);
// A plain-text form of the parsed blocks, one line per block (the writer's output in tests).
std::string to_debug_text(const ParsedMarkdown& md);

// Draws the blocks at the current cursor, wrapping at the available width. Links open through
// `open_link` when clicked.
void render(const Theme& theme, const ParsedMarkdown& md, const std::function<void(const std::string&)>& open_link);

}  // namespace plexa::ui::views::chat::markdown
