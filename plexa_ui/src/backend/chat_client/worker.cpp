#include "backend/chat_client/worker.hpp"

#include "logging/log.hpp"

namespace plexa::backend::chat_client {

namespace {
constexpr const char* kTarget = "plexa_ui::backend::chat_client";
}

void run_worker(state::StateHandle shared, state::Receiver<state::ChatCommand> rx) {
  bool signed_in = false;
  {
    auto st = state::write_state(shared);
    st->chat_state.signed_in = signed_in;
    ++st->chat_state.revision;
  }
  logging::info(kTarget, "chat: worker started (signed in: {})", signed_in);
  for (;;) {
    if (state::shutdown_requested()) break;
    auto cmd = rx.recv_timeout(std::chrono::milliseconds(500));
    if (!cmd) {
      if (cmd.error() == state::RecvError::Disconnected) break;
      continue;
    }
    logging::debug(kTarget, "chat: {} received; no chat service in this build", cmd->variant_name());
    auto st = state::write_state(shared);
    st->chat_state.error = "The chat service is not available in this build.";
    ++st->chat_state.revision;
    if (st->repaint_ctx) st->repaint_ctx->request_repaint();
  }
  logging::info(kTarget, "chat: worker exiting");
}

}  // namespace plexa::backend::chat_client
