/*
 * Turns a raw environment value into an optional string by applying the caller's checks in order.
 */
#include "util/env.hpp"

#include "util/text.hpp"

#include <cstdlib>
#include <string_view>

namespace plexa::util {

std::optional<std::string> env_var(const char* name, EnvRule rule) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (rule.utf8 && !valid_utf8(s)) return std::nullopt;
  if (rule.trim) s = trim(s);
  // Tested after trimming, so a value of blanks alone counts as unset when both rules are on.
  if (rule.non_empty && s.empty()) return std::nullopt;
  return std::string(s);
}

const std::string& curl_ca_bundle() {
  static const std::string path = env_var("CURL_CA_BUNDLE", {.trim = true, .non_empty = true}).value_or("");
  return path;
}

}  // namespace plexa::util
