/*
 * Decodes, encodes, validates, trims and compares text by bytes and code points, without
 * consulting the locale. Two readers of UTF-8 coexist: decode_utf8 is lenient and puts U+FFFD in
 * place of a malformed sequence, while first_invalid_utf8 also rejects overlong forms and
 * surrogates. The Unicode trims build on the first, validity checks and escaping on the second.
 */
#include "util/text.hpp"

namespace plexa::util {

// Needs i < s.size(), because the lead byte is read before any bounds check.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    out = 0xFFFD;
    return 1;
  }
  // Keeps the payload bits of the lead byte; each later byte adds six. For E2 82 AC: 0x2, then
  // 0x82, then 0x20AC.
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      out = 0xFFFD;
      // Advancing by 1 rather than len lets the caller resume at the next byte, so a good
      // character after a cut-off sequence is not swallowed.
      return 1;
    }
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  out = v;
  return len;
}

// Does no range check: a surrogate is written as three bytes, which valid_utf8 would then refuse.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return i;
    unsigned cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Each length has a smallest value it may carry: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return std::nullopt;
}

bool valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

std::string escape_invalid_utf8(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  while (auto bad = first_invalid_utf8(s)) {
    out.append(s.substr(0, *bad));
    auto b = static_cast<unsigned char>(s[*bad]);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    // Drops just the escaped byte and rescans from the next, so a cut-off E2 82 takes two rounds
    // and gives "\xe2\x82".
    s.remove_prefix(*bad + 1);
  }
  out.append(s);
  return out;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Walks back over continuation bytes to the start of the last character. If there is no lead
    // byte it stops at 0, where decoding gives U+FFFD and ends the trimming.
    std::size_t start = s.size() - 1;
    while (start > 0 && !is_char_boundary(s, start)) --start;
    char32_t c;
    decode_utf8(s, start, c);
    if (!is_unicode_whitespace(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    std::size_t n = decode_utf8(s, 0, c);
    if (!is_unicode_whitespace(c)) break;
    s.remove_prefix(n);
  }
  return trim_end(s);
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // A blank or empty text must leave here, since substr throws for a start of npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than s.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace plexa::util
