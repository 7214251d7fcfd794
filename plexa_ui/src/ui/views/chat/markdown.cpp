#include "ui/views/chat/markdown.hpp"

#include "ui/fonts.hpp"
#include "ui/views/chat/plots.hpp"
#include "util/text.hpp"

#include <imgui.h>

#include <array>
#include <md4c.h>

#include <fmt/format.h>

namespace plexa::ui::views::chat::markdown {

namespace {

struct Builder {
  ParsedMarkdown out;
  std::vector<Block> stack;  // open leaf blocks being filled
  int strong = 0, em = 0, code_span = 0, strike = 0;
  std::vector<std::string> links;
  struct List {
    bool ordered;
    unsigned next;
  };
  std::vector<List> lists;
  int quote = 0;
  bool in_table = false, in_head = false;
  std::optional<Block> row;
  std::vector<Run> cell;
  bool in_cell = false;
  bool in_code = false;
  Block pending_item;  // marker of a list item waiting for its first paragraph
  bool item_open = false;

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
      if (last.image.empty() && last.strong == r.strong && last.em == r.em && last.code == r.code &&
          last.strike == r.strike && last.link == r.link) {
        last.text += r.text;
        return;
      }
    }
    runs.push_back(std::move(r));
  }
  void open_leaf(BlockKind kind, int level = 0) {
    Block b;
    b.kind = kind;
    b.level = level;
    if (item_open) {
      b = pending_item;
      if (kind != BlockKind::Paragraph) {
        out.push_back(b);
        b = Block{};
        b.kind = kind;
        b.level = level;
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
    if (b.kind == BlockKind::Code && !b.code.empty() && b.code.back() == '\n') b.code.pop_back();
    out.push_back(std::move(b));
  }
};

std::string attr(const MD_ATTRIBUTE& a) { return std::string(a.text, a.size); }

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
    case MD_BLOCK_CODE:
      b.open_leaf(BlockKind::Code);
      b.in_code = true;
      break;
    case MD_BLOCK_HR: {
      Block r;
      r.kind = BlockKind::Rule;
      b.out.push_back(r);
      break;
    }
    case MD_BLOCK_QUOTE: ++b.quote; break;
    case MD_BLOCK_UL: b.lists.push_back({false, 0}); break;
    case MD_BLOCK_OL: b.lists.push_back({true, static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start}); break;
    case MD_BLOCK_LI: {
      auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      Block item;
      item.kind = BlockKind::ListItem;
      item.level = static_cast<int>(b.lists.size());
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
    case MD_BLOCK_QUOTE: --b.quote; break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      if (b.item_open) {
        b.out.push_back(b.pending_item);
        b.item_open = false;
      }
      b.lists.pop_back();
      break;
    case MD_BLOCK_LI:
      // A tight item's text comes without a paragraph block.
      if (!b.stack.empty() && b.stack.back().kind == BlockKind::ListItem) b.close_leaf();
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
        b.target().push_back(std::move(r));
      }
      break;
    default: break;
  }
  return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto& b = *static_cast<Builder*>(user);
  // A tight list item's text arrives without a paragraph.
  if (b.item_open && !b.in_cell) b.open_leaf(BlockKind::Paragraph);
  switch (type) {
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR: b.add_text(type == MD_TEXT_BR ? "\n" : " "); break;
    case MD_TEXT_NULLCHAR: b.add_text("\uFFFD"); break;
    default: b.add_text(std::string_view(text, size)); break;
  }
  return 0;
}

}  // namespace

bool is_safe_link(std::string_view url) {
  std::string_view u = util::trim(url);
  auto rest = [&](std::string_view scheme) -> bool {
    if (!util::ascii_istarts_with(u, scheme)) return false;
    std::string_view host = u.substr(scheme.size());
    return !host.empty() && host[0] != '/' && host.find_first_of(" \t\r\n") == std::string_view::npos;
  };
  return rest("http://") || rest("https://");
}

