#pragma once
// Small helpers shared by the backend link's readers of backend texts and JSON replies.
#include <nlohmann/json.hpp>

#include <string_view>

namespace plexa::backend::text {

inline constexpr std::string_view kWhitespace = " \t\n\r\f\v";

// Trims ASCII white space only (util::trim takes Unicode white space as well).
inline std::string_view trim_ascii(std::string_view s) {
  auto b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhitespace) - b + 1);
}

// The member `key` of an object, or null when the value is not an object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The `data` member of a backend reply (any JSON value), or null when the reply has none.
inline const nlohmann::json* reply_data(const nlohmann::json& reply) { return member(reply, "data"); }

}  // namespace plexa::backend::text
