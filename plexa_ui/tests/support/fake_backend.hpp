#pragma once
// A backend handle with fresh shared state and no threads: both channels' receivers are gone, so a
// send fails the way it does when a worker has died.
#include "backend/backend.hpp"

namespace plexa::test {

inline backend::Backend backend_without_threads() {
  backend::Backend b;
  b.state = state::make_state();
  b.ui_tx = state::channel<state::UiCommand>().first;
  b.chat_tx = state::channel<state::ChatCommand>().first;
  return b;
}

}  // namespace plexa::test
