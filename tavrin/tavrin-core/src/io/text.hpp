#pragma once
// Text helpers shared by the readers (internal).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tavrin/util/ascii.hpp"

namespace tavrin::io::text {

// UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
void append_utf8(std::string& out, std::uint32_t cp);

// Unsigned decimal with an optional leading '+'; errors read "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view s);

// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view s);

using util::ascii_lower;
using util::iequals_ascii;

}  // namespace tavrin::io::text
