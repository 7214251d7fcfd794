#pragma once
// Marker preset keys: normalisation, the next free key and which preset a key press fires.
#include "viewer/types.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::views::viewer::markers {

// Trimmed, upper-cased, the first ASCII letter or digit; "" when there is none.
std::string sanitize_binding(std::string_view text);
// Refills an empty list with the defaults, forces "M" on the first preset, normalises the others.
void normalize_presets(std::vector<plexa::viewer::MarkerPreset>& presets);
// The first candidate key no preset uses; "N" for an empty list, "" when all are taken.
std::string next_free_key(const std::vector<plexa::viewer::MarkerPreset>& presets);
// Appends "Marker <n+1>" with the next free key and an automatic colour.
void add_preset(std::vector<plexa::viewer::MarkerPreset>& presets);
// The GLFW key code of a one-character binding ('0'-'9', 'A'-'Z'), or none.
std::optional<int> key_code(std::string_view binding);
// The marker text of the first preset whose key was pressed, or none.
std::optional<std::string> fired_marker(const std::vector<plexa::viewer::MarkerPreset>& presets,
                                        const std::function<bool(int key)>& pressed);
// The text of a marker as sent: trimmed, or "Marker" when blank.
std::string marker_text(std::string_view text);

}  // namespace plexa::ui::views::viewer::markers
