/*
 * Turns loosely typed key text into marker bindings and decides which preset a key press fires.
 * `sanitize_binding` defines the normal form that `normalize_presets`, `key_code` and
 * `fired_marker` rely on. Duplicate keys are not rejected here; list order settles them.
 */
#include "ui/views/viewer/markers.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace plexa::ui::views::viewer::markers {

namespace {
// M is absent because `normalize_presets` reserves it for the first preset. Digits are not offered
// either, although a user may bind them by hand.
constexpr std::array<const char*, 25> kCandidates = {"N", "B", "V", "C", "X", "Z", "F", "G", "H", "J", "K", "L", "P",
                                                     "R", "T", "Y", "U", "I", "O", "A", "S", "D", "E", "W", "Q"};

using util::trim_ascii;
}  // namespace

std::string sanitize_binding(std::string_view text) {
  // Other characters are skipped rather than rejected: " -q7" becomes "-Q7" and yields "Q".
  for (char c : util::ascii_upper(trim_ascii(text))) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(1, c);
  }
  return {};
}

void normalize_presets(std::vector<plexa::viewer::MarkerPreset>& presets) {
  if (presets.empty()) presets = plexa::viewer::default_marker_presets();
  for (std::size_t i = 0; i < presets.size(); ++i) {
    std::string k = i == 0 ? std::string("M") : sanitize_binding(presets[i].key);
    if (presets[i].key != k) presets[i].key = std::move(k);
  }
}

std::string next_free_key(const std::vector<plexa::viewer::MarkerPreset>& presets) {
  if (presets.empty()) return "N";
  for (const char* c : kCandidates) {
    bool used = std::any_of(presets.begin(), presets.end(),
                            [&](const plexa::viewer::MarkerPreset& p) { return util::ascii_upper(p.key) == c; });
    if (!used) return c;
  }
  return {};
}

void add_preset(std::vector<plexa::viewer::MarkerPreset>& presets) {
  std::string key = next_free_key(presets);
  // Name and key are both worked out from the list before it grows, so adding to two presets gives
  // "Marker 3".
  presets.push_back(
      plexa::viewer::MarkerPreset{"Marker " + std::to_string(presets.size() + 1), std::move(key), std::nullopt});
}

std::optional<int> key_code(std::string_view binding) {
  std::string k = sanitize_binding(binding);
  // The comparison with the input rejects text that is not already in normal form: "q" and "Q7"
  // both sanitise to "Q" but give no code.
  if (k.size() != 1 || k != binding) return std::nullopt;
  return static_cast<int>(k[0]);  // GLFW codes of digits and letters are their ASCII upper-case values
}

std::optional<std::string> fired_marker(const std::vector<plexa::viewer::MarkerPreset>& presets,
                                        const std::function<bool(int key)>& pressed) {
  for (const auto& p : presets) {
    // Sanitising first lets a stored "q" still fire. A blank key gives no code and is passed over,
    // and the first of several presets with the same key wins.
    auto code = key_code(sanitize_binding(p.key));
    if (code && pressed(*code)) return marker_text(p.text);
  }
  return std::nullopt;
}

std::string marker_text(std::string_view text) {
  auto t = trim_ascii(text);
  return t.empty() ? std::string("Marker") : std::string(t);
}

}  // namespace plexa::ui::views::viewer::markers
