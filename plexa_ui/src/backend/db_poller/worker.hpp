#pragma once
// The thread body of `cv.db-poller-<generation>`: tails the live recording database into the
// signal buffers, stream metadata and marker lists while its generation is current.
#include "state/state.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace plexa::backend::db_poller::worker {

struct PollerConfig {
  std::chrono::milliseconds cycle{30};
  std::chrono::milliseconds open_retry{500};
  std::uint32_t surface_at = 32;
  std::uint32_t open_surface_at = 20;
  std::size_t step_rows = 256;                        // rows read one by one per cycle when stepping past a bad row
  std::chrono::milliseconds repeat_log_every{60000};  // a failure that goes on is logged again at most this often
};

// Poller threads that have not ended yet.
int pollers_running();
// Pollers that hold `path` open now. A poller lets go of the file being recorded while a stop of it is
// on its way (until the backend's state shows what came of it), so that the backend's close completes
// the file instead of leaving its end in the write-ahead log: a read-only reader never folds it in.
int holding(const std::string& path);
// The stop's side: waits until no poller holds `path`, for at most `limit`; whether none does.
bool wait_released(const std::string& path, std::chrono::milliseconds limit);

void run_db_poller(state::StateHandle st, std::string db_path, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                   std::uint64_t gen, const PollerConfig& cfg = {});

}  // namespace plexa::backend::db_poller::worker
