/*
 * Draws a parsed message body with ImGui and skips what is scrolled out of view. render splits the
 * blocks into parts, and draw_part sends each to flow, code_block or table and adds the gap below
 * it; the text of flow and of table cells ends in draw_word. The first pass with a Layout draws
 * everything and records where each part starts, and later passes draw only the parts that meet
 * the clip rectangle. The Layout is rebuilt when the width or the number of blocks changes, so the
 * caller must clear it when other text gives the same number of blocks.
 */
#include "ui/views/chat/markdown.hpp"

#include "ui/components/peer_text.hpp"
#include "ui/components/fit_text.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/fonts.hpp"
#include "ui/views/chat/plots.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace plexa::ui::views::chat::markdown {

namespace {

// The gap before a block, at most what leaves its text a readable width (or the whole bubble when
// that is narrower): a reply nested hundreds deep keeps its text inside the bubble.
float indent_of(const Block& b, float max_width) {
  // At a max_width of 400, 200 is kept for text and the indent ends at 200; at 250, 160 is kept
  // and it ends at 90; at 100 the whole width is kept and the indent is 0. The wanted indent is
  // first rounded to 1/32 of a point.
  const float keep = std::min(max_width, std::max(160.f, max_width / 2));
  return std::clamp(std::round(b.indent * 32.f) / 32.f, 0.f, std::max(0.f, max_width - keep));
}

// Text outside headings is 14, the same size that table cells and code blocks set for themselves;
// a change here must be made there too.
float line_size(const Block& b) {
  if (b.kind != BlockKind::Heading) return 14;
  return b.level <= 1 ? 19.f : b.level == 2 ? 17.f : b.level == 3 ? 16.f : 15.f;
}

// The first match wins: code stays monospace even when strong, and text both strong and emphasised
// is drawn medium, not italic. `medium` is set for headings and table header cells.
fonts::Family family_of(const Run& r, bool medium) {
  if (r.code) return fonts::Family::Monospace;
  if (r.strong || medium) return fonts::Family::RobotoMedium;
  if (r.em) return fonts::Family::Italic;
  return fonts::Family::Proportional;
}

// One word (or the whole of a cell's run) as an item at the cursor, with its decorations.
void draw_word(const theme::Theme& theme, const Run& r, const char* word, bool clickable, const RenderContext& rc) {
  ImVec4 colour = !r.link.empty() ? link_colour(theme).vec4() : theme.text.vec4();
  auto* dl = ImGui::GetWindowDrawList();
  ImVec2 size = ImGui::CalcTextSize(word);
  ImVec2 p = ImGui::GetCursorScreenPos();
  // Decorations only for what is in view: a long transcript would otherwise fill the draw list.
  const bool visible = ImGui::IsRectVisible(p, ImVec2(p.x + size.x, p.y + size.y));
  // The fill has to enter the draw list before the text or it would cover it, which is why the
  // size is calculated up front and not read from the drawn item.
  if (r.code && visible) dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), theme.surface_alt.u32(), 3);
  ImGui::TextColored(colour, "%s", word);
  if (!visible) return;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  if (r.strike) {
    // The half point centres the one-point line on a pixel row: a word from y 10 to 24 is struck
    // through at 17.5.
    float y = std::floor((a.y + b.y) / 2) + 0.5f;
    dl->AddLine({a.x, y}, {b.x, y}, ImGui::GetColorU32(colour), 1);
  }
  if (!r.link.empty()) {
    float y = std::floor(b.y) - 0.5f;
    // The blank that ends a word is not underlined.
    float end = word[0] && word[std::strlen(word) - 1] == ' ' ? b.x - ImGui::CalcTextSize(" ").x : b.x;
    dl->AddLine({a.x, y}, {end, y}, ImGui::GetColorU32(colour), 1);
    if (clickable && ImGui::IsItemHovered()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      components::peer_tooltip(r.link);
    }
    // Table cells pass `clickable` as false, so their links are coloured and underlined but have
    // no tooltip and do not open.
    if (clickable && ImGui::IsItemClicked() && rc.open_link) rc.open_link(r.link);
  }
}

