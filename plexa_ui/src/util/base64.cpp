#include "util/base64.hpp"

#include <openssl/evp.h>

namespace plexa::util {

void base64_encode_into(std::string_view bytes, char* out) {
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // The NUL after the text lands on the terminator the string keeps anyway.
  out.resize_and_overwrite(base64_length(bytes.size()), [&](char* p, std::size_t len) {
    base64_encode_into(bytes, p);
    return len;
  });
  return out;
}

std::string base64_decode_digits(std::string_view digits) {
  // OpenSSL decodes whole groups of four, "=" as zero bits: pad the last group, then drop its bytes.
  const std::size_t missing = (4 - digits.size() % 4) % 4;
  std::string text(digits);
  text.append(missing, '=');
  std::string out;
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* p, std::size_t) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(p), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    return n < 0 ? std::size_t{0} : static_cast<std::size_t>(n) - missing;
  });
  return out;
}

}  // namespace plexa::util
