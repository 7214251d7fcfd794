/*
 * Loads the fonts linked into the program into one atlas and finds them again by family and size.
 * install builds each listed size of each family through add_family_font, which merges fallback
 * and icon faces into the primary one, and records the result in the registry. get then picks from
 * that registry, and Scope pushes what it returns. The registry holds plain pointers to fonts the
 * atlas owns, so the two are emptied and filled together.
 */
#include "ui/fonts.hpp"

#include <array>
#include <cmath>
#include <map>
#include <vector>

extern "C" {
// Each pair marks the first byte of a font and the byte just past its last, so the difference is
// its size.
extern const unsigned char plexa_font_roboto_start[], plexa_font_roboto_end[];
extern const unsigned char plexa_font_roboto_medium_start[], plexa_font_roboto_medium_end[];
extern const unsigned char plexa_font_jetbrains_mono_start[], plexa_font_jetbrains_mono_end[];
extern const unsigned char plexa_font_tabler_icons_start[], plexa_font_tabler_icons_end[];
extern const unsigned char plexa_font_symbol_icons_start[], plexa_font_symbol_icons_end[];
extern const unsigned char plexa_font_roboto_italic_start[], plexa_font_roboto_italic_end[];
}

namespace plexa::ui::fonts {

namespace {

std::span<const unsigned char> span_of(const unsigned char* a, const unsigned char* b) {
  return {a, static_cast<std::size_t>(b - a)};
}

// Inclusive first and last pairs, ended by 0. The atlas keeps the pointer until it is built, so
// these tables need static storage.
constexpr ImWchar kTextRanges[] = {0x0020, 0x024F, 0x0300, 0x036F, 0x0370, 0x03FF, 0x0400, 0x04FF,
                                   0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF,
                                   0x2200, 0x22FF, 0x2500, 0x257F, 0x25A0, 0x25FF, 0};
// A single glyph is a pair with equal ends. These are the Tabler code points icons.hpp uses; a new
// one there needs its pair here to be loaded from this face.
constexpr ImWchar kTablerRanges[] = {0xEA54, 0xEA54, 0xEAE8, 0xEAE8, 0xEB0B, 0xEB0B, 0xEB20,
                                     0xEB20, 0xEB41, 0xEB41, 0xEDBA, 0xEDBA, 0};
// The glyphs of symbol-icons-subset.ttf (assets/fonts/subset_icon_fonts.py).
constexpr ImWchar kSymbolRanges[] = {0x2191, 0x2192, 0x23F6, 0x23F7, 0x23FA, 0x23FA, 0x25CF, 0x25CF, 0x2600,
                                     0x2600, 0x2610, 0x2611, 0x2630, 0x2630, 0x26A0, 0x26A0, 0x2709, 0x2709,
                                     0x2715, 0x2715, 0x27F3, 0x27F3, 0xE801, 0xE809, 0};

constexpr std::array<float, 10> kProportionalSizes = {10, 11, 12, 13, 14, 15, 17, 18, 22, 28};
constexpr std::array<float, 2> kMonoSizes = {11, 14};
constexpr std::array<float, 7> kMediumSizes = {13, 14, 15, 16, 17, 19, 29};
// Emphasis in chat replies: body and table text are 14 points; headings take the medium face.
constexpr std::array<float, 1> kItalicSizes = {14};

// A function-local static, built at the first call, so no start-up order matters.
std::map<Family, std::vector<std::pair<float, ImFont*>>>& registry() {
  static std::map<Family, std::vector<std::pair<float, ImFont*>>> r;
  return r;
}

// With `merge` set the glyphs go into the font added just before, so a primary face must be
// followed directly by its own fallbacks.
ImFont* add(ImFontAtlas& atlas, std::span<const unsigned char> bytes, float size, const ImWchar* ranges, bool merge) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes live in the program image
  cfg.MergeMode = merge;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = true;
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), size,
                                    &cfg, ranges);
}

