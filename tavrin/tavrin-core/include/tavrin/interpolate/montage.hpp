#pragma once
// Standard 10-20/10-10 electrode positions (metres, head frame) looked up by name.

#include <array>
#include <optional>
#include <string_view>

namespace tavrin::interpolate::montage {

struct Electrode {
  std::string_view name;
  double x, y, z;
};

// 94 entries in ascending byte order of the names.
extern const std::array<Electrode, 94> STANDARD_1020;

// First entry whose name equals `name` after ASCII lower-casing of both; nothing when absent.
std::optional<std::array<double, 3>> standard_1020_position(std::string_view name);

}  // namespace tavrin::interpolate::montage
