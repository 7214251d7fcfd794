#include "support/held_decodes.hpp"
#include "support/headless_imgui.hpp"
#include "support/heap_textures.hpp"
#include "support/peak_rss.hpp"
#include "support/test_env.hpp"
#include "platform/png.hpp"
#include "platform/stb_write.hpp"
#include "ui/image/image.hpp"
#include "util/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <zlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <deque>
#include <functional>
#include <map>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace plexa::ui::image {
namespace {

std::vector<unsigned char> pattern(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<unsigned char>(x * 7);
      p[1] = static_cast<unsigned char>(y * 13);
      p[2] = 200;
      p[3] = 255;
    }
  return px;
}

void append(void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); }

std::string png(int w, int h) {
  auto px = pattern(w, h);
  return platform::encode_png(w, h, px.data(), px.size()).value();
}

std::string jpeg(int w, int h) {
  std::string out;
  auto px = pattern(w, h);
  stbi_write_jpg_to_func(append, &out, w, h, 4, px.data(), 95);
  return out;
}

std::string webp(int w, int h) {
  auto px = pattern(w, h);
  uint8_t* data = nullptr;
  std::size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &data);
  std::string out(reinterpret_cast<char*>(data), n);
  WebPFree(data);
  return out;
}

// 3 x 2, red with one blue pixel at (1, 0), as Pillow writes it.
const std::string kGif(
    "\x47\x49\x46\x38\x37\x61\x03\x00\x02\x00\x81\x00\x00\xff\x00\x00\x00\x00\xff\x00\x00\x00\x00\x00\x00\x2c\x00\x00"
    "\x00\x00\x03\x00\x02\x00\x00\x08\x08\x00\x01\x04\x00\x40\x10\x40\x40\x00\x3b",
    47);

// A PNG signature and header chunk only: the size is known, the pixels are missing.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  auto be = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  be(13);
  s += "IHDR";
  be(w);
  be(h);
  s += std::string("\x08\x02\x00\x00\x00", 5);
  be(0);  // CRC is not checked when only the size is read
  return s;
}

