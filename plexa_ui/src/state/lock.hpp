#pragma once
// The shared state's reader-writer lock. A writer that leaves its scope through an exception marks
// the lock poisoned; the next guard logs once and clears the mark, and the state is used as left.
#include "state/app_state.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <shared_mutex>

namespace plexa::state {

class StateLock;
class ReadGuard;
class WriteGuard;
ReadGuard read_state(const std::shared_ptr<StateLock>& state);
WriteGuard write_state(const std::shared_ptr<StateLock>& state);

class StateLock {
 public:
  StateLock() = default;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class ReadGuard;
  friend class WriteGuard;
  friend ReadGuard read_state(const std::shared_ptr<StateLock>&);
  friend WriteGuard write_state(const std::shared_ptr<StateLock>&);
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  AppState state_;
};

// The handle cloned into every thread.
using StateHandle = std::shared_ptr<StateLock>;

StateHandle make_state();

class ReadGuard {
 public:
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ReadGuard(ReadGuard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
  ~ReadGuard() {
    if (lock_) lock_->mutex_.unlock_shared();
  }
  const AppState& operator*() const { return lock_->state_; }
  const AppState* operator->() const { return &lock_->state_; }

 private:
  friend ReadGuard read_state(const StateHandle&);
  explicit ReadGuard(StateLock* l) : lock_(l) {}
  StateLock* lock_;
};

class WriteGuard {
 public:
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  WriteGuard(WriteGuard&& o) noexcept : lock_(o.lock_), exceptions_(o.exceptions_) { o.lock_ = nullptr; }
  ~WriteGuard() {
    if (!lock_) return;
    if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true, std::memory_order_release);
    lock_->mutex_.unlock();
  }
  AppState& operator*() const { return lock_->state_; }
  AppState* operator->() const { return &lock_->state_; }

 private:
  friend WriteGuard write_state(const StateHandle&);
  explicit WriteGuard(StateLock* l) : lock_(l), exceptions_(std::uncaught_exceptions()) {}
  StateLock* lock_;
  int exceptions_;
};

// Shared access; waits for writers. Never hold a guard across blocking work or take a second one.
ReadGuard read_state(const StateHandle& state);
// Exclusive access.
WriteGuard write_state(const StateHandle& state);

}  // namespace plexa::state
