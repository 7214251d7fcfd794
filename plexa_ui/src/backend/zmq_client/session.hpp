#pragma once
// One backend session: discovery, socket, schema, then the heartbeat loop until the session ends.
#include "backend/zmq_client/commands.hpp"
#include "backend/zmq_client/link.hpp"
#include "state/state.hpp"

#include <functional>
#include <memory>

namespace plexa::backend::zmq_client::session {

struct SessionConfig {
  Timeouts timeouts;
  std::chrono::milliseconds boot_retry{100};
  std::chrono::milliseconds tick{500};
  std::function<bool()> cancelled;           // besides SHUTDOWN; lets an embedding end a session in boot
  commands::TemplateEdits* edits = nullptr;  // the backend handle's
};

void run_session(const std::shared_ptr<zmq::context_t>& ctx, const state::StateHandle& st,
                 state::Receiver<state::UiCommand>& commands, const SessionConfig& cfg = {});

// Fails every command waiting in the channel while no session is up: each is the press of a session
// that ended or had not come up, and no later one sends it.
void refuse_waiting(const state::StateHandle& st, state::Receiver<state::UiCommand>& commands,
                    commands::TemplateEdits* edits);

// The session part of the shared state, reset after every session.
void reset_session_state(state::AppState& s, state::Instant now);

}  // namespace plexa::backend::zmq_client::session
