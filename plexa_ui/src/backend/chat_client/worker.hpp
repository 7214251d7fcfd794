#pragma once
#include "state/state.hpp"

namespace plexa::backend::chat_client {

// Body of the thread cv.chat: publishes the chat state, then runs chat commands until SHUTDOWN.
// This build has no chat service; commands are answered with an error text in the chat state.
void run_worker(state::StateHandle state, state::Receiver<state::ChatCommand> rx);

}  // namespace plexa::backend::chat_client
