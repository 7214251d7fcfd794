#include "support/heap_textures.hpp"
#include "support/peak_rss.hpp"
#include "support/test_env.hpp"
#include "platform/png.hpp"
#include "platform/stb_write.hpp"
#include "ui/image/image.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <zlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <deque>
#include <map>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// An all-zero RGB PNG of any size, a few hundred kilobytes even at 8192 x 8192, made without ever
// holding its pixels.
std::string zero_png(std::uint32_t w, std::uint32_t h) {
  std::string idat;
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3 + 1, 0), out(1 << 16);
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
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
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

TEST(ImageDecode, SvgIsDrawnAtTheBudgetInItsShape) {
  namespace fs = std::filesystem;
  // A file beside nothing: a drawing that names it must not show its pixels.
  const fs::path outside = fs::temp_directory_path() / "plexa_svg_outside.png";
  {
    std::ofstream f(outside, std::ios::binary);
    f << png(8, 8);
  }
  const std::string red_left =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="10" height="10" fill="#ff0000"/>)"
      R"(<rect x="10" width="10" height="10" fill="#0000ff" fill-opacity="0.5"/></svg>)";
  struct Case {
    const char* name;
    std::string bytes;
    int w, h;  // 0: must fail
    const char* error;
  } cases[] = {
      {"sized", red_left, 362, 181, ""},
      {"bom_and_declaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n  <!-- drawn -->\n" + red_left, 362, 181, ""},
      {"view_box_only",
       R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 40"><rect width="10" height="40"/></svg>)", 128, 512,
       ""},
      {"external_image",
       R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="8" height="8">)"
       R"(<image width="8" height="8" xlink:href="file://)" +
           outside.string() + R"("/></svg>)",
       256, 256, ""},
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
    if (std::string_view(c.name) == "external_image") {
      EXPECT_EQ(px(128, 128)[3], 0) << "a file outside the drawing was loaded";
    } else if (std::string_view(c.name) == "view_box_only") {
      EXPECT_EQ(px(64, 256), (std::array<int, 4>{0, 0, 0, 255}));
    } else {
      EXPECT_EQ(px(90, 90), (std::array<int, 4>{255, 0, 0, 255}));
      // Half-covered blue comes back unpremultiplied.
      auto blue = px(270, 90);
      EXPECT_EQ(blue[2], 255);
      EXPECT_NEAR(blue[3], 128, 1);
    }
  }
  fs::remove(outside);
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
  EXPECT_LT(test::peak_rss_bytes() - before, std::size_t{160} << 20);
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
    auto r = base64_decode(c.in);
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
  const Entry& one = gpu.loader.get("bytes://t/one.png");
  ASSERT_EQ(one.status, Status::Ready);
  EXPECT_EQ(one.texture.width, 12);
  EXPECT_EQ(one.texture.height, 8);
  EXPECT_EQ(&gpu.loader.get("bytes://t/one.png"), &one);
  EXPECT_EQ(gpu.uploads, 1);

  // A failure is kept: asking again neither decodes nor uploads.
  gpu.loader.include_bytes("bytes://t/bad", "junk");
  EXPECT_EQ(gpu.loader.get("bytes://t/bad").status, Status::Failed);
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
  for (int i = 0; i < count; ++i) {
    const std::string uri = "bytes://t/" + std::to_string(i);
    loader.include_bytes(uri, pic);
    ASSERT_EQ(loader.get(uri).status, Status::Ready) << i;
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
  EXPECT_EQ(loader.get("bytes://t/1").status, Status::Ready);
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
    auto d = decode(c.bytes, kThumbnailPixels);
    if (!*c.error) {
      EXPECT_TRUE(d) << d.error();
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().find("SVG not drawn: "), std::string::npos) << d.error();
    EXPECT_NE(d.error().find(c.error), std::string::npos) << d.error();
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

}  // namespace
}  // namespace plexa::ui::image
