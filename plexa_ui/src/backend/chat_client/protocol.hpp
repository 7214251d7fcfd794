#pragma once
// Shared pieces of the chat protocol: the request counter, time stamps, the message envelope, the
// service endpoints and environment variables, percent-encoding, token redaction and the final reply.
#include "backend/chat_client/values.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::backend::chat_client::protocol {

using Json = nlohmann::json;
using WallClock = std::chrono::system_clock;

// Numbers envelopes and chat session ids; first value 1.
extern std::atomic<std::uint64_t> REQUEST_COUNTER;

// The wall clock of the chat subsystem (token expiry, time stamps, ids); tests replace it.
WallClock::time_point now();
void set_clock(std::function<WallClock::time_point()> clock);  // empty function: the system clock
std::int64_t unix_seconds(WallClock::time_point t);            // 0 before the epoch
std::uint64_t unix_nanos(WallClock::time_point t);             // 0 before the epoch

// "2026-12-15T23:46:16.123Z".
std::string utc_iso(WallClock::time_point t);
std::string utc_now_iso();

// "req-<hex low 48 bits of unix ns><hex counter>".
std::string next_request_id();
// {"payload","request_id","timestamp","type"}.
Json envelope(std::string_view type, const Json& payload);

// Built-in endpoints of the two services.
inline constexpr std::string_view kProductionWsUrl = "wss://chat.corvana.example/ws";
inline constexpr std::string_view kProductionOrigin = "https://chat.corvana.example";
inline constexpr std::string_view kDevelopmentWsUrl = "wss://chat-dev.corvana.example/ws";
inline constexpr std::string_view kDevelopmentOrigin = "https://chat-dev.corvana.example";

// The variable trimmed of white space; unset or not UTF-8: empty. Read at each call.
std::string env_trim(const char* name);
std::string ws_url(ChatEnvironment env);
std::string origin(ChatEnvironment env);
std::string api_token(ChatEnvironment env);

// Keeps ASCII letters, digits, "-", ".", "_", "~"; every other byte becomes %XX.
std::string percent_encode(std::string_view s);

// Replaces the value of every "token=" query key with "<redacted>".
std::string redact(std::string_view text);

// 127.0.0.0/8, ::1 (with or without brackets) and "localhost".
bool is_loopback_host(std::string_view host);

struct FinalResponse {
  std::string text;
  std::vector<std::string> citations;
  std::vector<ChatQualityPlot> quality_plots;
  std::optional<ChatQuota> quota;
};
FinalResponse parse_final(const Json& payload);

// Compact text of a JSON value, keys in byte order; throws nlohmann::json::type_error on bad UTF-8.
std::string compact(const Json& value);

}  // namespace plexa::backend::chat_client::protocol
