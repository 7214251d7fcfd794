/*
 * Checks how a picture in a chat message goes from a base64 data URL through a decode on a worker
 * to a texture, and how plot captions and Markdown image runs come out as text. The tests replace
 * the uploader of the shared image::loader() with one that hands out ids from a counter, so
 * uploads and releases can be asserted without making a real texture. Since the loader is shared,
 * a test that replaces the uploader ends by putting an inert one in its place. Plots are polled
 * through quality_image() until they stop loading, and are released while the counting uploader is
 * still installed.
 */
#include "support/held_decodes.hpp"
#include "support/headless_imgui.hpp"
#include "support/test_env.hpp"
#include "util/base64.hpp"
#include "ui/views/chat/markdown.hpp"
#include "ui/views/chat/plots.hpp"
#include "util/siphash.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace plexa::ui::views::chat {
namespace {

// 1 x 1 PNG.
constexpr const char* kPng =
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Both callbacks capture this, so the object has to outlive the uploads and releases it counts;
// the tests declare it before their cache for that reason. Ids are the upload count itself, raised
// before use, so the first is 1 and cannot be mistaken for a null texture.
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
    // The order matters: a release made by clear() still reaches the counting callback, and only
    // then are the callbacks that point at this object dropped.
    image::loader().clear();
    image::loader().set_uploader({[](const image::Decoded&) { return ImTextureID{}; }, [](ImTextureID) {}});
  }
};

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto i = hay.find(needle); i != std::string::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

// The plot's entry once its decode (on a worker) has finished.
const CachedQualityImage& settled(QualityImages& cache, const std::string& url) {
  // quality_image() both starts the decode and reports on it, so polling it is enough. After 60
  // seconds the entry is returned even if it is still loading, and the caller's assertions fail
  // instead of the test hanging.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (quality_image(cache, url).loading && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return quality_image(cache, url);
}

// The cases fail at successive stages: no base64 marker, characters outside the base64 alphabet,
// then bytes that decode but are no picture, with an empty body counted among the last. Only the
// start of the error is compared, as the rest is the detail of the particular failure.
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

// A URL without the base64 marker fails on the first call, so the bad half needs no settled().
// Later calls must return the kept error without logging again.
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
  // The log line names the picture by the hex hash of its URL, the same hash that forms the
  // loader's key further down.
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

  // Only the decoded plot has a texture, so two cache entries give one release.
  release_quality_images(cache);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(gpu.releases, 1);
  EXPECT_FALSE(image::loader().contains(fmt::format("chat_quality_{:x}", plexa::util::hash_text(kPng))));
}

std::string svg_data_url(const std::string& svg) { return "data:image/svg+xml;base64," + util::base64_encode(svg); }

