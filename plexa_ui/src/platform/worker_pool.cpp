/*
 * Queues jobs under one mutex per pool and hands them, oldest first, to worker threads looping in
 * run(). Submitting starts a thread when the idle ones are already spoken for, then wakes one
 * waiter. The mutex is released while a job runs, so slow work does not hold up submitters.
 */
#include "platform/worker_pool.hpp"

#include "logging/log.hpp"
#include "platform/thread.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace plexa::platform {

struct WorkerPool::Impl {
  std::string name;
  std::size_t max_threads;
  std::size_t max_queue;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      // The queue is tested before sleeping, so a job pushed before this thread got here is not
      // missed.
      cv.wait(lock, [&] { return !jobs.empty(); });
      --idle;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      platform::run_guarded(job);
      lock.lock();
    }
  }
};

// Zero threads becomes 1; otherwise submit() would queue jobs with no worker to run them.
WorkerPool::WorkerPool(std::string name, std::size_t threads, std::size_t max_queue)
    : impl_(new Impl{std::move(name), threads == 0 ? 1 : threads, max_queue, {}, {}, {}, 0, 0}) {}

// The sizes count only on the first call for a name; later calls get the existing pool.
WorkerPool& WorkerPool::named(const std::string& name, std::size_t threads, std::size_t max_queue) {
  static std::mutex m;
  static auto* pools = new std::map<std::string, WorkerPool*>();
  std::lock_guard lock(m);
  auto& p = (*pools)[name];
  if (!p) p = new WorkerPool(name, threads, max_queue);
  return *p;
}

bool WorkerPool::submit(std::function<void()> job) {
  Impl* im = impl_;
  std::unique_lock lock(im->mutex);
  if (im->jobs.size() >= im->max_queue) return false;
  // Queued jobs already claim idle workers: with 1 idle and 1 queued, the new job needs another
  // thread.
  bool need_thread = im->threads < im->max_threads && im->idle <= im->jobs.size();
  if (need_thread) {
    auto started = platform::spawn_named(im->name, [im] { im->run(); });
    if (started) {
      ++im->threads;
    } else {
      logging::warn("plexa_ui::ui::views", "spawn {} thread: {}", im->name, started.error());
      // If another worker exists, the job is still queued for it.
      if (im->threads == 0) return false;
    }
  }
  im->jobs.push_back(std::move(job));
  lock.unlock();
  im->cv.notify_one();
  return true;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->jobs.size();
}

WorkerPool& recent_scan_pool() { return WorkerPool::named("cv.recent-scan", 1, 64); }
WorkerPool& integrity_pool() { return WorkerPool::named("cv.integrity", 2, 1024); }
WorkerPool& convert_scan_pool() { return WorkerPool::named("cv.convert-scan", 1, 64); }

}  // namespace plexa::platform
