#pragma once
// A small fixed pool of named worker threads for the views' blocking file work. Threads start on
// first use and live for the process; a job that cannot be queued is refused, never run inline.
#include <cstddef>
#include <functional>
#include <string>

namespace plexa::platform {

class WorkerPool {
 public:
  // Process-wide pools, never destroyed (their threads may still be waiting at exit).
  static WorkerPool& named(const std::string& name, std::size_t threads, std::size_t max_queue);

  // False when the queue is full or no worker thread could be started.
  bool submit(std::function<void()> job);
  std::size_t queued() const;

  WorkerPool(std::string name, std::size_t threads, std::size_t max_queue);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

// The pools of the Record and Convert views.
WorkerPool& recent_scan_pool();   // "cv.recent-scan"
WorkerPool& integrity_pool();     // "cv.integrity"
WorkerPool& convert_scan_pool();  // "cv.convert-scan"

}  // namespace plexa::platform
