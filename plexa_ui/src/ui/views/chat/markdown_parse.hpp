#pragma once
// Markdown of assistant replies parsed once (CommonMark with tables, strikethrough and task lists)
// into blocks of styled runs; no drawing here.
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
// A character reference ("&amp;", "&#65;", "&#x41;") as the text it stands for; numbers that name
// no character give U+FFFD, and an unknown name is kept as written.
std::string decode_entity(std::string_view ref);
// Absolute http(s) addresses with a host: the only links the chat opens.
bool is_safe_link(std::string_view url);
// A plain-text form of the parsed blocks, one line per block (the writer's output in tests).
std::string to_debug_text(const ParsedMarkdown& md);

}  // namespace plexa::ui::views::chat::markdown
