#include "platform/png.hpp"

#include <limits>

// Private copy of the encoder: its functions stay local to this file.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace plexa::platform {

namespace {
void append_bytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}
}  // namespace

std::expected<std::string, std::string> encode_png(std::uint64_t w, std::uint64_t h, const std::uint8_t* rgba,
                                                   std::size_t size) {
  if (w == 0 || h == 0) return std::unexpected(std::string("image has no pixels"));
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
