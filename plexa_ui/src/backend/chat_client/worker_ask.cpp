// The two long requests of the worker: a prompt and an issue report, with their uploads.
#include "backend/chat_client/context.hpp"
#include "backend/chat_client/eeg.hpp"
#include "backend/chat_client/protocol.hpp"
#include "backend/chat_client/worker.hpp"
#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "util/text.hpp"

namespace plexa::backend::chat_client::worker {

namespace {
constexpr const char* kTarget = "plexa_ui::backend::chat_client::worker";
using Json = nlohmann::json;

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}
}  // namespace

// Uploads one file after another and returns the service's replies in the order of the
// attachments. The first failure ends the call and drops the replies collected so far, so the
// caller gets either all of them or an error.
std::expected<std::vector<Json>, std::string> Worker::upload_attachments(
    const std::vector<ChatFileAttachment>& attachments, const std::string& purpose) {
  ensure_token_fresh();
  std::string session = active_session_id_;
  ChatEnvironment env = environment_;
  std::vector<Json> replies;
  for (const auto& a : attachments) {
    // A size of exactly 10,000,000 bytes passes. This check refuses a file already known to be too
    // large without opening it.
    if (a.size_bytes > kMaxAttachmentBytes)
      return std::unexpected(fmt::format("{} is over the 10 MB attachment limit", a.name));
    // Held to the limit again: the file may have grown since it was picked.
    auto bytes = paths::read_text(a.path, kMaxAttachmentBytes);
    if (!bytes) return std::unexpected(fmt::format("failed to read attachment {}: {}", a.name, bytes.error()));
    // with_retry may run this twice, so the request is built anew each time and the bytes are
    // copied into it, not moved. A move would send an empty body on the second try.
    auto reply = with_retry([&](const std::string& access) {
      auth::Request r;
      r.method = "POST";
      r.url = protocol::origin(env) + "/api/v1/attachments/upload?session_id=" + protocol::percent_encode(session) +
              "&purpose=" + protocol::percent_encode(purpose);
      if (!access.empty()) r.headers.emplace_back("Authorization", "Bearer " + access);
      r.headers.emplace_back("Content-Type", a.mime_type);
      r.headers.emplace_back("X-Attachment-Name", header_name(a.name));
      r.body = *bytes;
      return auth::parse_response_status(auth::AGENT().send(r));
    });
    if (!reply) return std::unexpected(reply.error().message);
    replies.push_back(std::move(*reply));
  }
  return replies;
}

// Built afresh for each attempt, because ask calls it again after a renewal and needs the new
// access token then.
ws::PromptConfig Worker::prompt_config() const {
  ws::PromptConfig c = options_.session;
  c.ws_url = protocol::ws_url(environment_);
  c.origin = protocol::origin(environment_);
  c.access_token = tokens_.access;
  c.api_token = protocol::api_token(environment_);
  c.session_id = active_session_id_;
  c.user_id = "plexa-ui";
  // The session's own flag wins, then the worker's. When both are null, the connection watches the
  // process-wide one.
  if (!c.shutdown) c.shutdown = options_.shutdown;
  return c;
}

