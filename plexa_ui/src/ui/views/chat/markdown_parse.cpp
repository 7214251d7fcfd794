/*
 * Turns Markdown into a flat list of blocks by running md4c and gathering its callbacks in a
 * Builder. Block callbacks open and close leaf blocks and track lists, quotes and table rows; span
 * callbacks keep style counters, a link stack and an image; text callbacks append runs to whatever
 * is open. A leaf joins the output when it closes, so nesting survives just as indent, level and
 * marker. A list item is held back until its first content decides whether marker and text share a
 * block. State is undone on leave, so enter and leave calls must balance.
 */
#include "ui/views/chat/markdown_parse.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <md4c.h>

#include <fmt/format.h>

namespace plexa::ui::views::chat::markdown {

namespace {

struct Entity {
  std::string_view name, text;
};
// The named references of HTML5, sorted by name.
constexpr Entity kEntities[] = {
#include "ui/views/chat/html_entities.inc"
};

}  // namespace

// Input that isn't a whole reference comes back unchanged, so callers can append the result either
// way. For "&#x41;" the body is "#x41", the digits "41", and 4 * 16 + 1 = 65 gives "A".
std::string decode_entity(std::string_view ref) {
  if (ref.size() < 3 || ref.front() != '&' || ref.back() != ';') return std::string(ref);
  std::string_view body = ref.substr(1, ref.size() - 2);
  if (body.front() == '#') {
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    // Six hex digits reach 0xFFFFFF and seven decimal ones 9999999, so cp can't overflow 32 bits.
    // Longer numbers stay as written, leading zeros included.
    if (digits.empty() || digits.size() > (hex ? 6u : 7u)) return std::string(ref);
    std::uint32_t cp = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : !hex                 ? -1
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::string(ref);
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    // Zero, surrogates and numbers past Unicode name no character.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    std::string out;
    util::append_utf8(out, static_cast<char32_t>(cp));
    return out;
  }
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), body,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kEntities) && it->name == body) return std::string(it->text);
  return std::string(ref);  // an unknown name stays as written
}

