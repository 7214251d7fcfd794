#pragma once
// Small helpers shared by the backend link's readers of backend texts and JSON replies.
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace plexa::backend::text {

// ASCII white space only (util::trim takes Unicode white space as well).
using util::trim_ascii;

// The member `key` of an object, or null when the value is not an object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The `data` member of a backend reply (any JSON value), or null when the reply has none.
inline const nlohmann::json* reply_data(const nlohmann::json& reply) { return member(reply, "data"); }

}  // namespace plexa::backend::text