// Records the prompt, uploads the files, gathers context and an optional raw window, then sends it
// all over one WebSocket session. Once busy is set, every way out has to clear it again, or the
// panel would keep showing a request in progress.
void Worker::ask(const std::string& prompt, const std::vector<ChatFileAttachment>& attachments) {
  std::string text(util::trim(prompt));
  if (text.empty() && attachments.empty()) return;
  if (text.empty()) text = "Please review the attached file(s).";
  std::vector<std::string> names;
  for (const auto& a : attachments)
    if (!util::trim(a.name).empty()) names.push_back(a.name);
  // The list of names is for the transcript only: "Look" with a.edf and b.edf is shown as "Look",
  // a blank line and "Attached: a.edf, b.edf", while the service receives "Look" and the upload
  // replies.
  std::string shown = names.empty() ? text : fmt::format("{}\n\nAttached: {}", text, join(names, ", "));
  // Appended before any network traffic, so the prompt stays in the conversation even if the
  // upload or the reply fails.
  history_.append_message(ChatRole::User, shown, {}, {});
  update([](ChatState& cs) {
    cs.busy = true;
    cs.progress.reset();
    cs.error.reset();
  });
  publish_full();

  auto uploads = upload_attachments(attachments, "chat");
  if (!uploads) {
    std::string why = protocol::redact(uploads.error());
    logging::warn(kTarget, "chat: attachment upload failed: {}", why);
    update([&](ChatState& cs) {
      cs.busy = false;
      cs.progress.reset();
      cs.error = "Attachment upload failed: " + why;
    });
    publish_full();
    return;
  }

  // Context and EEG snapshot are taken under one read lock, so both describe the same moment.
  // Encoding the window comes after the release and does not hold up writers.
  Json ctx;
  std::optional<eeg::Snapshot> snap;
  {
    auto st = state::read_state(state_);
    ctx = context::build(*st);
    snap = eeg::snapshot(*st);
  }
  std::optional<Json> payload;
  if (snap && !snap->devices.empty()) payload = eeg::encode_raw_window(std::move(*snap));
  if (payload) {
    // The context carries only a summary of the window; the samples travel separately as
    // `payload`. A key the encoder left out is sent as null, so the summary has the same fields
    // each time.
    Json w = Json::object();
    w["sent"] = true;
    for (const char* key :
         {"source_device_count", "omitted_device_count", "device_count", "channels_total", "samples_total",
          "decimation", "timestamp_alignment", "warnings", "estimated_payload_bytes"}) {
      auto it = payload->find(key);
      w[key] = it == payload->end() ? Json(nullptr) : *it;
    }
    ctx["eeg_raw_window"] = std::move(w);
  }
  bool quality = is_quality_prompt(text);
  // contains() comes first because operator[] on a mutable object would insert a null entry. Only
  // a JSON true counts as active.
  bool impedance = ctx.contains("impedance_mode") && ctx["impedance_mode"] == true;
  bool requested = false;
  const char* reason;
  // The first matching case gives the reason. For "Is channel 3 noisy?" with impedance mode off
  // and a window encoded, the image is requested; with impedance mode on it is not, whatever the
  // prompt says.
  if (impedance)
    reason = "Impedance mode is active; EEG quality image mode is disabled";
  else if (!quality)
    reason = "Prompt is not classified as EEG quality-related";
  else if (!payload)
    reason = "Raw EEG window is unavailable";
  else {
    requested = true;
    reason = "Raw EEG window is available";
  }
  ctx["quality_image_requested"] = requested;
  ctx["quality_image_mode"] = {
      {"enabled", true}, {"quality_prompt", quality}, {"requested", requested}, {"reason", reason}};

  // Called from within submit_prompt on this same thread. It does in one lock what update and wake
  // do in two, and asks for the repaint after the release.
  auto progress = [this](const std::string& status) {
    std::optional<state::RepaintHandle> h;
    {
      auto st = state::write_state(state_);
      st->chat_state.progress = status;
      ++st->chat_state.revision;
      h = st->repaint_ctx;
    }
    if (h) h->request_repaint();
  };
  auto result = ws::submit_prompt(prompt_config(), text, ctx, payload, *uploads, progress);
  // One renewal and one repeat at most. The repeat sends the whole prompt on a new connection; a
  // second Auth error is reported as it is.
  if (!result && result.error().kind == ws::ServerErrorKind::Auth) {
    if (auto fr = force_refresh(); fr) {
      result = ws::submit_prompt(prompt_config(), text, ctx, payload, *uploads, progress);
    } else {
      // The kind becomes Other, since renewal_failed has already dealt with the sign-in and its
      // text is ready to show.
      result = std::unexpected(ws::PromptError{ws::ServerErrorKind::Other, renewal_failed(fr.error())});
    }
  }
  if (result) {
    // A reply without an available quota keeps the last known one.
    if (result->quota && result->quota->available) {
      tokens_.quota = *result->quota;
      save_tokens();
    }
    history_.append_message(ChatRole::Assistant, result->text, result->citations, result->quality_plots);
    update([](ChatState& cs) {
      cs.busy = false;
      cs.progress.reset();
      cs.error.reset();
    });
  } else {
    std::string msg = protocol::redact(result.error().message);
    std::string shown_error;
    switch (result.error().kind) {
      case ws::ServerErrorKind::Quota:
        logging::info(kTarget, "chat: prompt refused by quota: {}", msg);
        // A quota refusal is also written into the conversation, so it stays readable after the
        // error has been cleared. The other kinds set only the error.
        history_.append_message(ChatRole::System, "\u26a0 " + msg, {}, {});
        shown_error = msg;
        break;
      case ws::ServerErrorKind::Auth:
        logging::warn(kTarget, "chat: prompt failed (auth): {}", msg);
        shown_error = "Chat error: " + msg;
        break;
      case ws::ServerErrorKind::Other:
        logging::warn(kTarget, "chat: prompt failed: {}", msg);
        shown_error = "Chat error: " + msg;
        break;
    }
    update([&](ChatState& cs) {
      cs.busy = false;
      cs.progress.reset();
      cs.error = shown_error;
    });
  }
  publish_full();
}

