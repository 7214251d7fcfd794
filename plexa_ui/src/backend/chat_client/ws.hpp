#pragma once
// One prompt exchange over a short-lived WebSocket session: announcement, optional raw EEG window,
// prompt, acknowledgement, progress lines and the final reply.
#include "backend/chat_client/protocol.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plexa::backend::chat_client::ws {

using Json = nlohmann::json;
using std::chrono::milliseconds;

enum class ServerErrorKind : std::uint8_t { Quota, Auth, Other };

struct PromptError {
  ServerErrorKind kind = ServerErrorKind::Other;
  std::string message;
};

struct PromptConfig {
  std::string ws_url;
  std::string origin;
  std::string access_token;
  std::string api_token;
  std::string session_id;
  std::string user_id = "plexa-ui";
  milliseconds timeout{45'000};  // announcement, each send, acknowledgement
  // The other bounds of a session; tests shorten them.
  milliseconds reply_timeout{180'000};  // after each acknowledgement
  milliseconds passive_wait{2'500};     // for the result of the raw window
  milliseconds handshake_timeout{15'000};
  milliseconds connect_timeout{10'000};         // per address
  milliseconds tick{1'000};                     // how often a wait looks at the shutdown flag
  const std::atomic<bool>* shutdown = nullptr;  // none: the process-wide SHUTDOWN
};

// The URL with session_id, user_id and (signed out only) token; the token stays out of logs.
std::string connection_url(const PromptConfig& config);

std::expected<protocol::FinalResponse, PromptError> submit_prompt(
    const PromptConfig& config, const std::string& prompt, const Json& context, const std::optional<Json>& raw_window,
    const std::vector<Json>& attachments, const std::function<void(const std::string&)>& progress);

PromptError error_from(const Json& message);
// The status a chat.response.progress payload names, cut to kMaxProgressBytes (and "…").
inline constexpr std::size_t kMaxProgressBytes = 2048;
std::string progress_status(const Json& payload);

}  // namespace plexa::backend::chat_client::ws
