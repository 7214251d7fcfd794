#pragma once
// What the chat worker publishes into the shared state and what the chat view sends it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plexa::backend::chat_client {

enum class ChatEnvironment : std::uint8_t { Production, Development };

struct ChatFileAttachment {
  std::string name;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  bool operator==(const ChatFileAttachment&) const = default;
};

struct ChatMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatConversation {
  std::string session_id;
  std::string title;
  bool operator==(const ChatConversation&) const = default;
};

// Written only by the chat worker, except `error`/`revision` on a failed send.
struct ChatState {
  ChatEnvironment environment = ChatEnvironment::Production;
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::uint64_t> quota_remaining;
  std::vector<ChatMessage> messages;
  std::vector<ChatConversation> conversations;
  std::optional<std::string> active_session_id;
  std::optional<std::string> progress;
  std::optional<std::string> error;
  std::uint64_t revision = 0;
};

}  // namespace plexa::backend::chat_client
