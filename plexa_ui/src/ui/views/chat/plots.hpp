#pragma once
// Pictures in the chat transcript: the quality plots of assistant replies (decoded once into
// textures, thumbnails in the bubble, an inspector window) and the images of Markdown runs.
#include "backend/chat_client/types.hpp"
#include "theme/theme.hpp"
#include "ui/image/image.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::chat {

inline constexpr std::string_view kChatViewTarget = "plexa_ui::ui::views::chat";

// A decoded plot (its texture) or the decoding error; neither while it is decoded off the GUI thread.
struct CachedQualityImage {
  std::optional<image::Texture> texture;
  std::string error;
  bool loading = false;
};

enum class QualityPlotScale { FitToWindow, OriginalSize };

struct ExpandedQualityPlot {
  image::Texture texture;
  std::string caption;
  QualityPlotScale scale = QualityPlotScale::FitToWindow;
};

using QualityImages = std::map<std::uint64_t, CachedQualityImage>;

// "EEG quality - name (id)", "EEG quality - name", "EEG quality - id" or "EEG quality".
std::string plot_caption(std::string_view device_name, std::string_view device_id);
// The image bytes of a plot's data URL, or one of the errors "expected a base64 data URL",
// "invalid base64: …".
std::expected<std::string, std::string> quality_plot_bytes(std::string_view data_url);
// The cache entry of a plot, starting its decode (texture "chat_quality_{hash}", off the GUI thread)
// when it has none and taking the result once it is there; a failure ("invalid image: …" when the
// picture is refused) is logged once and kept.
const CachedQualityImage& quality_image(QualityImages& cache, std::string_view data_url);
// Releases every plot texture and empties the cache.
void release_quality_images(QualityImages& cache);
// Releases the plot under `key` (the hash of its data URL), closing the inspector when it shows it.
void release_quality_image(QualityImages& cache, std::uint64_t key, std::optional<ExpandedQualityPlot>& expanded);

// The plots of one assistant bubble; a thumbnail click opens the inspector. The key of every plot
// drawn is added to `used`.
void render_quality_plots(const theme::Theme& theme, const std::vector<backend::chat_client::ChatQualityPlot>& plots,
                          float max_width, QualityImages& cache, std::optional<ExpandedQualityPlot>& expanded,
                          std::set<std::uint64_t>* used = nullptr);
// The inspector modal while `expanded` is set; closing it resets `expanded`.
void render_plot_inspector(const theme::Theme& theme, std::optional<ExpandedQualityPlot>& expanded);

// Markdown images: remote addresses load only from this "host[:port]" (the chat service's own).
void set_remote_image_authority(std::string authority);
// Draws the image of a Markdown image run (data URL or http(s) address) at most `max_width` wide;
// anything else is left out. The loader name it uses is added to `used`.
void draw_markdown_image(std::string_view destination, std::string_view alt, float max_width,
                         std::set<std::string>* used = nullptr);
// Releases the textures of every name in `used` and empties it.
void release_markdown_images(std::set<std::string>& used);

}  // namespace plexa::ui::views::chat