namespace {

// An attribute's text with its character references decoded.
std::string attr(const MD_ATTRIBUTE& a) {
  std::string out;
  // md4c ends the offsets with one equal to size, which stops the loop and makes i + 1 readable
  // for the last part. An attribute without offsets gives an empty string.
  for (unsigned i = 0; a.substr_offsets && a.substr_offsets[i] < a.size; ++i) {
    std::string_view part(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    if (a.substr_types[i] == MD_TEXT_ENTITY)
      out += decode_entity(part);
    else if (a.substr_types[i] == MD_TEXT_NULLCHAR)
      out += "\uFFFD";
    else
      out.append(part);
  }
  return out;
}

struct Builder {
  ParsedMarkdown out;
  std::vector<Block> stack;  // open leaf blocks being filled
  // Counters rather than flags, since spans of one kind can nest: with strong inside strong, the
  // inner leave must not end the outer one.
  int strong = 0, em = 0, code_span = 0, strike = 0;
  // One entry per open link, empty for a refused address, so pops stay in step with pushes.
  std::vector<std::string> links;
  struct List {
    bool ordered;
    unsigned next;
  };
  std::vector<List> lists;
  int quote = 0;
  std::vector<float> indents;  // 14 per open quote, 18 per open list
  bool in_html = false;        // inside a raw HTML block: its text is collected, then judged whole
  std::string html;
  bool in_table = false, in_head = false;
  std::optional<Block> row;
  std::vector<Run> cell;
  bool in_cell = false;
  bool in_code = false;
  Block pending_item;  // marker of a list item waiting for its first paragraph
  // True while pending_item has not yet been put out or merged into a leaf. Code that does either
  // must clear it, or the marker would appear twice.
  bool item_open = false;

  // Picks where a run goes: the open cell first, then the innermost leaf, else a new paragraph
  // without indent. Opening or closing a leaf can invalidate the returned reference.
  std::vector<Run>& target() {
    if (in_cell) return cell;
    if (stack.empty()) {
      Block b;
      b.kind = BlockKind::Paragraph;
      stack.push_back(b);
    }
    return stack.back().runs;
  }
  std::optional<std::pair<std::string, std::string>> image;  // (destination, alternative text)
  // Text inside an image becomes its alternative text, and text in a code block goes to code
  // unstyled. The rest is styled by the open spans and joined to the previous run if the styles
  // and link match, so "a", a decoded "&amp;" and "b" end as the one run "a&b".
  void add_text(std::string_view t) {
    if (image) {
      image->second.append(t);
      return;
    }
    if (in_code && !stack.empty()) {
      stack.back().code.append(t);
      return;
    }
    Run r;
    r.text = std::string(t);
    r.strong = strong > 0;
    r.em = em > 0;
    r.code = code_span > 0;
    r.strike = strike > 0;
    if (!links.empty()) r.link = links.back();
    auto& runs = target();
    if (!runs.empty()) {
      Run& last = runs.back();
      // An image's text is its alternative text, so the words after it must start a run of their
      // own.
      if (last.image.empty() && last.strong == r.strong && last.em == r.em && last.code == r.code &&
          last.strike == r.strike && last.link == r.link) {
        last.text += r.text;
        return;
      }
    }
    runs.push_back(std::move(r));
  }
  float indent() const {
    float sum = 0;
    for (float i : indents) sum += i;
    return sum;
  }
  // A waiting list item decides what opens. A paragraph becomes the item itself, with its marker;
  // another kind makes the bare item come out first and follows as its own block, so "- # Title"
  // gives an empty ListItem and then a Heading. Without a waiting item, a paragraph in a quote
  // becomes a Quote block.
  void open_leaf(BlockKind kind, int level = 0) {
    Block b;
    b.kind = kind;
    b.level = level;
    b.indent = indent();
    if (item_open) {
      b = pending_item;
      if (kind != BlockKind::Paragraph) {
        out.push_back(b);
        b = Block{};
        b.kind = kind;
        b.level = level;
        b.indent = indent();
      }
      item_open = false;
    } else if (quote > 0 && kind == BlockKind::Paragraph) {
      b.kind = BlockKind::Quote;
    }
    stack.push_back(b);
  }
  void close_leaf() {
    if (stack.empty()) return;
    Block b = std::move(stack.back());
    stack.pop_back();
    // Every trailing line break goes: the block ends at its last line of code.
    if (b.kind == BlockKind::Code)
      while (!b.code.empty() && (b.code.back() == '\n' || b.code.back() == '\r')) b.code.pop_back();
    out.push_back(std::move(b));
  }
};

// Returning 0 keeps md4c going; any other value would end the parse.
int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  auto& b = *static_cast<Builder*>(user);
  // The text of a tight item ends where a nested block starts, so it comes out first.
  if (type != MD_BLOCK_P && type != MD_BLOCK_H && !b.stack.empty() && b.stack.back().kind == BlockKind::ListItem)
    b.close_leaf();
  switch (type) {
    case MD_BLOCK_P: b.open_leaf(BlockKind::Paragraph); break;
    case MD_BLOCK_H:
      b.open_leaf(BlockKind::Heading, static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level));
      break;
    case MD_BLOCK_CODE: {
      b.open_leaf(BlockKind::Code);
      b.in_code = true;
      auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
      if (d && d->info.text) b.stack.back().language = std::string(util::trim(attr(d->info)));
      break;
    }
    case MD_BLOCK_HR: {
      Block r;
      r.kind = BlockKind::Rule;
      r.indent = b.indent();
      b.out.push_back(r);
      break;
    }
    case MD_BLOCK_HTML:
      b.in_html = true;
      b.html.clear();
      break;
    case MD_BLOCK_QUOTE:
      ++b.quote;
      b.indents.push_back(14);
      break;
    case MD_BLOCK_UL:
      b.lists.push_back({false, 0});
      b.indents.push_back(18);
      break;
    case MD_BLOCK_OL:
      b.lists.push_back({true, static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start});
      b.indents.push_back(18);
      break;
    case MD_BLOCK_LI: {
      auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      Block item;
      item.kind = BlockKind::ListItem;
      // The list's own entry was pushed before its items arrive, so a top-level item gets level 1
      // and an indent of at least 18.
      item.level = static_cast<int>(b.lists.size());
      item.indent = b.indent();
      if (li->is_task)
        item.marker = (li->task_mark == 'x' || li->task_mark == 'X') ? "\u2611" : "\u2610";
      else if (!b.lists.empty() && b.lists.back().ordered)
        item.marker = fmt::format("{}.", b.lists.back().next++);
      else
        item.marker = "\u2022";
      if (b.item_open) b.out.push_back(b.pending_item);  // an item whose text was a nested list only
      b.pending_item = item;
      b.item_open = true;
      break;
    }
    case MD_BLOCK_TABLE: b.in_table = true; break;
    case MD_BLOCK_THEAD: b.in_head = true; break;
    case MD_BLOCK_TBODY: b.in_head = false; break;
    case MD_BLOCK_TR: {
      Block r;
      r.kind = BlockKind::TableRow;
      r.header = b.in_head;
      b.row = r;
      break;
    }
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      b.in_cell = true;
      b.cell.clear();
      break;
    default: break;
  }
  return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* user) {
  auto& b = *static_cast<Builder*>(user);
  switch (type) {
    case MD_BLOCK_P:
    case MD_BLOCK_H: b.close_leaf(); break;
    case MD_BLOCK_CODE:
      b.in_code = false;
      b.close_leaf();
      break;
    case MD_BLOCK_QUOTE:
      --b.quote;
      if (!b.indents.empty()) b.indents.pop_back();
      break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      if (b.item_open) {
        b.out.push_back(b.pending_item);
        b.item_open = false;
      }
      b.lists.pop_back();
      if (!b.indents.empty()) b.indents.pop_back();
      break;
    case MD_BLOCK_HTML: {
      // A block that starts with a tag is markup, not text: it is not shown at all.
      b.in_html = false;
      std::string_view t = util::trim(b.html);
      if (!t.empty() && t.front() != '<') {
        // Goes through open_leaf so the text can take a waiting item's marker or the quote style.
        b.open_leaf(BlockKind::Paragraph);
        b.add_text(t);
        b.close_leaf();
      }
      // t looks into html, so the clearing waits until add_text has copied the text.
      b.html.clear();
      break;
    }
    case MD_BLOCK_LI:
      // A tight item's text comes without a paragraph block.
      if (!b.stack.empty() && b.stack.back().kind == BlockKind::ListItem) b.close_leaf();
      // Nothing has claimed the marker, as in an empty item, so it is put out alone.
      if (b.item_open) {
        b.out.push_back(b.pending_item);
        b.item_open = false;
      }
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      b.in_cell = false;
      if (b.row) b.row->cells.push_back(std::move(b.cell));
      b.cell.clear();
      break;
    case MD_BLOCK_TR:
      if (b.row) b.out.push_back(std::move(*b.row));
      b.row.reset();
      break;
    case MD_BLOCK_TABLE: b.in_table = false; break;
    default: break;
  }
  return 0;
}