// `word` in pieces no wider than `line` in the current font, cut between characters; a word that
// fits is one piece.
std::vector<std::string> line_pieces(const std::string& word, float line) {
  if (ImGui::CalcTextSize(word.c_str()).x <= line) return {word};
  ImFont* font = ImGui::GetFont();
  // Character advances are stored for the font's own size; a font loaded at 28 and shown at 14
  // needs them halved.
  const float scale = ImGui::GetFontSize() / font->FontSize;
  std::vector<std::string> out;
  const char* s = word.c_str();
  const char* end = s + word.size();
  const char* start = s;
  float w = 0;
  // With a line of 50 and characters 20 wide, the third would reach 60, so the cut falls before
  // it: five characters give pieces of two, two and one.
  while (s < end) {
    unsigned int c = 0;
    const int n = std::max(1, ImTextCharFromUtf8(&c, s, end));
    const float adv = font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    // At least one character a line, so a line narrower than one still moves on.
    if (w + adv > line && s > start) {
      out.emplace_back(start, s);
      start = s;
      w = 0;
    }
    w += adv;
    s += n;
  }
  if (start < end) out.emplace_back(start, end);
  return out;
}

// The runs of one block as wrapping lines that start `indent` in; the first line starts with the
// item marker.
void flow(const theme::Theme& theme, const Block& blk, const RenderContext& rc) {
  const float size = line_size(blk);
  const bool heading = blk.kind == BlockKind::Heading;
  const float indent = indent_of(blk, rc.max_width);
  const float left = ImGui::GetCursorPosX() + indent;
  // The line is at least 20 wide whatever the indent, so line_pieces has a positive width to cut
  // to.
  const float right = ImGui::GetCursorPosX() + std::max(rc.max_width, indent + 20);
  bool first = true;  // at the start of a line
  // Puts the cursor where an item `w` wide goes: at `left` on a fresh line, otherwise right after
  // the last item, or on a new line if it would pass `right`. With `right` at 100 and the cursor
  // at 70, a width of 30 still fits and 31 wraps. Call it just before drawing, in the font the
  // width was measured with.
  auto place = [&](float w) {
    if (first) {
      ImGui::SetCursorPosX(left);
    } else {
      ImGui::SameLine(0, 0);
      if (ImGui::GetCursorPosX() + w > right && ImGui::GetCursorPosX() > left) {
        ImGui::NewLine();
        ImGui::SetCursorPosX(left);
      }
    }
    first = false;
  };
  if (!blk.marker.empty()) {
    fonts::Scope f(fonts::Family::Proportional, size);
    std::string label = blk.marker + " ";
    place(ImGui::CalcTextSize(label.c_str()).x);
    ImGui::TextColored(theme.text.vec4(), "%s", label.c_str());
  }
  for (const auto& r : blk.runs) {
    // A picture stands on a row of its own. Setting `first` again makes the text after it start at
    // `left` instead of beside it.
    if (!r.image.empty()) {
      if (!first) ImGui::NewLine();
      ImGui::SetCursorPosX(left);
      draw_markdown_image(r.image, r.text, rc.max_width - indent, rc.images);
      first = true;
      continue;
    }
    fonts::Scope f(family_of(r, heading), size);
    std::string_view t = r.text;
    std::size_t i = 0;
    // Each word keeps the blank after it, so repeated blanks survive, and "\n" forces a new line.
    // "ab cd\n" gives "ab ", then "cd" with a line end, then an empty word at i = 6, where the
    // loop breaks.
    while (i <= t.size()) {
      std::size_t j = t.find_first_of(" \n", i);
      if (j == std::string_view::npos) j = t.size();
      std::string word(t.substr(i, j - i));
      bool newline = j < t.size() && t[j] == '\n';
      if (j < t.size() && t[j] == ' ') word.push_back(' ');
      if (!word.empty()) {
        // A word longer than a whole line (a long address) is broken across lines, all of it shown.
        for (const std::string& piece : line_pieces(word, right - left)) {
          place(ImGui::CalcTextSize(piece.c_str()).x);
          draw_word(theme, r, piece.c_str(), true, rc);
        }
      }
      if (newline) {
        if (first) ImGui::NewLine();  // an empty line
        first = true;
      }
      if (j >= t.size()) break;
      i = j + 1;
    }
  }
  // A block with neither runs nor marker still takes up one line.
  if (first && blk.runs.empty() && blk.marker.empty()) ImGui::NewLine();
}

// ImGui keeps a child's scroll position under its ID. `n` comes from the counts in the Layout, not
// from what is drawn this frame, so a block keeps its ID while others scroll out of view.
std::string cell_id(const RenderContext& rc, std::size_t n, const char* kind) {
  return fmt::format("##md_{}_{:x}_{}", kind, rc.id_salt, n);
}