// Sends the description together with the published transcript and the runtime context. A blank
// description is refused before busy is set, even when files are attached. The description itself
// is not added to the conversation.
void Worker::report_issue(const std::string& description, const std::vector<ChatFileAttachment>& attachments) {
  std::string desc(util::trim(description));
  if (desc.empty()) {
    update([](ChatState& cs) { cs.error = "Issue description is required."; });
    return;
  }
  update([](ChatState& cs) {
    cs.busy = true;
    cs.progress = "Submitting issue report...";
    cs.error.reset();
  });
  auto uploads = upload_attachments(attachments, "issue");
  if (!uploads) {
    std::string why = protocol::redact(uploads.error());
    logging::warn(kTarget, "chat: issue attachment upload failed: {}", why);
    update([&](ChatState& cs) {
      cs.busy = false;
      cs.progress.reset();
      cs.error = "Issue attachment upload failed: " + why;
    });
    // The history has not changed here, so the update above is enough and nothing needs
    // publishing.
    return;
  }
  // The transcript is copied from the shared state, so the report contains the messages as the
  // panel shows them. Copying under the lock lets the JSON be built without it.
  std::vector<ChatMessage> messages;
  Json runtime;
  {
    auto st = state::read_state(state_);
    messages = st->chat_state.messages;
    runtime = context::build(*st);
  }
  Json conversation = Json::array();
  for (const auto& m : messages)
    conversation.push_back({{"sender", to_string(m.role)},
                            {"text", m.text},
                            {"attachments", Json::array()},
                            {"has_image", !m.quality_plots.empty()}});
  Json issue = Json::object();
  issue["session_id"] = active_session_id_;
  issue["description"] = desc;
  issue["conversation"] = std::move(conversation);
  issue["logs"] = Json::array();
  issue["runtime"] = std::move(runtime);
  issue["metadata"] = {{"source", "plexa_ui_chat"}, {"attachments", *uploads}};
  ChatEnvironment env = environment_;
  auto reply = with_retry([&](const std::string& access) {
    // An empty access token means no Authorization value at all, so a report can also be sent
    // while signed out.
    std::optional<std::string> bearer;
    if (!access.empty()) bearer = access;
    return auth::http_json_status(env, "POST", "/api/v1/issues", issue, bearer);
  });
  if (reply) {
    logging::info(kTarget, "chat: issue report submitted");
    // The note is added only after the service has accepted the report, and needs publish_full to
    // appear in the transcript.
    history_.append_message(ChatRole::System, "Issue report submitted.", {}, {});
    update([](ChatState& cs) {
      cs.busy = false;
      cs.progress.reset();
      cs.error.reset();
    });
    publish_full();
  } else {
    std::string why = protocol::redact(reply.error().message);
    logging::warn(kTarget, "chat: issue report failed: {}", why);
    update([&](ChatState& cs) {
      cs.busy = false;
      cs.progress.reset();
      cs.error = "Issue report failed: " + why;
    });
  }
}

}  // namespace plexa::backend::chat_client::worker
