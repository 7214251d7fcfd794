#pragma once
// Three-part version numbers as the update checks compare them.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace plexa::util {

using Version = std::array<std::uint64_t, 3>;

// "3.1.0", "v3.1.0", " 3.1.0.7 " -> (3, 1, 0); "3.1", "3.1.0-beta", "3.x.0" -> none.
std::optional<Version> parse_semver(std::string_view text);

}  // namespace plexa::util
