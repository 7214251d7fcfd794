/*
 * Links a fixed set of app pictures into the program and hands them out by folder name or as a
 * whole span. The embedding macros define a start and an end symbol per PNG, `table()` gathers
 * them into rows once, and both public functions read that one table.
 */
#include "ui/views/apps/icons.hpp"

#include "util/embed.hpp"

#include <algorithm>
#include <array>

// The PNGs of assets/app_icons (drawn by draw_icons.py) are linked into the program image.
#define PLEXA_APP_ICON(sym, file) PLEXA_EMBED_FILE(plexa_app_icon_##sym, PLEXA_APP_ICON_DIR "/" file)

PLEXA_APP_ICON(viewer, "viewer.png")
PLEXA_APP_ICON(chatbot, "chatbot.png")
PLEXA_APP_ICON(converter, "converter.png")
PLEXA_APP_ICON(neurofeedback, "neurofeedback.png")
PLEXA_APP_ICON(lsl_bridge, "lsl_bridge.png")
PLEXA_APP_ICON(oddball, "oddball.png")
PLEXA_APP_ICON(ssvep, "ssvep.png")
PLEXA_APP_ICON(spectrum, "spectrum.png")
PLEXA_APP_ICON(topomap, "topomap.png")
PLEXA_APP_ICON(markers, "markers.png")

namespace plexa::ui::views::apps {
namespace {

// The symbol doubles as the folder name, so it must spell the app's folder exactly: `ROW(ssvep)`
// gives the folder "ssvep".
#define ROW(sym)                                                                                    \
  BuiltinIcon {                                                                                     \
#sym, "bytes://plugin_icon/" #sym, { plexa_app_icon_##sym##_start, plexa_app_icon_##sym##_end } \
  }

const std::array<BuiltinIcon, 10>& table() {
  static const std::array<BuiltinIcon, 10> t{ROW(viewer),     ROW(chatbot), ROW(converter), ROW(neurofeedback),
                                             ROW(lsl_bridge), ROW(oddball), ROW(ssvep),     ROW(spectrum),
                                             ROW(topomap),    ROW(markers)};
  return t;
}

}  // namespace

std::span<const BuiltinIcon> builtin_app_icons() { return table(); }

// Compares whole names, case included. The row is static, so the pointer stays valid; null means
// no built-in picture.
const BuiltinIcon* find_builtin_icon(std::string_view folder) {
  for (const auto& row : table())
    if (row.folder == folder) return &row;
  return nullptr;
}

}  // namespace plexa::ui::views::apps
