#include "backend/zmq_client/probes.hpp"

#include "backend/text.hpp"
#include "backend/zmq_client/wire.hpp"
#include "util/json_field.hpp"

#include <algorithm>

namespace plexa::backend::zmq_client {
namespace {

std::optional<std::string> nonblank(const Json& obj, const char* key) {
  const std::string* s = util::json_string(obj, key);
  if (!s || text::trim_ascii(*s).empty()) return std::nullopt;
  return *s;
}

std::optional<std::string> trimmed_path(const Json& obj, const char* key) {
  auto s = nonblank(obj, key);
  if (!s) return std::nullopt;
  return std::string(text::trim_ascii(*s));
}

std::uint64_t count(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

namespace io {

std::optional<TemplateFetch> fetch_all_templates(Link& link, const Json& schema) {
  if (!schema.is_object() || !schema.contains("get_templates")) return TemplateFetch{{}, true};
  Json req = schema["get_templates"];
  TemplateFetch out;
  int replies = 0;
  for (const char* family : kTemplateFamilies) {
    if (req.is_object() || req.is_null()) req["device_type"] = family;
    auto reply = send_and_recv(link, wire::dump(req));
    if (!reply) continue;
    ++replies;
    Json v = parse_reply("get_templates", *reply);
    if (!v.is_object()) continue;
    auto d = v.find("data");
    if (d == v.end() || !d->is_object()) continue;
    auto t = d->find("templates");
    if (t == d->end() || !t->is_array()) continue;
    for (const auto& e : *t) {
      if (!e.is_object()) continue;
      auto n = e.find("template_name");
      if (n == e.end() || !n->is_string()) continue;
      out.templates[n->get<std::string>()] = e;
    }
  }
  if (replies == 0) return std::nullopt;
  out.complete = replies == static_cast<int>(std::size(kTemplateFamilies));
  return out;
}

state::UserPaths fetch_user_paths(const Json& d) {
  state::UserPaths p;
  if (!d.is_object()) return p;
  p.log_dir = trimmed_path(d, "log_dir");
  p.config_dir = trimmed_path(d, "config_dir");
  p.template_dir = trimmed_path(d, "template_dir");
  p.app_dir = trimmed_path(d, "app_dir");
  p.recordings_dir = trimmed_path(d, "recordings_dir");
  p.cache_dir = trimmed_path(d, "cache_dir");
  return p;
}

}  // namespace io

namespace parse {

state::ConvertStatus parse_convert_status(const Json& d) {
  state::ConvertStatus s;
  if (!d.is_object()) return s;
  s.current_file = nonblank(d, "current_file");
  s.message = nonblank(d, "message");
  s.error = nonblank(d, "error");
  s.completed_files = count(d, "completed_files");
  s.total_files = count(d, "total_files");
  s.progress_percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(count(d, "progress_percent"), 100));
  if (auto it = d.find("running"); it != d.end() && it->is_boolean()) s.running = it->get<bool>();
  return s;
}

}  // namespace parse
}  // namespace plexa::backend::zmq_client