void code_block(const theme::Theme& theme, const Block& b, std::size_t n, const RenderContext& rc) {
  const float indent = indent_of(b, rc.max_width);
  const float width = std::max(rc.max_width - indent, 80.f);
  const ImGuiStyle& style = ImGui::GetStyle();
  ImVec2 text;
  {
    // The child needs its size before anything is drawn in it, so the code is measured here in the
    // same font and size as it is drawn in below.
    fonts::Scope f(fonts::Family::Monospace, 14);
    text = ImGui::CalcTextSize(b.code.c_str());
    if (b.code.empty()) text.y = ImGui::GetTextLineHeight();
  }
  float header_h;
  {
    fonts::Scope f(fonts::Family::Proportional, 11);
    header_h = ImGui::GetFrameHeight();
  }
  const float inner = width - 16;
  const float bar = text.x > inner ? style.ScrollbarSize : 0.f;
  // Padding, header, item spacing, code, scroll bar if needed, padding: a header of 17 and code of
  // 28 without a bar make 8 + 17 + 4 + 28 + 8 = 65. The 8s and the 4 must match the style values
  // pushed below.
  const float height = 8 + header_h + 4 + text.y + bar + 8;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, theme.surface_alt.vec4());
  ImGui::PushStyleColor(ImGuiCol_Border, theme.border.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  ImGui::BeginChild(
      cell_id(rc, n, "code").c_str(), ImVec2(width, height), true,
      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  {
    fonts::Scope f(fonts::Family::Proportional, 11);
    ImGui::AlignTextToFramePadding();
    if (!b.language.empty())
      components::peer_text(theme.text_muted.vec4(), b.language);
    else
      ImGui::TextUnformatted("");
    float copy_w = ImGui::CalcTextSize("Copy").x + style.FramePadding.x * 2;
    // Starts the button its own width before the right edge; the language or the empty text above
    // gives SameLine an item to follow.
    ImGui::SameLine(std::max(0.f, ImGui::GetWindowContentRegionMax().x - copy_w));
    ImGui::PushStyleColor(ImGuiCol_Button, theme.surface.vec4());
    if (ImGui::Button("Copy")) {
      // A copy_text callback, when set, takes the place of the clipboard.
      if (rc.copy_text)
        rc.copy_text(b.code);
      else
        ImGui::SetClipboardText(b.code.c_str());
    }
    components::item_probe::probe_last_item("chat.code_copy");
    ImGui::PopStyleColor();
  }
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // A second child scrolls only the code sideways, so the language and the button stay put. It has
  // no padding, since its height is exactly the measured text plus the bar.
  ImGui::BeginChild("##scroll", ImVec2(inner, text.y + bar), false, ImGuiWindowFlags_HorizontalScrollbar);
  {
    fonts::Scope f(fonts::Family::Monospace, 14);
    ImGui::PushStyleColor(ImGuiCol_Text, theme.text.vec4());
    components::long_text(b.code, false);
    ImGui::PopStyleColor();
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleVar(4);
  ImGui::PopStyleColor(2);
}

// Must skip and measure the same runs in the same fonts as render_cell, because table fixes its
// columns to these widths.
float cell_width(const std::vector<Run>& cell, bool header) {
  float w = 0;
  for (const auto& r : cell) {
    if (!r.image.empty()) continue;
    fonts::Scope f(family_of(r, header), 14);
    w += ImGui::CalcTextSize(r.text.c_str()).x;
  }
  return w;
}

void render_cell(const theme::Theme& theme, const std::vector<Run>& cell, bool header, const RenderContext& rc) {
  bool first = true;
  for (const auto& r : cell) {
    if (!r.image.empty()) continue;  // no pictures in table cells
    fonts::Scope f(family_of(r, header), 14);
    if (!first) ImGui::SameLine(0, 0);
    first = false;
    draw_word(theme, r, r.text.c_str(), false, rc);
  }
  // An empty cell still gets an item, which gives it a line's height.
  if (first) ImGui::TextUnformatted("");
}

// Rows [from, to) of `md` as one striped grid that scrolls sideways when wider than the bubble.
void table(const theme::Theme& theme, const ParsedMarkdown& md, std::size_t from, std::size_t to, std::size_t n,
           const RenderContext& rc) {
  std::size_t cols = 0;
  for (std::size_t k = from; k < to; ++k) cols = std::max(cols, md[k].cells.size());
  // The longest row sets the number of columns, up to 64. Cells past that are neither measured nor
  // drawn, and shorter rows leave their last columns blank.
  cols = std::min<std::size_t>(cols, 64);
  if (cols == 0) return;
  const float indent = indent_of(md[from], rc.max_width);
  const float width = std::max(rc.max_width - indent, 80.f);
  const ImGuiStyle& style = ImGui::GetStyle();
  std::vector<float> col_w(cols, 0.f);
  for (std::size_t k = from; k < to; ++k)
    for (std::size_t c = 0; c < md[k].cells.size() && c < cols; ++c)
      col_w[c] = std::max(col_w[c], cell_width(md[k].cells[c], md[k].header));
  // One point for the left border, then each column with its padding on both sides and a border:
  // widths of 50 and 30 with a padding of 4 give 1 + 59 + 39 = 99.
  float content = 1;
  for (float w : col_w) content += w + style.CellPadding.x * 2 + 1;
  float line;
  {
    fonts::Scope f(fonts::Family::Proportional, 14);
    line = ImGui::GetTextLineHeight();
  }
  const float bar = content > width ? style.ScrollbarSize : 0.f;
  // Counts one text line per row: three rows with a line of 14 and a padding of 2 give 3 * 19 + 2
  // = 59, plus the bar when the grid is wider than its space.
  const float height = static_cast<float>(to - from) * (line + style.CellPadding.y * 2 + 1) + 2 + bar;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild(cell_id(rc, n, "table").c_str(), ImVec2(std::min(width, content + 1), height), false,
                    ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PushStyleColor(ImGuiCol_TableRowBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_TableRowBgAlt, theme.surface_alt.vec4());
  ImGui::PushStyleColor(ImGuiCol_TableBorderLight, theme.border.vec4());
  ImGui::PushStyleColor(ImGuiCol_TableBorderStrong, theme.border.vec4());
  if (ImGui::BeginTable("##grid", static_cast<int>(cols),
                        ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders | ImGuiTableFlags_SizingFixedFit |
                            ImGuiTableFlags_NoHostExtendX,
                        ImVec2(content, 0))) {
    // A column whose cells are all empty asks for 1, since ImGui takes a width of 0 as not given.
    for (std::size_t c = 0; c < cols; ++c)
      ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, std::max(1.f, col_w[c]));
    for (std::size_t k = from; k < to; ++k) {
      ImGui::TableNextRow();
      for (std::size_t c = 0; c < md[k].cells.size() && c < cols; ++c) {
        ImGui::TableSetColumnIndex(static_cast<int>(c));
        render_cell(theme, md[k].cells[c], md[k].header, rc);
      }
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleColor(4);
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

// The item spacing of 1 that render sets comes on top, so space(6) moves the cursor down by 7.
void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// The block after the part that starts at block i: all rows of a table are one part.
std::size_t part_end(const ParsedMarkdown& md, std::size_t i) {
  // For a paragraph, two table rows and a code block, the parts start at 0, 1 and 3, and the last
  // one ends at 4.
  if (md[i].kind != BlockKind::TableRow) return i + 1;
  while (i < md.size() && md[i].kind == BlockKind::TableRow) ++i;
  return i;
}

// Draws the part that starts at block i; `ids` counts the code blocks and tables drawn.
void draw_part(const theme::Theme& theme, const ParsedMarkdown& md, std::size_t i, std::size_t& ids,
               const RenderContext& rc) {
  const Block& b = md[i];
  switch (b.kind) {
    case BlockKind::Paragraph:
    case BlockKind::Heading:
      flow(theme, b, rc);
      space(6);
      break;
    case BlockKind::Quote:
      flow(theme, b, rc);
      // Quotes in a row sit closer together than a quote and what follows it. The next block is
      // looked up in `md`, not among the drawn parts, so the height does not depend on the scroll
      // position.
      space(i + 1 < md.size() && md[i + 1].kind == BlockKind::Quote ? 6 : 10);
      break;
    case BlockKind::Code:
      code_block(theme, b, ids++, rc);
      space(6);
      break;
    case BlockKind::ListItem: {
      flow(theme, b, rc);
      // Items of one list follow each other without a gap; only the last one gets space below.
      bool list_goes_on = i + 1 < md.size() && md[i + 1].kind == BlockKind::ListItem;
      if (!list_goes_on) space(4);
      break;
    }
    case BlockKind::Rule: {
      ImVec2 p = ImGui::GetCursorScreenPos();
      const float indent = indent_of(b, rc.max_width);
      float x0 = p.x + indent, x1 = p.x + std::max(rc.max_width, indent + 1);
      ImGui::GetWindowDrawList()->AddLine(ImVec2(x0, p.y + 3), ImVec2(x1, p.y + 3), theme.border.u32(), 1);
      space(7);
      space(6);
      break;
    }
    case BlockKind::TableRow:
      table(theme, md, i, part_end(md, i), ids++, rc);
      space(6);
      break;
  }
}

// Moves down to `y` (screen) as the parts stepped over would have, `extent` wide. Positions are
// whole points after every item, so a dummy of the gap less the item spacing lands exactly there.
void step_over(float y, float extent) {
  // From 100 to a `y` of 400 with a spacing of 1, the dummy is 299 high and the spacing adds the
  // last point.
  const float gap = y - ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y;
  ImGui::Dummy(ImVec2(extent, std::max(0.f, gap)));
}

}  // namespace

void render(const theme::Theme& theme, const ParsedMarkdown& md, const RenderContext& rc, Layout* layout) {
  if (md.empty()) return;
  // Lines of a paragraph sit right under each other; blocks get their own gaps below.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 1));
  // The group makes the body one item, whose rectangle gives the extent read at the end.
  ImGui::BeginGroup();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  Layout scratch;
  Layout& l = layout ? *layout : scratch;
  // Another width wraps lines differently, so old heights no longer hold. `part` ends with
  // md.size() as a sentinel, and `ids` holds the number of code blocks and tables before each
  // part: code, paragraph, table give 0, 1, 1.
  if (l.width != rc.max_width || l.part.empty() || l.part.back() != md.size()) {
    l = Layout{};
    l.width = rc.max_width;
    std::size_t ids = 0;
    for (std::size_t i = 0; i < md.size(); i = part_end(md, i)) {
      l.part.push_back(i);
      l.ids.push_back(ids);
      ids += md[i].kind == BlockKind::Code || md[i].kind == BlockKind::TableRow;
    }
    l.part.push_back(md.size());
  }
  const std::size_t parts = l.part.size() - 1;
  // Without a Layout, or before its first full pass, the tops are missing and every part is drawn.
  const bool measured = layout && l.top.size() == parts + 1;
  std::size_t from = 0, to = parts;
  if (measured) {
    auto* dl = ImGui::GetWindowDrawList();
    const float lo = dl->GetClipRectMin().y - origin.y, hi = dl->GetClipRectMax().y - origin.y;
    // With tops 0, 100, 250, 400 and a view from 120 to 240, the first end past 120 is 250, so
    // `from` is 1, and the first start at or past 240 is 250, so `to` is 2: only part 1 is drawn.
    // When the body is wholly out of view both are equal and nothing is drawn.
    from = static_cast<std::size_t>(std::upper_bound(l.top.begin() + 1, l.top.end(), lo) - (l.top.begin() + 1));
    to = static_cast<std::size_t>(std::lower_bound(l.top.begin(), l.top.end() - 1, hi) - l.top.begin());
    from = std::min(from, to);
    if (from > 0) step_over(origin.y + l.top[from], l.extent);
  } else {
    l.top.assign(1, 0.f);
  }
  for (std::size_t k = from; k < to; ++k) {
    // A copy, because draw_part counts it up and the stored number must stay the same for the next
    // frame.
    std::size_t ids = l.ids[k];
    const float y0 = ImGui::GetCursorScreenPos().y;
    draw_part(theme, md, l.part[k], ids, rc);
    // Includes the gap below the part, so the tops add up without further spacing.
    const float height = ImGui::GetCursorScreenPos().y - y0;
    if (!measured) {
      l.top.push_back(l.top.back() + height);
    } else if (const float delta = height - (l.top[k + 1] - l.top[k]); delta != 0) {
      // Grown or shrunk since it was measured (a picture arrived): what follows moves with it.
      for (std::size_t j = k + 1; j <= parts; ++j) l.top[j] += delta;
    }
  }
  // Fills in the height of the parts below the view, so the body is as tall as if all of it had
  // been drawn.
  if (to < parts) step_over(origin.y + l.top[parts], l.extent);
  ImGui::EndGroup();
  const float extent = ImGui::GetItemRectMax().x - origin.x;
  // Only a full pass can shrink the extent; after a partial one a hidden part may still be the
  // widest.
  l.extent = from == 0 && to == parts ? extent : std::max(l.extent, extent);
  ImGui::PopStyleVar();
}

}  // namespace plexa::ui::views::chat::markdown
