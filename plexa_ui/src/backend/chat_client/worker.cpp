/*
 * Runs the chat account and conversation store of one service at a time, turning queued commands
 * into requests, history edits and updates of the shared chat state. The receive loop hands over
 * one command at a time; its method works on tokens_, history_ and active_session_id_, then shows
 * the outcome through publish_full or update. start must come before the first command, because it
 * loads those three members. HTTP requests made under the sign-in go through with_retry, which
 * renews the tokens once by force_refresh and leaves the consequences of a failed renewal to
 * renewal_failed.
 */
#include "backend/chat_client/worker.hpp"

#include "backend/chat_client/protocol.hpp"
#include "logging/log.hpp"
#include "logging/peer_text.hpp"
#include "state/shutdown.hpp"
#include "util/json_field.hpp"
#include "util/text.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace plexa::backend::chat_client::worker {

namespace {
constexpr const char* kTarget = "plexa_ui::backend::chat_client::worker";
using Json = nlohmann::json;

// Overwrites the characters before clearing, because clear() alone leaves them in the buffer. An
// empty string is passed over, so wiping the same string twice does no harm.
void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string session_expired(const std::string& why) {
  return fmt::format("Session expired and re-authentication failed ({}). Please log in again.", why);
}

// What the service said about a renewal it did not grant: its status, and its reason when it gave one.
std::string answer_of(std::uint16_t status, const std::string& why) {
  // A reason that only repeats the status is dropped: 503 with "server returned HTTP 503" gives
  // "HTTP 503", while 400 with "token revoked" gives "HTTP 400: token revoked".
  if (why.empty() || why == "server returned HTTP " + std::to_string(status)) return fmt::format("HTTP {}", status);
  return fmt::format("HTTP {}: {}", status, why);
}

// The wording follows the most specific fact at hand: a status first, then an answer without
// tokens, then no answer at all.
std::string renewal_unknown(const std::optional<std::uint16_t>& status, bool answered, const std::string& why) {
  if (status)
    return fmt::format(
        "The chat service did not renew the sign-in (it answered {}); still signed in, the next request "
        "tries again.",
        answer_of(*status, why));
  if (answered)
    return "The chat service did not renew the sign-in (it answered without new tokens); still signed in, the next "
           "request tries again.";
  return fmt::format(
      "The chat service could not be reached to renew the sign-in ({}); still signed in, the next "
      "request tries again.",
      why);
}

// Only the service's own refusal ends a sign-in: 401/403, or another client error that says why. No
// answer, a server fault, a time-out or a rate limit leaves the outcome unknown.
bool refused_renewal(const auth::ApiError& e) {
  if (!e.status) return false;
  const std::uint16_t s = *e.status;
  if (s == 401 || s == 403) return true;
  if (s < 400 || s > 499 || s == 408 || s == 429) return false;
  // The generic text stands for an answer without a reason. So 400 with "server returned HTTP 400"
  // is no refusal, while 400 with "token revoked" is one.
  return e.message != "server returned HTTP " + std::to_string(s);
}
}  // namespace

// The handle is copied out under the read lock and used after its release, so the repaint request
// is not made while the state is locked. Without a handle nothing happens.
void wake(const state::StateHandle& state) {
  std::optional<state::RepaintHandle> h;
  {
    auto st = state::read_state(state);
    h = st->repaint_ctx;
  }
  if (h) h->request_repaint();
}

// The history built here is a placeholder; start() replaces it and loads the tokens, so it has to
// run before handle().
Worker::Worker(state::StateHandle state, Options options)
    : state_(std::move(state)), history_(ChatEnvironment::Production, std::nullopt), options_(std::move(options)) {}

// The inner scope ends before wake, which takes the state's lock again. Since edit runs under the
// write lock, it must stay short and must not touch the state handle itself.
void Worker::update(const std::function<void(ChatState&)>& edit) {
  {
    auto st = state::write_state(state_);
    edit(st->chat_state);
    ++st->chat_state.revision;
  }
  wake(state_);
}

// The tokens come first, because the e-mail stored with them selects whose conversations the
// history opens.
void Worker::start() {
  tokens_ = auth::load_tokens(ChatEnvironment::Production, options_.config_dir);
  history_ = history::History(ChatEnvironment::Production, options_.config_dir);
  history_.set_user(tokens_.operator_email);
  active_session_id_ = history_.ensure_active();
  environment_ = ChatEnvironment::Production;
  publish_full();
  logging::info(kTarget, "chat: worker started (signed in: {})", !tokens_.access.empty());
}

