#pragma once
// ASCII case folding for names matched without regard to case (modes, wavelets, units, kinds):
// only A-Z change, so no other byte of a UTF-8 name can fold into an accepted one.

#include <string>
#include <string_view>

namespace tavrin::util {

std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace tavrin::util