// A primary face with its fallbacks merged in, in the family's order.
ImFont* add_family_font(ImFontAtlas& atlas, Family family, float size) {
  // The indices follow the order of the array in embedded(); reordering that array changes which
  // face each family gets.
  auto e = embedded();
  auto roboto = e[0].bytes, medium = e[1].bytes, mono = e[2].bytes, tabler = e[3].bytes, symbols = e[4].bytes,
       italic = e[5].bytes;
  ImFont* f = nullptr;
  switch (family) {
    case Family::Proportional:
      f = add(atlas, roboto, size, kTextRanges, false);
      add(atlas, mono, size, kTextRanges, true);
      break;
    case Family::Monospace:
      f = add(atlas, mono, size, kTextRanges, false);
      add(atlas, roboto, size, kTextRanges, true);
      break;
    case Family::RobotoMedium:
      f = add(atlas, medium, size, kTextRanges, false);
      add(atlas, roboto, size, kTextRanges, true);
      add(atlas, mono, size, kTextRanges, true);
      break;
    case Family::Italic:
      f = add(atlas, italic, size, kTextRanges, false);
      add(atlas, roboto, size, kTextRanges, true);
      add(atlas, mono, size, kTextRanges, true);
      break;
  }
  // The icon faces come last: a merged face only fills code points that are still empty, so an
  // arrow the text faces have keeps their shape.
  add(atlas, tabler, size, kTablerRanges, true);
  add(atlas, symbols, size, kSymbolRanges, true);
  return f;
}

}  // namespace

std::span<const EmbeddedFont> embedded() {
  // Static, so the returned span stays valid for the whole run.
  static const std::array<EmbeddedFont, 6> fonts = {{
      {"Roboto", span_of(plexa_font_roboto_start, plexa_font_roboto_end)},
      {"Roboto-Medium", span_of(plexa_font_roboto_medium_start, plexa_font_roboto_medium_end)},
      {"JetBrainsMono", span_of(plexa_font_jetbrains_mono_start, plexa_font_jetbrains_mono_end)},
      {"TablerIcons", span_of(plexa_font_tabler_icons_start, plexa_font_tabler_icons_end)},
      {"SymbolIcons", span_of(plexa_font_symbol_icons_start, plexa_font_symbol_icons_end)},
      {"Roboto-Italic", span_of(plexa_font_roboto_italic_start, plexa_font_roboto_italic_end)},
  }};
  return fonts;
}

// Compared by address only, never dereferenced.
ImFontAtlas* g_installed_atlas = nullptr;

// When this atlas is already filled the call returns at once, whatever scale is passed. Otherwise
// the registry is rebuilt from nothing.
void install(ImFontAtlas& atlas, float content_scale) {
  // Shared by every window; a new atlas (even at a reused address) starts empty.
  if (g_installed_atlas == &atlas && !registry().empty() && atlas.Fonts.Size > 0) return;
  // Clearing the atlas destroys its fonts, so pointers from an earlier install must go as well.
  registry().clear();
  g_installed_atlas = &atlas;
  atlas.Clear();
  // NaN, infinity and values outside 1 to 8 all count as 1.
  const float px = std::isfinite(content_scale) && content_scale >= 1.f && content_scale <= 8.f ? content_scale : 1.f;
  // Rasterised at px pixels per point; the font's scale brings its size back to points.
  auto add_sized = [&](Family family, float points) {
    ImFont* f = add_family_font(atlas, family, points * px);
    // At a content scale of 2, a 14-point font is rasterised at 28 pixels and drawn at scale 0.5,
    // so layout still sees 14.
    if (f) f->Scale = 1.f / px;
    registry()[family].emplace_back(points, f);
  };
  // The first font added is the default: proportional at 14 points.
  add_sized(Family::Proportional, 14.f);
  for (float s : kProportionalSizes) {
    // Already added above as the default.
    if (s != 14.f) add_sized(Family::Proportional, s);
  }
  for (float s : kMonoSizes) add_sized(Family::Monospace, s);
  for (float s : kMediumSizes) add_sized(Family::RobotoMedium, s);
  for (float s : kItalicSizes) add_sized(Family::Italic, s);
  atlas.Build();
}

// With no font registered for the family it returns the current font, so a Scope then pushes what
// is already in use.
ImFont* get(Family family, float size) {
  auto it = registry().find(family);
  if (it == registry().end() || it->second.empty()) return ImGui::GetFont();
  ImFont* best = it->second.front().second;
  float best_d = 1e9f;
  for (const auto& [s, f] : it->second) {
    // The strict comparison keeps the earlier entry on a tie: proportional 16 lies 1 away from
    // both 15 and 17 and gets 15, which was added first.
    if (std::abs(s - size) < best_d) {
      best_d = std::abs(s - size);
      best = f;
    }
  }
  return best;
}

}  // namespace plexa::ui::fonts
