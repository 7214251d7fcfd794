/*
 * Exchanges JSON with the chat service through curl, and reads and stores the sign-in tokens and
 * quota that belong to it. http_json_status builds a request, Agent::send carries it out under
 * scheme, time and size limits, and parse_response_status turns the outcome into JSON or an
 * ApiError. extract_tokens and quota_from_payload read JSON leniently, trying several keys and
 * places. The stored file is read strictly instead: parse_tokens refuses a wrong type, and
 * load_tokens then falls back to empty tokens.
 */
#include "backend/chat_client/auth.hpp"

#include "backend/chat_client/files.hpp"
#include "backend/chat_client/protocol.hpp"
#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "platform/curl_init.hpp"
#include "util/json_limits.hpp"
#include "util/json_strict.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/json_field.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

namespace plexa::backend::chat_client {

namespace {
constexpr const char* kTarget = "plexa_ui::backend::chat_client::auth";

// Takes a JSON number or a string that is a number as a whole: " 12.5 " gives 12.5, "12 USD" gives
// nothing.
std::optional<double> number_of(const nlohmann::json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    std::string_view s = util::trim(v.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    // strtod needs a terminating zero, which a view does not promise, hence the copy.
    std::string tmp(s);
    char* end = nullptr;
    errno = 0;
    d = std::strtod(tmp.c_str(), &end);
    if (end != tmp.c_str() + tmp.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod also accepts "inf" and "nan", and "1e999" overflows to infinity; none of these may pass
  // as an amount.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}
}  // namespace

ChatQuota quota_from_payload(const nlohmann::json& root) {
  ChatQuota q;
  // Returns the defaults untouched. available is set at the end, so it tells a payload that was
  // read from one that was empty or no object.
  if (!root.is_object() || root.empty()) return q;
  q.scope = util::json_text(root, "scope", {.trim = true}).value_or("");
  if (q.scope.empty()) q.scope = "usage";
  // Values come from scopes[scope] when that entry exists, else from the root. With scope "usage"
  // and {"scopes":{"usage":{"limit_usd":5}}} the block is the inner object.
  const nlohmann::json* block = &root;
  if (auto it = root.find("scopes"); it != root.end() && it->is_object())
    if (auto e = it->find(q.scope); e != it->end()) block = &*e;
  // The entry under scopes can be of any JSON type, so it is checked before find is used on it.
  if (block->is_object()) {
    // A boolean "enabled" decides. Without one, a limit that is present and not null switches the
    // quota on.
    if (auto it = block->find("enabled"); it != block->end() && it->is_boolean())
      q.enabled = it->get<bool>();
    else if (auto l = block->find("limit_usd"); l != block->end() && !l->is_null())
      q.enabled = true;
  }
  q.status = util::json_text(*block, "status", {.trim = true}).value_or("");
  if (q.status.empty()) q.status = util::json_text(root, "status", {.trim = true}).value_or("");
  if (q.status.empty()) q.status = "normal";
  // Looks in the block first and then in the root. A block value that cannot be read as a number,
  // such as null, also falls through to the root.
  auto num = [&](const char* key) -> std::optional<double> {
    if (block->is_object())
      if (auto it = block->find(key); it != block->end())
        if (auto d = number_of(*it)) return d;
    if (auto it = root.find(key); it != root.end()) return number_of(*it);
    return std::nullopt;
  };
  q.limit_usd = num("limit_usd");
  q.remaining_usd = num("remaining_usd");
  q.usage_ratio = num("usage_ratio");
  q.window_end_utc = util::json_text(*block, "window_end_utc", {.trim = true}).value_or("");
  if (q.window_end_utc.empty()) q.window_end_utc = util::json_text(root, "window_end_utc", {.trim = true}).value_or("");
  q.available = true;
  return q;
}

namespace auth {

std::optional<fs::path> default_config_dir() {
  const auto& dirs = paths::project_dirs();
  if (!dirs) return std::nullopt;
  return dirs->config_dir;
}

// Each environment has its own file, so signing in to one does not overwrite the tokens of the
// other in the same directory.
const char* token_file_name(ChatEnvironment env) {
  return env == ChatEnvironment::Development ? "chat_auth_dev.json" : "chat_auth.json";
}

namespace {
nlohmann::ordered_json quota_json(const ChatQuota& q) {
  nlohmann::ordered_json j;
  j["available"] = q.available;
  j["enabled"] = q.enabled;
  j["scope"] = q.scope;
  j["status"] = q.status;
  // An unset number is written as null, which get_opt_number reads back as unset.
  auto opt = [](const std::optional<double>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  j["limit_usd"] = opt(q.limit_usd);
  j["remaining_usd"] = opt(q.remaining_usd);
  j["usage_ratio"] = opt(q.usage_ratio);
  j["window_end_utc"] = q.window_end_utc;
  return j;
}

// The getters leave out unchanged when they fail, and the bool result tells parse_tokens whether
// to refuse the file.
bool get_text(const Json& o, const char* key, std::string& out) {
  const std::string* s = util::json_string(o, key);
  if (s) out = *s;
  return s != nullptr;
}
bool get_bool(const Json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool get_opt_number(const Json& o, const char* key, std::optional<double>& out) {
  auto it = o.find(key);
  // A missing or null number is allowed, so true here does not mean that a value was found; a
  // value of another type is what fails.
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}
}  // namespace

std::string serialize_tokens(const Tokens& t) {
  nlohmann::ordered_json j;
  j["access"] = t.access;
  j["refresh"] = t.refresh;
  j["expires_unix"] = t.expires_unix;
  j["operator_email"] = t.operator_email;
  j["quota"] = quota_json(t.quota);
  // dump throws on text that is not valid UTF-8; save_tokens catches that.
  return j.dump(2);
}

std::optional<Tokens> parse_tokens(std::string_view text) {
  auto parsed = util::parse_json_strict(text, [](const std::vector<std::string>&) { return true; });
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  Tokens t;
  if (!get_text(o, "access", t.access) || !get_text(o, "refresh", t.refresh) ||
      !get_text(o, "operator_email", t.operator_email))
    return std::nullopt;
  auto exp = o.find("expires_unix");
  if (exp == o.end() || !exp->is_number_integer()) return std::nullopt;
  // A value above INT64_MAX would wrap to a negative time in the conversion below, so the file is
  // refused.
  if (exp->is_number_unsigned() && exp->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  t.expires_unix = exp->get<std::int64_t>();
  // The quota may be absent as a whole, but once present its flags and texts are all required and
  // just the three numbers may be missing.
  if (auto q = o.find("quota"); q != o.end()) {
    if (!q->is_object()) return std::nullopt;
    ChatQuota& cq = t.quota;
    if (!get_bool(*q, "available", cq.available) || !get_bool(*q, "enabled", cq.enabled) ||
        !get_text(*q, "scope", cq.scope) || !get_text(*q, "status", cq.status) ||
        !get_text(*q, "window_end_utc", cq.window_end_utc) || !get_opt_number(*q, "limit_usd", cq.limit_usd) ||
        !get_opt_number(*q, "remaining_usd", cq.remaining_usd) || !get_opt_number(*q, "usage_ratio", cq.usage_ratio))
      return std::nullopt;
  }
  return t;
}

// No directory, an unreadable file and a damaged one all give empty tokens; the caller cannot tell
// them apart.
Tokens load_tokens(ChatEnvironment env, const std::optional<fs::path>& dir) {
  if (!dir) return {};
  auto text = files::read_private(*dir / token_file_name(env), paths::kMaxSmallFileBytes);
  if (!text) return {};
  return parse_tokens(*text).value_or(Tokens{});
}

bool save_tokens(ChatEnvironment env, const std::optional<fs::path>& dir, const Tokens& tokens) {
  if (!dir) return false;
  std::string text;
  try {
    // The text is complete before the disk is touched, so a failure to serialize leaves an
    // existing file as it was.
    text = serialize_tokens(tokens);
  } catch (const std::exception& e) {
    logging::warn(kTarget, "chat: failed to serialize auth tokens: {}", e.what());
    return false;
  }
  // The directory has to exist before the file can be written into it.
  if (auto made = files::ensure_private_dir(*dir); !made) {
    logging::warn(kTarget, "chat: failed to persist auth tokens: {}", made.error().message());
    return false;
  }
  if (auto w = files::write_private(*dir / token_file_name(env), text); !w) {
    logging::warn(kTarget, "chat: failed to persist auth tokens: {}", w.error().message());
    return false;
  }
  return true;
}

namespace {
// The body as it comes, up to util::kMaxReplyBytes; past that the transfer stops.
struct Body {
  std::string text;
  std::size_t too_large = 0;  // the size that was refused, when one was
};

// curl calls this once per chunk and treats a count other than the one it passed as a failure,
// ending the transfer with CURLE_WRITE_ERROR. too_large lets send tell this refusal from other
// write errors.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto& body = *static_cast<Body*>(user);
  if (body.text.size() + size * n > util::kMaxReplyBytes) {
    body.too_large = body.text.size() + size * n;
    return 0;
  }
  body.text.append(data, size * n);
  return size * n;
}

// A Content-Length over the cap ends the transfer before any of the body is read.
size_t header_line(char* data, size_t size, size_t n, void* user) {
  auto& body = *static_cast<Body*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view key = "content-length:";
  if (line.size() > key.size() && util::ascii_istarts_with(line, key)) {
    std::string_view v = util::trim(line.substr(key.size()));
    std::uint64_t len = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    // A value that is not a plain number is let through, because collect still enforces the cap on
    // the bytes that really arrive.
    if (ec == std::errc() && end == v.data() + v.size() && len > util::kMaxReplyBytes) {
      body.too_large = static_cast<std::size_t>(std::min<std::uint64_t>(len, SIZE_MAX));
      return 0;
    }
  }
  return size * n;
}

// Plain http only to this machine; the scheme and host come from the URL as curl reads it.
std::optional<std::string> refuse_scheme(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "request failed: out of memory";
  std::optional<std::string> refusal;
  // Without flags curl refuses a URL that lacks a scheme, so that case ends here with curl's own
  // message.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    refusal = std::string("request failed: ") + curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // Copied into strings before curl's buffers are freed. A part that could not be read counts as
    // empty and is then refused.
    std::string s = scheme ? scheme : "";
    std::string h = host ? host : "";
    curl_free(scheme);
    curl_free(host);
    if (s == "http") {
      if (!protocol::is_loopback_host(h)) refusal = "request refused: plain http is allowed only to this computer";
    } else if (s != "https") {
      refusal = "request refused: unsupported URL scheme";
    }
  }
  curl_url_cleanup(u);
  return refusal;
}
}  // namespace

HttpResult Agent::send(const Request& r) const {
  platform::curl_init_once();
  // Checked before a handle or header list exists, so this exit has nothing to free.
  if (auto refusal = refuse_scheme(r.url)) return std::unexpected(*refusal);
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(std::string("request failed: could not create a client"));
  Body body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : r.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // An empty value removes the "Expect: 100-continue" header that curl may add to larger posts,
  // and with it the wait for an interim answer.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // refuse_scheme has checked this one URL, so redirects are not followed. A 3xx answer comes back
  // as an ordinary reply, which parse_response_status turns into an error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which is needed when requests run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout().count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate matches the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string& ca = util::curl_ca_bundle();
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (r.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy the body, so r.body must stay unchanged until perform returns. The size
    // is given explicitly, so the data is not measured up to a zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The header list is in use until perform has finished and may not be freed earlier.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  if (rc == CURLE_WRITE_ERROR && body.too_large > 0) return std::unexpected(util::reply_too_large(body.too_large));
  if (rc != CURLE_OK) {
    // curl does not fill the buffer for every error; the general text for the code stands in when
    // it is empty.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected("request failed: " + protocol::redact(why));
  }
  return HttpReply{status, std::move(body.text)};
}

Agent& AGENT() {
  static Agent agent;
  return agent;
}

std::expected<Json, ApiError> parse_response_status(const HttpResult& result) {
  // No answer came, so the error carries no status; callers can tell this from a refusal by the
  // service.
  if (!result) return std::unexpected(ApiError{result.error(), std::nullopt});
  const HttpReply& r = *result;
  // The status is kept also for an answer that cannot be read: the service did answer.
  auto status = static_cast<std::uint16_t>(std::clamp<long>(r.status, 0, 65535));
  if (r.status >= 200 && r.status <= 299) {
    if (!util::valid_utf8(r.body)) return std::unexpected(ApiError{"decode: body is not valid UTF-8", status});
    // An empty success body, as with status 204, is a valid answer and becomes JSON null.
    if (util::trim(r.body).empty()) return Json(nullptr);
    try {
      return Json::parse(r.body);
    } catch (const std::exception& e) { return std::unexpected(ApiError{std::string("json: ") + e.what(), status}); }
  }
  std::optional<std::string> msg;
  // Parsed without exceptions, since an error page is often not JSON; then the message falls back
  // to one like "server returned HTTP 502".
  Json parsed = Json::parse(r.body, nullptr, false);
  if (!parsed.is_discarded()) msg = auth_error_from_payload(parsed);
  return std::unexpected(ApiError{msg ? *msg : "server returned HTTP " + std::to_string(r.status), status});
}

// A body makes the request a POST whatever method says. Without one, "GET" stays GET and any other
// method is sent as POST.
std::expected<Json, ApiError> http_json_status(ChatEnvironment env, std::string_view method, std::string_view path,
                                               const std::optional<Json>& body,
                                               const std::optional<std::string>& bearer) {
  Request r;
  r.url = protocol::origin(env) + std::string(path);
  if (bearer && !bearer->empty()) r.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) {
    try {
      r.body = protocol::compact(*body);
    } catch (const std::exception& e) {
      return std::unexpected(ApiError{std::string("encode: ") + e.what(), std::nullopt});
    }
    r.method = "POST";
    r.headers.emplace_back("Content-Type", "application/json");
  } else {
    r.method = method == "GET" ? "GET" : "POST";
  }
  // The reply is complete before the request body is wiped. OPENSSL_cleanse is used because the
  // compiler may drop a plain memset on memory that is not read again.
  auto out = parse_response_status(AGENT().send(r));
  // Request bodies may carry a password.
  if (!r.body.empty()) OPENSSL_cleanse(r.body.data(), r.body.size());
  return out;
}

std::optional<std::string> auth_error_from_payload(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // The first key with text left after trimming wins, so an empty "detail" does not hide a filled
  // "error".
  for (const char* key : {"detail", "error", "message"}) {
    std::string t = util::json_text(value, key, {.trim = true}).value_or("");
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

std::string pick_str(const Json& primary, const Json& secondary, const char* k1, const char* k2, const char* k3) {
  // All three keys are tried in primary before secondary is looked at: "refresh" in primary beats
  // "refresh_token" in secondary. A null secondary is skipped.
  for (const Json* v : {&primary, &secondary}) {
    if (!v->is_object()) continue;
    for (const char* k : {k1, k2, k3}) {
      std::string t = util::json_text(*v, k, {.trim = true}).value_or("");
      if (!t.empty()) return t;
    }
  }
  return {};
}

std::optional<std::int64_t> parse_unix(const Json& value) {
  if (value.is_string()) {
    std::string_view s = util::trim(value.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    std::string_view digits = s;
    bool neg = false;
    if (digits[0] == '+' || digits[0] == '-') {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    // from_chars accepts a minus but no plus, so the sign is taken off and just the minus put
    // back: "+60" is read as 60.
    std::string tmp = (neg ? "-" : "") + std::string(digits);
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(tmp.data(), tmp.data() + tmp.size(), out);
    // Digits that do not fit into 64 bits give nothing, whereas JSON numbers out of range are
    // clamped below.
    if (ec != std::errc() || p != tmp.data() + tmp.size()) return std::nullopt;
    return out;
  }
  // Must come before the integer test, which is also true for unsigned values and would let a
  // large one wrap.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return std::nullopt;
    // As a double this constant rounds up to 2^63, the first value that does not fit; casting it
    // or anything larger would be undefined.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

ExtractedTokens extract_tokens(const Json& reply) {
  ExtractedTokens t;
  // Stays null when the reply has no "tokens" entry; pick_str and the lookup below skip it then.
  Json nested = nullptr;
  if (reply.is_object())
    if (auto it = reply.find("tokens"); it != reply.end()) nested = *it;
  t.access = pick_str(reply, nested, "access_token", "access", "accessToken");
  t.refresh = pick_str(reply, nested, "refresh_token", "refresh", "refreshToken");
  // The order is the priority: absolute times come before lifetimes. The flag marks lifetimes,
  // which count in seconds from now.
  static constexpr std::pair<const char*, bool> kKeys[] = {{"access_token_expires_unix", false},
                                                           {"access_expires_unix", false},
                                                           {"expires_unix", false},
                                                           {"access_token_expires_at", false},
                                                           {"expires_at", false},
                                                           {"access_token_expires_in", true},
                                                           {"expires_in", true}};
  for (auto [key, relative] : kKeys) {
    const Json* v = nullptr;
    if (reply.is_object())
      if (auto it = reply.find(key); it != reply.end()) v = &*it;
    // The nested object is asked when the reply lacks the key altogether. An unusable value in the
    // reply moves on to the next key instead.
    if (!v && nested.is_object())
      if (auto it = nested.find(key); it != nested.end()) v = &*it;
    if (!v) continue;
    auto n = parse_unix(*v);
    // A date written as text is not all digits, so "expires_at" in that form is passed over and
    // "expires_in" can still supply the time.
    if (!n || *n <= 0) continue;
    if (relative) {
      std::int64_t base = protocol::unix_seconds(protocol::now());
      // With 3600 at a base of 1700000000 the result is 1700003600. The comparison subtracts,
      // because the sum itself could overflow.
      t.expires_unix = *n > INT64_MAX - base ? INT64_MAX : *n + base;
    } else {
      t.expires_unix = *n;
    }
    return t;
  }
  // No key gave a usable time, so expires_unix keeps its default.
  return t;
}

}  // namespace auth
}  // namespace plexa::backend::chat_client
