#pragma once
// What the chat worker publishes into the shared state and what the chat view sends it: plain values
// only, since the shared state holds them (their operations are in backend/chat_client/values.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plexa::state::chat {

enum class ChatEnvironment : std::uint8_t { Production = 0, Development = 1 };

enum class ChatRole : std::uint8_t { User, Assistant, System };

struct ChatQualityPlot {
  std::string device_id;
  std::string device_name;
  std::string image_data_url;
  bool operator==(const ChatQualityPlot&) const = default;
};

struct ChatQuota {
  bool available = false;
  bool enabled = false;
  std::string scope;
  std::string status;
  std::optional<double> limit_usd;
  std::optional<double> remaining_usd;
  std::optional<double> usage_ratio;
  std::string window_end_utc;
  bool operator==(const ChatQuota&) const = default;
};

// A file attached to a prompt or an issue report; its bytes are read only at upload.
struct ChatFileAttachment {
  std::string path;
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  bool operator==(const ChatFileAttachment&) const = default;
};

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string text;
  std::vector<std::string> citations;
  std::vector<ChatQualityPlot> quality_plots;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatSessionMeta {
  std::string session_id;
  std::string title;
  bool operator==(const ChatSessionMeta&) const = default;
};

struct ChatAuth {
  std::string email;
  bool signed_in = false;
  ChatQuota quota;
  bool operator==(const ChatAuth&) const = default;
};

// Written only by the chat worker, except `error`/`revision` when the worker is gone.
struct ChatState {
  std::vector<ChatMessage> messages;
  std::vector<ChatSessionMeta> conversations;
  std::string active_session_id;
  std::optional<std::string> progress;
  ChatAuth auth;
  std::optional<std::string> error;
  bool busy = false;
  ChatEnvironment environment = ChatEnvironment::Production;
  std::uint64_t revision = 0;
};

}  // namespace plexa::state::chat
