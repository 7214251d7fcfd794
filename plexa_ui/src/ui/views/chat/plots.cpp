/*
 * Draws pictures in the chat: EEG quality plots sent as data URLs and images named in Markdown.
 * Both are decoded by the shared image::loader(), known there by a name built from a hash or by
 * their address. Plots also have a cache owned by the caller: an entry starts as loading, is asked
 * about again on later frames, and ends as a texture or an error that stays until released.
 * Clicking a plot fills expanded, which render_plot_inspector shows as a modal until it closes.
 * Releasing has to cover the loader as well as the cache.
 */
#include "ui/views/chat/plots.hpp"

#include "ui/components/peer_text.hpp"
#include "logging/log.hpp"
#include "ui/components/item_probe.hpp"
#include "ui/fonts.hpp"
#include "util/base64.hpp"
#include "util/siphash.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace plexa::ui::views::chat {

namespace {

// Empty until set_remote_image_authority is called, and while it is empty no remote Markdown image
// is fetched or drawn.
std::string g_image_authority;

std::string hex(std::uint64_t v) { return fmt::format("{:x}", v); }

// Applies to the item submitted last, so the call must directly follow that item.
void hover_text(const char* text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

}  // namespace

// Blank parts count as missing. "Cap" with id "7" gives "EEG quality - Cap (7)".
std::string plot_caption(std::string_view device_name, std::string_view device_id) {
  std::string_view name = util::trim(device_name), id = util::trim(device_id);
  if (!name.empty() && !id.empty()) return fmt::format("EEG quality - {} ({})", name, id);
  if (!name.empty()) return fmt::format("EEG quality - {}", name);
  if (!id.empty()) return fmt::format("EEG quality - {}", id);
  return "EEG quality";
}

// Takes what follows the first "base64,", whose 7 characters are skipped. The media type in front
// is not checked, so data that isn't a picture fails later, in the loader.
std::expected<std::string, std::string> quality_plot_bytes(std::string_view data_url) {
  auto at = data_url.find("base64,");
  if (at == std::string_view::npos) return std::unexpected(std::string("expected a base64 data URL"));
  auto bytes = util::base64_decode(util::trim(data_url.substr(at + 7)));
  if (!bytes) return std::unexpected("invalid base64: " + bytes.error());
  return bytes;
}

namespace {

std::string plot_texture_name(std::uint64_t key) { return fmt::format("chat_quality_{}", hex(key)); }

// Moves a loading entry to its final state once the loader is done. Until then nothing changes and
// the next frame asks again. A picture the loader no longer holds ends as an error too, and as
// loading is then false, the warning is logged once.
void take_result(CachedQualityImage& entry, std::uint64_t key) {
  const image::Entry* e = image::loader().find(plot_texture_name(key));
  if (e && e->status == image::Status::Loading) return;
  entry.loading = false;
  if (e && e->status == image::Status::Ready)
    entry.texture = e->texture;
  else
    entry.error = "invalid image: " + (e ? e->error : std::string("the picture was released"));
  if (!entry.error.empty())
    logging::warn(kChatViewTarget, "failed to decode chat quality plot {}: {}", hex(key), entry.error);
}

// Failures are cached like successes, so a broken plot isn't decoded and logged again on each
// frame.
const CachedQualityImage& quality_image(QualityImages& cache, std::uint64_t key, std::string_view data_url) {
  if (auto it = cache.find(key); it != cache.end()) {
    if (it->second.loading) take_result(it->second, key);
    return it->second;
  }
  CachedQualityImage entry;
  auto bytes = quality_plot_bytes(data_url);
  if (!bytes) {
    entry.error = bytes.error();
    logging::warn(kChatViewTarget, "failed to decode chat quality plot {}: {}", hex(key), entry.error);
  } else {
    image::loader().load_bytes(plot_texture_name(key), std::move(*bytes), image::kChatPixels, true);
    entry.loading = true;
    take_result(entry, key);
  }
  return cache.emplace(key, std::move(entry)).first->second;
}

}  // namespace

const CachedQualityImage& quality_image(QualityImages& cache, std::string_view data_url) {
  return quality_image(cache, util::hash_text(data_url), data_url);
}

void release_quality_image(QualityImages& cache, std::uint64_t key, std::optional<ExpandedQualityPlot>& expanded) {
  auto it = cache.find(key);
  if (it == cache.end()) return;
  // Closes the inspector if it shows this plot, since it keeps a copy of the texture that the
  // loader is about to forget.
  if (it->second.texture && expanded && expanded->texture.id == it->second.texture->id) expanded.reset();
  // A failed or unfinished decode has its entry in the loader too.
  image::loader().forget(plot_texture_name(key));
  cache.erase(it);
}

void release_quality_images(QualityImages& cache) {
  for (const auto& [key, e] : cache) image::loader().forget(plot_texture_name(key));
  cache.clear();
}

// Draws each plot that has data as a caption with a spinner, an error line or the picture below
// it. A click copies texture and caption into expanded, and used collects the hashes of the plots
// met, including those still loading or failed.
void render_quality_plots(const theme::Theme& theme, const std::vector<backend::chat_client::ChatQualityPlot>& plots,
                          float max_width, QualityImages& cache, std::optional<ExpandedQualityPlot>& expanded,
                          std::set<std::uint64_t>* used) {
  bool first = true;
  for (std::size_t i = 0; i < plots.size(); ++i) {
    const auto& plot = plots[i];
    // Skipped before any spacing and with first untouched, so separators stand just between plots
    // that are shown.
    if (plot.image_data_url.empty()) continue;
    ImGui::Dummy(ImVec2(0, 8));
    if (!first) {
      // A separator as wide as the bubble, not the window; it takes that width, so a bubble that
      // would shrink to its text keeps the line inside.
      ImVec2 p = ImGui::GetCursorScreenPos();
      ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 1), ImVec2(p.x + max_width, p.y + 1), theme.border.u32(),
                                          1);
      ImGui::Dummy(ImVec2(max_width, 3));
      ImGui::Dummy(ImVec2(0, 4));
    }
    first = false;
    std::string caption = plot_caption(plot.device_name, plot.device_id);
    {
      fonts::Scope f(fonts::Family::Proportional, 13);
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + max_width);
      components::peer_text(theme.text_muted.vec4(), caption);
      ImGui::PopTextWrapPos();
    }
    ImGui::Dummy(ImVec2(0, 4));
    const std::uint64_t key = util::hash_text(plot.image_data_url);
    if (used) used->insert(key);
    const CachedQualityImage& img = quality_image(cache, key, plot.image_data_url);
    if (img.loading) {
      // A spinner in a plot's place until the worker has decoded it.
      const float w = std::min(max_width, 320.f);
      image::draw(image::Entry{}, ImVec2(w, w / 2));
      continue;
    }
    if (!img.texture) {
      fonts::Scope f(fonts::Family::Proportional, 13);
      ImGui::TextColored(theme::Palette::from_theme(theme).chat_error.vec4(), "Plot image could not be displayed.");
      continue;
    }
    const image::Texture& t = *img.texture;
    // Shrinks to the bubble but doesn't enlarge: 1200 by 600 in a width of 400 becomes 400 by 200.
    // The lower bound of 1 avoids dividing by zero.
    float w = std::min(max_width, static_cast<float>(t.width));
    ImVec2 size(w, w * static_cast<float>(t.height) / static_cast<float>(std::max(1, t.width)));
    ImGui::PushID(static_cast<int>(i));
    // The button moves the cursor on, so the place for the picture is saved first. AddImage makes
    // no item, so the hover test below still refers to the button.
    ImVec2 p = ImGui::GetCursorScreenPos();
    bool clicked = ImGui::InvisibleButton("##quality_plot", size);
    components::item_probe::probe_last_item("chat.quality_plot");
    ImGui::GetWindowDrawList()->AddImage(t.id, p, ImVec2(p.x + size.x, p.y + size.y));
    if (ImGui::IsItemHovered()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);  // the toolkit has no zoom-in cursor
      ImGui::SetTooltip("Click to enlarge and inspect this plot");
    }
    ImGui::PopID();
    if (clicked) expanded = ExpandedQualityPlot{t, caption, QualityPlotScale::FitToWindow};
  }
}