void Worker::save_tokens() { auth::save_tokens(environment_, options_.config_dir, tokens_); }

// Copies tokens_ and history_ into ChatState in one edit, so the GUI sees account, list and
// transcript change together. Busy, progress and error are left alone; callers set those through
// update, before or after this call.
void Worker::publish_full() {
  std::vector<ChatMessage> messages;
  std::vector<ChatSessionMeta> conversations;
  std::string active;
  if (const history::UserBucket* b = history_.bucket_ref()) {
    active = b->active;
    for (const auto& c : b->conversations) {
      conversations.push_back({c.session_id, history::is_placeholder_title(c.title) ? "New Chat" : c.title});
      if (c.session_id != b->active) continue;
      // Should two conversations carry the active id, the first one with messages supplies the
      // transcript and the other is only listed.
      if (!messages.empty()) continue;
      for (const auto& m : c.messages) {
        ChatMessage out;
        out.role = m.role == "assistant" ? ChatRole::Assistant : m.role == "system" ? ChatRole::System : ChatRole::User;
        out.text = m.text;
        out.citations = m.citations;
        out.quality_plots = m.quality_plots;
        // A message that stores a single image instead of plots is shown as one plot with its
        // first two fields empty.
        if (out.quality_plots.empty() && !util::trim(m.image_data_url).empty())
          out.quality_plots.push_back({"", "", m.image_data_url});
        messages.push_back(std::move(out));
      }
    }
  }
  ChatAuth auth{tokens_.operator_email, !tokens_.access.empty(), tokens_.quota};
  update([&](ChatState& cs) {
    cs.messages = std::move(messages);
    cs.conversations = std::move(conversations);
    cs.active_session_id = std::move(active);
    cs.auth = std::move(auth);
    cs.environment = environment_;
  });
}

// The command is visited by mutable reference so that login can wipe the password inside it. The
// chain has no final else: a new command alternative compiles without a branch here and would be
// dropped silently.
void Worker::handle(state::ChatCommand command) {
  using C = state::ChatCommand;
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, C::SwitchEnvironment>)
          switch_environment(v.environment);
        else if constexpr (std::is_same_v<T, C::Ask>)
          ask(v.prompt, v.attachments);
        else if constexpr (std::is_same_v<T, C::ReportIssue>)
          report_issue(v.description, v.attachments);
        else if constexpr (std::is_same_v<T, C::NewConversation>)
          new_conversation();
        else if constexpr (std::is_same_v<T, C::SelectConversation>)
          select_conversation(v.session_id);
        else if constexpr (std::is_same_v<T, C::DeleteConversation>)
          delete_conversation(v.session_id);
        else if constexpr (std::is_same_v<T, C::Login>)
          login(v.email, v.password);
        else if constexpr (std::is_same_v<T, C::Logout>)
          logout();
        else if constexpr (std::is_same_v<T, C::Refresh>)
          refresh();
      },
      command.value);
}

// Refuses while a request is busy, and refuses Development unless the state marks a development
// build. A refusal only sets the error; the account and history in use stay as they were.
void Worker::switch_environment(ChatEnvironment env) {
  if (env == environment_) return;
  std::optional<std::string> refusal;
  {
    auto st = state::read_state(state_);
    if (env == ChatEnvironment::Development && !st->development)
      refusal = "Development chat is available only in development Plexa builds.";
    else if (st->chat_state.busy)
      refusal = "Wait for the current chat request to finish before switching services.";
  }
  if (refusal) {
    logging::warn(kTarget, "chat: rejected environment switch: {}", *refusal);
    update([&](ChatState& cs) { cs.error = *refusal; });
    return;
  }
  // From here the environment, tokens and history must change together, because save_tokens and
  // the requests pick their file and service by environment_.
  environment_ = env;
  tokens_ = auth::load_tokens(env, options_.config_dir);
  history_ = history::History(env, options_.config_dir);
  history_.set_user(tokens_.operator_email);
  active_session_id_ = history_.ensure_active();
  update([&](ChatState& cs) {
    cs.busy = false;
    cs.progress.reset();
    cs.error.reset();
  });
  // The stored conversations are shown first; refresh then goes to the network and publishes
  // again.
  publish_full();
  refresh();
}

