/*
 * Creates the shared state and locks it for readers and writers. Both paths take the mutex before
 * they test the poison mark, and the guard they return releases it.
 */
#include "state/lock.hpp"

#include "logging/log.hpp"
#include "state/shutdown.hpp"

namespace plexa::state {

std::atomic<bool> SHUTDOWN{false};

StateHandle make_state() { return std::make_shared<StateLock>(); }

ReadGuard read_state(const StateHandle& state) {
  // The plain load comes first so that ordinary reads never write to the shared flag.
  state->mutex_.lock_shared();
  // exchange: among readers that see the mark together, exactly one logs it.
  if (state->poisoned_.load(std::memory_order_acquire) && state->poisoned_.exchange(false)) {
    logging::error("plexa_ui::state", "AppState read lock was poisoned; recovering");
  }
  return ReadGuard(state.get());
}

WriteGuard write_state(const StateHandle& state) {
  state->mutex_.lock();
  if (state->poisoned_.exchange(false, std::memory_order_acq_rel)) {
    logging::error("plexa_ui::state", "AppState write lock was poisoned; recovering");
  }
  return WriteGuard(state.get());
}

}  // namespace plexa::state