int enter_span(MD_SPANTYPE type, void* detail, void* user) {
  auto& b = *static_cast<Builder*>(user);
  switch (type) {
    case MD_SPAN_STRONG: ++b.strong; break;
    case MD_SPAN_EM: ++b.em; break;
    case MD_SPAN_CODE: ++b.code_span; break;
    case MD_SPAN_DEL: ++b.strike; break;
    case MD_SPAN_IMG:
      if (!b.image) b.image.emplace(attr(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src), std::string());
      break;
    case MD_SPAN_A: {
      std::string href = attr(static_cast<MD_SPAN_A_DETAIL*>(detail)->href);
      // A refused address still pushes an empty entry to match the pop on leave; its words then
      // show as plain text.
      b.links.push_back(is_safe_link(href) ? href : std::string());
      break;
    }
    default: break;
  }
  return 0;
}

int leave_span(MD_SPANTYPE type, void*, void* user) {
  auto& b = *static_cast<Builder*>(user);
  switch (type) {
    case MD_SPAN_STRONG: --b.strong; break;
    case MD_SPAN_EM: --b.em; break;
    case MD_SPAN_CODE: --b.code_span; break;
    case MD_SPAN_DEL: --b.strike; break;
    case MD_SPAN_A:
      if (!b.links.empty()) b.links.pop_back();
      break;
    case MD_SPAN_IMG:
      if (b.image) {
        Run r;
        r.image = std::move(b.image->first);
        r.text = std::move(b.image->second);
        b.image.reset();
        // Added without add_text, as an image has to stay a run of its own.
        b.target().push_back(std::move(r));
      }
      break;
    default: break;
  }
  return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto& b = *static_cast<Builder*>(user);
  if (b.in_html) {
    b.html.append(text, size);
    return 0;
  }
  if (type == MD_TEXT_HTML) {
    // Inline markup (a tag) is dropped; anything else the parser calls raw HTML is shown as text.
    std::string_view t = util::trim(std::string_view(text, size));
    if (t.empty() || t.front() == '<') return 0;
  }
  // A tight list item's text arrives without a paragraph.
  if (b.item_open && !b.in_cell) b.open_leaf(BlockKind::Paragraph);
  switch (type) {
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR: b.add_text(type == MD_TEXT_BR ? "\n" : " "); break;
    case MD_TEXT_NULLCHAR: b.add_text("\uFFFD"); break;
    case MD_TEXT_ENTITY: b.add_text(decode_entity(std::string_view(text, size))); break;
    default: b.add_text(std::string_view(text, size)); break;
  }
  return 0;
}

}  // namespace

