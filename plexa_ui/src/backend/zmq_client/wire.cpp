#include "backend/zmq_client/wire.hpp"

namespace plexa::backend::zmq_client::wire {

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    size_t len;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

const std::string& schema_request() {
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
