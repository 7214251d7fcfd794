#pragma once
// Stand-in for the backend-link supervisor, used only while this build has none of its own.
#include "state/state.hpp"

namespace plexa::backend {

// Drains user commands until SHUTDOWN; nothing reaches a backend.
void supervisor_standin(state::StateHandle state, state::Receiver<state::UiCommand> rx);

}  // namespace plexa::backend
