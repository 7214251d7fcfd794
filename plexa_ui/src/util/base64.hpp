#pragma once
// Standard base64 (RFC 4648 alphabet) through the linked OpenSSL, for every caller of the program.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace plexa::util {

// Characters of the padded encoding of `n` bytes.
constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }
// The padded encoding of `bytes` into `out`: base64_length(bytes.size()) characters, then a NUL.
void base64_encode_into(std::string_view bytes, char* out);
// The padded encoding of `bytes`, exactly base64_length(bytes.size()) characters.
std::string base64_encode(std::string_view bytes);
// The bytes of `digits`: symbols of the alphabet only (no padding, no white space), a length that is
// not 1 more than a multiple of 4. Bits past the last whole byte are dropped.
std::string base64_decode_digits(std::string_view digits);
// Standard base64, padding optional at the end; anything else (blanks, a wrong pad, stray bits in
// the last symbol) is refused with the fault named.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace plexa::util
