#include "ui/text.hpp"

#include "util/text.hpp"

namespace plexa::ui::text {

std::string truncate_chars(std::string_view text, std::size_t max) {
  std::size_t count = 0;
  std::size_t cut = std::string_view::npos;  // byte offset after max - 1 characters
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t n = util::decode_utf8(text, i, c);
    if (max > 0 && count == max - 1) cut = i;
    ++count;
    i += n;
  }
  if (count <= max) return std::string(text);
  if (max == 0) return {};
  std::string out(util::trim_end(text.substr(0, cut)));
  out += "\u2026";
  return out;
}

}  // namespace plexa::ui::text

namespace plexa::ui::text {

std::string shorten_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  static constexpr std::string_view kEllipsis = "\u2026";
  if (max_bytes < kEllipsis.size()) return {};
  std::size_t cut = max_bytes - kEllipsis.size();
  // Back to the start of the sequence the cut falls in (a sequence is at most four bytes).
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
  std::string out(util::trim_end(text.substr(0, cut)));
  out += kEllipsis;
  return out;
}

}  // namespace plexa::ui::text
