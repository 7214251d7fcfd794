/*
 * Finds the three coordinates stored for an electrode name by scanning STANDARD_1020 in table
 * order and comparing without regard to ASCII letter case; the first match wins and an unknown
 * name gives nullopt.
 */
#include "tavrin/interpolate/montage.hpp"

namespace tavrin::interpolate::montage {

namespace {
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::optional<std::array<double, 3>> standard_1020_position(std::string_view name) {
  for (const Electrode& e : STANDARD_1020) {
    if (e.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower_ascii(e.name[i]) == lower_ascii(name[i]);
    if (same) return std::array<double, 3>{e.x, e.y, e.z};
  }
  return std::nullopt;
}

}  // namespace tavrin::interpolate::montage
