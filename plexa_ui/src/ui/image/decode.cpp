/*
 * Turns image bytes into RGBA pixels that fit a pixel budget. decode hands SVG to draw_svg; for
 * other formats it takes the size from the header through probe_size and holds it against the
 * limits before any pixel is decoded. WebP is scaled by its own decoder, while the rest are
 * decoded whole and averaged down by to_budget. svg_work_problem judges an SVG by scanning its
 * text, without parsing it, and http_url_parts takes the scheme and authority from a web address.
 * Problems are returned as values, mostly with a text saying why.
 */
#include "ui/image/image.hpp"

#include "util/text.hpp"

#include <fmt/format.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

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

// Bytes 4 to 7, between the two marks, hold the container's size and are not looked at.
bool is_webp(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }

const stbi_uc* data_of(std::string_view b) { return reinterpret_cast<const stbi_uc*>(b.data()); }

// The largest size of the same shape within `max` pixels.
std::pair<int, int> fit_pixels(int w, int h, std::size_t max) {
  // A budget of 0 is raised to 1, since the smallest result is one pixel.
  max = std::max<std::size_t>(max, 1);
  if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) <= max) return {w, h};
  // Both sides shrink by the root of the area ratio: 400 x 200 with a budget of 20000 gives 0.5,
  // so 200 x 100.
  double s = std::sqrt(static_cast<double>(max) / (static_cast<double>(w) * static_cast<double>(h)));
  // Raising a side to 1 can push the area over the budget again: 64 x 1 with a budget of 4 gives
  // 16 x 1, and the loop below trims the longer side to 4 x 1.
  int tw = std::max(1, static_cast<int>(std::floor(w * s)));
  int th = std::max(1, static_cast<int>(std::floor(h * s)));
  while (static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) > max) (tw >= th ? tw : th) -= 1;
  return {tw, th};
}

// Each target pixel is the alpha-weighted mean of the source pixels that fall in it, so
// transparent pixels lend no colour to the edge of a shape.
std::vector<unsigned char> shrink(const unsigned char* src, int w, int h, int tw, int th) {
  std::vector<unsigned char> out(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4);
  std::vector<int> xmap(static_cast<std::size_t>(w));
  // Maps a source column to its target column: with 5 columns going to 2, columns 0 to 2 land in 0
  // and columns 3 and 4 in 1.
  for (int x = 0; x < w; ++x) xmap[x] = static_cast<int>(static_cast<long long>(x) * tw / w);
  // Five sums for each target pixel of the current row: red, green and blue times alpha, then
  // alpha, then the number of source pixels.
  std::vector<std::uint64_t> acc(static_cast<std::size_t>(tw) * 5);
  int y = 0;
  for (int ty = 0; ty < th; ++ty) {
    std::fill(acc.begin(), acc.end(), 0);
    // The source row where this target row ends: 5 rows going to 2 split into rows 0 to 1 and 2 to
    // 4. Since y carries over between target rows, each source row is read once.
    const int y_end = static_cast<int>(static_cast<long long>(ty + 1) * h / th);
    for (; y < y_end; ++y) {
      const unsigned char* row = src + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
      for (int x = 0; x < w; ++x) {
        std::uint64_t* a = &acc[static_cast<std::size_t>(xmap[x]) * 5];
        const unsigned char* p = row + static_cast<std::size_t>(x) * 4;
        a[0] += std::uint64_t{p[0]} * p[3];
        a[1] += std::uint64_t{p[1]} * p[3];
        a[2] += std::uint64_t{p[2]} * p[3];
        a[3] += p[3];
        a[4] += 1;
      }
    }
    unsigned char* o = out.data() + static_cast<std::size_t>(ty) * static_cast<std::size_t>(tw) * 4;
    for (int tx = 0; tx < tw; ++tx, o += 4) {
      const std::uint64_t* a = &acc[static_cast<std::size_t>(tx) * 5];
      // Avoids dividing by zero; such a pixel stays transparent black, as the vector was filled.
      if (a[4] == 0) continue;
      // Adding half the divisor rounds to nearest. An opaque pixel with red 200 averaged with a
      // fully transparent one keeps red 200 and gets alpha 128. Where all alpha is 0 the colour is
      // set to 0.
      for (int c = 0; c < 3; ++c) o[c] = static_cast<unsigned char>(a[3] ? (a[c] + a[3] / 2) / a[3] : 0);
      o[3] = static_cast<unsigned char>((a[3] + a[4] / 2) / a[4]);
    }
  }
  return out;
}

