/*
 * Checks an RGBA buffer against its stated size and has stb encode it into a string.
 */
#include "platform/png.hpp"

#include "platform/stb_write.hpp"

#include <limits>

namespace plexa::platform {

namespace {
void append_bytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}
}  // namespace

std::expected<std::string, std::string> encode_png(std::uint64_t w, std::uint64_t h, const std::uint8_t* rgba,
                                                   std::size_t size) {
  if (w == 0 || h == 0) return std::unexpected(std::string("image has no pixels"));
  // The width limit keeps the w * 4 stride within int. Dividing instead of multiplying cannot
  // overflow, and relies on w being non-zero: for 100 x 50, 20000 bytes give 50 rows and pass,
  // 19999 give 49 and fail.
  if (w > static_cast<std::uint64_t>(std::numeric_limits<int>::max() / 4) ||
      h > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) || size / 4 / w < h)
    return std::unexpected(std::string("image buffer does not match its size"));
  std::string png;
  if (!stbi_write_png_to_func(append_bytes, &png, static_cast<int>(w), static_cast<int>(h), 4, rgba,
                              static_cast<int>(w * 4)))
    return std::unexpected(std::string("encoder error"));
  return png;
}

}  // namespace plexa::platform