// The new conversation goes to the front of the list and becomes active. It is persisted before it
// is published.
void Worker::new_conversation() {
  std::string id = history::new_session_id();
  std::string now = protocol::utc_now_iso();
  history::UserBucket& b = history_.bucket_mut();
  b.conversations.insert(b.conversations.begin(), history::Conversation{id, "New Chat", now, now, {}});
  b.active = id;
  history_.persist();
  active_session_id_ = id;
  publish_full();
}

// An unknown id changes nothing: the active conversation stays and is simply published again.
void Worker::select_conversation(const std::string& id) {
  history::UserBucket& b = history_.bucket_mut();
  if (std::any_of(b.conversations.begin(), b.conversations.end(),
                  [&](const history::Conversation& c) { return c.session_id == id; })) {
    b.active = id;
    history_.persist();
  }
  const history::UserBucket* ref = history_.bucket_ref();
  active_session_id_ = ref ? ref->active : std::string();
  publish_full();
}

void Worker::delete_conversation(const std::string& id) {
  history::UserBucket& b = history_.bucket_mut();
  std::erase_if(b.conversations, [&](const history::Conversation& c) { return c.session_id == id; });
  // Clearing the id of a deleted conversation makes ensure_active supply another, so prompts do
  // not go on under the deleted session. Deleting an inactive one keeps the current choice.
  if (b.active == id) b.active.clear();
  active_session_id_ = history_.ensure_active();
  history_.persist();
  publish_full();
}

// Every failure collects its text in `failure` and ends in the common tail; success returns early.
// The password is wiped in the caller's command, hence the non-const reference.
void Worker::login(const std::string& email_in, std::string& password) {
  std::string email = util::ascii_lower(util::trim(email_in));
  std::optional<std::string> failure;
  if (password.empty() || email.empty()) {
    failure = "Email and password are required.";
  } else {
    Json body = {{"email", email}, {"password", password}};
    cleanse(password);
    auto reply = auth::http_json_status(environment_, "POST", "/api/v1/auth/login", body, std::nullopt);
    // The JSON body holds its own copy of the password, which is wiped as soon as the request has
    // returned.
    cleanse(body["password"].get_ref<std::string&>());
    if (!reply) {
      failure = reply.error().message;
    } else {
      auto t = auth::extract_tokens(*reply);
      // A readable reply without an access token counts as a failed login, with the service's
      // reason when it gives one.
      if (t.access.empty()) {
        failure = auth::auth_error_from_payload(*reply).value_or("Authentication failed: no access token returned.");
      } else {
        // The e-mail reported by the service wins over the typed one, since it becomes the key of
        // the history. A missing or blank one leaves the typed address, trimmed and in lower case.
        std::string op = email;
        if (reply->is_object())
          if (auto u = reply->find("user"); u != reply->end())
            if (auto e = util::json_text(*u, "email", {.trim = true, .non_blank = true})) op = std::move(*e);
        tokens_ = auth::Tokens{t.access, t.refresh, t.expires_unix, op, ChatQuota{}};
        save_tokens();
        history_.set_user(op);
        active_session_id_ = history_.ensure_active();
        // The old error is cleared before refresh, so that an error refresh reports itself stays
        // visible.
        update([](ChatState& cs) { cs.error.reset(); });
        refresh();
        return;
      }
    }
  }
  // Covers the path where only the e-mail was missing and the password has not been wiped yet.
  cleanse(password);
  std::string text = protocol::redact(*failure);
  logging::warn(kTarget, "chat: login failed: {}", text);
  update([&](ChatState& cs) { cs.error = text; });
  publish_full();
}

// Telling the service is best effort and its answer is ignored, so a sign-out also works offline.
// What decides is the stored file: if the tokens cannot be taken off the disk, the worker stays
// signed in and says so.
void Worker::logout() {
  if (!util::trim(tokens_.refresh).empty()) {
    (void)auth::http_json_status(environment_, "POST", "/api/v1/auth/logout", Json{{"refresh_token", tokens_.refresh}},
                                 std::nullopt);
  }
  if (auto why = remove_stored_sign_in()) {
    std::string text = fmt::format("Could not remove the stored sign-in ({}); still signed in on this computer.", *why);
    update([&](ChatState& cs) { cs.error = text; });
    publish_full();
    return;
  }
  sign_out_locally();
  update([](ChatState& cs) { cs.error.reset(); });
  // With the access token gone this sends no request and only publishes the anonymous state.
  refresh();
}