// The chat's two ways to a picture (a reply's quality plot, a Markdown image) with pictures whose cost
// is in their output: a 10 x 10 plot under a wide filter, and four distinct drawings a million pixels
// wide. While every decode is held on its worker, frames go on with placeholders; afterwards each
// picture is decoded once, within the chat's budget, and stays while it is shown.
TEST(ChatPictures, FramesNeverWaitOnADecodeAndStayBounded) {
  test::HeadlessImGui imgui;
  // Holds the size of each texture not yet released, so an empty map at the end shows that nothing
  // leaked.
  std::map<ImTextureID, std::pair<int, int>> live;
  int uploads = 0;
  image::loader().set_uploader({[&](const image::Decoded& d) {
                                  auto id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++uploads));
                                  live[id] = {d.width, d.height};
                                  return id;
                                },
                                [&](ImTextureID id) { live.erase(id); }});
  test::HeldDecodes held;
  const std::string plot = svg_data_url(
      R"x(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><filter id="m"><feMorphology radius="5"/>)x"
      R"x(</filter><rect width="10" height="10" fill="#2a6" filter="url(#m)"/></svg>)x");
  std::vector<std::string> canvases;
  // Different fills make four different URLs; equal ones could be served by a single decode.
  for (const char* fill : {"2a6", "c33", "36c", "ca3"})
    canvases.push_back(svg_data_url(fmt::format(
        R"x(<svg xmlns="http://www.w3.org/2000/svg" width="1000000" viewBox="0 0 10 10"><rect width="10" height="10" fill="#{}"/></svg>)x",
        fill)));
  theme::Theme theme = theme::Theme::light();
  QualityImages cache;
  std::optional<ExpandedQualityPlot> expanded;
  std::set<std::string> used;
  const std::vector<backend::chat_client::ChatQualityPlot> plots = {{"dev", "Device", plot}};
  auto frame = [&] {
    test::window_frame("chat", ImVec2(600, 800), [&] {
      render_quality_plots(theme, plots, 500, cache, expanded);
      for (const auto& c : canvases) draw_markdown_image(c, "canvas", 500, &used);
    });
  };
  // Frames while the first decodes are held: the GUI thread never joins them.
  for (int i = 0; i < 20; ++i) frame();
  // The frames so far may have run before a worker picked anything up. Waiting for two decodes
  // here makes the next twenty frames overlap with held work.
  ASSERT_TRUE(held.wait_for(2, std::chrono::seconds(60)));
  for (int i = 0; i < 20; ++i) frame();
  EXPECT_EQ(uploads, 0);
  EXPECT_TRUE(cache.begin()->second.loading);
  held.open();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((image::loader().pending() > 0 || cache.begin()->second.loading) && std::chrono::steady_clock::now() < until) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < 50; ++i) frame();
  EXPECT_FALSE(held.ran_on_gui());
  // One plot and four canvases make five.
  EXPECT_EQ(held.decodes(), 5);
  EXPECT_EQ(uploads, 5);  // each once, however many frames showed them
  const auto& p = cache.begin()->second;
  ASSERT_TRUE(p.texture) << p.error;
  EXPECT_EQ(live.at(p.texture->id), std::make_pair(10, 10));  // the plot at its own size
  std::size_t bytes = 0;
  for (const auto& [id, size] : live) {
    // The cast comes before the product because int would not do: a width of 1000000 overflows it
    // from a height of 2148 on.
    EXPECT_LE(static_cast<std::size_t>(size.first) * size.second, image::kChatPixels.max_pixels);
    bytes += static_cast<std::size_t>(size.first) * size.second * 4;
  }
  EXPECT_LE(bytes, image::kMaxCachedBytes);
  release_quality_images(cache);
  release_markdown_images(used);
  EXPECT_TRUE(live.empty());
  image::loader().set_uploader({[](const image::Decoded&) { return ImTextureID{}; }, [](ImTextureID) {}});
}

// Both parts are trimmed first. A blank first part lets the second take its place without
// parentheses, and with both blank the dash goes too.
TEST(ChatQualityPlot, Captions) {
  EXPECT_EQ(plot_caption(" Orven ", " dev-1 "), "EEG quality - Orven (dev-1)");
  EXPECT_EQ(plot_caption("Orven", ""), "EEG quality - Orven");
  EXPECT_EQ(plot_caption("  ", "dev-1"), "EEG quality - dev-1");
  EXPECT_EQ(plot_caption("", ""), "EEG quality");
}

// Emphasis inside the alt text is flattened to plain words, while the destination is kept as
// written and an empty alt stays empty.
TEST(ChatMarkdownImages, ImageRunsKeepDestinationAndAlt) {
  auto md = markdown::parse("See ![the *plot*](https://chat.test/p.png) here\n\n![](data:image/png;base64,AAAA)");
  EXPECT_EQ(markdown::to_debug_text(md),
            "p: See ![the plot](https://chat.test/p.png) here\np: ![](data:image/png;base64,AAAA)\n");
}

}  // namespace
}  // namespace plexa::ui::views::chat
