#pragma once
#include <atomic>

namespace plexa::state {

// Set once (release) when the main window closes; background threads load it (acquire) at their
// check points and end. Nothing clears it.
extern std::atomic<bool> SHUTDOWN;

inline bool shutdown_requested() { return SHUTDOWN.load(std::memory_order_acquire); }
inline void request_shutdown() { SHUTDOWN.store(true, std::memory_order_release); }

}  // namespace plexa::state
