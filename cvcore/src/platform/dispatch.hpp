// Serial dispatch queues: one worker thread each, tasks run one at a time in order of due time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace cv::platform {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);
  void asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> task);
  // Tasks due at the same moment run in the order they were submitted.
  void asyncAt(std::chrono::steady_clock::time_point due, std::function<void()> task);
  // True when the calling thread is this queue's worker (the queue-specific key is present).
  bool isCurrent() const;
  const std::string& label() const { return label_; }

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Ordered by (due time, submission number) so equal due times keep FIFO order.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>> tasks_;
  uint64_t sequence_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

// Factor applied to every fixed wait of the library (scan windows, settle times, deadlines).
double timeScale();
void setTimeScale(double scale);
std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration d);
void sleepScaled(std::chrono::steady_clock::duration d);

}  // namespace cv::platform
