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
