/*
 * Supplies the chat client with time stamps, ids, message envelopes, service addresses and the
 * decoding of a final reply. Time read through now() comes from one replaceable clock, which
 * next_request_id, utc_now_iso and the history store's session ids share, along with
 * REQUEST_COUNTER. envelope combines an id and a time stamp with the payload. Environment
 * variables override the built-in endpoints for production alone, and origin falls back on ws_url
 * when no origin is set.
 */
#include "backend/chat_client/protocol.hpp"

#include "util/text.hpp"
#include "util/env.hpp"
#include "util/json_field.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace plexa::backend::chat_client {

const char* to_string(ChatRole role) {
  switch (role) {
    case ChatRole::Assistant: return "assistant";
    case ChatRole::System: return "system";
    case ChatRole::User: break;
  }
  // A value outside the enumeration also ends here as "user". History stores this text as the
  // message role.
  return "user";
}

namespace protocol {

std::atomic<std::uint64_t> REQUEST_COUNTER{1};

namespace {
std::mutex g_clock_mutex;
std::function<WallClock::time_point()> g_clock;
}  // namespace

WallClock::time_point now() {
  // The function is copied under the lock and called after its release, so a replacement clock may
  // itself call now() or set_clock() without deadlocking on this non-recursive mutex.
  std::function<WallClock::time_point()> c;
  {
    std::lock_guard lock(g_clock_mutex);
    c = g_clock;
  }
  return c ? c() : WallClock::now();
}

void set_clock(std::function<WallClock::time_point()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

std::int64_t unix_seconds(WallClock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::uint64_t unix_nanos(WallClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The clamp comes before the cast, since a negative count would wrap to a huge unsigned number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string utc_iso(WallClock::time_point t) {
  auto ms_total = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 so that ms stays within 0 to 999. For -1 ms, secs is (-1 -
  // 999) / 1000 = -1 and ms is -1 + 1000 = 999, printed as 23:59:59.999; plain division would give
  // 0 and -1.
  std::int64_t secs = ms_total >= 0 ? ms_total / 1000 : (ms_total - 999) / 1000;
  int ms = static_cast<int>(ms_total - secs * 1000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string utc_now_iso() { return utc_iso(now()); }

std::string next_request_id() {
  std::uint64_t ns = unix_nanos(now()) & 0xFFFF'FFFF'FFFFULL;
  // Relaxed order is enough: the counter only has to hand out distinct numbers and guards no other
  // data. Session ids draw from it too, so request numbers can have gaps.
  std::uint64_t n = REQUEST_COUNTER.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("req-{:x}{:x}", ns, n);
}

// Each call takes a new request id, so wrapping the same payload twice gives two distinct
// requests.
Json envelope(std::string_view type, const Json& payload) {
  Json e = Json::object();
  e["type"] = std::string(type);
  e["request_id"] = next_request_id();
  e["timestamp"] = utc_now_iso();
  e["payload"] = payload;
  return e;
}

std::string env_trim(const char* name) { return util::env_var(name, {.utf8 = true, .trim = true}).value_or(""); }

std::string ws_url(ChatEnvironment env) {
  if (env == ChatEnvironment::Development) return std::string(kDevelopmentWsUrl);
  std::string v = env_trim("CHATBOT_SERVER_URL");
  return v.empty() ? std::string(kProductionWsUrl) : v;
}

std::string origin(ChatEnvironment env) {
  if (env == ChatEnvironment::Development) return std::string(kDevelopmentOrigin);
  if (std::string o = env_trim("CHATBOT_SERVER_ORIGIN"); !o.empty()) return o;
  std::string url = ws_url(env);
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::string(kProductionOrigin);
  std::string_view scheme = std::string_view(url).substr(0, sep);
  std::string out;
  if (scheme == "ws")
    out = "http";
  else if (scheme == "wss")
    out = "https";
  else
    return std::string(kProductionOrigin);
  std::string_view rest = std::string_view(url).substr(sep + 3);
  // Without a slash find returns npos, and substr then takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::string(kProductionOrigin);
  return out + "://" + std::string(authority);
}

std::string api_token(ChatEnvironment env) {
  return env == ChatEnvironment::Production ? env_trim("CHATBOT_SERVER_API_TOKEN") : std::string();
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: a byte from 0x80 up would be negative as a signed char, and the
  // shift would index outside kHex. Bytes are encoded singly, so a space becomes %20 and the UTF-8
  // pair C3 A9 becomes %C3%A9.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The key is matched as a case-sensitive substring, so "access_token=" is covered too.
// "token=abc&x=1" becomes "token=<redacted>&x=1", and an empty value is left without a marker.
std::string redact(std::string_view text) {
  static constexpr std::string_view kKey = "token=";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto at = text.find(kKey, i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i + kKey.size()));
    std::size_t end = at + kKey.size();
    while (end < text.size() && text[end] != '&' && text[end] != ' ' && text[end] != '"' && text[end] != '\'' &&
           text[end] != '#' && text[end] != '\n' && text[end] != '>' && text[end] != ')')
      ++end;
    if (end > at + kKey.size()) out.append("<redacted>");
    // Continues at the delimiter, which is copied along with the next stretch of text.
    i = end;
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  // URLs put an IPv6 address in brackets, which inet_pton does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (util::ascii_iequals(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {
// Only the image is essential: a plot without one is dropped, while a missing device id or name
// becomes empty.
std::optional<ChatQualityPlot> plot_from(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  std::string url = util::json_text(v, "image_data_url", {.trim = true}).value_or("");
  if (url.empty()) return std::nullopt;
  return ChatQualityPlot{util::json_text(v, "device_id", {.trim = true}).value_or(""),
                         util::json_text(v, "device_name", {.trim = true}).value_or(""), std::move(url)};
}
}  // namespace

// Tolerant by design of its checks: a payload that is no object gives an empty response, and
// unusable citations or plots are skipped one by one, unlike the history readers, which reject
// everything.
FinalResponse parse_final(const Json& payload) {
  FinalResponse r;
  if (!payload.is_object()) return r;
  r.text = util::json_text(payload, "text", {.trim = true}).value_or("");
  if (auto it = payload.find("citations"); it != payload.end() && it->is_array()) {
    for (const auto& c : *it)
      if (c.is_string()) r.citations.push_back(c.get<std::string>());
  }
  if (auto it = payload.find("quality_plots"); it != payload.end() && it->is_array()) {
    for (const auto& p : *it)
      if (auto plot = plot_from(p)) r.quality_plots.push_back(std::move(*plot));
  }
  // The single "quality_plot" counts only when the list produced no usable plot, so a reply
  // carrying both forms does not show the same plot twice.
  if (r.quality_plots.empty()) {
    if (auto it = payload.find("quality_plot"); it != payload.end())
      if (auto plot = plot_from(*it)) r.quality_plots.push_back(std::move(*plot));
  }
  if (auto it = payload.find("quota"); it != payload.end()) r.quota = quota_from_payload(*it);
  return r;
}

std::string compact(const Json& value) { return value.dump(); }

}  // namespace protocol
}  // namespace plexa::backend::chat_client
