#pragma once
// What the loader and its drawing process (plexa_ui_svg_draw) say to each other. The process reads
// the document from its standard input to the end and writes one Reply header to its standard output,
// then the pixels (width × height × 4, RGBA, straight alpha) or the reason it drew none (`text_bytes`).
//   plexa_ui_svg_draw <max pixels> <longer side, 0: declared size> <most longer side, 0: any> <CPU seconds>
//                     <address space bytes, 0: none> <the asking program's process id>
// Exit status 64 and above: it was started wrongly (no verdict on the document).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plexa::ui::image::wire {

inline constexpr std::uint32_t kMagic = 0x56535850;  // "PXSV"
inline constexpr const char* kProgram = "plexa_ui_svg_draw";

struct Reply {
  std::uint32_t magic = kMagic;
  std::uint32_t drawn = 0;  // 1: pixels follow; 0: the reason follows
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t text_bytes = 0;
};

// How often `what` occurs in `text`, occurrences not overlapping.
inline std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace plexa::ui::image::wire
