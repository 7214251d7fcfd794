/*
 * Waits at most 250 ms for a command, so that a shutdown is noticed within about that time even
 * when no command comes in.
 */
#include "backend/supervisor_standin.hpp"

#include "logging/log.hpp"

namespace plexa::backend {

void supervisor_standin(state::StateHandle, state::Receiver<state::UiCommand> rx) {
  while (!state::shutdown_requested()) {
    auto cmd = rx.recv_timeout(std::chrono::milliseconds(250));
    if (cmd) logging::debug("plexa_ui::backend", "no backend link in this build; dropped {}", cmd->variant_name());
  }
  logging::info("plexa_ui::backend", "ZMQ supervisor: shutdown flag observed, exiting");
}

}  // namespace plexa::backend
