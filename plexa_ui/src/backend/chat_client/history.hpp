#pragma once
// The conversation store of one chat environment: buckets of conversations per user, one JSON file
// rewritten after every change.
#include "backend/chat_client/types.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::backend::chat_client::history {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxMessages = 200;

struct StoredMessage {
  std::string role;
  std::string text;
  std::vector<std::string> citations;
  std::string at_utc;
  std::string image_data_url;
  std::vector<ChatQualityPlot> quality_plots;
  bool operator==(const StoredMessage&) const = default;
};

struct Conversation {
  std::string session_id;
  std::string title;
  std::string created_at_utc;
  std::string updated_at_utc;
  std::vector<StoredMessage> messages;
  bool operator==(const Conversation&) const = default;
};

struct UserBucket {
  std::string active;
  std::vector<Conversation> conversations;
  bool operator==(const UserBucket&) const = default;
};

struct StorePayload {
  std::map<std::string, UserBucket> by_user;
  bool operator==(const StorePayload&) const = default;
};

const char* file_name(ChatEnvironment env);  // chat_history.json / chat_history_dev.json
bool is_placeholder_title(std::string_view title);
// "chatbot-" and 12 hex digits from the request counter and the clock.
std::string new_session_id();
// "email:<trimmed, lower-cased>" or "local".
std::string bucket_key(std::string_view email);
// Title from a first user message: words joined by one space, at most 70 characters.
std::string title_from(std::string_view text);

std::string serialize(const StorePayload& payload);
std::optional<StorePayload> parse(std::string_view text);

class History {
 public:
  // `dir` is the configuration directory (none: memory only).
  History(ChatEnvironment env, const std::optional<fs::path>& dir);

  void set_user(std::string_view email);
  std::string ensure_active();
  void append_message(ChatRole role, std::string text, std::vector<std::string> citations,
                      std::vector<ChatQualityPlot> plots);
  UserBucket& bucket_mut();
  const UserBucket* bucket_ref() const;
  void persist();

  const std::string& key() const { return key_; }
  const std::optional<fs::path>& path() const { return path_; }
  const StorePayload& payload() const { return payload_; }
  StorePayload& payload_mut() { return payload_; }

 private:
  std::string key_ = "local";
  std::optional<fs::path> path_;
  StorePayload payload_;
};

}  // namespace plexa::backend::chat_client::history
