#pragma once
// The hardware cards' product pictures, built into the program.
#include <span>
#include <string_view>

namespace plexa::ui::views::resources::pictures {

// The PNG of a model by its lower-case model word ("orven"); empty for an unknown word.
std::span<const unsigned char> hardware_png(std::string_view model);

}  // namespace plexa::ui::views::resources::pictures
