#pragma once
// The resources page's catalogue tables and its filters. No drawing here.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::resources::data {

struct DocItem {
  std::string_view title, version, description, url;
};

enum class ManualGroup { Devices = 0, Accessories = 1 };
struct ManualItem {
  std::string_view name, short_name, manual_url, page_url;
  std::optional<std::string_view> quick_start_url;
  ManualGroup group;
};

struct HardwareItem {
  std::string_view name, channels, tagline, page_url, image_uri;
  std::span<const unsigned char> image_bytes;
};

struct TutorialItem {
  std::string_view title, description, url;
};

struct DownloadItem {
  std::string_view platform, extension, url;
};

struct DownloadGroup {
  std::string_view title, description;
  std::span<const DownloadItem> items;
  std::optional<std::string_view> page_url;
};

std::span<const DocItem> docs();
std::span<const ManualItem> manuals();
std::span<const HardwareItem> hardware();
std::span<const TutorialItem> tutorials();
std::span<const DownloadItem> download_items();
std::span<const DownloadGroup> download_groups();

// Trimmed, ASCII letters lower-cased.
std::string normalise_query(std::string_view raw);
// Does one field contain the query (ASCII case-insensitive)? An empty query matches everything.
bool matches(std::initializer_list<std::string_view> fields, std::string_view query);

// The manuals a chip (empty: all) and the query keep, in table order.
std::vector<const ManualItem*> filter_manuals(std::string_view chip, std::string_view query);

struct ShownGroup {
  const DownloadGroup* group;
  std::vector<const DownloadItem*> items;
};
std::vector<ShownGroup> filter_downloads(std::string_view query);

// Column counts of the card grids by available width.
int manual_columns(float w);
int docs_columns(float w);
int news_columns(float w);
int tutorial_columns(float w);
int hardware_columns(float w);
int download_columns(float w);
// Width of one column of n in w with 12 between.
float column_width(float w, int n);
// The hardware card's picture height in a column of width w.
float hardware_image_height(float w);

// The first letters of the first three words, upper-cased.
std::string initials(std::string_view title);

}  // namespace plexa::ui::views::resources::data
