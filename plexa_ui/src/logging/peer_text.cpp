#include "logging/peer_text.hpp"

#include "util/text.hpp"

#include <algorithm>

namespace plexa::logging {

namespace {

// Bytes that start something one_line rewrites: C0 controls, DEL, the lead of U+0080..U+00BF (C1
// controls), of U+0600..U+063F (the Arabic letter mark) and of U+2000..U+2FFF (line and paragraph
// separators, direction marks, embeddings, overrides and isolates).
bool may_escape(unsigned char b) { return b < 0x20 || b == 0x7F || b == 0xC2 || b == 0xD8 || b == 0xE2; }

// A three-byte sequence from U+2000..U+207F that a log viewer would act on instead of showing: the
// line and paragraph separators end a line, the direction marks, embeddings, overrides and
// isolates reorder what follows them.
bool acted_on_u20xx(unsigned char second, unsigned char third) {
  if (second == 0x80) return third == 0x8E || third == 0x8F || (third >= 0xA8 && third <= 0xAE);
  if (second == 0x81) return third >= 0xA6 && third <= 0xA9;
  return false;
}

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
    } else if (b == 0xD8 && i + 1 < valid.size() && valid[i + 1] == '\x9C') {
      out += "\\u061c";
      ++i;
    } else if (b == 0xE2 && i + 2 < valid.size() &&
               acted_on_u20xx(static_cast<unsigned char>(valid[i + 1]), static_cast<unsigned char>(valid[i + 2]))) {
      const unsigned cp = 0x2000u + ((static_cast<unsigned char>(valid[i + 1]) & 0x3Fu) << 6) +
                          (static_cast<unsigned char>(valid[i + 2]) & 0x3Fu);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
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
