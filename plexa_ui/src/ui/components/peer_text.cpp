#include "ui/components/peer_text.hpp"

#include "ui/text.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace plexa::ui::components {

namespace {

void unformatted(std::string_view s) { ImGui::TextUnformatted(s.data(), s.data() + s.size()); }

bool draw_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    unformatted(text);
    return false;
  }
  unformatted(text::shorten_bytes(text, max_bytes));
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) peer_tooltip(text);
  return true;
}

}  // namespace

bool peer_text(std::string_view text, std::size_t max_bytes) { return draw_cut(text, max_bytes); }

bool peer_text(const ImVec4& colour, std::string_view text, std::size_t max_bytes) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  const bool cut = draw_cut(text, max_bytes);
  ImGui::PopStyleColor();
  return cut;
}

bool peer_text_wrapped(std::string_view text, std::size_t max_bytes) {
  ImGui::PushTextWrapPos(0.f);
  const bool cut = draw_cut(text, max_bytes);
  ImGui::PopTextWrapPos();
  return cut;
}

bool peer_text_wrapped(const ImVec4& colour, std::string_view text, std::size_t max_bytes) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  const bool cut = peer_text_wrapped(text, max_bytes);
  ImGui::PopStyleColor();
  return cut;
}

void peer_tooltip(std::string_view text) {
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.f);
  if (text.size() <= kPeerTooltipBytes)
    unformatted(text);
  else
    unformatted(text::shorten_bytes(text, kPeerTooltipBytes));
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

std::string peer_label(std::string_view text, std::size_t max_bytes) { return text::shorten_bytes(text, max_bytes); }

std::size_t long_text_piece_end(std::string_view text, std::size_t from, std::size_t max_bytes) {
  max_bytes = std::max<std::size_t>(max_bytes, 4);
  if (text.size() - from <= max_bytes) return text.size();
  const std::string_view window = text.substr(from, max_bytes);
  // After a line end, else after a blank, else between characters.
  if (auto nl = window.rfind('\n'); nl != std::string_view::npos && nl > 0) return from + nl + 1;
  if (auto sp = window.find_last_of(" \t"); sp != std::string_view::npos && sp > 0) return from + sp + 1;
  std::size_t cut = from + max_bytes;
  for (int k = 0; k < 3 && cut > from + 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
  return cut;
}

void long_text(std::string_view text, bool wrap) {
  if (wrap) ImGui::PushTextWrapPos(0.f);
  // An unwrapped line longer than a piece goes on beside it; a wrapped one starts a line of its own.
  const bool wrapping = ImGui::GetCurrentWindow()->DC.TextWrapPos >= 0.f;
  // Pieces an item each: the toolkit skips drawing one that is out of view.
  bool line_open = false;
  // The toolkit measures only the lines in view of an unwrapped text past 2000 bytes: pieces that go
  // on beside each other stay below that, so each is placed after the whole of the one before.
  const std::size_t budget = wrapping ? kLongTextPieceBytes : 2000;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = long_text_piece_end(text, at, budget);
    std::string_view piece = text.substr(at, end - at);
    // The line end that closes a piece is the piece's own line break.
    const bool closes_line = piece.back() == '\n';
    if (piece.size() > 1 && closes_line) piece.remove_suffix(1);
    if (line_open) ImGui::SameLine(0.f, 0.f);
    unformatted(piece);
    line_open = !wrapping && !closes_line;
    at = end;
  }
  if (text.empty()) unformatted("");
  if (wrap) ImGui::PopTextWrapPos();
}

}  // namespace plexa::ui::components
