#pragma once
// The chat worker, body of the thread cv.chat: owns the account and the conversation store of the
// selected chat service and runs every ChatCommand to completion.
#include "backend/chat_client/auth.hpp"
#include "backend/chat_client/history.hpp"
#include "backend/chat_client/ws.hpp"
#include "state/state.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plexa::backend::chat_client::worker {

inline constexpr std::uint64_t kMaxAttachmentBytes = 10'000'000;

struct Options {
  std::optional<std::filesystem::path> config_dir = auth::default_config_dir();
  // Bounds of every prompt session (the URL and credentials are filled per prompt).
  ws::PromptConfig session;
  std::chrono::milliseconds receive_wait{500};
  const std::atomic<bool>* shutdown = nullptr;  // none: the process-wide SHUTDOWN
  std::function<void()> after_command;          // called once each command has run
};

class Worker {
 public:
  Worker(state::StateHandle state, Options options);

  // Start-up: loads tokens and history of Production and publishes.
  void start();
  void handle(state::ChatCommand command);
  void refresh();
  // A failed renewal says whether the service refused it (the sign-in is gone for good) or its
  // outcome is unknown (no answer, a server fault: the tokens may still be good).
  struct RefreshFailure {
    std::string message;
    bool refused = false;
    // The HTTP status of the service's answer when it failed; none for a readable answer without
    // tokens, or when no answer came (`answered` false).
    std::optional<std::uint16_t> status;
    bool answered = false;
  };
  std::expected<void, RefreshFailure> force_refresh();
  void ensure_token_fresh();
  void publish_full();
  void ask(const std::string& prompt, const std::vector<ChatFileAttachment>& attachments);
  void report_issue(const std::string& description, const std::vector<ChatFileAttachment>& attachments);
  std::expected<std::vector<nlohmann::json>, std::string> upload_attachments(
      const std::vector<ChatFileAttachment>& attachments, const std::string& purpose);

  const auth::Tokens& tokens() const { return tokens_; }
  const history::History& history() const { return history_; }
  const std::string& active_session_id() const { return active_session_id_; }
  ChatEnvironment environment() const { return environment_; }

 private:
  void switch_environment(ChatEnvironment env);
  void new_conversation();
  void select_conversation(const std::string& id);
  void delete_conversation(const std::string& id);
  void login(const std::string& email, std::string& password);
  void logout();
  // Removes the stored sign-in (a file that cannot be deleted is emptied of its tokens); the reason
  // when neither worked.
  std::optional<std::string> remove_stored_sign_in();
  // Signed out here: no tokens, the anonymous history.
  void sign_out_locally();
  // The service refused the sign-in and it could not be renewed: signed out at once, so the panel
  // asks for a new sign-in instead of offering a prompt that cannot be sent. A renewal whose outcome
  // is unknown keeps the tokens. Returns the text to show.
  std::string renewal_failed(const RefreshFailure& failure);
  // Edits ChatState under the write lock, bumps the revision, then wakes the GUI.
  void update(const std::function<void(ChatState&)>& edit);
  std::expected<nlohmann::json, auth::ApiError> with_retry(
      const std::function<std::expected<nlohmann::json, auth::ApiError>(const std::string& access)>& request);
  ws::PromptConfig prompt_config() const;
  void save_tokens();

  state::StateHandle state_;
  auth::Tokens tokens_;
  history::History history_;
  std::string active_session_id_;
  ChatEnvironment environment_ = ChatEnvironment::Production;
  Options options_;
};

// Requests a repaint through the handle kept in the state.
void wake(const state::StateHandle& state);

// Thread body: start-up, receive loop until SHUTDOWN or a closed channel.
void run(state::StateHandle state, state::Receiver<state::ChatCommand> rx, Options options = {});

// Whether the prompt asks about signal quality (one of twelve words, any case).
bool is_quality_prompt(const std::string& text);
// "X-Attachment-Name": every character outside printable ASCII becomes "_".
std::string header_name(std::string_view name);

}  // namespace plexa::backend::chat_client::worker

namespace plexa::backend::chat_client {
// Kept for Backend::create.
inline void run_worker(state::StateHandle state, state::Receiver<state::ChatCommand> rx) {
  worker::run(std::move(state), std::move(rx));
}
}  // namespace plexa::backend::chat_client
