#pragma once
// Heartbeat probe helpers shared with the user commands: the template fetch, the user paths and the
// conversion status.
#include "backend/zmq_client/io.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace plexa::backend::zmq_client {

namespace io {
inline constexpr const char* kTemplateFamilies[] = {"Corvana", "random", "LSL", "File", "FileStream"};
struct TemplateFetch {
  std::map<std::string, Json> templates;
  bool complete = false;
};
// None when no family got a reply.
std::optional<TemplateFetch> fetch_all_templates(Link& link, const Json& schema);
state::UserPaths fetch_user_paths(const Json& data);
}  // namespace io

namespace parse {
state::ConvertStatus parse_convert_status(const Json& data);
}

}  // namespace plexa::backend::zmq_client