// Copies the pixels in either case, so the caller still owns `px` and may free it afterwards.
Decoded to_budget(const unsigned char* px, int w, int h, std::size_t max_pixels) {
  Decoded out;
  auto [tw, th] = fit_pixels(w, h, max_pixels);
  out.width = tw;
  out.height = th;
  if (tw == w && th == h)
    out.rgba.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  else
    out.rgba = shrink(px, w, h, tw, th);
  return out;
}

// An SVG document: after a byte order mark and blanks, an XML declaration, comment or doctype, or
// the <svg> element itself, with an <svg> element near the start.
bool is_svg(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  while (!b.empty() && std::isspace(static_cast<unsigned char>(b.front()))) b.remove_prefix(1);
  if (!b.starts_with("<?xml") && !b.starts_with("<!--") && !b.starts_with("<!DOCTYPE") && !b.starts_with("<svg"))
    return false;
  // The 4096 bytes are counted after the byte order mark and blanks are removed.
  return b.substr(0, 4096).find("<svg") != std::string_view::npos;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // Goes on after the whole match, so overlapping matches are not counted.
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool has_ci(std::string_view text, std::string_view what) {
  // The casts matter: tolower is undefined for the negative values a plain char can hold.
  return std::search(text.begin(), text.end(), what.begin(), what.end(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         }) != text.end();
}

// The first element that draws another picture or document (an image, a filter image, foreign
// content, an inclusion), whatever its namespace prefix or letter case.
std::optional<std::string> embedding_element(std::string_view b) {
  // In "<svg:Image" the name read is "svg:Image"; the part after the last colon matches "image",
  // and the name is returned as written. A closing tag gives an empty name, because "/" is not a
  // name character.
  for (std::size_t at = b.find('<'); at != std::string_view::npos; at = b.find('<', at + 1)) {
    std::size_t end = at + 1;
    while (end < b.size() && (std::isalnum(static_cast<unsigned char>(b[end])) || b[end] == ':' || b[end] == '_' ||
                              b[end] == '-' || b[end] == '.'))
      ++end;
    std::string_view name = b.substr(at + 1, end - at - 1);
    if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    for (std::string_view kind : {"image", "feimage", "foreignobject", "include"})
      if (util::ascii_iequals(name, kind)) return std::string(b.substr(at + 1, end - at - 1));
  }
  return std::nullopt;
}

// True when every value after `key` (an attribute name or "url(") starts with "#": the document then
// references only its own elements. Blanks, "=" and quotes may stand between.
bool refs_are_local(std::string_view b, std::string_view key) {
  // Searching for "href" also finds "xlink:href". In href="#a" the loop skips the equals sign and
  // the quote and stops at "#", which passes; any other character there fails the whole document.
  for (std::size_t at = b.find(key); at != std::string_view::npos; at = b.find(key, at + key.size())) {
    std::size_t i = at + key.size();
    while (i < b.size() &&
           (std::isspace(static_cast<unsigned char>(b[i])) || b[i] == '=' || b[i] == '"' || b[i] == '\''))
      ++i;
    if (i < b.size() && b[i] != '#') return false;
  }
  return true;
}

// Characters of text the document would lay out: character data outside tags, comments and style
// sheets, CDATA sections included; blanks are not counted.
std::size_t text_chars(std::string_view b) {
  std::size_t n = 0, i = 0;
  // An end mark that is not found moves to the end of the text, which ends the scan.
  auto skip_to = [&](std::string_view end) {
    auto at = b.find(end, i);
    i = at == std::string_view::npos ? b.size() : at + end.size();
  };
  while (i < b.size()) {
    // Comments and CDATA sections may contain ">", so they are tested before the plain tag, which
    // ends at the first one.
    if (b.substr(i).starts_with("<!--")) {
      skip_to("-->");
    } else if (b.substr(i).starts_with("<![CDATA[")) {
      // 9 is the length of the opening mark "<![CDATA[".
      std::size_t from = i + 9;
      i = from;
      skip_to("]]>");
      for (std::size_t k = from; k < std::min(i, b.size()); ++k) n += !std::isspace(static_cast<unsigned char>(b[k]));
    } else if (b.substr(i).starts_with("<style")) {
      // The closing tag may have blanks before its ">", so it is passed in two steps.
      skip_to("</style");
      skip_to(">");
    } else if (b[i] == '<') {
      skip_to(">");
    } else {
      n += !std::isspace(static_cast<unsigned char>(b[i]));
      ++i;
    }
  }
  return n;
}

}  // namespace