// Has to run on each frame while a plot is expanded: it opens the popup itself, draws it and
// resets expanded when it closes.
void render_plot_inspector(const theme::Theme& theme, std::optional<ExpandedQualityPlot>& expanded) {
  if (!expanded) return;
  const std::string id = fmt::format("chat_quality_plot_inspector##{}", fmt::ptr(expanded->texture.id));
  ImVec2 vp = ImGui::GetMainViewport()->WorkSize;
  // A work area of 2000 by 1000 gives 1600 by 900: the width of 1800 is capped, the height is
  // within its range.
  ImVec2 size(std::clamp(vp.x * 0.9f, 320.f, 1600.f), std::clamp(vp.y * 0.9f, 360.f, 1000.f));
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::SetNextWindowPos(
      ImVec2(ImGui::GetMainViewport()->WorkPos.x + vp.x / 2, ImGui::GetMainViewport()->WorkPos.y + vp.y / 2),
      ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (!ImGui::IsPopupOpen(id.c_str())) ImGui::OpenPopup(id.c_str());
  bool close = false;
  if (ImGui::BeginPopupModal(id.c_str(), nullptr,
                             ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings)) {
    {
      fonts::Scope f(fonts::Family::Proportional, 17);
      ImGui::TextColored(theme.text.vec4(), "EEG quality plot");
    }
    ImGui::SameLine(std::max(0.f, ImGui::GetWindowContentRegionMax().x - 56));
    if (ImGui::Button("Close")) close = true;
    {
      fonts::Scope f(fonts::Family::Proportional, 13);
      components::peer_text(theme.text_muted.vec4(), expanded->caption);
    }
    ImGui::Dummy(ImVec2(0, 6));
    // The selected scale on a soft fill, so its label stays readable in both themes.
    ImGui::PushStyleColor(ImGuiCol_Header, theme.accent_soft.vec4());
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, theme.surface_alt.vec4());
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, theme.accent_soft.vec4());
    // With a width of 0 a Selectable takes the rest of the row and leaves no room for the second
    // one, so the text's own width is passed.
    if (ImGui::Selectable("Fit to window", expanded->scale == QualityPlotScale::FitToWindow, 0,
                          ImVec2(ImGui::CalcTextSize("Fit to window").x, 0)))
      expanded->scale = QualityPlotScale::FitToWindow;
    ImGui::SameLine();
    if (ImGui::Selectable("Original size", expanded->scale == QualityPlotScale::OriginalSize, 0,
                          ImVec2(ImGui::CalcTextSize("Original size").x, 0)))
      expanded->scale = QualityPlotScale::OriginalSize;
    ImGui::PopStyleColor(3);
    ImGui::SameLine();
    {
      fonts::Scope f(fonts::Family::Proportional, 11);
      ImGui::TextColored(theme.text_muted.vec4(), "Use Original size and scroll to inspect details.");
    }
    ImGui::Separator();
    const std::string scroll_id = fmt::format("chat_quality_plot_scroll##{}", fmt::ptr(expanded->texture.id));
    ImVec2 avail = ImGui::GetContentRegionAvail();
    ImGui::BeginChild(scroll_id.c_str(), ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
    const image::Texture& t = expanded->texture;
    // Fitting works within the space less 4 pixels, and with at least 1 pixel, so a tiny window
    // can't give a zero or negative size.
    ImVec2 img_size = expanded->scale == QualityPlotScale::FitToWindow
                          ? image::fit(t, ImVec2(std::max(1.f, avail.x - 4), std::max(1.f, avail.y - 4)))
                          : ImVec2(static_cast<float>(t.width), static_cast<float>(t.height));
    ImGui::Image(t.id, img_size);
    hover_text(("Expanded " + expanded->caption).c_str());
    ImGui::EndChild();
    // A click on the dimmed backdrop, or Escape, closes it too.
    ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize(), m = ImGui::GetIO().MousePos;
    bool outside = m.x < wp.x || m.y < wp.y || m.x > wp.x + ws.x || m.y > wp.y + ws.y;
    // ImGui buttons act on release by default, so the click that opened the inspector isn't seen
    // here as a new one.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && outside) close = true;
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) close = true;
    if (close) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  } else {
    close = true;
  }
  // Done last, because t and the caption used above refer into expanded.
  if (close) expanded.reset();
}

