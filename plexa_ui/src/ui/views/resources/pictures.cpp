#include "ui/views/resources/pictures.hpp"

#include "util/embed.hpp"

// The PNGs of assets/hardware (drawn by draw_hardware.py) are linked into the program image.
#define PLEXA_HARDWARE_PNG(sym) PLEXA_EMBED_FILE(plexa_hardware_##sym, PLEXA_HARDWARE_DIR "/" #sym ".png")

PLEXA_HARDWARE_PNG(orven)
PLEXA_HARDWARE_PNG(talen)
PLEXA_HARDWARE_PNG(meris)
PLEXA_HARDWARE_PNG(piko)

namespace plexa::ui::views::resources::pictures {

std::span<const unsigned char> hardware_png(std::string_view model) {
#define ROW(sym) \
  if (model == #sym) return {plexa_hardware_##sym##_start, plexa_hardware_##sym##_end};
  ROW(orven)
  ROW(talen)
  ROW(meris)
  ROW(piko)
#undef ROW
  return {};
}

}  // namespace plexa::ui::views::resources::pictures
