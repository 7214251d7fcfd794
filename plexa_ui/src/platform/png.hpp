#pragma once
// PNG encoding of RGBA pixels, shared by the snapshot writer and the image clipboard.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace plexa::platform {

// PNG bytes of an RGBA image (4 bytes per pixel, rows top to bottom); the error says why none could
// be made.
std::expected<std::string, std::string> encode_png(std::uint64_t width, std::uint64_t height, const std::uint8_t* rgba,
                                                   std::size_t size);

}  // namespace plexa::platform
