/*
 * Keeps a single pending deadline under a mutex: a request can only pull it earlier, and
 * take_due() clears it once reached, so several requests before a frame collapse into one.
 */
#include "state/repaint.hpp"

namespace plexa::state {

void RepaintSignal::request_repaint() { request_repaint_after(std::chrono::milliseconds(0)); }

void RepaintSignal::request_repaint_after(std::chrono::milliseconds delay) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    auto at = Clock::now() + delay;
    if (!deadline_ || at < *deadline_) deadline_ = at;
    // Copied so the callback runs after the mutex is released; a waker that called back into this
    // object would otherwise deadlock.
    wake = waker_;
  }
  // The loop re-reads the deadline when it wakes, so a delayed request only needs to shorten its wait.
  if (wake) wake();
}

void RepaintSignal::request_data_repaint_after(std::chrono::milliseconds delay) {
  if (data_shown()) request_repaint_after(delay);
}

std::optional<RepaintSignal::Clock::time_point> RepaintSignal::next_deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

bool RepaintSignal::take_due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (deadline_ && *deadline_ <= now) {
    deadline_.reset();
    return true;
  }
  return false;
}

void RepaintSignal::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

}  // namespace plexa::state