ParsedMarkdown parse(std::string_view text) {
  Builder b;
  MD_PARSER p{};
  p.abi_version = 0;
  p.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_NOHTML;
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

std::string to_debug_text(const ParsedMarkdown& md) {
  std::string out;
  for (const auto& b : md) {
    switch (b.kind) {
      case BlockKind::Paragraph: out += "p: " + runs_text(b.runs); break;
      case BlockKind::Heading: out += fmt::format("h{}: {}", b.level, runs_text(b.runs)); break;
      case BlockKind::Code: out += "code: " + b.code; break;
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

namespace {
// Lays out runs word by word, wrapping at the right edge of the available region.
void flow(const Theme& theme, const std::vector<Run>& runs, float size, bool medium,
          const std::function<void(const std::string&)>& open_link) {
  float left = ImGui::GetCursorPosX();
  float right = left + ImGui::GetContentRegionAvail().x;
  bool first = true;
  for (const auto& r : runs) {
    if (!r.image.empty()) {
      if (!first) ImGui::NewLine();
      draw_markdown_image(r.image, r.text, right - left);
      first = true;
      continue;
    }
    // No small medium face is registered: strong text is drawn twice, half a pixel apart.
    bool bold = r.strong || medium;
    fonts::Family family = r.code          ? fonts::Family::Monospace
                           : r.em && !bold ? fonts::Family::Italic
                                           : fonts::Family::Proportional;
    fonts::Scope f(family, r.code ? size - 1 : size);
    ImVec4 colour = !r.link.empty() ? theme.accent.vec4() : theme.text.vec4();
    std::string_view t = r.text;
    std::size_t i = 0;
    while (i <= t.size()) {
      std::size_t j = t.find_first_of(" \n", i);
      if (j == std::string_view::npos) j = t.size();
      std::string word(t.substr(i, j - i));
      bool newline = j < t.size() && t[j] == '\n';
      if (j < t.size() && t[j] == ' ') word.push_back(' ');
      if (!word.empty()) {
        float w = ImGui::CalcTextSize(word.c_str()).x;
        if (!first) {
          ImGui::SameLine(0, 0);
          if (ImGui::GetCursorPosX() + w > right && ImGui::GetCursorPosX() > left) ImGui::NewLine();
        }
        ImGui::TextColored(colour, "%s", word.c_str());
        if (bold) {
          ImVec2 a = ImGui::GetItemRectMin();
          ImGui::GetWindowDrawList()->AddText(ImVec2(a.x + 0.6f, a.y), ImGui::GetColorU32(colour), word.c_str());
        }
        if (r.strike) {
          ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
          float y = (a.y + b.y) / 2;
          ImGui::GetWindowDrawList()->AddLine({a.x, y}, {b.x, y}, ImGui::GetColorU32(colour));
        }
        if (!r.link.empty()) {
          if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            ImGui::SetTooltip("%s", r.link.c_str());
          }
          if (ImGui::IsItemClicked() && open_link) open_link(r.link);
        }
        first = false;
      }
      if (newline) first = true;
      if (j >= t.size()) break;
      i = j + 1;
    }
  }
  if (first && runs.empty()) ImGui::NewLine();
}
}  // namespace

void render(const Theme& theme, const ParsedMarkdown& md, const std::function<void(const std::string&)>& open_link) {
  std::size_t i = 0;
  while (i < md.size()) {
    const Block& b = md[i];
    switch (b.kind) {
      case BlockKind::Paragraph: flow(theme, b.runs, 14, false, open_link); break;
      case BlockKind::Quote:
        ImGui::Indent(10);
        flow(theme, b.runs, 14, false, open_link);
        ImGui::Unindent(10);
        break;
      case BlockKind::Heading:
        flow(theme, b.runs, b.level <= 1 ? 22.f : b.level == 2 ? 18.f : 15.f, true, open_link);
        break;
      case BlockKind::Code: {
        fonts::Scope f(fonts::Family::Monospace, 13);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, theme.surface_alt.vec4());
        ImVec2 sz = ImGui::CalcTextSize(b.code.c_str());
        ImGui::BeginChild(ImGui::GetID(&b), ImVec2(0, sz.y + 12), false, ImGuiWindowFlags_HorizontalScrollbar);
        ImGui::SetCursorPos(ImVec2(6, 6));
        ImGui::TextUnformatted(b.code.c_str());
        ImGui::EndChild();
        ImGui::PopStyleColor();
        break;
      }
      case BlockKind::ListItem: {
        float indent = 14.0f * static_cast<float>(std::max(1, b.level));
        ImGui::Indent(indent);
        ImGui::TextColored(theme.text_muted.vec4(), "%s", b.marker.c_str());
        ImGui::SameLine();
        ImGui::BeginGroup();
        flow(theme, b.runs, 14, false, open_link);
        ImGui::EndGroup();
        ImGui::Unindent(indent);
        break;
      }
      case BlockKind::Rule: ImGui::Separator(); break;
      case BlockKind::TableRow: {
        std::size_t end = i;
        std::size_t cols = 0;
        while (end < md.size() && md[end].kind == BlockKind::TableRow) cols = std::max(cols, md[end++].cells.size());
        if (cols > 0 && ImGui::BeginTable(fmt::format("##md_table_{}", static_cast<const void*>(&b)).c_str(),
                                          static_cast<int>(std::min<std::size_t>(cols, 64)),
                                          ImGuiTableFlags_Borders | ImGuiTableFlags_SizingStretchProp)) {
          for (std::size_t k = i; k < end; ++k) {
            ImGui::TableNextRow();
            for (std::size_t c = 0; c < md[k].cells.size() && c < 64; ++c) {
              ImGui::TableSetColumnIndex(static_cast<int>(c));
              flow(theme, md[k].cells[c], 13, md[k].header, open_link);
            }
          }
          ImGui::EndTable();
        }
        i = end;
        ImGui::Spacing();
        continue;
      }
    }
    ImGui::Spacing();
    ++i;
  }
}

}  // namespace plexa::ui::views::chat::markdown
