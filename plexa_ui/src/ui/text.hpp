#pragma once
#include <string>
#include <string_view>

namespace plexa::ui::text {

// At most `max` characters (Unicode scalar values); a longer text keeps its first max - 1,
// loses trailing white space and ends in "…".
std::string truncate_chars(std::string_view text, std::size_t max);

}  // namespace plexa::ui::text

namespace plexa::ui::text {

// At most `max_bytes` bytes of `text`: a longer text keeps its longest head that leaves room for
// "…" (never cutting a UTF-8 sequence), loses trailing white space and ends in "…". A budget too
// small for the ellipsis gives an empty text.
std::string shorten_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace plexa::ui::text
