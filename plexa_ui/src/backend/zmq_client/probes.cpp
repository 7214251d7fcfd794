/*
 * Turns backend JSON into the typed values the UI state holds. Templates are requested over the
 * link, one device family at a time, while user paths and conversion status are read from objects
 * the caller already has. A counter that is missing or of another type becomes zero, and an input
 * that is not an object gives a default result, so a partial reply still yields a usable value.
 */
#include "backend/zmq_client/probes.hpp"

#include "backend/text.hpp"
#include "backend/zmq_client/wire.hpp"
#include "util/json_field.hpp"

#include <algorithm>

namespace plexa::backend::zmq_client {
namespace {

// The backend's texts count ASCII white space only.
constexpr util::TextRule kNonBlank{.non_blank = true, .space = util::TextRule::Space::Ascii};
constexpr util::TextRule kTrimmedPath{.trim = true, .non_blank = true, .space = util::TextRule::Space::Ascii};

std::uint64_t count(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

namespace io {

std::optional<TemplateFetch> fetch_all_templates(Link& link, const Json& schema) {
  // Without this command nothing can be asked, so the result is empty but complete; nullopt is
  // kept for a link that gave no reply.
  if (!schema.is_object() || !schema.contains("get_templates")) return TemplateFetch{{}, true};
  Json req = schema["get_templates"];
  TemplateFetch out;
  int replies = 0;
  for (const char* family : kTemplateFamilies) {
    // Indexing with a key turns null into an object but throws on a string or array, so a request
    // of another kind goes out unchanged.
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
      // The name is the key across families: if two families return the same name, the later
      // family's entry replaces the earlier one.
      out.templates[n->get<std::string>()] = e;
    }
  }
  if (replies == 0) return std::nullopt;
  // Replies are counted before their content is checked, so a malformed one still counts. With
  // five families, four replies give a partial result marked incomplete.
  out.complete = replies == static_cast<int>(std::size(kTemplateFamilies));
  return out;
}

state::UserPaths fetch_user_paths(const Json& d) {
  state::UserPaths p;
  if (!d.is_object()) return p;
  p.log_dir = util::json_text(d, "log_dir", kTrimmedPath);
  p.config_dir = util::json_text(d, "config_dir", kTrimmedPath);
  p.template_dir = util::json_text(d, "template_dir", kTrimmedPath);
  p.app_dir = util::json_text(d, "app_dir", kTrimmedPath);
  p.recordings_dir = util::json_text(d, "recordings_dir", kTrimmedPath);
  p.cache_dir = util::json_text(d, "cache_dir", kTrimmedPath);
  return p;
}

}  // namespace io

namespace parse {

state::ConvertStatus parse_convert_status(const Json& d) {
  state::ConvertStatus s;
  if (!d.is_object()) return s;
  s.current_file = util::json_text(d, "current_file", kNonBlank);
  s.message = util::json_text(d, "message", kNonBlank);
  s.error = util::json_text(d, "error", kNonBlank);
  s.completed_files = count(d, "completed_files");
  s.total_files = count(d, "total_files");
  // The clamp comes before the narrowing: 250 becomes 100, and 4294967296 also becomes 100 where a
  // bare cast would wrap to 0.
  s.progress_percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(count(d, "progress_percent"), 100));
  if (auto it = d.find("running"); it != d.end() && it->is_boolean()) s.running = it->get<bool>();
  return s;
}

}  // namespace parse
}  // namespace plexa::backend::zmq_client
