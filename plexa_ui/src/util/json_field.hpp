#pragma once
// The one reader of "the string member of a JSON object"; each caller states what a usable text is.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace plexa::util {

// The member `key` of `obj` when `obj` is an object and that member is a string; null otherwise.
inline const std::string* json_string(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

struct TextRule {
  enum class Space : std::uint8_t { Unicode, Ascii };
  bool trim = false;             // the text comes back without white space at either end
  bool non_blank = false;        // a text of white space only, or empty, counts as absent
  Space space = Space::Unicode;  // what counts as white space: Unicode's, or ASCII's only
};

// A copy of the string member `key` of `obj` under `rule`; none when absent, not a string or not usable.
std::optional<std::string> json_text(const nlohmann::json& obj, const char* key, TextRule rule = {});

}  // namespace plexa::util
