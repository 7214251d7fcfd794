#pragma once
// The embedded fonts, registered in the shared atlas at the sizes the program draws with.
#include <imgui.h>

#include <cstddef>
#include <span>

namespace plexa::ui::fonts {

// Italic: Roboto italic, for emphasis in chat replies.
enum class Family { Proportional, Monospace, RobotoMedium, Italic };

struct EmbeddedFont {
  const char* name;  // "Roboto", "Roboto-Medium", "JetBrainsMono", "TablerIcons", "SymbolIcons", "Roboto-Italic"
  std::span<const unsigned char> bytes;
};
std::span<const EmbeddedFont> embedded();

// Adds every family at every size to the atlas (call before the first frame). With a content scale
// above 1 the glyphs are rasterised at that many pixels per point, while sizes stay in points.
void install(ImFontAtlas& atlas, float content_scale = 1.f);
// The registered font nearest to `size` points in `family`.
ImFont* get(Family family, float size);

// RAII push of a font for the current scope.
class Scope {
 public:
  Scope(Family family, float size) { ImGui::PushFont(get(family, size)); }
  ~Scope() { ImGui::PopFont(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace plexa::ui::fonts
