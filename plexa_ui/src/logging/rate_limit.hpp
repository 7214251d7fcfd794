#pragma once
// Holds one kind of log record to a few per period, so that a peer repeating itself (or saying a new
// thing every time) cannot flood the log and rotate away the rest of the session.
#include <chrono>
#include <cstddef>

namespace plexa::logging {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimit(std::size_t per_period, Clock::duration period) : per_period_(per_period), period_(period) {}

  // Whether one more record may be written at `now`; a refused one is counted.
  bool allow(Clock::time_point now) {
    if (!started_ || now - start_ >= period_) {
      started_ = true;
      start_ = now;
      written_ = 0;
    }
    if (written_ < per_period_) {
      ++written_;
      return true;
    }
    ++suppressed_;
    return false;
  }
  // The records refused since the last call (the caller logs the count once).
  std::size_t take_suppressed() {
    std::size_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }

 private:
  std::size_t per_period_;
  Clock::duration period_;
  bool started_ = false;
  Clock::time_point start_{};
  std::size_t written_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace plexa::logging
