#pragma once
// Lets any thread ask the GUI thread for a new frame. A request wakes the event loop (through the
// window system's empty event) and records a deadline; the loop sleeps until the earliest one.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace plexa::state {

class RepaintSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // Called from any thread.
  void request_repaint();
  void request_repaint_after(std::chrono::milliseconds delay);

  // Repaints for newly arrived data: dropped while no visible window shows live data (the idle
  // repaint still runs), so a hidden program does not draw at the data rate.
  void request_data_repaint_after(std::chrono::milliseconds delay);
  // GUI thread, once a frame: whether a shown window draws live data.
  void set_data_shown(bool shown) { data_shown_.store(shown, std::memory_order_relaxed); }
  bool data_shown() const { return data_shown_.load(std::memory_order_relaxed); }

  // GUI thread: the earliest pending deadline, cleared by take_due() once reached.
  std::optional<Clock::time_point> next_deadline() const;
  // True (and the deadline dropped) when a deadline has passed at `now`.
  bool take_due(Clock::time_point now);
  // Installed by the event loop: wakes its wait from another thread.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> deadline_;
  std::function<void()> waker_;
  std::atomic<bool> data_shown_{true};
};

// The cloneable handle stored in the shared state.
class RepaintHandle {
 public:
  RepaintHandle() : signal_(std::make_shared<RepaintSignal>()) {}
  explicit RepaintHandle(std::shared_ptr<RepaintSignal> s) : signal_(std::move(s)) {}
  void request_repaint() const { signal_->request_repaint(); }
  void request_repaint_after(std::chrono::milliseconds delay) const { signal_->request_repaint_after(delay); }
  void request_data_repaint_after(std::chrono::milliseconds delay) const { signal_->request_data_repaint_after(delay); }
  const std::shared_ptr<RepaintSignal>& signal() const { return signal_; }

 private:
  std::shared_ptr<RepaintSignal> signal_;
};

}  // namespace plexa::state
