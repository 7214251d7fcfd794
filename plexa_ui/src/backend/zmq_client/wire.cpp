/*
 * Serialises requests to JSON text, builds one fixed schema request and looks up command templates
 * in a schema.
 */
#include "backend/zmq_client/wire.hpp"

#include "util/text.hpp"

namespace plexa::backend::zmq_client::wire {

// The replace handler writes U+FFFD for invalid UTF-8; the library's default handler would throw
// instead.
std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

bool valid_utf8(std::string_view s) { return util::valid_utf8(s); }

const std::string& schema_request() {
  // Built on the first call and kept, so the returned reference stays valid between calls.
  static const std::string text = dump(nlohmann::json{{"command", "commands"},
                                                      {"description", "get all possible commands"},
                                                      {"level", "info"},
                                                      {"message", ""},
                                                      {"source", "client"}});
  return text;
}

std::optional<nlohmann::json> template_for(const nlohmann::json& schema, std::string_view command) {
  if (!schema.is_object()) return std::nullopt;
  auto it = schema.find(command);
  if (it == schema.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace plexa::backend::zmq_client::wire