bool is_svg_document(std::string_view bytes) { return is_svg(bytes); }

// Returns the first reason to refuse the document, or nothing when all limits hold. The size is
// checked first, which bounds the cost of the scans after it.
std::optional<std::string> svg_work_problem(std::string_view b) {
  if (b.size() > kMaxSvgBytes)
    return fmt::format("the document has {} bytes, more than the {} allowed", b.size(), kMaxSvgBytes);
  // Counted on the text (comments and character data included, which only counts more).
  std::size_t elements = 0;
  // Only a "<" followed by a letter or underscore counts, so closing tags, comments and
  // declarations do not.
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == '<' && (std::isalpha(static_cast<unsigned char>(b[i + 1])) || b[i + 1] == '_')) ++elements;
  // These are matches in the text, not distinct effects: one filter element holding one <feBlend>,
  // used by one filter attribute, counts 4, for the opening tag, the closing tag, the attribute
  // and the primitive.
  const std::size_t effects = count_of(b, "<fe") + count_of(b, "<mask") + count_of(b, "<pattern") +
                              count_of(b, "filter") + count_of(b, "mask=") + count_of(b, "mask:");
  const std::size_t uses = count_of(b, "<use");
  if (elements > kMaxSvgElements)
    return fmt::format("the document has {} elements, more than the {} allowed", elements, kMaxSvgElements);
  if (effects > kMaxSvgEffects)
    return fmt::format("the document uses {} filters, masks or patterns, more than the {} allowed", effects,
                       kMaxSvgEffects);
  // A single effect is enough to bring in this separate element limit, because an effect's cost
  // comes on top of that of the elements drawn.
  if (effects > 0 && elements > kMaxSvgElementsWithEffects)
    return fmt::format("the document has {} elements with filters, masks or patterns, more than the {} allowed",
                       elements, kMaxSvgElementsWithEffects);
  if (uses > kMaxSvgUses)
    return fmt::format("the document has {} <use> references, more than the {} allowed", uses, kMaxSvgUses);
  // Whatever the document embeds is drawn too, at whatever size it claims.
  if (has_ci(b, "data:")) return std::string("the document embeds data: addresses");
  if (auto name = embedding_element(b))
    return fmt::format("the document embeds other pictures or documents (<{}>)", *name);
  // An entity can expand into markup the counts above did not see, and @import brings in another
  // style sheet.
  for (std::string_view tag : {"<!entity", "@import"})
    if (has_ci(b, tag)) return fmt::format("the document embeds other pictures or documents ({})", tag);
  if (!refs_are_local(b, "href") || !refs_are_local(b, "url("))
    return std::string("the document references something outside itself");
  if (const std::size_t text = text_chars(b); text > kMaxSvgTextChars)
    return fmt::format("the document has {} characters of text, more than the {} allowed", text, kMaxSvgTextChars);
  return std::nullopt;
}

