#pragma once
#include <string>
#include <string_view>

namespace plexa::ui::text {

// At most `max` characters (Unicode scalar values); a longer text keeps its first max - 1,
// loses trailing white space and ends in "…".
std::string truncate_chars(std::string_view text, std::size_t max);

}  // namespace plexa::ui::text
