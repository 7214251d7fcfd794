#include "util/base64.hpp"

#include "util/text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace plexa::util {

void base64_encode_into(std::string_view bytes, char* out) {
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  const std::size_t n = base64_length(bytes.size());
  // The NUL after the text lands on the terminator the string keeps anyway. The size handed to the
  // callback may be the grown capacity: the text is `n` long whatever it says.
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    base64_encode_into(bytes, p);
    return n;
  });
  return out;
}

std::string base64_decode_digits(std::string_view digits) {
  // OpenSSL decodes whole groups of four, "=" as zero bits: pad the last group, then drop its bytes.
  const std::size_t missing = (4 - digits.size() % 4) % 4;
  std::string text(digits);
  text.append(missing, '=');
  std::string out;
  const std::size_t n = text.size() / 4 * 3;
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(p), reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size()));
    return got < 0 || static_cast<std::size_t>(got) != n ? std::size_t{0} : n - missing;
  });
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  std::size_t end = text.size();
  std::size_t pad = 0;
  while (end > 0 && text[end - 1] == '=' && pad < 2) {
    --end;
    ++pad;
  }
  if (pad > 0 && (end + pad) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  for (std::size_t i = 0; i < end; ++i)
    if (base64_digit(text[i]) < 0)
      return std::unexpected(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(text[i])), i));
  if (end % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  // The bits of the last symbol past the last whole byte (4 after two symbols, 2 after three) are zero.
  const int spare = end % 4 == 2 ? 4 : end % 4 == 3 ? 2 : 0;
  if (spare > 0 && (base64_digit(text[end - 1]) & ((1 << spare) - 1)) != 0)
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<int>(static_cast<unsigned char>(text[end - 1])), end - 1));
  return base64_decode_digits(text.substr(0, end));
}

}  // namespace plexa::util
