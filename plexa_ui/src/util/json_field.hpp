#pragma once
// The one reader of "the string member of a JSON object"; callers add their own trimming and defaults.
#include <nlohmann/json.hpp>

#include <string>

namespace plexa::util {

// The member `key` of `obj` when `obj` is an object and that member is a string; null otherwise.
inline const std::string* json_string(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace plexa::util
