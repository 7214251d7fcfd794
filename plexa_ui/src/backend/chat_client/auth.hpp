#pragma once
// The chat account: tokens and their owner-only file, the quota record, and the REST client.
#include "backend/chat_client/values.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::backend::chat_client::auth {

using Json = nlohmann::json;
namespace fs = std::filesystem;

struct Tokens {
  std::string access;
  std::string refresh;
  std::int64_t expires_unix = 0;
  std::string operator_email;
  ChatQuota quota;
  bool operator==(const Tokens&) const = default;
};

struct ApiError {
  std::string message;
  std::optional<std::uint16_t> status;
};

// The configuration directory of the chat files: project_dirs()'s, or none.
std::optional<fs::path> default_config_dir();
const char* token_file_name(ChatEnvironment env);  // chat_auth.json / chat_auth_dev.json

// Empty tokens when the directory is missing or the file is missing, unreadable or malformed.
Tokens load_tokens(ChatEnvironment env, const std::optional<fs::path>& dir);
// Logs failures; returns false when nothing was written.
bool save_tokens(ChatEnvironment env, const std::optional<fs::path>& dir, const Tokens& tokens);
// The pretty-printed file text.
std::string serialize_tokens(const Tokens& tokens);
std::optional<Tokens> parse_tokens(std::string_view text);

// One HTTP exchange as the client saw it: a reply with any status, or a transport failure.
struct HttpReply {
  long status = 0;
  std::string body;
};
using HttpResult = std::expected<HttpReply, std::string>;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The one HTTPS client of the REST interface: an overall time-out per request, error statuses
// handed back as replies, no redirects, TLS always verified (CURL_CA_BUNDLE names the CA file to
// trust instead of the system store). Plain http is refused unless the host is loopback.
class Agent {
 public:
  HttpResult send(const Request& request) const;
  std::chrono::milliseconds timeout() const { return std::chrono::seconds(30); }
};
Agent& AGENT();

std::expected<Json, ApiError> http_json_status(ChatEnvironment env, std::string_view method, std::string_view path,
                                               const std::optional<Json>& body,
                                               const std::optional<std::string>& bearer);
std::expected<Json, ApiError> parse_response_status(const HttpResult& result);

std::optional<std::string> auth_error_from_payload(const Json& value);
struct ExtractedTokens {
  std::string access;
  std::string refresh;
  std::int64_t expires_unix = 0;
};
ExtractedTokens extract_tokens(const Json& reply);
std::string pick_str(const Json& primary, const Json& secondary, const char* k1, const char* k2, const char* k3);
std::optional<std::int64_t> parse_unix(const Json& value);

}  // namespace plexa::backend::chat_client::auth