// Reads the dimensions from the header without decoding pixels. They are returned as found; decode
// does the range checks.
std::expected<std::pair<int, int>, std::string> probe_size(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(std::string("no image data"));
  // The stb functions take the length as an int.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("image data too large"));
  int w = 0, h = 0;
  // WebP is recognised first, since the stb decoder does not read it.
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

std::expected<Decoded, std::string> decode(std::string_view bytes, const PixelBudget& budget) {
  // Tested first because probe_size knows only the raster formats.
  if (is_svg(bytes)) return draw_svg(bytes, budget).result;
  auto size = probe_size(bytes);
  if (!size) return std::unexpected(size.error());
  auto [w, h] = *size;
  if (w <= 0 || h <= 0) return std::unexpected(fmt::format("image has no pixels ({} x {})", w, h));
  // Each side is limited before the two are multiplied below.
  if (w > kMaxSide || h > kMaxSide)
    return std::unexpected(fmt::format("image is {} x {} pixels, larger than {} x {}", w, h, kMaxSide, kMaxSide));
  // This limits the source, while max_pixels limits the result. The stb path holds the whole
  // source at 4 bytes a pixel, so 4000 x 3000 takes 48,000,000 bytes before it is shrunk.
  if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) > budget.max_source_pixels)
    return std::unexpected(
        fmt::format("image is {} x {} pixels, more than the {} pixels allowed here", w, h, budget.max_source_pixels));
  if (is_webp(bytes)) {
    // The WebP decoder scales while it decodes: the full size is never held.
    auto [tw, th] = fit_pixels(w, h, budget.max_pixels);
    Decoded out;
    out.width = tw;
    out.height = th;
    out.rgba.resize(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4);
    WebPDecoderConfig cfg;
    if (!WebPInitDecoderConfig(&cfg)) return std::unexpected(std::string("WebP data could not be decoded"));
    if (tw != w || th != h) {
      cfg.options.use_scaling = 1;
      cfg.options.scaled_width = tw;
      cfg.options.scaled_height = th;
    }
    cfg.output.colorspace = MODE_RGBA;
    // The decoder writes straight into out.rgba, so the vector must have its final size by now and
    // must not be resized before WebPDecode returns.
    cfg.output.is_external_memory = 1;
    cfg.output.u.RGBA.rgba = out.rgba.data();
    cfg.output.u.RGBA.stride = tw * 4;
    cfg.output.u.RGBA.size = out.rgba.size();
    VP8StatusCode rc = WebPDecode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &cfg);
    // Runs before the status is looked at, so success and failure both release what the decoder
    // holds; external memory is left alone.
    WebPFreeDecBuffer(&cfg.output);
    if (rc != VP8_STATUS_OK) return std::unexpected(std::string("WebP data could not be decoded"));
    return out;
  }
  int dw = 0, dh = 0, comp = 0;
  // The last argument asks for four channels whatever the file has; `comp` receives the file's own
  // count. A GIF yields its first frame only.
  stbi_uc* px = stbi_load_from_memory(data_of(bytes), static_cast<int>(bytes.size()), &dw, &dh, &comp, 4);
  if (!px) {
    const char* why = stbi_failure_reason();
    return std::unexpected(fmt::format("image could not be decoded: {}", why ? why : "unknown error"));
  }
  // Uses the size the decoder reports for this buffer, not the one probed earlier.
  Decoded out = to_budget(px, dw, dh, budget.max_pixels);
  stbi_image_free(px);
  return out;
}

// Accepts only http and https and returns scheme and authority in lower case, with a port kept:
// "Host:8080" becomes "host:8080".
std::optional<UrlParts> http_url_parts(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = util::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  // The authority ends at the first "/", "?" or "#", or at the end of the text.
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // An "@" would put a user name in front of the host, so such an address is refused.
  if (auth.empty() || auth.find('@') != std::string_view::npos) return std::nullopt;
  // Blanks and control characters are refused anywhere in the address, the path and query
  // included.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  std::string a = util::ascii_lower(auth);
  // A leading colon means a port without a host.
  if (a.front() == ':') return std::nullopt;
  return UrlParts{scheme, a};
}

}  // namespace plexa::ui::image
