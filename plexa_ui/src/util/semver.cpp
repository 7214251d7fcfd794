/*
 * Reads the first three dot-separated numbers of a version text and ignores what follows a third
 * dot.
 */
#include "util/semver.hpp"

#include "util/text.hpp"

namespace plexa::util {

namespace {

bool parse_u64(std::string_view s, std::uint64_t& out) {
  // One plus sign is accepted: "+3" reads as 3, "+" alone is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap: after 1844674407370955161, a digit 5
    // still fits and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Version> parse_semver(std::string_view text) {
  std::string_view s = trim_ascii(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  Version v{};
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    std::string_view part = i < 2 ? s.substr(0, dot) : s.substr(0, dot);
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (!parse_u64(part, v[static_cast<size_t>(i)])) return std::nullopt;
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return v;
}

}  // namespace plexa::util
