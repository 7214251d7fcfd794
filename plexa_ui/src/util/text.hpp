#pragma once
// UTF-8 helpers shared by the naming and display code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::util {

// Decodes the scalar at s[i]; returns its length (1 for an invalid byte, decoded as U+FFFD).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out);
void append_utf8(std::string& out, char32_t c);
bool is_unicode_whitespace(char32_t c);
// Offset of the first byte that does not start a well-formed character (no overlong forms, no
// surrogates, nothing above U+10FFFF); none for valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);
bool valid_utf8(std::string_view s);
// `s` with every byte that does not belong to a well-formed UTF-8 sequence (overlong forms, surrogates
// and code points above U+10FFFF included) written as "\xNN".
std::string escape_invalid_utf8(std::string_view s);
// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
// Trims ASCII white space only (space, \t, \n, \v, \f, \r), whatever the locale.
std::string_view trim_ascii(std::string_view s);
// One byte with A-Z lowered (a-z raised); every other byte (UTF-8 included) as it is, whatever the locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// A copy with every byte as ascii_lower (ascii_upper) gives it.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);
bool ascii_iends_with(std::string_view s, std::string_view suffix);
// True when byte i starts a character (is not a continuation byte).
inline bool is_char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}
// Value of one character of the standard base64 alphabet, -1 for any other.
inline int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace plexa::util
