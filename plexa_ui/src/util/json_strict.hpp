#pragma once
// JSON reading that rejects repeated keys where a format forbids them (the plain reader keeps the
// last one silently).
#include "util/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::util {

// `forbid` gets the keys leading to an object (empty for the top level) and answers whether a
// repeated key in that object is an error ("duplicate field `<key>`"). Parse errors carry the
// reader's message with line and column; nesting deeper than kMaxJsonDepth is refused.
std::expected<nlohmann::json, std::string> parse_json_strict(
    std::string_view text, const std::function<bool(const std::vector<std::string>& path)>& forbid);

}  // namespace plexa::util