// After trimming, the scheme matches in any letter case and must be followed by a host: a third
// slash, nothing at all, or whitespace anywhere in the rest refuses the address. Relative paths
// and other schemes match neither prefix.
bool is_safe_link(std::string_view url) {
  std::string_view u = util::trim(url);
  auto rest = [&](std::string_view scheme) -> bool {
    if (!util::ascii_istarts_with(u, scheme)) return false;
    std::string_view host = u.substr(scheme.size());
    return !host.empty() && host[0] != '/' && host.find_first_of(" \t\r\n") == std::string_view::npos;
  };
  return rest("http://") || rest("https://");
}

// The result of md_parse is not looked at: if it stops early, the blocks gathered so far are
// returned.
ParsedMarkdown parse(std::string_view text) {
  Builder b;
  MD_PARSER p{};
  p.abi_version = 0;
  // No autolink flag is set, so bare addresses stay text; a link needs Markdown link syntax or
  // angle brackets.
  p.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  p.enter_block = enter_block;
  p.leave_block = leave_block;
  p.enter_span = enter_span;
  p.leave_span = leave_span;
  p.text = on_text;
  md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &p, &b);
  while (!b.stack.empty()) b.close_leaf();
  return std::move(b.out);
}

namespace {
// Wraps from the inside out: image, code, strike, em, strong, link. A strong link run "x" becomes
// "[*x*](address)".
std::string runs_text(const std::vector<Run>& runs) {
  std::string s;
  for (const auto& r : runs) {
    std::string t = r.text;
    if (!r.image.empty()) t = "![" + t + "](" + r.image + ")";
    if (r.code) t = "`" + t + "`";
    if (r.strike) t = "~" + t + "~";
    if (r.em) t = "_" + t + "_";
    if (r.strong) t = "*" + t + "*";
    if (!r.link.empty()) t = "[" + t + "](" + r.link + ")";
    s += t;
  }
  return s;
}
}  // namespace

// Code text goes in with its own line breaks, so a code block can take several lines. A level 2
// heading "Title" gives "h2: Title".
std::string to_debug_text(const ParsedMarkdown& md) {
  std::string out;
  for (const auto& b : md) {
    switch (b.kind) {
      case BlockKind::Paragraph: out += "p: " + runs_text(b.runs); break;
      case BlockKind::Heading: out += fmt::format("h{}: {}", b.level, runs_text(b.runs)); break;
      case BlockKind::Code: out += (b.language.empty() ? "code: " : "code " + b.language + ": ") + b.code; break;
      case BlockKind::ListItem: out += fmt::format("li{} {} {}", b.level, b.marker, runs_text(b.runs)); break;
      case BlockKind::Quote: out += "quote: " + runs_text(b.runs); break;
      case BlockKind::Rule: out += "hr"; break;
      case BlockKind::TableRow: {
        out += b.header ? "th:" : "tr:";
        for (const auto& c : b.cells) out += " | " + runs_text(c);
        break;
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace plexa::ui::views::chat::markdown
