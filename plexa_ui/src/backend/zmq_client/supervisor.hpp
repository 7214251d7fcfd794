#pragma once
// Entry point of the backend-link thread `cv.zmq`: runs one backend session after another, with
// back-off between them, until SHUTDOWN is seen.
#include "backend/zmq_client/commands.hpp"
#include "state/state.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace plexa::backend::zmq_client {

// Start a thread named "cv.zmq" and run this on it with the shared state and the receiving end of
// the user-command channel (moved in).
// `edits`: the backend handle's record of template edits, kept across sessions.
void run_supervisor(state::StateHandle state, state::Receiver<state::UiCommand> commands,
                    std::shared_ptr<commands::TemplateEdits> edits);

// Delay before the next session after n short sessions in a row: min(2000 * 1.7^(n-1), 30000) ms.
std::chrono::milliseconds backoff_delay(std::uint32_t n);

// The supervisor loop with its clock and session injected (tests drive it with a fake clock).
struct SupervisorClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
struct SupervisorHooks {
  SupervisorClock clock;
  std::function<void()> run_session;  // one whole session
  std::function<void()> reset_state;  // the reset after each session
  std::function<bool()> shutdown;     // SHUTDOWN
  // Fails the commands pressed since the session ended; between sessions none is kept for the next.
  std::function<void()> refuse_waiting = [] {};
};
void supervise(const SupervisorHooks& hooks);

}  // namespace plexa::backend::zmq_client
