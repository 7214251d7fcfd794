#pragma once
// The wire form of requests: compact JSON, object keys in ascending byte order, one frame.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace plexa::backend::zmq_client::wire {

std::string dump(const nlohmann::json& v);
bool valid_utf8(std::string_view s);

// The session's first request, the fixed schema request.
const std::string& schema_request();

// A deep copy of the schema's template for `command`; none when the schema is not an object, lacks
// the member or holds null there.
std::optional<nlohmann::json> template_for(const nlohmann::json& schema, std::string_view command);

}  // namespace plexa::backend::zmq_client::wire