// Succeeds with nothing to do when there is no config directory or no file, because
// filesystem::remove sets no error for a missing file.
std::optional<std::string> Worker::remove_stored_sign_in() {
  if (!options_.config_dir) return std::nullopt;
  std::filesystem::path file = *options_.config_dir / auth::token_file_name(environment_);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (!ec) return std::nullopt;
  // A file that cannot be deleted must at least no longer hold the tokens.
  logging::warn(kTarget, "chat: could not delete the stored sign-in: {}", ec.message());
  // Overwriting with empty tokens is the fallback. If that fails too, the error of the deletion is
  // returned, not that of the write.
  if (auth::save_tokens(environment_, options_.config_dir, auth::Tokens{})) return std::nullopt;
  return ec.message();
}

// Clearing the tokens alone would leave the former user's conversations on screen, so the history
// changes its user as well.
void Worker::sign_out_locally() {
  tokens_ = auth::Tokens{};
  history_.set_user("");
  active_session_id_ = history_.ensure_active();
}

// An unknown outcome only logs and returns a text, so the next request can try again with the same
// tokens. A refusal signs out even when the stored file cannot be removed, and publishes at once.
std::string Worker::renewal_failed(const RefreshFailure& failure) {
  if (!failure.refused) {
    if (failure.status)
      logging::warn(kTarget, "chat: the sign-in could not be renewed (the service answered {})",
                    logging::peer(protocol::redact(answer_of(*failure.status, failure.message))));
    else if (failure.answered)
      logging::warn(kTarget, "chat: the sign-in could not be renewed (the service answered without new tokens)");
    else
      logging::warn(kTarget, "chat: the sign-in could not be renewed (no answer from the service): {}",
                    logging::peer(protocol::redact(failure.message)));
    return renewal_unknown(failure.status, failure.answered, failure.message);
  }
  logging::warn(kTarget, "chat: the sign-in expired and could not be renewed; signed out");
  if (auto why = remove_stored_sign_in()) logging::warn(kTarget, "chat: the refused sign-in stays stored: {}", *why);
  sign_out_locally();
  publish_full();
  return session_expired(failure.message);
}

// Renews ahead of time so that a request does not start with a token about to run out. An expiry
// below 1 counts as not known, and the token is then used until the service rejects it.
void Worker::ensure_token_fresh() {
  if (tokens_.access.empty() || tokens_.expires_unix < 1) return;
  std::int64_t now = protocol::unix_seconds(protocol::now());
  // With now at 1000, an expiry of 1060 is renewed and 1061 is not. A failure is only logged: the
  // request goes ahead with the old token, and with_retry deals with a rejection.
  if (tokens_.expires_unix <= now + 60) {
    if (auto r = force_refresh(); !r)
      logging::warn(kTarget, "chat: proactive token refresh failed: {}", protocol::redact(r.error().message));
  }
}

// Changes tokens_ only after a usable answer, so a failed renewal leaves the old tokens in place.
// Signing out is left to renewal_failed.
std::expected<void, Worker::RefreshFailure> Worker::force_refresh() {
  // Without a refresh token no later attempt can succeed, so this counts as a refusal.
  if (util::trim(tokens_.refresh).empty())
    return std::unexpected(RefreshFailure{"No refresh token available.", true, std::nullopt, false});
  auto reply = auth::http_json_status(environment_, "POST", "/api/v1/auth/refresh",
                                      Json{{"refresh_token", tokens_.refresh}}, std::nullopt);
  if (!reply)
    return std::unexpected(RefreshFailure{reply.error().message, refused_renewal(reply.error()), reply.error().status,
                                          reply.error().status.has_value()});
  auto t = auth::extract_tokens(*reply);
  if (t.access.empty()) {
    // An answer without tokens is a refusal only when it says why.
    auto why = auth::auth_error_from_payload(*reply);
    return std::unexpected(
        RefreshFailure{why.value_or("Session refresh failed."), why.has_value(), std::nullopt, true});
  }
  tokens_.access = t.access;
  // A service may keep the refresh token and send only a new access token; storing the empty value
  // would make the next renewal impossible.
  if (!t.refresh.empty()) tokens_.refresh = t.refresh;
  tokens_.expires_unix = t.expires_unix;
  save_tokens();
  return {};
}

