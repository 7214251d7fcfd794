#include "support/test_env.hpp"
#include "ui/views/chat/markdown.hpp"
#include "ui/views/chat/plots.hpp"
#include "util/siphash.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace plexa::ui::views::chat {
namespace {

// 1 x 1 PNG.
constexpr const char* kPng =
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

struct CountingGpu {
  int uploads = 0;
  int releases = 0;
  CountingGpu() {
    image::loader().set_uploader({[this](const image::Decoded&) {
                                    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++uploads));
                                  },
                                  [this](ImTextureID) { ++releases; }});
  }
  ~CountingGpu() {
    image::loader().clear();
    image::loader().set_uploader({[](const image::Decoded&) { return ImTextureID{}; }, [](ImTextureID) {}});
  }
};

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto i = hay.find(needle); i != std::string::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

// The plot's entry once its decode (on a worker) has finished.
const CachedQualityImage& settled(QualityImages& cache, const std::string& url) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (quality_image(cache, url).loading && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return quality_image(cache, url);
}

TEST(ChatQualityPlot, DecodeErrors) {
  CountingGpu gpu;
  struct Case {
    std::string url;
    const char* error_start;  // nullptr: decodes
  } cases[] = {
      {"https://chat.test/plot.png", "expected a base64 data URL"},
      {"data:image/png,rawbytes", "expected a base64 data URL"},
      {"data:image/png;base64,@@@@", "invalid base64: "},
      {"data:image/png;base64,aGVsbG8gd29ybGQ=", "invalid image: "},
      {"data:image/png;base64,", "invalid image: "},
      {kPng, nullptr},
      {std::string(kPng) + "  \n", nullptr},  // the rest is trimmed before decoding
  };
  QualityImages cache;
  for (const auto& c : cases) {
    const auto& e = settled(cache, c.url);
    if (!c.error_start) {
      ASSERT_TRUE(e.texture) << c.url << ": " << e.error;
      EXPECT_EQ(e.texture->width, 1);
      continue;
    }
    ASSERT_FALSE(e.texture) << c.url;
    EXPECT_TRUE(e.error.starts_with(c.error_start)) << e.error;
  }
  release_quality_images(cache);
}

TEST(ChatQualityPlot, DecodedOnceAndFailuresKept) {
  CountingGpu gpu;
  QualityImages cache;
  test::clear_log();
  const std::string bad = "data:image/png,nope";
  for (int i = 0; i < 3; ++i) {
    const auto& e = quality_image(cache, bad);
    EXPECT_FALSE(e.texture);
    EXPECT_EQ(e.error, "expected a base64 data URL");
  }
  const std::string log = test::log_text();
  EXPECT_EQ(count(log, "failed to decode chat quality plot"), 1u) << log;
  EXPECT_NE(log.find(fmt::format("failed to decode chat quality plot {:x}: expected a base64 data URL",
                                 plexa::util::hash_text(bad))),
            std::string::npos)
      << log;

  for (int i = 0; i < 3; ++i) {
    const auto& e = settled(cache, kPng);
    ASSERT_TRUE(e.texture);
    EXPECT_EQ(e.texture->width, 1);
  }
  EXPECT_EQ(gpu.uploads, 1);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(image::loader().contains(fmt::format("chat_quality_{:x}", plexa::util::hash_text(kPng))));

  release_quality_images(cache);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(gpu.releases, 1);
  EXPECT_FALSE(image::loader().contains(fmt::format("chat_quality_{:x}", plexa::util::hash_text(kPng))));
}

TEST(ChatQualityPlot, Captions) {
  EXPECT_EQ(plot_caption(" Orven ", " dev-1 "), "EEG quality - Orven (dev-1)");
  EXPECT_EQ(plot_caption("Orven", ""), "EEG quality - Orven");
  EXPECT_EQ(plot_caption("  ", "dev-1"), "EEG quality - dev-1");
  EXPECT_EQ(plot_caption("", ""), "EEG quality");
}

TEST(ChatMarkdownImages, ImageRunsKeepDestinationAndAlt) {
  auto md = markdown::parse("See ![the *plot*](https://chat.test/p.png) here\n\n![](data:image/png;base64,AAAA)");
  EXPECT_EQ(markdown::to_debug_text(md),
            "p: See ![the plot](https://chat.test/p.png) here\np: ![](data:image/png;base64,AAAA)\n");
}

}  // namespace
}  // namespace plexa::ui::views::chat
