/*
 * Runs queued tasks on one worker thread per queue and scales waits by a global factor. The three
 * submit calls all end in asyncAt, which puts the task in a map sorted by due time and wakes the
 * worker. The worker sleeps until the first entry is due, runs it with the mutex released, and
 * looks again. Tasks still waiting when the queue stops are not run.
 */
#include "platform/dispatch.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <exception>

#include "log.hpp"

namespace cv::platform {

namespace {
thread_local const SerialQueue* currentQueue = nullptr;
std::atomic<double> g_timeScale{1.0};
}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the worker cannot miss it between testing stop_ and starting to wait.
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id())
      worker_.detach();
    else
      worker_.join();
  }
}

void SerialQueue::async(std::function<void()> task) {
  asyncAfter(std::chrono::steady_clock::duration::zero(), std::move(task));
}

void SerialQueue::asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  asyncAt(std::chrono::steady_clock::now() + delay, std::move(task));
}

void SerialQueue::asyncAt(std::chrono::steady_clock::time_point due, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.emplace(std::make_pair(due, sequence_++), std::move(task));
  }
  wake_.notify_one();
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::run() {
  currentQueue = this;
  // Linux limits a thread name to 15 characters plus the terminator and refuses a longer one.
  std::string name = label_.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto due = tasks_.begin()->first.first;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    // Taken out of the map before unlocking, so the task itself may submit more work.
    auto task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    lock.unlock();
    try {
      task();
    } catch (abi::__forced_unwind&) {
      // Thread cancellation or pthread_exit (a host interpreter ending the thread that
      // runs its callback): the unwind must go on, or the runtime aborts the process.
      throw;
    } catch (const std::exception& e) {
      // A task that throws must not take the queue down with it, nor fail unseen.
      CV_LOG(Error, "[%s] a queued task failed: %s", label_.c_str(), e.what());
    } catch (...) { CV_LOG(Error, "[%s] a queued task failed: unknown exception", label_.c_str()); }
    // Destroys the captures while the mutex is free, as their destructors may use this queue.
    task = nullptr;
    lock.lock();
  }
}

double timeScale() { return g_timeScale.load(); }
// Zero, negative and NaN factors fall back to 1.
void setTimeScale(double scale) { g_timeScale.store(scale > 0 ? scale : 1.0); }

std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * timeScale());
}

void sleepScaled(std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(scaled(d)); }

}  // namespace cv::platform
