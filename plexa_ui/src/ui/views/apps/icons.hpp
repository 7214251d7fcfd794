#pragma once
// Pictures of the apps that ship with the backend, built into the program.
#include <span>
#include <string_view>

namespace plexa::ui::views::apps {

struct BuiltinIcon {
  std::string_view folder;
  std::string_view uri;  // "bytes://plugin_icon/<folder>"
  std::span<const unsigned char> png;
};

std::span<const BuiltinIcon> builtin_app_icons();
const BuiltinIcon* find_builtin_icon(std::string_view folder);

}  // namespace plexa::ui::views::apps