// Clears the names too, so a picture that is drawn again is loaded again and recorded anew.
void release_markdown_images(std::set<std::string>& used) {
  for (const auto& uri : used) image::loader().forget(uri);
  used.clear();
}

void set_remote_image_authority(std::string authority) { g_image_authority = std::move(authority); }

// Takes embedded base64 data or an http address; another destination draws nothing. Embedded data
// is named by its hash, so the same picture in several replies shares one loader entry.
void draw_markdown_image(std::string_view destination, std::string_view alt, float max_width,
                         std::set<std::string>* used) {
  std::string uri;
  const image::Entry* entry = nullptr;
  if (auto at = destination.find("base64,"); at != std::string_view::npos) {
    uri = fmt::format("bytes://chat_md_{}", hex(util::hash_text(destination)));
    entry = image::loader().find(uri);
    if (!entry) {
      // Decoded on a worker, once: the loader keeps the texture (or the failure) but not the bytes.
      auto bytes = util::base64_decode(util::trim(destination.substr(at + 7)));
      if (!bytes) return;
      entry = &image::loader().load_bytes(uri, std::move(*bytes), image::kChatPixels);
    }
  } else if (image::http_url_parts(destination)) {
    if (g_image_authority.empty()) return;
    uri = std::string(destination);
  } else {
    return;
  }
  if (used) used->insert(uri);
  // Null here means a remote address, as the embedded branch has either set entry or returned.
  if (!entry) {
    image::FetchRules rules;
    rules.only_authority = g_image_authority;
    rules.max_bytes = image::kMaxFetchBytes;
    rules.pixels = image::kChatPixels;
    entry = &image::loader().get(uri, rules);
  }
  const image::Entry& e = *entry;
  ImVec2 size(24, 24);
  if (e.status == image::Status::Ready) {
    float w = std::min(std::max(1.f, max_width), static_cast<float>(e.texture.width));
    size = ImVec2(w, w * static_cast<float>(e.texture.height) / static_cast<float>(std::max(1, e.texture.width)));
  }
  image::draw(e, size, 12.f);
  // A string_view need not end in a null byte, so the length of alt is passed as the precision.
  if (!alt.empty() && e.status == image::Status::Ready && ImGui::IsItemHovered())
    ImGui::SetTooltip("%.*s", static_cast<int>(alt.size()), alt.data());
}

}  // namespace plexa::ui::views::chat