// An all-zero RGB PNG (grey of `bits` per pixel when given) of any size, a few hundred kilobytes even
// at 8192 x 8192, made without ever holding its pixels.
std::string zero_png(std::uint32_t w, std::uint32_t h, int bits = 0) {
  std::string idat;
  z_stream z{};
  deflateInit(&z, 9);
  const std::size_t row_bytes = bits ? (static_cast<std::size_t>(w) * bits + 7) / 8 : static_cast<std::size_t>(w) * 3;
  std::vector<unsigned char> row(row_bytes + 1, 0), out(1 << 16);
  for (std::uint32_t y = 0; y < h; ++y) {
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    int flush = y + 1 == h ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  std::string s = "\x89PNG\r\n\x1a\n";
  auto be = [](std::string& o, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto chunk = [&](const char* kind, const std::string& data) {
    std::string body = kind + data;
    be(s, static_cast<std::uint32_t>(data.size()));
    s += body;
    be(s, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string ihdr;
  be(ihdr, w);
  be(ihdr, h);
  ihdr += bits ? std::string{static_cast<char>(bits), '\0', '\0', '\0', '\0'} : std::string("\x08\x02\x00\x00\x00", 5);
  chunk("IHDR", ihdr);
  chunk("IDAT", idat);
  chunk("IEND", "");
  return s;
}

TEST(ImageDecode, FormatsAndLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    int w, h;           // 0: must fail
    const char* error;  // part of the error text
  } cases[] = {
      {"png", png(37, 21), 37, 21, ""},
      {"jpeg", jpeg(40, 30), 40, 30, ""},
      {"webp", webp(33, 17), 33, 17, ""},
      {"gif", kGif, 3, 2, ""},
      {"png_at_limit", png(8192, 1), 8192, 1, ""},
      {"png_too_wide", png(8193, 1), 0, 0, "8193 x 1 pixels, larger than 8192 x 8192"},
      {"jpeg_too_tall", jpeg(1, 8193), 0, 0, "1 x 8193 pixels"},
      {"webp_too_wide", webp(8200, 1), 0, 0, "8200 x 1 pixels"},
      // Refused from the header: there are no pixels to decode at all.
      {"header_claims_huge", png_header_only(9000, 9000), 0, 0, "9000 x 9000 pixels"},
      {"header_claims_4g", png_header_only(0x7FFFFFFF, 2), 0, 0, ""},
      {"garbage", "definitely not an image", 0, 0, "unsupported or corrupt image"},
      {"empty", "", 0, 0, "no image data"},
      {"truncated_png", png(64, 64).substr(0, 60), 0, 0, "could not be decoded"},
      {"riff_not_webp_body", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), 0, 0, "invalid WebP header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(c.bytes);
    if (c.w > 0) {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d->width, c.w);
      EXPECT_EQ(d->height, c.h);
      EXPECT_EQ(d->rgba.size(), static_cast<std::size_t>(c.w) * c.h * 4);
    } else {
      ASSERT_FALSE(d);
      EXPECT_NE(d.error().find(c.error), std::string::npos) << d.error();
    }
  }
}

TEST(ImageDecode, SvgIsDrawnAtTheSizeItIsShownInItsShape) {
  const std::string red_left =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="10" height="10" fill="#ff0000"/>)"
      R"(<rect x="10" width="10" height="10" fill="#0000ff" fill-opacity="0.5"/></svg>)";
  struct Case {
    const char* name;
    std::string bytes;
    int w, h;  // 0: must fail
    const char* error;
  } cases[] = {
      // An icon is drawn at the side it is shown at, whatever it declares.
      {"sized", red_left, 256, 128, ""},
      {"bom_and_declaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n  <!-- drawn -->\n" + red_left, 256, 128, ""},
      {"view_box_only",
       R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 40"><rect width="10" height="40"/></svg>)", 64, 256,
       ""},
      {"broken", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect)", 0, 0, "SVG could not be"},
      {"no_size", R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"></svg>)", 0, 0, "SVG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(c.bytes, kIconPixels);
    if (c.w == 0) {
      ASSERT_FALSE(d);
      EXPECT_NE(d.error().find(c.error), std::string::npos) << d.error();
      continue;
    }
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->width, c.w);
    EXPECT_EQ(d->height, c.h);
    ASSERT_EQ(d->rgba.size(), static_cast<std::size_t>(c.w) * c.h * 4);
    auto px = [&](int x, int y) {
      const unsigned char* p = &d->rgba[(static_cast<std::size_t>(y) * c.w + x) * 4];
      return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    if (std::string_view(c.name) == "view_box_only") {
      EXPECT_EQ(px(32, 128), (std::array<int, 4>{0, 0, 0, 255}));
    } else {
      EXPECT_EQ(px(64, 64), (std::array<int, 4>{255, 0, 0, 255}));
      // Half-covered blue comes back unpremultiplied.
      auto blue = px(192, 64);
      EXPECT_EQ(blue[2], 255);
      EXPECT_NEAR(blue[3], 128, 1);
    }
  }
}

// What a drawing costs is its output: it is drawn at its declared size (or the shown one), within
// the budget, and smaller again while its filters would cost more than their bound. Each case is a
// document of a few hundred bytes that once cost seconds to minutes of drawing at the budget's size.
TEST(ImageDecode, SvgCostFollowsItsOutput) {
  const std::string ns = R"(xmlns="http://www.w3.org/2000/svg")";
  auto morph = [&](std::string size) {
    return "<svg " + ns + size + R"(><filter id="m"><feMorphology radius="5"/></filter>)" +
           R"x(<rect width="10" height="10" fill="#08f" filter="url(#m)"/></svg>)x";
  };
  std::string blurs = "<svg " + ns + R"( width="10" height="10"><filter id="b">)";
  for (int i = 0; i < 4; ++i) blurs += R"(<feGaussianBlur stdDeviation="3"/>)";
  blurs += R"x(</filter><rect width="10" height="10" filter="url(#b)"/></svg>)x";
  struct Case {
    const char* name;
    std::string bytes;
    PixelBudget budget;
    int w, h;             // the size expected; 0: only bounded
    double radius_units;  // the morphology radius, in user units of a 10-unit view box
    int min_side = 8;     // drawn no smaller
  } cases[] = {
      {"quality plot: one morphology, 10 x 10", morph(R"( width="10" height="10")"), kChatPixels, 10, 10, 5},
      {"four blurs, 10 x 10", blurs, kChatPixels, 10, 10, 0},
      {"morphology on a huge canvas", morph(R"( width="4096" height="4096" viewBox="0 0 10 10")"), kInspectorPixels, 0,
       0, 5},
      {"morphology as an icon", morph(R"( viewBox="0 0 10 10")"), kIconPixels, 0, 0, 5},
      // Shown a bubble wide at most, a card wide at most.
      {"a million wide in the chat",
       "<svg " + ns + R"( width="1000000" viewBox="0 0 10 10"><rect width="10" height="10"/></svg>)", kChatPixels,
       kChatPixels.svg_most_side, kChatPixels.svg_most_side, 0},
      {"a million wide as a thumbnail",
       "<svg " + ns + R"( width="1000000" viewBox="0 0 20 10"><rect width="10" height="10"/></svg>)", kThumbnailPixels,
       kThumbnailPixels.svg_most_side, kThumbnailPixels.svg_most_side / 2, 0},
      {"a million wide in the inspector",
       "<svg " + ns + R"( width="1000000" viewBox="0 0 10 10"><rect width="10" height="10"/></svg>)", kInspectorPixels,
       0, 0, 0, 2000},
      {"plain shapes at their size", "<svg " + ns + R"( width="300" height="200"><rect width="9" height="9"/></svg>)",
       kChatPixels, 300, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.bytes.size(), 400u);
    auto d = decode(c.bytes, c.budget);
    ASSERT_TRUE(d) << d.error();
    const double pixels = static_cast<double>(d->width) * d->height;
    EXPECT_LE(pixels, static_cast<double>(c.budget.max_pixels));
    if (c.w) {
      EXPECT_EQ(d->width, c.w);
      EXPECT_EQ(d->height, c.h);
    }
    if (c.radius_units > 0) {
      // A morphology reads its whole kernel for every pixel it writes.
      const double r = c.radius_units * d->width / 10.0;
      EXPECT_LE(pixels * (2 * r + 1) * (2 * r + 1), kMaxSvgFilterWork) << d->width << " x " << d->height;
    }
    EXPECT_GE(std::min(d->width, d->height), c.min_side);  // still drawn, smaller
  }
}

// An empty `error` means the drawing is drawn; otherwise it is refused with a text naming `error`.
void expect_svg_verdict(const std::string& bytes, const char* error) {
  auto d = decode(bytes, kThumbnailPixels);
  if (!*error) {
    EXPECT_TRUE(d) << d.error();
    return;
  }
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("SVG not drawn: "), std::string::npos) << d.error();
  EXPECT_NE(d.error().find(error), std::string::npos) << d.error();
}

// The pre-parse guard once counted only the document's own text: what it embeds (a picture of any
// size, a document of its own) was drawn too. A drawing may reference its own elements only.
TEST(ImageDecode, SvgThatEmbedsIsRefusedBeforeDrawing) {
  namespace fs = std::filesystem;
  const fs::path outside = fs::temp_directory_path() / "plexa_svg_outside.png";
  test::write_file(outside, png(8, 8));
  const std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink")"
                           R"( xmlns:xi="http://www.w3.org/2001/XInclude" width="10" height="10">)";
  const std::string tiny_png = "data:image/png;base64," + util::base64_encode(png(2, 2));
  const std::string inner = util::base64_encode(
      R"(<svg xmlns="http://www.w3.org/2000/svg"><g id="a"><rect width="1" height="1"/></g></svg>)");
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // empty: drawn
  } cases[] = {
      {"embedded picture", R"(<image width="10" height="10" href=")" + tiny_png + R"("/>)", "embeds"},
      {"embedded picture, old link", R"(<image width="10" height="10" xlink:href=")" + tiny_png + R"("/>)", "embeds"},
      {"a file beside it", R"(<image width="8" height="8" xlink:href="file://)" + outside.string() + R"("/>)",
       "embeds"},
      {"inner document through use", R"(<use href="data:image/svg+xml;base64,)" + inner + R"(#a"/>)", "data:"},
      {"inner document, entity-encoded", R"(<use href="&#100;ata:image/svg+xml;base64,)" + inner + R"(#a"/>)",
       "outside itself"},
      {"filter image", R"(<filter id="f"><feImage href=")" + tiny_png + R"("/></filter>)", "embeds"},
      {"foreign object", R"(<foreignObject width="9" height="9"><p>x</p></foreignObject>)", "embeds"},
      {"included file", R"(<xi:include href="file:///etc/passwd" parse="text"/>)", "embeds"},
      {"paint from elsewhere", R"x(<rect width="9" height="9" fill="url(other.svg#g)"/>)x", "outside itself"},
      {"style sheet import", R"(<style>@import url(other.css);</style>)", "embeds"},
      {"entities", R"(<!ENTITY a "b">)", "embeds"},
      {"long text", "<text y=\"9\">" + std::string(kMaxSvgTextChars + 1, 'W') + "</text>", "characters of text"},
      {"long text in CDATA", "<text y=\"9\"><![CDATA[" + std::string(kMaxSvgTextChars + 1, 'W') + "]]></text>",
       "characters of text"},
      // What stays allowed: references to its own elements, and short text.
      {"local use", R"(<defs><g id="g"><rect width="2" height="2"/></g></defs><use href="#g"/><use xlink:href='#g'/>)",
       ""},
      {"local paint", R"x(<linearGradient id="g"/><rect width="9" height="9" fill="url(#g)" stroke="url( '#g')"/>)x",
       ""},
      {"short text, long style",
       "<style>" + std::string(kMaxSvgTextChars * 2, ' ') + "rect{fill:red}</style><text y=\"9\">EEG quality</text>",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_svg_verdict(head + c.body + "</svg>", c.error);
  }
  fs::remove(outside);
}

// A 146 KB drawing that embeds a 30000 x 30000 picture once cost gigabytes: it is refused from its text.
TEST(ImageDecode, SvgEmbeddingAHugePictureCostsNoMemory) {
  const std::string huge = zero_png(30000, 30000, 1);
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><image width="64" height="64" href="data:image/png;base64,)" +
      util::base64_encode(huge) + R"("/></svg>)";
  EXPECT_LT(svg.size(), std::size_t{200} << 10);
  const std::size_t before = test::reset_peak_rss();
  auto d = decode(svg, kThumbnailPixels);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("embeds"), std::string::npos) << d.error();
  EXPECT_LT(test::peak_rss_growth(before), std::size_t{64} << 20);
}

TEST(ImageDecode, GifPixelsComeFromItsPalette) {
  auto d = decode(kGif);
  ASSERT_TRUE(d) << d.error();
  auto px = [&](int x, int y) {
    const auto* p = &d->rgba[static_cast<std::size_t>(y * d->width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(1, 0), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(px(2, 1), (std::array<int, 4>{255, 0, 0, 255}));
}

TEST(ImageDecode, PixelsSurviveLosslessFormats) {
  auto want = pattern(9, 5);
  for (const std::string& bytes : {png(9, 5), webp(9, 5)}) {
    auto d = decode(bytes);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->rgba, want);
  }
}

TEST(ImageDecode, BudgetByUseScalesDownOrRefuses) {
  struct Case {
    const char* name;
    std::string bytes;
    PixelBudget budget;
    int src_w, src_h;   // 0: must fail
    const char* error;  // part of the error text
  } cases[] = {
      {"thumbnail_png_fits", png(320, 160), kThumbnailPixels, 320, 160, ""},
      {"icon_png_shrinks", png(400, 200), kIconPixels, 400, 200, ""},
      {"icon_jpeg_shrinks", jpeg(300, 900), kIconPixels, 300, 900, ""},
      {"icon_webp_shrinks", webp(640, 480), kIconPixels, 640, 480, ""},
      {"one_pixel_budget", png(37, 21), {10000, 1}, 37, 21, ""},
      {"thumbnail_zeros_shrink", zero_png(4096, 2048), kThumbnailPixels, 4096, 2048, ""},
      {"icon_refuses_big_source", png_header_only(3000, 3000), kIconPixels, 0, 0,
       "3000 x 3000 pixels, more than the 1048576 pixels allowed here"},
      {"thumbnail_refuses_8k", png_header_only(8192, 8192), kThumbnailPixels, 0, 0, "8192 x 8192 pixels, more than"},
      {"inspector_keeps_side_limit", png_header_only(9000, 10), kInspectorPixels, 0, 0, "larger than 8192 x 8192"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(c.bytes, c.budget);
    if (!c.src_w) {
      ASSERT_FALSE(d);
      EXPECT_NE(d.error().find(c.error), std::string::npos) << d.error();
      continue;
    }
    ASSERT_TRUE(d) << d.error();
    const std::size_t src = static_cast<std::size_t>(c.src_w) * c.src_h;
    const std::size_t got = static_cast<std::size_t>(d->width) * d->height;
    EXPECT_EQ(d->rgba.size(), got * 4);
    if (src <= c.budget.max_pixels) {
      EXPECT_EQ(d->width, c.src_w);
      EXPECT_EQ(d->height, c.src_h);
      continue;
    }
    // Within the budget, close to it, and of the source's shape.
    EXPECT_LE(got, c.budget.max_pixels);
    EXPECT_GE(got * 100, c.budget.max_pixels * 95);
    EXPECT_NEAR(static_cast<double>(d->width) / d->height, static_cast<double>(c.src_w) / c.src_h,
                static_cast<double>(c.src_w) / c.src_h * 0.02 + 1.0 / d->height);
  }
}

TEST(ImageDecode, ShrinkAveragesColourByCoverage) {
  // 4 x 2: left half opaque red over transparent blue, right half black and white.
  const unsigned char px[] = {255, 0, 0, 255, 0, 0, 255, 0, 0,   0,   0,   255, 255, 255, 255, 255,
                              255, 0, 0, 255, 0, 0, 255, 0, 255, 255, 255, 255, 0,   0,   0,   255};
  const std::string bytes = platform::encode_png(4, 2, px, sizeof px).value();
  auto d = decode(bytes, {100, 2});
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->width, 2);
  ASSERT_EQ(d->height, 1);
  auto at = [&](int x) {
    return std::array<int, 4>{d->rgba[x * 4], d->rgba[x * 4 + 1], d->rgba[x * 4 + 2], d->rgba[x * 4 + 3]};
  };
  // Transparent blue lends no colour; half coverage gives half alpha.
  EXPECT_EQ(at(0), (std::array<int, 4>{255, 0, 0, 128}));
  EXPECT_EQ(at(1), (std::array<int, 4>{128, 128, 128, 255}));
}

TEST(ImageDecode, HugeZeroImageCostsNoMemory) {
  // About 200 KB that would decode to 256 MiB: refused as a thumbnail from its header.
  auto file = test::temp_home() / "img" / "zeros-8k.png";
  test::write_file(file, zero_png(8192, 8192));
  auto bytes = test::read_file(file);
  const std::size_t before = test::reset_peak_rss();
  auto d = decode(bytes, kThumbnailPixels);
  ASSERT_FALSE(d);
  // A decoded 4096 x 2048 thumbnail source is let through and scaled: its pixels are held only while
  // the texture is made.
  auto small = decode(zero_png(4096, 2048), kThumbnailPixels);
  ASSERT_TRUE(small) << small.error();
  EXPECT_LE(static_cast<std::size_t>(small->width) * small->height, kThumbnailPixels.max_pixels);
  EXPECT_LT(test::peak_rss_growth(before), std::size_t{160} << 20);
}

TEST(ImageBase64, DecodesAndNamesFaults) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: must fail
  } cases[] = {
      {"aGVsbG8=", "hello"},  {"aGVsbG8", "hello"}, {"", ""},          {"YQ==", "a"},           {"Zm9vYmFy", "foobar"},
      {"aGV sbG8=", nullptr}, {"a", nullptr},       {"YR==", nullptr}, {"aGVsbG8===", nullptr}, {"@@@@", nullptr},
  };
  for (const auto& c : cases) {
    auto r = util::base64_decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

TEST(ImageUrl, OnlyAbsoluteHttp) {
  struct Case {
    const char* url;
    const char* scheme;  // nullptr: refused
    const char* authority;
  } cases[] = {
      {"https://Site.Test/a.png", "https", "site.test"},
      {"HTTP://127.0.0.1:8443/x", "http", "127.0.0.1:8443"},
      {"https://site.test", "https", "site.test"},
      {"ftp://site.test/a", nullptr, nullptr},
      {"javascript:alert(1)", nullptr, nullptr},
      {"//site.test/a", nullptr, nullptr},
      {"https:///a", nullptr, nullptr},
      {"https://user@evil.test/a", nullptr, nullptr},
      {"https://site.test/a b", nullptr, nullptr},
      {"/relative.png", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto p = http_url_parts(c.url);
    if (!c.scheme) {
      EXPECT_FALSE(p) << c.url;
      continue;
    }
    ASSERT_TRUE(p) << c.url;
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->authority, c.authority);
  }
}

// A loader whose textures are counters, so no GPU is needed.
struct FakeGpu {
  int uploads = 0;
  int releases = 0;
  Loader loader;
  FakeGpu() {
    loader.set_uploader(
        {[this](const Decoded&) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++uploads)); },
         [this](ImTextureID) { ++releases; }});
  }
  // Pumps until the entry has settled (bounded generously).
  const Entry& settle(const std::string& uri, const FetchRules& rules = {}) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const Entry& e = loader.get(uri, rules);
      if (e.status != Status::Loading) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return loader.get(uri, rules);
  }
};

TEST(ImageLoader, BytesFilesAndCachedFailures) {
  FakeGpu gpu;
  gpu.loader.include_bytes("bytes://t/one.png", png(12, 8));
  const Entry& one = gpu.settle("bytes://t/one.png");
  ASSERT_EQ(one.status, Status::Ready);
  EXPECT_EQ(one.texture.width, 12);
  EXPECT_EQ(one.texture.height, 8);
  EXPECT_EQ(&gpu.loader.get("bytes://t/one.png"), &one);
  EXPECT_EQ(gpu.uploads, 1);

  // A failure is kept: asking again neither decodes nor uploads.
  gpu.loader.include_bytes("bytes://t/bad", "junk");
  EXPECT_EQ(gpu.settle("bytes://t/bad").status, Status::Failed);
  EXPECT_EQ(gpu.loader.get("bytes://t/missing").error, "no bytes registered under this name");
  EXPECT_EQ(gpu.loader.get("bytes://t/bad").status, Status::Failed);
  EXPECT_EQ(gpu.uploads, 1);

  auto file = test::temp_home() / "img" / "pic.webp";
  test::write_file(file, webp(5, 6));
  const Entry& f = gpu.settle("file://" + file.string());
  ASSERT_EQ(f.status, Status::Ready) << f.error;
  EXPECT_EQ(f.texture.width, 5);
  const Entry& gone = gpu.settle("file://" + (test::temp_home() / "img" / "none.png").string());
  EXPECT_EQ(gone.status, Status::Failed);
  EXPECT_NE(gone.error.find("none.png"), std::string::npos);

  gpu.loader.forget("bytes://t/one.png");
  EXPECT_EQ(gpu.releases, 1);
  EXPECT_FALSE(gpu.loader.contains("bytes://t/one.png"));
  gpu.loader.clear();
  EXPECT_EQ(gpu.releases, 2);
}

TEST(ImageLoader, CachedTexturesStayWithinTheirBudget) {
  // Textures that hold their pixel count, as a GPU would.
  std::map<std::uintptr_t, std::size_t> live;
  std::size_t next = 0;
  Loader loader;
  loader.set_uploader({[&](const Decoded& d) {
                         live[++next] = d.rgba.size();
                         return reinterpret_cast<ImTextureID>(next);
                       },
                       [&](ImTextureID id) { live.erase(reinterpret_cast<std::uintptr_t>(id)); }});
  auto live_bytes = [&] {
    std::size_t n = 0;
    for (const auto& [id, b] : live) n += b;
    return n;
  };
  const std::string pic = zero_png(1024, 1024);  // 4 MiB as a texture
  const std::size_t one = std::size_t{1024} * 1024 * 4;
  const int count = static_cast<int>(kMaxCachedBytes / one) * 2;
  // The caller's own texture is never dropped.
  Decoded own{64, 64, std::vector<unsigned char>(64 * 64 * 4, 7)};
  ASSERT_EQ(loader.load_decoded("plot", std::move(own)).status, Status::Ready);
  auto settle = [&](const std::string& uri) -> const Entry& {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (loader.get(uri).status == Status::Loading && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return loader.get(uri);
  };
  for (int i = 0; i < count; ++i) {
    const std::string uri = "bytes://t/" + std::to_string(i);
    loader.include_bytes(uri, pic);
    ASSERT_EQ(settle(uri).status, Status::Ready) << i;
    // Asked for every frame: stays.
    ASSERT_EQ(loader.get("bytes://t/0").status, Status::Ready);
    ASSERT_LE(loader.cached_bytes(), kMaxCachedBytes);
  }
  EXPECT_LE(live_bytes(), kMaxCachedBytes + 64 * 64 * 4);
  EXPECT_TRUE(loader.contains("plot"));
  EXPECT_TRUE(loader.contains("bytes://t/0"));
  EXPECT_TRUE(loader.contains("bytes://t/" + std::to_string(count - 1)));
  EXPECT_FALSE(loader.contains("bytes://t/1"));
  // A dropped picture loads again when it is asked for.
  EXPECT_EQ(settle("bytes://t/1").status, Status::Ready);
  EXPECT_LE(loader.cached_bytes(), kMaxCachedBytes);
  loader.clear();
  EXPECT_TRUE(live.empty());
}

TEST(ImageLoader, RemoteRulesRefuseWithoutFetching) {
  FakeGpu gpu;
  auto only_from = [](std::string authority) {
    FetchRules r;
    r.only_authority = std::move(authority);
    return r;
  };
  struct Case {
    const char* url;
    FetchRules rules;
    const char* error;
  } cases[] = {
      {"http://site.test/a.png", FetchRules::https(), "only https addresses"},
      {"https://other.test/a.png", only_from("chat.test"), "images are loaded only from chat.test"},
      {"https://chat.test:444/a.png", only_from("chat.test"), "only from chat.test"},
      {"gopher://site.test/a", {}, "unsupported image address"},
      {"data:image/png;base64,AAAA", {}, "unsupported image address"},
  };
  for (const auto& c : cases) {
    const Entry& e = gpu.loader.get(c.url, c.rules);
    EXPECT_EQ(e.status, Status::Failed) << c.url;
    EXPECT_NE(e.error.find(c.error), std::string::npos) << c.url << ": " << e.error;
  }
  EXPECT_EQ(gpu.loader.pending(), 0u);
}

std::string svg_of(std::string_view defs, std::string_view element, int count) {
  std::string s = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)";
  s += defs;
  for (int i = 0; i < count; ++i) s += element;
  return s + "</svg>";
}

// The work a drawing may ask for is judged on its text, before it is parsed or drawn: a document of
// thousands of blurred shapes is refused at once, whatever its pixel size.
TEST(ImageDecode, SvgWorkIsBoundedBeforeDrawing) {
  const std::string blur = R"x(<filter id="b"><feGaussianBlur stdDeviation="3"/></filter>)x";
  const std::string blurred = R"x(<rect width="60" height="60" filter="url(#b)"/>)x";
  const std::string plain = R"x(<rect width="4" height="4"/>)x";
  const std::string blurred_group = R"x(<g filter="url(#b)">)x" + svg_of("", plain, 1000) + "</g>";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // empty: drawn
  } cases[] = {
      {"one blurred icon", svg_of(blur, blurred, 1), ""},
      {"plain shapes at the limit", svg_of("", plain, static_cast<int>(kMaxSvgElements) - 2), ""},
      {"blurred shapes", svg_of(blur, blurred, 2000), "filters, masks or patterns"},
      {"many shapes under one blur", svg_of(blur, blurred_group, 1), "elements with filters"},
      {"too many shapes", svg_of("", plain, 20000), "elements"},
      {"too many bytes", svg_of("<!--" + std::string(kMaxSvgBytes, ' ') + "-->", plain, 1), "bytes"},
      {"repeated subtrees", svg_of(R"x(<g id="g">)x" + plain + "</g>", R"x(<use href="#g"/>)x", 200), "<use>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_svg_verdict(c.bytes, c.error);
  }
}

// A drawing is decoded on a worker of its own: while it is held there, pictures that come as
// pixels still load.
TEST(ImageLoader, DrawingsNeverHoldUpPictures) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  set_svg_hook_for_tests([&] {
    std::unique_lock lock(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  FakeGpu gpu;
  std::vector<std::string> drawings;
  for (int i = 0; i < 6; ++i) {
    auto file = test::temp_home() / "svg_queue" / fmt::format("d{}.svg", i);
    test::write_file(file, svg_of("", R"(<rect width="4" height="4"/>)", 1));
    drawings.push_back("file://" + file.string());
    EXPECT_EQ(gpu.loader.get(drawings.back()).status, Status::Loading);
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting > 0; }));
  }
  auto pic = test::temp_home() / "svg_queue" / "p.png";
  test::write_file(pic, png(6, 4));
  const Entry& p = gpu.settle("file://" + pic.string());
  EXPECT_EQ(p.status, Status::Ready) << p.error;
  for (const auto& d : drawings) EXPECT_EQ(gpu.loader.get(d).status, Status::Loading) << d;
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  for (const auto& d : drawings) EXPECT_EQ(gpu.settle(d).status, Status::Ready) << d;
  set_svg_hook_for_tests({});
}

// One slow drawing holds one drawing worker: the next drawing is drawn beside it.
TEST(ImageLoader, ASlowDrawingDoesNotHoldUpTheNext) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false, held = false;
  set_svg_hook_for_tests([&] {
    std::unique_lock lock(m);
    if (held) return;  // only the first is slow
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  FakeGpu gpu;
  gpu.loader.include_bytes("bytes://slow", svg_of("", R"(<rect width="4" height="4"/>)", 1));
  EXPECT_EQ(gpu.loader.get("bytes://slow").status, Status::Loading);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  gpu.loader.include_bytes("bytes://next", svg_of("", R"(<rect width="5" height="5"/>)", 1));
  EXPECT_EQ(gpu.settle("bytes://next").status, Status::Ready);
  EXPECT_EQ(gpu.loader.get("bytes://slow").status, Status::Loading);
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  EXPECT_EQ(gpu.settle("bytes://slow").status, Status::Ready);
  set_svg_hook_for_tests({});
}

// A long chat replaces its pictures for ever: the pages of pixels that were released (the decode
// buffers, and the texture storage a software GL keeps in the process) go back to the system, so what
// the process holds follows the pictures shown, not the pictures ever seen. The allocator serves such
// buffers from its heap once the first one has been freed, and the small blocks that stay between
// them keep the freed ones from being given back on their own.
TEST(ImageLoader, ReleasedPicturesGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks in its quarantine";
#endif
  // Texture storage as a software rasteriser keeps it: aligned blocks of the process's heap.
  test::HeapTextures storage;
  Loader loader;
  loader.set_uploader(storage.uploader());
  const std::string plot = png(1024, 512);
  constexpr int kShown = 100;  // a full chat's plots
  constexpr int kRounds = kShown + 180;
  std::deque<std::string> texts;  // the messages that stay, allocated between the pictures
  std::size_t full = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (i == kShown) full = test::current_rss_bytes();
    auto d = decode(plot, kInspectorPixels);
    ASSERT_TRUE(d) << d.error();
    for (int k = 0; k < 8; ++k) texts.push_back(std::string(200 + (i * 8 + k) % 300, 'x'));
    while (texts.size() > 8 * kShown) texts.pop_front();
    loader.load_decoded("chat_" + std::to_string(i), std::move(*d));
    if (i >= kShown) loader.forget("chat_" + std::to_string(i - kShown));
  }
  ASSERT_GT(full, 0u);
  const std::size_t now = test::current_rss_bytes();
  // As many pictures are shown as when the chat first filled up: 180 more came and went.
  EXPECT_LT(now, full + (std::size_t{8} << 20)) << "held " << (now - std::min(now, full)) / 1024 << " KiB more";
  loader.clear();
}

FetchRules rules_with(const PixelBudget& pixels) {
  FetchRules r;
  r.pixels = pixels;
  return r;
}

// A drawing of a few hundred bytes whose cost is in its output.
std::string costly_svg(int n, std::string_view size = R"( width="4096" height="4096")") {
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg"{} viewBox="0 0 10 10"><filter id="m">)"
                     R"(<feMorphology radius="5"/></filter><rect width="10" height="10" fill="#{:06x}" )"
                     R"x(filter="url(#m)"/></svg>)x",
                     size, 0x102030 * (n + 1) & 0xFFFFFF);
}

// Every way into the loader (registered bytes, bytes handed over, a file) decodes on a worker: while
// every decode is held there, each call on the GUI thread returns at once with the picture loading,
// and no decode ever runs on the GUI thread.
TEST(ImageLoader, TheGuiThreadNeverWaitsOnADecode) {
  test::HeldDecodes held;
  FakeGpu gpu;
  auto file = [&](const std::string& name, const std::string& bytes) {
    auto path = test::temp_home() / "gui_never_waits" / name;
    test::write_file(path, bytes);
    return "file://" + path.string();
  };
  struct Case {
    const char* name;
    std::function<const Entry&()> ask;
  } cases[] = {
      {"registered picture",
       [&]() -> const Entry& {
         gpu.loader.include_bytes("bytes://r/pic", png(64, 32));
         return gpu.loader.get("bytes://r/pic");
       }},
      {"registered drawing",
       [&]() -> const Entry& {
         gpu.loader.include_bytes("bytes://r/svg", costly_svg(0));
         return gpu.loader.get("bytes://r/svg", rules_with(kIconPixels));
       }},
      {"handed-over drawing",
       [&]() -> const Entry& { return gpu.loader.load_bytes("bytes://h/svg", costly_svg(1), kChatPixels); }},
      {"handed-over, pinned",
       [&]() -> const Entry& { return gpu.loader.load_bytes("plot", costly_svg(2), kChatPixels, true); }},
      {"file picture", [&]() -> const Entry& { return gpu.loader.get(file("p.png", png(8, 8))); }},
      {"file drawing", [&]() -> const Entry& { return gpu.loader.get(file("d.svg", costly_svg(3))); }},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ask().status, Status::Loading);
  }
  // Every one reaches a worker (three for pictures, two for drawings) while the GUI thread goes on.
  ASSERT_TRUE(held.wait_for(4, std::chrono::seconds(60)));
  for (const auto& c : cases) EXPECT_EQ(c.ask().status, Status::Loading) << c.name;
  held.open();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (gpu.loader.pending() > 0 && std::chrono::steady_clock::now() < until) {
    gpu.loader.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& c : cases) {
    const Entry& e = c.ask();
    EXPECT_EQ(e.status, Status::Ready) << c.name << ": " << e.error;
    EXPECT_LE(static_cast<std::size_t>(e.texture.width) * e.texture.height, kChatPixels.max_pixels) << c.name;
  }
  EXPECT_EQ(held.decodes(), 6);
  EXPECT_FALSE(held.ran_on_gui());
}

// Distinct drawings that each claim a million pixels of width on a ten-unit view box.
std::vector<std::string> include_huge_drawings(FakeGpu& gpu, const std::string& prefix, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back(prefix + std::to_string(i));
    gpu.loader.include_bytes(
        names.back(), fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000000" viewBox="0 0 10 10">)"
                                  R"(<rect width="{}" height="10"/></svg>)",
                                  i + 1));
  }
  return names;
}

// Pictures that together are larger than the cache, all on screen at once: none is dropped to draw
// another, so each is decoded once, however many frames show them; those that would not fit beside
// the others are decoded smaller.
TEST(ImageLoader, WhatTheScreenShowsIsDecodedOnce) {
  test::HeadlessImGui imgui;
  FakeGpu gpu;
  const std::vector<std::string> names = include_huge_drawings(gpu, "bytes://huge/", 6);
  auto frame = [&] {
    int ready = 0;
    test::window_frame("pictures", ImVec2(800, 600), [&] {
      for (const auto& n : names) ready += gpu.loader.get(n, rules_with(kInspectorPixels)).status == Status::Ready;
    });
    return ready;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (frame() < static_cast<int>(names.size()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int uploads = gpu.uploads;
  EXPECT_EQ(uploads, static_cast<int>(names.size()));
  for (int f = 0; f < 50; ++f) ASSERT_EQ(frame(), static_cast<int>(names.size())) << "frame " << f;
  EXPECT_EQ(gpu.uploads, uploads);
  EXPECT_EQ(gpu.releases, 0);
  EXPECT_LE(gpu.loader.cached_bytes(), kMaxCachedBytes + names.size() * 128 * 128 * 4);
  // Off the screen they make room again: a new picture may push the oldest out.
  for (int f = 0; f < 3; ++f) test::window_frame("pictures", ImVec2(800, 600), [] {});
  gpu.loader.include_bytes("bytes://huge/next", png(2048, 2048));
  EXPECT_EQ(gpu.settle("bytes://huge/next", rules_with(kInspectorPixels)).texture.width, 2048);
  EXPECT_LE(gpu.loader.cached_bytes(), kMaxCachedBytes);
}

// Each window draws with a toolkit context of its own, counting its own frames: what a second window
// shows stays while the first loads pictures of its own.
TEST(ImageLoader, WhatAnotherWindowShowsStaysToo) {
  test::HeadlessImGui imgui;
  ImGuiContext* main = ImGui::GetCurrentContext();
  ImGuiContext* chat = ImGui::CreateContext(ImGui::GetIO().Fonts);
  ImGui::SetCurrentContext(chat);
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().DisplaySize = ImVec2(400, 600);
  ImGui::SetCurrentContext(main);
  FakeGpu gpu;
  const std::vector<std::string> huge = include_huge_drawings(gpu, "bytes://chat/", 6);
  // The main window has drawn for a while before the other opens.
  for (int f = 0; f < 100; ++f) test::window_frame("main", ImVec2(800, 600), [] {});
  int next = 0;
  auto both = [&] {
    ImGui::SetCurrentContext(chat);
    int ready = 0;
    test::window_frame("chat", ImVec2(400, 600), [&] {
      for (const auto& n : huge) ready += gpu.loader.get(n, rules_with(kInspectorPixels)).status == Status::Ready;
    });
    ImGui::SetCurrentContext(main);
    // The main window keeps bringing pictures of its own and shows them all, each settled (and the
    // cache trimmed) there.
    test::window_frame("main", ImVec2(800, 600), [&] {
      for (int i = 0; i < next; ++i) gpu.loader.get("bytes://main/" + std::to_string(i));
      if (next == 40) return;
      const std::string n = "bytes://main/" + std::to_string(next);
      gpu.loader.include_bytes(n, png(512, 512));
      if (gpu.loader.get(n).status != Status::Loading) ++next;
    });
    return ready;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (both() < static_cast<int>(huge.size()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const int before = gpu.uploads - next;
  EXPECT_EQ(before, static_cast<int>(huge.size()));
  for (int f = 0; f < 40; ++f) {
    ASSERT_EQ(both(), static_cast<int>(huge.size())) << "frame " << f;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(gpu.uploads - next, before);  // the other window's pictures were never drawn again
  EXPECT_LE(gpu.loader.cached_bytes(), kMaxCachedBytes + (huge.size() + 2) * 512 * 512 * 4);
  gpu.loader.clear();
  ImGui::DestroyContext(chat);
  ImGui::SetCurrentContext(main);
}

// A picture that failed to decode is refused at once afterwards, by its content, in this run and the
// next: a reply kept in the history does not cost its decode at every launch.
TEST(ImageLoader, RefusalsAreRememberedAcrossRuns) {
  const auto file = test::temp_home() / "refusals" / "image_refusals";
  const std::string embeds =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><image href="x.png"/></svg>)";
  std::string first_error;
  {
    FakeGpu gpu;
    gpu.loader.set_refusal_file(file.string());
    gpu.loader.include_bytes("bytes://a", embeds);
    gpu.loader.include_bytes("bytes://junk", "junk");
    gpu.loader.include_bytes("bytes://good", png(4, 4));
    first_error = gpu.settle("bytes://a").error;
    EXPECT_NE(first_error.find("embeds"), std::string::npos) << first_error;
    EXPECT_EQ(gpu.settle("bytes://junk").status, Status::Failed);
    EXPECT_EQ(gpu.settle("bytes://good").status, Status::Ready);
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  int decodes = 0;
  set_decode_hook_for_tests([&] { ++decodes; });
  {
    // The next run: the same bytes under other names.
    FakeGpu gpu;
    gpu.loader.set_refusal_file(file.string());
    gpu.loader.include_bytes("bytes://b", embeds);
    gpu.loader.include_bytes("bytes://junk2", "junk");
    gpu.loader.include_bytes("bytes://good2", png(4, 4));
    EXPECT_EQ(gpu.settle("bytes://b").error, first_error);
    EXPECT_EQ(gpu.settle("bytes://junk2").status, Status::Failed);
    EXPECT_EQ(decodes, 0);
    EXPECT_EQ(gpu.settle("bytes://good2").status, Status::Ready);
    EXPECT_EQ(decodes, 1);
    // Refused as an icon is no verdict on the picture shown larger.
    const std::string big = png_header_only(3000, 3000);
    gpu.loader.include_bytes("bytes://icon", big);
    gpu.loader.include_bytes("bytes://shown", big);
    EXPECT_NE(gpu.settle("bytes://icon", rules_with(kIconPixels)).error.find("more than the"), std::string::npos);
    EXPECT_EQ(decodes, 2);
    EXPECT_EQ(gpu.settle("bytes://shown", rules_with(kInspectorPixels)).error.find("more than the"), std::string::npos);
    EXPECT_EQ(decodes, 3);
  }
  // A damaged list is no list.
  test::write_file(file, "plexa image refusals 1\nnot a line\nzzzzzzzzzzzzzzzz why\n");
  {
    FakeGpu gpu;
    gpu.loader.set_refusal_file(file.string());
    gpu.loader.include_bytes("bytes://c", embeds);
    EXPECT_EQ(gpu.settle("bytes://c").error, first_error);
    EXPECT_EQ(decodes, 4);
  }
  set_decode_hook_for_tests({});
}

// Documents whose cost hides from the text checks: every one is drawn or refused by its drawing
// process within its processor time, whatever its spelling, and a plain picture queued behind all of
// them is drawn while the costly ones still wait for their turns. A refusal for running out of time
// holds in the next run.
struct HostileSvg {
  const char* name;
  std::string bytes;
};

std::vector<HostileSvg> hostile_svgs() {
  const std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                           R"(width="2048" height="2048">)";
  auto doc = [&](std::string_view body) { return head + std::string(body) + "</svg>"; };
  auto filtered = [&](std::string_view filter, std::string_view rect_attrs = R"x( filter="url(#f)")x") {
    return doc(R"(<filter id="f" x="-1" y="-1" width="3" height="3">)" + std::string(filter) +
               R"(</filter><rect width="2048" height="2048" fill="#08f")" + std::string(rect_attrs) + "/>");
  };
  auto rects = [](int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += R"(<rect width="2048" height="2048" fill="#08f"/>)";
    return r;
  };
  auto styled = [&](std::string_view sheet) {
    return doc(R"(<style>)" + std::string(sheet) + R"(</style><filter id="f"><feMorphology radius="40"/></filter>)" +
               rects(200));
  };
  // Seven levels of nine references each: 63 <use>, 4.8 million instances.
  std::string fan = R"(<defs><rect id="u0" width="2048" height="2048" fill="#08f" fill-opacity=".01"/>)";
  for (int level = 1; level <= 7; ++level) {
    fan += fmt::format(R"(<g id="u{}">)", level);
    for (int i = 0; i < 9; ++i) fan += fmt::format(R"(<use xlink:href="#u{}"/>)", level - 1);
    fan += "</g>";
  }
  fan += R"(</defs><use xlink:href="#u7"/>)";
  std::string nested_groups;
  for (int i = 0; i < 200; ++i) nested_groups += R"(<g opacity=".9">)";
  nested_groups += R"(<rect width="2048" height="2048" fill="#08f"/>)";
  for (int i = 0; i < 200; ++i) nested_groups += "</g>";
  return {
      {"radius with blanks", filtered(R"(<feMorphology radius = '300'/>)")},
      {"radius as character references", filtered(R"(<feMorphology radius='&#54;&#48;'/>)")},
      {"escaped style sheet filter", styled(R"x(rect{fil\74 er:url(#f)})x")},
      {"plain style sheet filter", styled(R"x(rect{filter:url(#f)})x")},
      {"style sheet filter !important", styled(R"x(rect{filter:url(#f) !important})x")},
      {"64 nested <use>", doc(fan)},
      {"huge blur", filtered(R"(<feGaussianBlur stdDeviation="100000"/>)")},
      {"small blur, huge region", filtered(R"(<feGaussianBlur stdDeviation="1.9"/>)")},
      {"huge morphology", filtered(R"(<feMorphology operator="dilate" radius="1000000 1000000"/>)")},
      {"huge convolution", filtered(R"(<feConvolveMatrix order="2000" kernelMatrix="1"/>)")},
      {"convolution 25", filtered(fmt::format(R"(<feConvolveMatrix order="25" kernelMatrix="{}"/>)",
                                              fmt::join(std::vector<int>(625, 1), " ")))},
      {"huge turbulence", filtered(R"(<feTurbulence baseFrequency="0.5" numOctaves="1000000000"/>)")},
      {"huge displacement", filtered(R"(<feTurbulence baseFrequency="0.1"/>)"
                                     R"(<feDisplacementMap in="SourceGraphic" scale="1e30"/>)")},
      {"huge lighting", filtered(R"(<feDiffuseLighting surfaceScale="1e30" kernelUnitLength="0.0001">)"
                                 R"(<fePointLight x="1e9" y="1e9" z="1e9"/></feDiffuseLighting>)")},
      {"huge specular", filtered(R"(<feSpecularLighting specularExponent="128" surfaceScale="1e9">)"
                                 R"(<feSpotLight x="1" y="1" z="1e9" limitingConeAngle="1e9"/>)"
                                 R"(</feSpecularLighting>)")},
      {"huge drop shadow", filtered(R"(<feDropShadow dx="1e9" dy="1e9" stdDeviation="1e9"/>)")},
      {"huge offset and tile", filtered(R"(<feOffset dx="1e30" dy="-1e30"/><feTile/>)")},
      {"every colour primitive", filtered(R"(<feFlood flood-color="red"/><feColorMatrix type="hueRotate" )"
                                          R"(values="1e30"/><feComponentTransfer><feFuncR type="gamma" )"
                                          R"(exponent="1e30"/></feComponentTransfer><feComposite )"
                                          R"(operator="arithmetic" k1="1e30" k2="1e30"/><feBlend mode="hue"/>)"
                                          R"(<feMerge><feMergeNode/><feMergeNode/></feMerge>)")},
      {"tiny pattern tiles",
       doc(R"(<pattern id="p" width="0.01" height="0.01" patternUnits="userSpaceOnUse">)"
           R"x(<circle r="0.005" fill="#08f"/></pattern><rect width="2048" height="2048" fill="url(#p)"/>)x")},
      {"tiny dashes", doc(R"(<circle cx="1024" cy="1024" r="1000" fill="none" stroke="#08f" stroke-width="3" )"
                          R"(stroke-dasharray="0.0001"/>)")},
      {"200 nested groups with opacity", doc(nested_groups)},
      {"nested masks",
       doc(R"(<mask id="m0"><rect width="2048" height="2048" fill="#fff"/></mask>)"
           R"x(<mask id="m1" mask="url(#m0)"><rect width="2048" height="2048" fill="#fff" mask="url(#m0)"/></mask>)x"
           R"x(<mask id="m2" mask="url(#m1)"><rect width="2048" height="2048" fill="#fff" mask="url(#m1)"/></mask>)x" +
           rects(1).replace(0, 5, R"x(<rect mask="url(#m2)")x"))},
      {"huge text", doc(R"(<text x="0" y="2000" font-size="1e9">W</text>)")},
  };
}

TEST(ImageLoader, HostileDrawingsAreBoundedByTheirOwnWork) {
  constexpr double kBudget = 1.0;
  set_svg_cpu_budget_for_tests(kBudget);
  ASSERT_FALSE(svg_draw_program().empty());
  const auto cases = hostile_svgs();
  // Each alone: drawn, or refused; its process never used more than the budget (and the last poll).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SvgDrawing d(c.bytes, kChatPixels);
    while (!d.run_for(kSvgCpuSlice)) {}
    DrawnSvg drawn = d.take();
    EXPECT_LE(drawn.cpu_seconds, kBudget + 0.5);
    if (!drawn.result) {
      EXPECT_TRUE(drawn.lasting) << drawn.result.error();
      EXPECT_TRUE(drawn.result.error().starts_with("SVG ")) << drawn.result.error();
    } else {
      EXPECT_LE(static_cast<std::size_t>(drawn.result->width) * drawn.result->height, kChatPixels.max_pixels);
    }
  }
  // All at once, as a conversation that holds them shows them, and a plain picture behind them.
  const auto file = test::temp_home() / "hostile" / "image_refusals";
  const std::string plain = svg_of("", R"(<rect width="4" height="4" fill="#08f"/>)", 1);
  std::set<std::string> out_of_time;
  {
    FakeGpu gpu;
    gpu.loader.set_refusal_file(file.string());
    for (const auto& c : cases) gpu.loader.load_bytes(std::string("bytes://hostile/") + c.name, c.bytes, kChatPixels);
    gpu.loader.load_bytes("bytes://hostile/plain", plain, kChatPixels);
    EXPECT_EQ(gpu.settle("bytes://hostile/plain").status, Status::Ready);
    // Drawn while those that run out of time still wait for their next turn.
    std::size_t waiting = 0;
    for (const auto& c : cases)
      waiting += gpu.loader.find(std::string("bytes://hostile/") + c.name)->status == Status::Loading;
    EXPECT_GT(waiting, 0u);
    for (const auto& c : cases) {
      const Entry& e = gpu.settle(std::string("bytes://hostile/") + c.name);
      EXPECT_NE(e.status, Status::Loading) << c.name;
      if (e.error.find("processor time") != std::string::npos) out_of_time.insert(c.name);
    }
  }
  for (const char* name : {"radius with blanks", "escaped style sheet filter", "64 nested <use>"})
    EXPECT_TRUE(out_of_time.contains(name)) << name;
  // The next launch: refused at once, never drawn again; the plain picture is drawn.
  int decodes = 0;
  set_decode_hook_for_tests([&] { ++decodes; });
  {
    FakeGpu gpu;
    gpu.loader.set_refusal_file(file.string());
    for (const auto& c : cases)
      if (out_of_time.contains(c.name)) {
        const std::string uri = std::string("bytes://again/") + c.name;
        gpu.loader.load_bytes(uri, c.bytes, kChatPixels);
        EXPECT_NE(gpu.settle(uri).error.find("processor time"), std::string::npos) << c.name;
      }
    EXPECT_EQ(decodes, 0);
    gpu.loader.load_bytes("bytes://again/plain", plain, kChatPixels);
    EXPECT_EQ(gpu.settle("bytes://again/plain").status, Status::Ready);
  }
  set_decode_hook_for_tests({});
  set_svg_cpu_budget_for_tests(0);
}

}  // namespace
}  // namespace plexa::ui::image
