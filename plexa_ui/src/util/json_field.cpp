/*
 * Applies the caller's white-space rule to a view of the member and copies the text last.
 */
#include "util/json_field.hpp"

#include "util/text.hpp"

namespace plexa::util {

std::optional<std::string> json_text(const nlohmann::json& obj, const char* key, TextRule rule) {
  const std::string* s = json_string(obj, key);
  if (!s) return std::nullopt;
  if (!rule.trim && !rule.non_blank) return *s;
  std::string_view t = rule.space == TextRule::Space::Ascii ? trim_ascii(*s) : trim(*s);
  if (rule.non_blank && t.empty()) return std::nullopt;
  // With non_blank alone the outer blanks stay: " a " comes back as " a ".
  return rule.trim ? std::string(t) : *s;
}

}  // namespace plexa::util
