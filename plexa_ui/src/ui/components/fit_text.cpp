#include "ui/components/fit_text.hpp"

#include "ui/components/peer_text.hpp"
#include "ui/text.hpp"
#include "util/text.hpp"

#include <vector>

namespace plexa::ui::components {

namespace {
constexpr std::string_view kEllipsis = "\u2026";

float width_of(std::string_view s) { return ImGui::CalcTextSize(s.data(), s.data() + s.size()).x; }
}  // namespace

std::string ellipsize(std::string_view full, float max_width) {
  // No line on a screen holds more than this head, whatever the text's length: only it is measured.
  const std::string head = text::shorten_bytes(full, kPeerTextBytes * 4);
  const std::string_view text = head;
  if (width_of(text) <= max_width) return head;  // a cut head ends in "…" already
  float room = max_width - width_of(kEllipsis);
  if (room < 0) return {};
  // Character boundaries, then the longest head that fits (widths only grow with length).
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    i += util::decode_utf8(text, i, c);
    ends.push_back(i);
  }
  std::size_t lo = 0, hi = ends.size();  // heads of `lo` characters fit; `hi` do not
  while (hi - lo > 1) {
    std::size_t mid = (lo + hi) / 2;
    if (width_of(text.substr(0, ends[mid - 1])) <= room)
      lo = mid;
    else
      hi = mid;
  }
  std::string out(util::trim_end(text.substr(0, lo ? ends[lo - 1] : 0)));
  out += kEllipsis;
  return out;
}

bool draw_fit_text(ImDrawList* dl, ImVec2 pos, ImU32 colour, std::string_view text, float max_width) {
  std::string shown = ellipsize(text, max_width);
  bool cut = shown.size() != text.size();
  dl->AddText(pos, colour, shown.data(), shown.data() + shown.size());
  if (cut && ImGui::IsMouseHoveringRect(pos, ImVec2(pos.x + max_width, pos.y + ImGui::GetTextLineHeight())) &&
      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem))
    peer_tooltip(text);
  return cut;
}

bool fit_text(std::string_view text, float max_width) {
  if (max_width <= 0) max_width = ImGui::GetContentRegionAvail().x;
  std::string shown = ellipsize(text, max_width);
  bool cut = shown.size() != text.size();
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  if (cut && ImGui::IsItemHovered()) peer_tooltip(text);
  return cut;
}

}  // namespace plexa::ui::components