// Sends the request at most twice. The callback gets the token as an argument, so the second call
// uses the renewed one, and it must be able to build its request again from the start.
std::expected<Json, auth::ApiError> Worker::with_retry(
    const std::function<std::expected<Json, auth::ApiError>(const std::string&)>& request) {
  auto r = request(tokens_.access);
  if (r || !r.error().status || (*r.error().status != 401 && *r.error().status != 403)) return r;
  if (auto fr = force_refresh(); !fr) {
    std::string text = renewal_failed(fr.error());
    // Only a refused renewal passes on the 401 or 403. With an unknown outcome the status is
    // dropped, so the error does not read as a rejected sign-in.
    return std::unexpected(auth::ApiError{std::move(text), fr.error().refused ? r.error().status : std::nullopt});
  }
  return request(tokens_.access);
}

// Brings the tokens up to date, then asks the service for e-mail and quota. It publishes on every
// path, including failure and when signed out.
void Worker::refresh() {
  ensure_token_fresh();
  if (!tokens_.access.empty()) {
    auto reply = with_retry([&](const std::string& access) -> std::expected<Json, auth::ApiError> {
      // This error has no status, so with_retry returns it without trying a renewal.
      if (util::trim(access).empty()) return std::unexpected(auth::ApiError{"No access token available.", {}});
      return auth::http_json_status(environment_, "GET", "/api/v1/auth/me", std::nullopt, access);
    });
    if (reply) {
      const Json* snap = &*reply;
      // The fields are read from "session_snapshot" when it is an object, otherwise from the root
      // of the reply.
      if (reply->is_object())
        if (auto it = reply->find("session_snapshot"); it != reply->end() && it->is_object()) snap = &*it;
      std::string email;
      ChatQuota quota;
      if (snap->is_object()) {
        email = util::json_text(*snap, "email", {.trim = true}).value_or("");
        if (auto q = snap->find("quota"); q != snap->end()) quota = quota_from_payload(*q);
      }
      // A missing e-mail keeps the known one, whereas a missing quota resets the stored quota to
      // its defaults.
      if (!email.empty()) tokens_.operator_email = email;
      tokens_.quota = quota;
      save_tokens();
    } else {
      std::string text = protocol::redact(reply.error().message);
      logging::warn(kTarget, "chat: session snapshot refresh failed: {}", text);
      update([&](ChatState& cs) { cs.error = text; });
    }
  }
  publish_full();
}

// Words match as substrings, so "electrodes" counts, and so does "inflation", which contains
// "flat".
bool is_quality_prompt(const std::string& text) {
  std::string t = util::ascii_lower(text);
  for (const char* w : {"quality", "signal", "impedance", "electrode", "contact", "noise", "noisy", "artifact", "clean",
                        "flat", "amplitude", "channel"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

// Works by character, not by byte: "é.edf" gives "_.edf" with one underscore for two bytes. Line
// breaks are replaced too, so a file name cannot end the header line early.
std::string header_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    i += util::decode_utf8(name, i, c);
    out.push_back(c >= 32 && c <= 126 ? static_cast<char>(c) : '_');
  }
  return out;
}

void run(state::StateHandle state, state::Receiver<state::ChatCommand> rx, Options options) {
  // These three are taken before `options` is moved into the worker. The flag is a reference to
  // the atomic itself, which therefore must outlive this loop.
  const std::atomic<bool>& flag = options.shutdown ? *options.shutdown : state::SHUTDOWN;
  auto wait = options.receive_wait;
  auto after = options.after_command;
  Worker w(std::move(state), std::move(options));
  w.start();
  for (;;) {
    if (flag.load(std::memory_order_acquire)) break;
    // The wait is bounded so that the shutdown flag is looked at even when no command arrives, by
    // default every 500 ms. A time-out loops again; a closed channel ends the thread.
    auto cmd = rx.recv_timeout(wait);
    if (!cmd) {
      if (cmd.error() == state::RecvError::Disconnected) break;
      continue;
    }
    logging::debug(kTarget, "chat: running {}", cmd->variant_name());
    w.handle(std::move(*cmd));
    if (after) after();
  }
  logging::info(kTarget, "chat: worker exiting");
}

}  // namespace plexa::backend::chat_client::worker
