#include "logging/peer_text.hpp"

#include "util/text.hpp"

#include <algorithm>

namespace plexa::logging {

namespace {

// Bytes that start something one_line rewrites: C0 controls, DEL, the lead of U+0080..U+00BF (C1
// controls) and of U+2000..U+2FFF (line and paragraph separators).
bool may_escape(unsigned char b) { return b < 0x20 || b == 0x7F || b == 0xC2 || b == 0xE2; }

}  // namespace

std::string one_line(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (std::none_of(text.begin(), text.end(), [](char c) { return may_escape(static_cast<unsigned char>(c)); }) &&
      util::valid_utf8(text))
    return std::string(text);
  const std::string valid = util::escape_invalid_utf8(text);
  std::string out;
  out.reserve(valid.size() + 16);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b < 0x20 || b == 0x7F) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
    } else if (b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      const auto c = static_cast<unsigned char>(valid[++i]);  // U+0080..U+009F
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (b == 0xE2 && valid.compare(i, 2, "\xE2\x80") == 0 && i + 2 < valid.size() &&
               (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
      out += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::string capped(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back to the start of the sequence the cut falls in, so the line stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… [{} more bytes cut]", text.substr(0, cut), text.size() - cut);
}

}  // namespace plexa::logging
