#pragma once
// The seven views, described once: header texts, side-bar icon and label, page sizes, idle
// repaint period and Ctrl+digit shortcut.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace plexa::ui::sidebar {

// Route numbers are not the side-bar order.
enum class Route : std::uint8_t {
  Connect = 0,
  Record = 1,
  View = 2,
  Apps = 3,
  Folders = 4,
  Convert = 5,
  Resources = 6
};

struct RouteDescriptor {
  std::optional<std::string_view> title;
  std::optional<std::string_view> subtitle;
  std::string_view icon;
  std::string_view label;
  float min_width;
  float min_height;
  float content_margin;
  std::uint16_t idle_repaint_ms;
  std::uint8_t shortcut_key;  // '1'..'7'; 255 = none
  std::uint8_t route;         // 255 = none
  bool secondary;
  bool self_scrolling;
};

// In side-bar order.
const std::array<RouteDescriptor, 7>& route_table();
// The entry of a route (route 3 is the sixth entry, and so on).
const RouteDescriptor& descriptor(Route route);

}  // namespace plexa::ui::sidebar
