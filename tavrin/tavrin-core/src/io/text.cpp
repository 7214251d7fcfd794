/*
 * Turns raw bytes into well-formed UTF-8, encodes code points, trims white space and reads decimal
 * numbers. One validator decides what counts as a character: lossy conversion copies what it
 * accepts and replaces what it rejects, and Unicode trimming decodes only what it has accepted.
 * The trimmers return views into the caller's bytes, so that buffer must outlive the result. No
 * state is kept between calls.
 */
#include "io/text.hpp"

#include <limits>

namespace tavrin::io::text {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Length of the valid sequence at s[i] (0 if invalid) and, when invalid, how many bytes form the
// maximal subpart to replace.
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b < 0x80) return 1;
  int len;
  // Bounds for the second byte only; the narrowed ones below shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF)
    len = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      // The k bytes accepted so far form one unit: E2 82 41 sets bad to 2, so the 41 is examined
      // afresh.
      bad = k;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      bad = k;
      return 0;
    }
  }
  return static_cast<std::size_t>(len);
}

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs a length that sequence() returned for this position, since nothing is checked here.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  // The shift leaves the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4. C2
  // A0 thus becomes 2 << 6 | 0x20 = 0xA0.
  std::uint32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    std::size_t n = sequence(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    // Tests v * 10 + digit against the maximum without computing it, as the sum could wrap. The
    // scan goes on after an overflow so that a later non-digit is still reported as an invalid
    // digit.
    if (v > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10)
      overflow = true;
    else
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return v;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    std::size_t bad;
    std::size_t n = sequence(s, 0, bad);
    if (!n || !is_unicode_space(decode_at(s, 0, n))) break;
    s.remove_prefix(n);
  }
  // Trailing: step back over continuation bytes to the start of the last sequence.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t bad;
    std::size_t n = sequence(s, start, bad);
    // A sequence ending short of the end means stray continuation bytes follow it: for 20 80,
    // start is 0 and n is 1, so both bytes stay.
    if (!n || start + n != s.size() || !is_unicode_space(decode_at(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim_ascii(std::string_view s) {
  // Bytes from 0x80 up never match, whether char is signed or not, so no multi-byte character is
  // cut.
  auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tavrin::io::text
