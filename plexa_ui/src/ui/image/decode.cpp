#include "ui/image/image.hpp"

#include "util/text.hpp"

#include <fmt/format.h>
#include <webp/decode.h>

#include <cctype>
#include <climits>
#include <cstring>

// Private copy of the decoder, limited to the formats the loader accepts.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace plexa::ui::image {

namespace {

bool is_webp(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }

const stbi_uc* data_of(std::string_view b) { return reinterpret_cast<const stbi_uc*>(b.data()); }

}  // namespace

std::expected<std::pair<int, int>, std::string> probe_size(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(std::string("no image data"));
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("image data too large"));
  int w = 0, h = 0;
  if (is_webp(bytes)) {
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h))
      return std::unexpected(std::string("invalid WebP header"));
    return std::pair{w, h};
  }
  int comp = 0;
  if (!stbi_info_from_memory(data_of(bytes), static_cast<int>(bytes.size()), &w, &h, &comp))
    return std::unexpected(std::string("unsupported or corrupt image (PNG, JPEG, GIF and WebP are read)"));
  return std::pair{w, h};
}

std::expected<Decoded, std::string> decode(std::string_view bytes) {
  auto size = probe_size(bytes);
  if (!size) return std::unexpected(size.error());
  auto [w, h] = *size;
  if (w <= 0 || h <= 0) return std::unexpected(fmt::format("image has no pixels ({} x {})", w, h));
  if (w > kMaxSide || h > kMaxSide)
    return std::unexpected(fmt::format("image is {} x {} pixels, larger than {} x {}", w, h, kMaxSide, kMaxSide));
  Decoded out;
  if (is_webp(bytes)) {
    int dw = 0, dh = 0;
    uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &dw, &dh);
    if (!px) return std::unexpected(std::string("WebP data could not be decoded"));
    out.width = dw;
    out.height = dh;
    out.rgba.assign(px, px + static_cast<std::size_t>(dw) * static_cast<std::size_t>(dh) * 4);
    WebPFree(px);
    return out;
  }
  int dw = 0, dh = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(data_of(bytes), static_cast<int>(bytes.size()), &dw, &dh, &comp, 4);
  if (!px) {
    const char* why = stbi_failure_reason();
    return std::unexpected(fmt::format("image could not be decoded: {}", why ? why : "unknown error"));
  }
  out.width = dw;
  out.height = dh;
  out.rgba.assign(px, px + static_cast<std::size_t>(dw) * static_cast<std::size_t>(dh) * 4);
  stbi_image_free(px);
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
  std::string out;
  out.reserve(end / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int v = util::base64_digit(text[i]);
    if (v < 0)
      return std::unexpected(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(text[i])), i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (end % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<int>(static_cast<unsigned char>(text[end - 1])), end - 1));
  return out;
}

std::optional<UrlParts> http_url_parts(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = util::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auth.empty() || auth.find('@') != std::string_view::npos) return std::nullopt;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  std::string a = util::ascii_lower(auth);
  if (a.front() == ':') return std::nullopt;
  return UrlParts{scheme, a};
}

}  // namespace plexa::ui::image
