#pragma once
// Entry point of the backend-link thread `cv.zmq`.
//
// The state and channel types come from src/state/; until they land this header only forward-declares
// them. Callers start a named thread "cv.zmq" and run `run_supervisor` on it with the shared state
// handle and the receiving end of the user-command channel (moved in). It returns once SHUTDOWN is seen.
#include <memory>

namespace plexa::state {
class SharedState;   // the locked AppState behind read_state / write_state
struct UiCommand;
template <class T>
class Receiver;      // receiving end of the unbounded user-command channel
}  // namespace plexa::state

namespace plexa::backend::zmq_client {

void run_supervisor(std::shared_ptr<state::SharedState> state,
                    state::Receiver<state::UiCommand> commands);

}  // namespace plexa::backend::zmq_client
